#include "a11y/announcer.hpp"

#include <atk/atk.h>

namespace host {

namespace {

// An accessible notification: ATK's plain object says it has no states, and
// a screen reader ignores the appearance of an object that is not showing.
struct Announcement {
    AtkObject parent;
};
struct AnnouncementClass {
    AtkObjectClass parent;
};

G_DEFINE_TYPE(Announcement, announcement, ATK_TYPE_OBJECT)

AtkStateSet* announcement_ref_state_set(AtkObject*) {
    AtkStateSet* set = atk_state_set_new();
    for (AtkStateType s : {ATK_STATE_ENABLED, ATK_STATE_SENSITIVE, ATK_STATE_SHOWING, ATK_STATE_VISIBLE}) {
        atk_state_set_add_state(set, s);
    }
    return set;
}

void announcement_class_init(AnnouncementClass* klass) {
    ATK_OBJECT_CLASS(klass)->ref_state_set = announcement_ref_state_set;
}

void announcement_init(Announcement*) {}

// The length of the UTF-8 text's first `characters` characters, in bytes.
std::size_t prefix_bytes(const std::string& text, std::size_t characters) {
    std::size_t at = 0;
    for (std::size_t counted = 0; at < text.size(); ++at) {
        const bool starts_character = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
        if (starts_character && counted++ == characters) break;
    }
    return at;
}

}  // namespace

std::string announcement_text(const nlohmann::json& payload) {
    if (!payload.is_object()) return {};
    auto text = payload.find("text");
    if (text == payload.end() || !text->is_string()) return {};
    const auto& whole = text->get_ref<const std::string&>();
    const std::size_t kept = prefix_bytes(whole, max_announcement_characters - 1);
    // Cut only what is longer than the bound, the ellipsis included.
    if (prefix_bytes(whole, max_announcement_characters) == whole.size()) return whole;
    return whole.substr(0, kept) + "\u2026";
}

void announce(GtkWidget* window, const std::string& text) {
    if (text.empty() || !window) return;
    AtkObject* parent = gtk_widget_get_accessible(window);
    if (!parent) return;
    // A new object for each: a screen reader remembers what an object said.
    // The window keeps the latest, which the screen reader reads after the
    // event; the one before goes.
    AtkObject* note = ATK_OBJECT(g_object_new(announcement_get_type(), nullptr));
    atk_object_set_role(note, ATK_ROLE_NOTIFICATION);
    atk_object_set_name(note, text.c_str());
    atk_object_set_parent(note, parent);
    g_object_set_data_full(G_OBJECT(window), "quillaro-announcement", note, g_object_unref);
    atk_object_notify_state_change(note, ATK_STATE_SHOWING, TRUE);
}

}  // namespace host
