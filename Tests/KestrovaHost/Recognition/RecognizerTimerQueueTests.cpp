#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KestrovaHost/Recognition/Internal/RecognizerTimerQueue.h"

namespace kestrova::recognition {
namespace {

using Item = RecognizerTimerQueue::Item;

// Waits until work scheduled on the queue's thread after everything else has run, then (for at most 5 s) until
// nothing is pending: that work's own item still counts while its function returns, after this thread woke.
void waitForALaterTimer(RecognizerTimerQueue& timers, double seconds) {
    std::promise<void> ran;
    auto item = timers.schedule(seconds, [&ran] { ran.set_value(); });
    ran.get_future().wait();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (timers.pendingCount() != 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(RecognizerTimerQueueTests, RepeatingWorkRefusesAnIntervalOfZeroOrLess) {
    // Such an interval would re-arm at "now" for ever on the recogniser's one timer thread.
    const double refused[] = {0.0, -0.0, -5.0, -double(INFINITY), double(NAN)};
    std::mutex mutex;
    std::vector<double> fired;
    std::vector<std::shared_ptr<Item>> items;
    RecognizerTimerQueue timers; // goes first, with whatever still fires into the state above
    for (double interval : refused) {
        items.push_back(timers.scheduleRepeating(interval, [&, interval] {
            std::lock_guard lock(mutex);
            fired.push_back(interval);
            return true;
        }));
        ASSERT_NE(items.back(), nullptr);
    }
    EXPECT_EQ(timers.pendingCount(), 0u);
    waitForALaterTimer(timers, 0.02);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(fired.empty()) << fired.size() << " fired, the first with the interval " << fired.front();
    for (const auto& item : items) item->cancel(); // harmless on a refused item
}

TEST(RecognizerTimerQueueTests, RepeatingWorkWithAPositiveIntervalRunsUntilItAnswersFalse) {
    std::atomic<int> runs{0};
    std::promise<void> done;
    RecognizerTimerQueue timers;
    auto item = timers.scheduleRepeating(0.001, [&] {
        if (++runs < 3) return true;
        done.set_value();
        return false;
    });
    done.get_future().wait();
    waitForALaterTimer(timers, 0.01);
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(timers.pendingCount(), 0u);
}

TEST(RecognizerTimerQueueTests, OneShotDelaysRunAtOnceOrNeverAsTheDelayRulesSay) {
    struct Case {
        const char* name;
        double seconds;
        bool runs;
    };
    const Case cases[] = {
        {"zero", 0.0, true},
        {"negative", -1.0, true},
        {"short", 0.001, true},
        {"NaN", double(NAN), false},
        {"infinite", double(INFINITY), false},
        {"beyond the clock", 1e300, false},
    };
    std::mutex mutex;
    std::vector<std::string> ran;
    std::vector<std::shared_ptr<Item>> items;
    RecognizerTimerQueue timers;
    for (const Case& c : cases) {
        items.push_back(timers.schedule(c.seconds, [&, name = c.name] {
            std::lock_guard lock(mutex);
            ran.emplace_back(name);
        }));
    }
    waitForALaterTimer(timers, 0.05);
    // Nothing waits for ever holding its work.
    EXPECT_EQ(timers.pendingCount(), 0u);
    std::lock_guard lock(mutex);
    for (const Case& c : cases) {
        const bool didRun = std::find(ran.begin(), ran.end(), c.name) != ran.end();
        EXPECT_EQ(didRun, c.runs) << c.name;
    }
}

} // namespace
} // namespace kestrova::recognition
