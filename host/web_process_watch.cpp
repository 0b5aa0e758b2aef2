#include "web_process_watch.hpp"

namespace host {

WebProcessWatch::Action WebProcessWatch::ended(Clock::time_point now) {
    const bool soon_again = last_recovery_ && now - *last_recovery_ < quiet_period;
    last_recovery_ = now;
    if (!showing_error_view_) {
        if (!soon_again) return Action::load_ui;
        showing_error_view_ = true;
        return Action::show_error_view;
    }
    // The error view's own process ended: show it once more, but never in a
    // tight loop when no web process can start at all.
    return soon_again ? Action::nothing : Action::show_error_view;
}

void WebProcessWatch::reloaded_by_user(Clock::time_point now) {
    showing_error_view_ = false;
    last_recovery_ = now;
}

}  // namespace host
