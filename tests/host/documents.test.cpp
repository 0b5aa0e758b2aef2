// Opening documents for the page: which paths the host refuses and which it
// hands to the launcher, with the documents root taken from the engine only;
// and the save dialog the page may ask for.
#include "bridge/bridge.hpp"
#include "documents/gate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using engine_link::CommandResult;
using nlohmann::json;

// A documents root with an account folder, and things around and inside it
// that must never open.
struct Tree {
    // Holds the root and what lies outside it, so removing this one folder cleans up both.
    fs::path base;
    fs::path root;
    fs::path bank;

    // Builds the tree on disk in an order that matters: folders come before the files in them,
    // because an output stream creates no folders, and a hard link needs its first name to exist
    // already. Symbolic links may name a target that is not there yet.
    Tree() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "quillaro-docs-XXXXXX").string();
        base = fs::path(mkdtemp(pattern.data()));
        root = base / "Quillaro";
        bank = root / "Bank";
        // Creates the root and the bank folder on the way, as create_directories makes missing
        // parents too.
        fs::create_directories(bank / "Unterordner");
        // A bank login files each of its bank accounts into a subfolder.
        fs::create_directories(bank / "Girokonto-7890");
        write(bank / "Girokonto-7890" / "2026-01-31_Kontoauszug_2026-001_7890.pdf");
        fs::create_directories(base / "draussen");
        write(base / "draussen" / "geheim.pdf");
        write(bank / "2024-01-31_FR1.pdf");
        // Umlaut and upper-case ending together: the gate is expected to accept this file, so the
        // ending must be compared without regard to case.
        write(bank / "Umsätze.CSV");
        write(bank / "start.desktop");
        write(bank / "skript.sh");
        write(bank / "ohne-endung");
        write(bank / "werkzeug.pdf");
        // Adds the owner's execute bit to the bits already set. Name and content stay those of a
        // PDF, so the bit alone explains the refusal.
        fs::permissions(bank / "werkzeug.pdf", fs::perms::owner_exec, fs::perm_options::add);
        // The file really exists, so its refusal comes from the line break in the path and not
        // from a missing file.
        write(bank / "zeile\nneu.pdf");
        // A named pipe with a document's ending. Mode 0600 sets no execute bit, which leaves the
        // file type as the reason to refuse it. Opening such a pipe for reading would normally
        // block until a writer appears.
        mkfifo((bank / "rohr.pdf").c_str(), 0600);
        fs::create_symlink(bank / "2024-01-31_FR1.pdf", bank / "verweis.pdf");
        // A relative target counts from the link's own folder: two steps up from Quillaro/Bank is
        // the base, and from there it leads into draussen.
        fs::create_symlink("../../draussen/geheim.pdf", bank / "hinaus.pdf");
        // Links a whole folder, so that weg/geheim.pdf reads like a path inside the root while the
        // file lies outside.
        fs::create_symlink(base / "draussen", bank / "weg");
        // The two links name each other, so resolving either one never ends at a file.
        fs::create_symlink("schleife-b.pdf", bank / "schleife-a.pdf");
        fs::create_symlink("schleife-a.pdf", bank / "schleife-b.pdf");
        // The link's name ends in .pdf but its target ends in .desktop. The gate has to judge the
        // target's ending, while its message still names the link that was asked for.
        fs::create_symlink(bank / "start.desktop", bank / "getarnt.pdf");
        // Lies outside the root and points to it, which gives the root a second spelling for the
        // cases that reach it through a link.
        fs::create_symlink(root, base / "verknuepft");
        // Hard links: one to a file outside (which the path cannot show),
        // and one between two names inside.
        fs::create_hard_link(base / "draussen" / "geheim.pdf", bank / "zweitname.pdf");
        write(bank / "doppelt-a.pdf");
        // Both names lie inside the root, yet doppelt-b.pdf is expected to be refused: a file's
        // link count tells that another name exists, not where it is.
        fs::create_hard_link(bank / "doppelt-a.pdf", bank / "doppelt-b.pdf");
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the loop and the
    // folder link do no harm here.
    ~Tree() { fs::remove_all(base); }

    // Gives each file the same PDF header whatever its ending, so differences between the gate's
    // answers cannot come from content. The temporary stream closes at the end of the statement,
    // so the text is written before the next step runs.
    static void write(const fs::path& file) { std::ofstream(file) << "%PDF-1.4\n"; }
    // Joins without normalising: "../Bank/x.pdf" keeps its dots, so the gate sees them as the page
    // would have sent them.
    std::string at(const fs::path& rel) const { return (bank / rel).string(); }
};

// Runs one table of paths through the gate, comparing the full refusal text so that a path refused
// for the wrong reason fails as well.
TEST(DocumentGate, RefusesEverythingButDocumentsAndFoldersInsideTheRoot) {
    Tree t;
    const std::string root = t.root.string();
    struct Case {
        std::string path;
        std::string refusal;  // empty: accepted
    };
    // Shared by two cases, the direct path and the one through the linked folder weg: the message
    // names just the last part of the path, which is the same for both.
    const std::string outside =
        "\u201Egeheim.pdf\u201C kann nicht geöffnet werden: es liegt außerhalb des Dokumentenordners.";
    // Names no file, unlike the other refusals.
    const std::string bad_path = "Dokument kann nicht geöffnet werden: ungültiger Pfad.";
    // Starts with a space because each case puts its own quoted file name in front.
    const std::string hard_link =
        " wird nicht geöffnet: die Datei hat noch einen weiteren Namen (harte Verknüpfung), der außerhalb des "
        "Dokumentenordners liegen kann.";
    // The bad_path rows are about the path's text: a dot part is refused even where it leads back
    // to a good file, and so are a relative or empty path, a control character, a trailing NUL and
    // a byte that is not UTF-8. The NUL is appended as a std::string of length one, since a C
    // string literal would end before it.
    const std::vector<Case> cases = {
        {t.at("../Bank/2024-01-31_FR1.pdf"), bad_path},
        {t.at("./2024-01-31_FR1.pdf"), bad_path},
        {t.at("../../draussen/geheim.pdf"), bad_path},
        {"Bank/2024-01-31_FR1.pdf", bad_path},
        {"", bad_path},
        {t.at("zeile\nneu.pdf"), bad_path},
        {t.at("2024-01-31_FR1.pdf") + std::string(1, '\0'), bad_path},
        {t.at("\xff.pdf"), bad_path},
        {(t.base / "draussen" / "geheim.pdf").string(), outside},
        {"/etc/passwd", "\u201Epasswd\u201C kann nicht geöffnet werden: es liegt außerhalb des Dokumentenordners."},
        {t.at("hinaus.pdf"),
         "\u201Ehinaus.pdf\u201C kann nicht geöffnet werden: es liegt außerhalb des Dokumentenordners."},
        {t.at("weg/geheim.pdf"), outside},
        {t.base.string(), "\u201E" + t.base.filename().string() +
                              "\u201C kann nicht geöffnet werden: es liegt außerhalb des Dokumentenordners."},
        {t.at("schleife-a.pdf"),
         "\u201Eschleife-a.pdf\u201C kann nicht geöffnet werden: die Verknüpfungen bilden eine Schleife."},
        {t.at("fehlt.pdf"), "\u201Efehlt.pdf\u201C wurde nicht gefunden."},
        {t.at("start.desktop"),
         "\u201Estart.desktop\u201C wird nicht geöffnet: nur PDF-, CSV-, XML-, Text- und Bilddateien (PNG, JPG) werden "
         "geöffnet."},
        {t.at("getarnt.pdf"),
         "\u201Egetarnt.pdf\u201C wird nicht geöffnet: nur PDF-, CSV-, XML-, Text- und Bilddateien (PNG, JPG) werden "
         "geöffnet."},
        {t.at("skript.sh"),
         "\u201Eskript.sh\u201C wird nicht geöffnet: nur PDF-, CSV-, XML-, Text- und Bilddateien (PNG, JPG) werden "
         "geöffnet."},
        {t.at("ohne-endung"),
         "\u201Eohne-endung\u201C wird nicht geöffnet: nur PDF-, CSV-, XML-, Text- und Bilddateien (PNG, JPG) werden "
         "geöffnet."},
        {t.at("werkzeug.pdf"), "\u201Ewerkzeug.pdf\u201C wird nicht geöffnet: die Datei ist ausführbar."},
        {t.at("rohr.pdf"), "\u201Erohr.pdf\u201C wird nicht geöffnet: es ist weder ein Dokument noch ein Ordner."},
        {t.at("zweitname.pdf"), "\u201Ezweitname.pdf\u201C" + hard_link},
        {t.at("doppelt-b.pdf"), "\u201Edoppelt-b.pdf\u201C" + hard_link},
        {t.at("2024-01-31_FR1.pdf"), ""},
        {t.at("Umsätze.CSV"), ""},
        {t.at("verweis.pdf"), ""},
        {t.bank.string(), ""},
        {t.at("Unterordner"), ""},
        {t.at("Girokonto-7890/2026-01-31_Kontoauszug_2026-001_7890.pdf"), ""},
        {t.at("Girokonto-7890/fehlt.pdf"), "\u201Efehlt.pdf\u201C wurde nicht gefunden."},
        {t.at("Girokonto-7890/../2024-01-31_FR1.pdf"), bad_path},
        {(t.base / "verknuepft" / "Bank" / "2024-01-31_FR1.pdf").string(), ""},
    };
    for (const auto& c : cases) {
        auto checked = host::check_document(root, c.path);
        if (c.refusal.empty()) {
            // ASSERT leaves the test at the first mismatch, so later rows are not tried after a
            // failure.
            ASSERT_TRUE(checked.ok()) << c.path << ": " << checked.error();
        } else {
            // Has to come before the comparison, so that error() is read from a refusal and not
            // from an accepted path.
            ASSERT_FALSE(checked.ok()) << c.path;
            EXPECT_EQ(checked.error(), c.refusal) << c.path;
        }
    }

    // What opens is the resolved path, so a link is checked as what it points to.
    auto link = host::check_document(root, t.at("verweis.pdf")).value();
    // The expected value is canonical as well, so it also matches where the temporary folder is
    // itself reached through a link.
    EXPECT_EQ(link.path, fs::canonical(t.bank / "2024-01-31_FR1.pdf").string());
    EXPECT_FALSE(link.folder);
    EXPECT_TRUE(host::check_document(root, t.bank.string()).value().folder);
    // A root given as a link works as the folder it names.
    EXPECT_TRUE(host::check_document((t.base / "verknuepft").string(), t.at("2024-01-31_FR1.pdf")).ok());
    // A root that does not exist lets nothing open.
    EXPECT_EQ(host::check_document((t.base / "nirgends").string(), t.at("2024-01-31_FR1.pdf")).error(),
              "Der Dokumentenordner " + (t.base / "nirgends").string() +
                  " ist nicht erreichbar (No such file or directory).");
}

// Stands in for the engine and answers inside the call itself. The fixtures rely on this: the
// page's answer is there as soon as receive returns.
class ScriptedRunner : public host::CommandRunner {
public:
    void rpc_start(std::shared_ptr<engine_link::EventSink>, Done done) override { done(CommandResult(nullptr)); }
    // Returns the scripted root whatever method is asked for; the tests check the recorded names
    // separately.
    void rpc_call(std::string method, json, Done done) override {
        methods.push_back(method);
        done(root);
    }
    void page_listens(const std::string&) override {}
    // Can hold a string, another JSON value or a failure, which lets a test play each way the
    // engine may answer. It starts as null, which is not a usable root.
    CommandResult root = CommandResult(nullptr);
    std::vector<std::string> methods;
};

class RecordingPage : public host::PageOutbox {
public:
    void answer(uint32_t callback, const json& value, const host::ReplyRoute&) override {
        // Writes the callback number, a space and the value as JSON. A null success thus reads "1
        // null", and a text appears quoted and escaped, which is why expected errors are built
        // with json(...).dump().
        answers.push_back(std::to_string(callback) + " " + value.dump());
    }
    void add_listener(const std::string&, uint64_t, const json&, uint32_t) override {}
    void deliver(const std::string&, const json&, const std::vector<uint64_t>&) override {}
    std::vector<std::string> answers;
};

class NoOpener : public host::UrlOpener {
public:
    quillaro::Result<void> open(const std::string&) override { return quillaro::failure("unused"); }
};

// Records each request and reports the scripted outcome at once; nothing is started on the
// desktop.
class RecordingLauncher : public host::DocumentLauncher {
public:
    void open(const std::string& target, Done done) override {
        // Noted before the outcome is known, so a launch that fails is listed too.
        launched.push_back("open " + target);
        done(outcome());
    }
    void reveal(const std::string& target, Done done) override {
        launched.push_back("reveal " + target);
        done(outcome());
    }
    quillaro::Result<void> outcome() const {
        // The member hides the function of the same name here, so the function needs its
        // namespace.
        if (failure) return quillaro::failure(*failure);
        return {};
    }
    std::vector<std::string> launched;
    std::optional<std::string> failure;  // the text the launch fails with
};

// Given to each bridge and put into each message below; the two must match for a call to be
// answered.
constexpr const char* key = "00112233445566778899aabbccddeeff";

// Member order matters: initialisers run from top to bottom, and the bridge takes the page, runner
// and launcher declared above it.
struct BridgeFixture {
    Tree tree;
    std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
    std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    std::shared_ptr<host::Bridge> bridge =
        std::make_shared<host::Bridge>(key, page, runner, std::make_shared<NoOpener>(), launcher);

    BridgeFixture() { runner->root = CommandResult(tree.root.string()); }

    // Sends one open_document message with callback 1 for success and 2 for errors, and returns
    // the last answer, or an empty string if the bridge stayed silent.
    std::string call(const json& args, const host::Caller& caller = {"main", true}) {
        // Without this, a dropped message would return the answer of the call before it.
        page->answers.clear();
        bridge->receive(
            json{{"cmd", "open_document"}, {"args", args}, {"callback", 1}, {"error", 2}, {"key", key}}.dump(), caller);
        return page->answers.empty() ? "" : page->answers.back();
    }
};

TEST(OpenDocument, AsksTheEngineForTheRootAndLaunchesOnlyWhatPasses) {
    BridgeFixture f;
    // The launcher gets resolved paths, so the expected ones are resolved the same way.
    const std::string file = fs::canonical(f.tree.bank / "2024-01-31_FR1.pdf").string();
    const std::string folder = fs::canonical(f.tree.bank).string();

    EXPECT_EQ(f.call({{"path", f.tree.at("verweis.pdf")}}), "1 null");
    EXPECT_EQ(f.call({{"path", f.tree.at("2024-01-31_FR1.pdf")}, {"reveal", true}}), "1 null");
    // A folder is opened, also when asked to be shown in its folder.
    EXPECT_EQ(f.call({{"path", f.tree.bank.string()}, {"reveal", true}}), "1 null");
    // The first entry shows the link verweis.pdf launched as the file it points to; the last shows
    // reveal turned into open for a folder.
    EXPECT_EQ(f.launcher->launched, (std::vector<std::string>{"open " + file, "reveal " + file, "open " + folder}));
    // One question per call: the root is asked for anew and not kept from the call before.
    EXPECT_EQ(f.runner->methods, (std::vector<std::string>{"documentsRoot", "documentsRoot", "documentsRoot"}));

    // A root named by the page counts for nothing.
    f.launcher->launched.clear();
    const std::string secret = (f.tree.base / "draussen" / "geheim.pdf").string();
    // The root sent along does contain the file, so the call would pass if that value were used.
    // The refusal shows that the engine's root decided.
    EXPECT_EQ(f.call({{"path", secret}, {"root", f.tree.base.string()}}),
              "2 " + json("\u201Egeheim.pdf\u201C kann nicht geöffnet werden: es liegt außerhalb des "
                          "Dokumentenordners.")
                         .dump());
    EXPECT_TRUE(f.launcher->launched.empty());

    // The launcher's failure reaches the page as its text.
    f.launcher->failure = "\u201E2024-01-31_FR1.pdf\u201C konnte nicht geöffnet werden: kein Programm";
    // The path passes the gate this time, so the error comes from the launcher and goes to
    // callback 2.
    EXPECT_EQ(f.call({{"path", file}}), "2 " + json(*f.launcher->failure).dump());
}

TEST(OpenDocument, RefusesBadArgumentsAnUnknownRootAndOtherCallers) {
    BridgeFixture f;
    const std::string file = f.tree.at("2024-01-31_FR1.pdf");
    struct Case {
        json args;
        std::string answer;
    };
    // Covers a missing key, a wrong type for the required path and a wrong type for the optional
    // reveal.
    const std::vector<Case> cases = {
        {json::object(),
         "invalid args `path` for command `open_document`: command open_document missing required key path"},
        {{{"path", 7}}, "invalid args `path` for command `open_document`: type must be string, but is number"},
        {{{"path", file}, {"reveal", "ja"}},
         "invalid args `reveal` for command `open_document`: type must be boolean, but is string"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.call(c.args), "2 " + json(c.answer).dump()) << c.args.dump();
    // No engine call was made, so the arguments are checked before the root is asked for.
    EXPECT_TRUE(f.runner->methods.empty());

    // An engine failure keeps its own text, placed after the host's sentence about the unknown
    // root.
    f.runner->root = quillaro::failure("RPC nicht gestartet (rpc_start zuerst aufrufen)");
    EXPECT_EQ(
        f.call({{"path", file}}),
        "2 " + json("Der Dokumentenordner ist nicht bekannt: RPC nicht gestartet (rpc_start zuerst aufrufen)").dump());
    // Here the engine call succeeds but yields null instead of a string, which needs a message of
    // its own.
    f.runner->root = CommandResult(nullptr);
    EXPECT_EQ(f.call({{"path", file}}),
              "2 " + json("Der Dokumentenordner ist nicht bekannt: ungültige Antwort.").dump());

    // Only the UI origin's page in the main window may ask; anything else is dropped unanswered.
    f.runner->methods.clear();
    // The arguments are good, so the silence is due to the caller. The first call has the right
    // window but the wrong origin, the next the reverse.
    EXPECT_EQ(f.call({{"path", file}}, {"main", false}), "");
    EXPECT_EQ(f.call({{"path", file}}, {"other", true}), "");
    EXPECT_TRUE(f.runner->methods.empty());
    EXPECT_TRUE(f.launcher->launched.empty());
    // Checks the permission rule directly, apart from the bridge that applies it.
    EXPECT_TRUE(host::permission_allows("open_document", {"main", true}));
    EXPECT_FALSE(host::permission_allows("open_document", {"main", false}));
    EXPECT_FALSE(host::permission_allows("open_document", {"other", true}));

    // A bridge without a launcher says so.
    auto bare = std::make_shared<host::Bridge>(key, f.page, f.runner, std::make_shared<NoOpener>());
    bare->receive(
        json{{"cmd", "open_document"}, {"args", {{"path", file}}}, {"callback", 1}, {"error", 2}, {"key", key}}.dump(),
        {"main", true});
    EXPECT_EQ(f.page->answers.back(), "2 " + json("Dokumente können hier nicht geöffnet werden.").dump());
}

// A save dialog that answers as the test says and records what it was asked.
class ScriptedChooser : public host::SaveFileChooser {
public:
    // Three outcomes fit in here: a path, no path for a cancelled dialog, and a failure. Cancelled
    // is the default.
    quillaro::Result<std::optional<std::string>> answer = std::optional<std::string>();
    std::vector<std::string> asked;

    void choose(const std::string& title, const std::string& name, Done done) override {
        // Joins both values so that one comparison also catches a swapped title and name.
        asked.push_back(title + "|" + name);
        done(answer);
    }
};

struct SaveFixture {
    std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
    std::shared_ptr<ScriptedChooser> chooser = std::make_shared<ScriptedChooser>();
    std::shared_ptr<host::Bridge> bridge =
        std::make_shared<host::Bridge>(key, page, std::make_shared<ScriptedRunner>(), std::make_shared<NoOpener>());

    // The dialog is handed over after construction, unlike the launcher, which is a constructor
    // argument.
    SaveFixture() { bridge->use_save_file_chooser(chooser); }

    // Works like the call helper of BridgeFixture, but for choose_save_file: an empty string means
    // that no answer came.
    std::string call(const json& args, const host::Caller& caller = {"main", true}) {
        page->answers.clear();
        bridge->receive(
            json{{"cmd", "choose_save_file"}, {"args", args}, {"callback", 1}, {"error", 2}, {"key", key}}.dump(),
            caller);
        return page->answers.empty() ? "" : page->answers.back();
    }
};

TEST(ChooseSaveFile, AnswersThePathChosenOrNullWhenCancelled) {
    SaveFixture f;
    const json args = {{"title", "Dokumente exportieren"}, {"name", "Dokumente 2025.zip"}};
    f.chooser->answer = std::optional<std::string>("/home/anna/Steuer 2025.zip");
    EXPECT_EQ(f.call(args), "1 \"/home/anna/Steuer 2025.zip\"");
    f.chooser->answer = std::optional<std::string>();
    // Cancelling is a success with null on callback 1, so the page can tell it from a failure on
    // callback 2.
    EXPECT_EQ(f.call(args), "1 null");
    f.chooser->answer = quillaro::failure("Ein Speichern-Dialog ist schon offen.");
    EXPECT_EQ(f.call(args), "2 " + json("Ein Speichern-Dialog ist schon offen.").dump());
    // One dialog for each of the three calls, with title and name passed on unchanged.
    EXPECT_EQ(f.chooser->asked, std::vector<std::string>(3, "Dokumente exportieren|Dokumente 2025.zip"));
}

TEST(ChooseSaveFile, RefusesBadArgumentsAndOtherCallersBeforeAnyDialog) {
    SaveFixture f;
    struct Case {
        json args;
        std::string answer;
    };
    // Missing or mistyped arguments get the English argument error, while a string with an
    // unusable value gets a German sentence. A name must be a plain file name: a slash, a line
    // break, ".." and an empty name are refused. So are a name of 256 characters and a title of
    // 201.
    const std::vector<Case> cases = {
        {{{"name", "a.zip"}},
         "invalid args `title` for command `choose_save_file`: command choose_save_file missing required key title"},
        {{{"title", "T"}, {"name", 5}},
         "invalid args `name` for command `choose_save_file`: type must be string, but is number"},
        {{{"title", "T"}, {"name", "../a.zip"}}, "Ungültiger Dateiname für den Speichern-Dialog."},
        {{{"title", "T"}, {"name", "zeile\nneu.zip"}}, "Ungültiger Dateiname für den Speichern-Dialog."},
        {{{"title", "T"}, {"name", ".."}}, "Ungültiger Dateiname für den Speichern-Dialog."},
        {{{"title", "T"}, {"name", ""}}, "Ungültiger Dateiname für den Speichern-Dialog."},
        {{{"title", "T"}, {"name", std::string(256, 'x')}}, "Ungültiger Dateiname für den Speichern-Dialog."},
        {{{"title", std::string(201, 'x')}, {"name", "a.zip"}}, "Ungültiger Titel für den Speichern-Dialog."},
    };
    for (const auto& c : cases) EXPECT_EQ(f.call(c.args), "2 " + json(c.answer).dump()) << c.args.dump();
    // Only the UI origin's page in the main window may ask; anything else is dropped unanswered.
    const json args = {{"title", "T"}, {"name", "a.zip"}};
    EXPECT_EQ(f.call(args, {"main", false}), "");
    EXPECT_EQ(f.call(args, {"other", true}), "");
    // Counts for the whole test so far: neither the bad arguments nor the wrong callers reached
    // the dialog.
    EXPECT_TRUE(f.chooser->asked.empty());
    EXPECT_TRUE(host::permission_allows("choose_save_file", {"main", true}));
    EXPECT_FALSE(host::permission_allows("choose_save_file", {"main", false}));
    EXPECT_FALSE(host::permission_allows("choose_save_file", {"other", true}));

    // A bridge without a dialog says so.
    auto bare =
        std::make_shared<host::Bridge>(key, f.page, std::make_shared<ScriptedRunner>(), std::make_shared<NoOpener>());
    // This bridge shares the fixture's page, so its answer is read from there.
    bare->receive(json{{"cmd", "choose_save_file"}, {"args", args}, {"callback", 1}, {"error", 2}, {"key", key}}.dump(),
                  {"main", true});
    EXPECT_EQ(f.page->answers.back(), "2 " + json("Hier kann kein Speichern-Dialog gezeigt werden.").dump());
}

}  // namespace
