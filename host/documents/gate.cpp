#include "documents/gate.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace host {

namespace {

constexpr std::array<std::string_view, 6> document_kinds{"pdf", "csv", "xml", "txt", "png", "jpg"};

// An absolute path of valid UTF-8 without control characters and without
// "." or ".." segments: the form the engine reports. Anything else is refused
// before the file system is asked.
bool plain_absolute_path(const std::string& path) {
    // PATH_MAX counts the terminating null byte, so the longest path accepted has PATH_MAX - 1
    // bytes.
    if (path.empty() || path.front() != '/' || path.size() >= PATH_MAX) return false;
    // With an explicit length, GLib also refuses a null byte inside the string, at which c_str()
    // would otherwise cut the path short later.
    if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    // For "/a/../b" the segments start at 1 ("a") and 3 (".."), and the second refuses the path.
    // Empty segments from "//" or a trailing slash pass; in the latter case start equals size(),
    // which substr still accepts.
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view segment = std::string_view(path).substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// The path with every symbolic link resolved, or the errno why not.
std::variant<std::string, int> resolve(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (!real) return errno;
    return std::string(real.get());
}

// A path ending in a slash has no last name and is returned whole: "/a/b/" stays "/a/b/".
std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? path : name;
}

std::string quoted(const std::string& name) { return "\u201E" + name + "\u201C"; }

}  // namespace

// The last dot counts: "a.b.PDF" is a pdf. A name whose only dot comes first, such as ".pdf", has
// no extension.
bool is_document_kind(std::string_view file_name) {
    const size_t dot = file_name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string extension;
    for (char c : file_name.substr(dot + 1)) extension += static_cast<char>(g_ascii_tolower(c));
    for (auto kind : document_kinds) {
        if (kind == extension) return true;
    }
    return false;
}

quillaro::Result<DocumentTarget> check_document(const std::string& root, const std::string& requested) {
    if (!plain_absolute_path(requested))
        return quillaro::failure("Dokument kann nicht geöffnet werden: ungültiger Pfad.");
    const std::string name = quoted(base_name(requested));

    auto real_root = resolve(root);
    if (auto* error = std::get_if<int>(&real_root)) {
        return quillaro::failure("Der Dokumentenordner " + root + " ist nicht erreichbar (" + g_strerror(*error) +
                                 ").");
    }
    const std::string& inside = std::get<std::string>(real_root);

    auto real = resolve(requested);
    if (auto* error = std::get_if<int>(&real)) {
        if (*error == ELOOP)
            return quillaro::failure(name + " kann nicht geöffnet werden: die Verknüpfungen bilden eine Schleife.");
        if (*error == ENOENT || *error == ENOTDIR) return quillaro::failure(name + " wurde nicht gefunden.");
        return quillaro::failure(name + " kann nicht geöffnet werden (" + g_strerror(*error) + ").");
    }
    const std::string& target = std::get<std::string>(real);
    const bool within = target == inside || (target.size() > inside.size() && target.starts_with(inside) &&
                                             (inside == "/" || target[inside.size()] == '/'));
    if (!within)
        return quillaro::failure(name + " kann nicht geöffnet werden: es liegt außerhalb des Dokumentenordners.");

    // The resolved path holds no link any more: what is checked is what opens.
    struct stat info {};
    if (stat(target.c_str(), &info) != 0) return quillaro::failure(name + " wurde nicht gefunden.");
    if (S_ISDIR(info.st_mode)) return DocumentTarget{target, true};
    if (!S_ISREG(info.st_mode))
        return quillaro::failure(name + " wird nicht geöffnet: es ist weder ein Dokument noch ein Ordner.");
    // A hard link is a second name of the same file, and the path shows no
    // trace of where the other lies: it may be outside the root. The engine
    // files every document under one name only.
    if (info.st_nlink > 1) {
        return quillaro::failure(name +
                                 " wird nicht geöffnet: die Datei hat noch einen weiteren Namen (harte Verknüpfung), "
                                 "der außerhalb des Dokumentenordners liegen kann.");
    }
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
        return quillaro::failure(name + " wird nicht geöffnet: die Datei ist ausführbar.");
    }
    if (!is_document_kind(base_name(target))) {
        return quillaro::failure(
            name + " wird nicht geöffnet: nur PDF-, CSV-, XML-, Text- und Bilddateien (PNG, JPG) werden geöffnet.");
    }
    return DocumentTarget{target, false};
}

}  // namespace host
