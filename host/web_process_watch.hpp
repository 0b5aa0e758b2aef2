#pragma once

// What the window does when WebKit's web process ends (a crash, the kernel's
// out-of-memory killer): load the UI again, but not in a loop. An end within
// ten seconds of the last reload shows an error view with a reload button
// instead; the engine link is left as it is either way.

#include <chrono>
#include <optional>

namespace host {

class WebProcessWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds quiet_period{10};

    enum class Action { load_ui, show_error_view, nothing };

    // The web process has ended; returns what to show now.
    Action ended(Clock::time_point now);
    // The user asked for the UI again from the error view.
    void reloaded_by_user(Clock::time_point now);
    bool showing_error_view() const { return showing_error_view_; }

private:
    std::optional<Clock::time_point> last_recovery_;
    bool showing_error_view_ = false;
};

}  // namespace host
