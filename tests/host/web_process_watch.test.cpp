// When the web process ends: the UI loads again, but an end within ten
// seconds of the last recovery shows the error view instead of looping.

#include "web_process_watch.hpp"

#include <gtest/gtest.h>

namespace {

using Action = host::WebProcessWatch::Action;
using namespace std::chrono_literals;

TEST(WebProcessWatch, ReloadsOnceThenShowsTheErrorViewUntilTheUserReloads) {
    host::WebProcessWatch watch;
    const auto t0 = host::WebProcessWatch::Clock::now();

    EXPECT_EQ(watch.ended(t0), Action::load_ui);
    EXPECT_EQ(watch.ended(t0 + 30s), Action::load_ui);  // long after: a fresh crash
    EXPECT_EQ(watch.ended(t0 + 39s), Action::show_error_view);
    EXPECT_TRUE(watch.showing_error_view());

    // The error view's own process ending: shown again, but not in a loop.
    EXPECT_EQ(watch.ended(t0 + 40s), Action::nothing);
    EXPECT_EQ(watch.ended(t0 + 60s), Action::show_error_view);

    // "Neu laden": a crash soon after shows the error view, a later one reloads.
    watch.reloaded_by_user(t0 + 100s);
    EXPECT_FALSE(watch.showing_error_view());
    EXPECT_EQ(watch.ended(t0 + 105s), Action::show_error_view);
    watch.reloaded_by_user(t0 + 200s);
    EXPECT_EQ(watch.ended(t0 + 210s), Action::load_ui);
}

}  // namespace
