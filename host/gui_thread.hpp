#pragma once

// The one way onto the GUI thread: the thread that runs the default main
// context's loop, which owns the window, the web view and every script run in
// the page. Work handed over from other threads runs there in the order it
// was handed over, each at default priority (or, when asked, below what the
// window draws), and is destroyed there once it has run (or wherever the main
// context goes, if it never runs).

#include "diagnostics.hpp"

#include <glib.h>

#include <new>
#include <type_traits>
#include <utility>

namespace host {

enum class GuiTurn {
    // At once when called on the GUI thread, else at its next turn.
    now_if_there,
    // At a later turn, also when called on the GUI thread: what is handed
    // over in one turn can be gathered and handled together.
    later,
    // As `later`, but only once the GUI thread has nothing more urgent to do
    // (drawing, the web view's own messages): for the rest of a burst.
    when_idle,
};

namespace detail {

template <typename Work>
struct GuiJob {
    Work work;

    // Nothing unwinds through GLib: work that fails is dropped with a line.
    static gboolean run(gpointer data) noexcept {
        try {
            static_cast<GuiJob*>(data)->work();
        } catch (...) {
            warn("work on the GUI thread failed and was dropped");
        }
        return G_SOURCE_REMOVE;
    }
    static void destroy(gpointer data) noexcept { delete static_cast<GuiJob*>(data); }
};

inline void schedule(GSourceFunc run, gpointer data, GDestroyNotify destroy, GuiTurn turn) noexcept {
    if (turn == GuiTurn::now_if_there)
        return g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, data, destroy);
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, turn == GuiTurn::when_idle ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run, data, destroy);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

}  // namespace detail

// Whether the caller runs on the GUI thread.
inline bool on_gui_thread_now() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Runs `work()` on the GUI thread. Throws std::bad_alloc like any allocation.
template <typename Work>
void on_gui_thread(Work work, GuiTurn turn = GuiTurn::now_if_there) {
    auto* job = new detail::GuiJob<Work>{std::move(work)};
    detail::schedule(&detail::GuiJob<Work>::run, job, &detail::GuiJob<Work>::destroy, turn);
}

// The same for callers that must not throw (destructors): false, with `work`
// left as it was, when there is no memory to hand it over.
template <typename Work>
[[nodiscard]] bool try_on_gui_thread(Work& work, GuiTurn turn = GuiTurn::now_if_there) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<Work>);
    auto* job = new (std::nothrow) detail::GuiJob<Work>{std::move(work)};
    if (job == nullptr) return false;
    detail::schedule(&detail::GuiJob<Work>::run, job, &detail::GuiJob<Work>::destroy, turn);
    return true;
}

}  // namespace host
