/*
 * Feeds the hang detector made-up times instead of a clock, so no waiting and no real queue are
 * needed. A tick takes the current time and returns what to do next, and pingAnswered plays the
 * part of the main queue answering the last ping.
 */
#include <gtest/gtest.h>

#include "KestrovaPlatform/CrashReporting/AppHangDetector.h"

namespace kestrova {
namespace {

using Action = AppHangDetector::Action;

TEST(AppHangDetectorTests, ReportsOneHangPerUnansweredPing) {
    struct Step {
        double time;
        bool answerFirst; // the main queue ran the ping before this tick
        Action expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // With the 2.0 limit, a ping sent at 0 is still fine at 1.9 and is reported at exactly 2.0; at
    // 9.0 the same ping gives nothing more.
    const Case cases[] = {
        {"responsive queue never hangs", {{0, false, Action::sendPing}, {0.5, true, Action::sendPing},
                                          {1.0, true, Action::sendPing}, {5.0, true, Action::sendPing}}},
        {"stall reported once at the timeout", {{0, false, Action::sendPing}, {1.9, false, Action::none},
                                                {2.0, false, Action::reportHang}, {9.0, false, Action::none}}},
        {"recovery arms the next report", {{0, false, Action::sendPing}, {2.5, false, Action::reportHang},
                                           {3.0, true, Action::sendPing}, {4.0, false, Action::none},
                                           {5.0, false, Action::reportHang}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHangDetector detector(2.0);
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.time);
            if (step.answerFirst) detector.pingAnswered();
            EXPECT_EQ(detector.tick(step.time), step.expected);
        }
    }
}

TEST(AppHangDetectorTests, StallDurationCountsFromThePing) {
    AppHangDetector detector(2.0);
    // Without an unanswered ping the duration is zero, whatever time is passed in.
    EXPECT_EQ(detector.stallDuration(10), 0.0);
    detector.tick(10);
    EXPECT_DOUBLE_EQ(detector.stallDuration(12.5), 2.5);
    detector.pingAnswered();
    EXPECT_EQ(detector.stallDuration(13), 0.0);
}

} // namespace
} // namespace kestrova
