/*
 * Checks two main-queue implementations against the same expectations: work runs in time order,
 * cancelled work stays silent, and repeating work can end itself. The manual queue moves only when
 * a test calls runUntilIdle() or advance(), so its times are exact. The Asio queue runs on real
 * time inside run(), which blocks until some handler calls stop(); those tests therefore schedule
 * their own stop before running. Handlers record into locals captured by reference, and
 * expectations are checked once the queue has returned control.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {
namespace {

TEST(ManualMainQueueTests, RunsWorkInTimeOrderOnVirtualTime) {
    ManualMainQueue queue(100.0);
    std::vector<std::string> order;
    queue.postAfter(0.5, [&] { order.push_back("b@" + std::to_string(queue.uptime())); });
    queue.postAfter(0.2, [&] { order.push_back("a@" + std::to_string(queue.uptime())); });
    queue.post([&] { order.push_back("now"); });
    // Runs what is due at 100.0 without moving the clock, so both delayed items stay pending.
    queue.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"now"}));
    queue.advance(0.3);
    EXPECT_DOUBLE_EQ(queue.uptime(), 100.3);
    // Moves the clock from 100.3 to 101.3, yet the item due at 100.5 must read 100.5: the clock
    // steps to each item's due time, not straight to the target.
    queue.advance(1.0);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "a@100.200000", "b@100.500000"}));
}

TEST(ManualMainQueueTests, CancelledWorkNeverRuns) {
    ManualMainQueue queue;
    int runs = 0;
    WorkItem item = queue.postAfter(0.2, [&] { ++runs; });
    // Stops at 0.1, short of the 0.2 deadline, so the item is still pending when it is cancelled.
    queue.advance(0.1);
    item.cancel();
    queue.advance(1.0);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(ManualMainQueueTests, WorkPostedWhileRunningKeepsOrderAndTime) {
    ManualMainQueue queue(0.0);
    std::vector<double> times;
    queue.postAfter(1.0, [&] {
        times.push_back(queue.uptime());
        // The delay counts from the running item's time, giving 1.0 + 0.25 = 1.25, and the new
        // item still runs within the same advance because 1.25 is before 2.0. These values are
        // exact in binary, so comparing doubles with == is sound.
        queue.postAfter(0.25, [&] { times.push_back(queue.uptime()); });
    });
    queue.advance(2.0);
    EXPECT_EQ(times, (std::vector<double>{1.0, 1.25}));
}

TEST(ManualMainQueueTests, RepeatingTimerFiresUntilItCancelsItself) {
    ManualMainQueue queue(0.0);
    int fired = 0;
    // Declared before it is assigned because the callback captures it by reference to cancel
    // itself. One second has room for about 40 firings at 0.025, so a count of 4 shows that the
    // cancel took effect.
    WorkItem timer;
    timer = queue.scheduleRepeating(0.025, [&] {
        if (++fired == 4) timer.cancel();
    });
    queue.advance(1.0);
    EXPECT_EQ(fired, 4);
}

TEST(AsioMainQueueTests, RunsPostedAndDelayedWorkOnTheRunningThread) {
    boost::asio::io_context context;
    AsioMainQueue queue(context);
    std::vector<std::string> order;
    bool ranOnMain = false;
    bool delayedRan = false;
    int repeats = 0;
    // The queue stops once both the delayed item and the third repeat have run, whichever comes last, so a slow
    // machine changes nothing but the wall time.
    auto stopWhenDone = [&] {
        if (delayedRan && repeats >= 3) queue.stop();
    };
    WorkItem cancelled = queue.postAfter(0.01, [&] { order.push_back("cancelled"); });
    cancelled.cancel();
    queue.postAfter(0.02, [&] {
        order.push_back("delayed");
        ranOnMain = queue.isCurrent();
        delayedRan = true;
        stopWhenDone();
    });
    queue.post([&] { order.push_back("posted"); });
    WorkItem repeating;
    repeating = queue.scheduleRepeating(0.001, [&] {
        // Cancels from inside its own firing. The queue usually runs on until the 20 ms item, so
        // the later check for exactly 3 repeats also shows that no firing follows the cancel.
        if (++repeats == 3) repeating.cancel();
        stopWhenDone();
    });
    queue.run();
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "delayed"}));
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(repeats, 3);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(AsioMainQueueTests, TheObserverLooksOnceTheReadyHandlersRanAndBeforeTheQueueWaits) {
    boost::asio::io_context context;
    AsioMainQueue queue(context);
    std::vector<std::string> log;
    queue.setBeforeWaitObserver([&] { log.push_back("look"); });
    queue.post([&] { log.push_back("a"); });
    queue.post([&] {
        log.push_back("b");
        // Goes behind "c", which is already queued, and still runs before the first look: work
        // that becomes ready during a pass postpones the look.
        queue.post([&] { log.push_back("d"); });
    });
    queue.post([&] { log.push_back("c"); });
    queue.postAfter(0.02, [&] {
        log.push_back("late");
        queue.stop();
    });
    queue.run();
    // Handlers keep their order; the look comes after what was ready together, and again before run() returns.
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "d", "look", "late", "look"}));
}

TEST(AsioMainQueueTests, HandlersThatKeepBecomingReadyAreLookedAtEverySixteen) {
    boost::asio::io_context context;
    AsioMainQueue queue(context);
    std::vector<int> handlersBeforeEachLook;
    int handlers = 0;
    int sinceLook = 0;
    queue.setBeforeWaitObserver([&] {
        handlersBeforeEachLook.push_back(sinceLook);
        sinceLook = 0;
    });
    std::function<void()> next = [&] {
        ++handlers;
        ++sinceLook;
        // Each handler posts its successor, so the queue never runs out of ready work before the
        // stop. Looking only before a wait would give a single look after all 40; the cap gives
        // looks after 16, 32 and the final 8.
        if (handlers < 40) queue.post(next);
        else queue.stop();
    };
    queue.post(next);
    queue.run();
    EXPECT_EQ(handlers, 40);
    EXPECT_EQ(handlersBeforeEachLook,
              (std::vector<int>{int(AsioMainQueue::handlersBetweenObservations),
                                int(AsioMainQueue::handlersBetweenObservations), 40 - 2 * 16}));
}

TEST(AsioMainQueueTests, FiringsOfUnobservedWorkAloneAreNotLookedAfter) {
    boost::asio::io_context context;
    AsioMainQueue queue(context);
    int looks = 0;
    int ticks = 0;
    bool posted = false;
    queue.setBeforeWaitObserver([&] { ++looks; });
    WorkItem ticking = queue.scheduleRepeatingUnobserved(0.005, [&] {
        ++ticks;
        // Work of any other kind that becomes ready with a firing is looked after as before.
        if (ticks == 5) queue.post([&] { posted = true; });
        // Stopping from a firing adds no look of its own, so the total stays at 2.
        if (ticks == 10) queue.stop();
    });
    queue.run();
    ticking.cancel();
    EXPECT_EQ(ticks, 10);
    EXPECT_TRUE(posted);
    // One look after the post that arms the timer, one after the fifth firing's post; none for the firings alone.
    EXPECT_EQ(looks, 2);
}

// Infinity, not-a-number and two finite extremes. Even 1e12 seconds overflows a signed 64-bit
// count of nanoseconds, which ends near 9.2e9 seconds, so an unchecked conversion could turn a
// huge delay into a past deadline.
const double kNeverDelays[] = {double(INFINITY), double(NAN), 1e300, 1e12};

TEST(ManualMainQueueTests, DelaysBeyondAnyClockNeverFire) {
    for (double delay : kNeverDelays) {
        SCOPED_TRACE(delay);
        ManualMainQueue queue;
        bool fired = false;
        bool repeated = false;
        queue.postAfter(delay, [&] { fired = true; });
        queue.scheduleRepeating(delay, [&] { repeated = true; });
        // Far beyond ordinary use but well below 1e12, so even the smallest of the delays must not
        // come due.
        queue.advance(1e6);
        EXPECT_FALSE(fired);
        EXPECT_FALSE(repeated);
    }
}

TEST(AsioMainQueueTests, DelaysBeyondTheClocksRangeNeverFire) {
    boost::asio::io_context context;
    AsioMainQueue queue(context);
    std::vector<double> fired;
    for (double delay : kNeverDelays) {
        // Takes the delay by value because the loop variable is gone by the time run() could call
        // this.
        queue.postAfter(delay, [&fired, delay] { fired.push_back(delay); });
        queue.scheduleRepeating(delay, [&fired, delay] { fired.push_back(delay); });
    }
    queue.postAfter(0.05, [&] { queue.stop(); });
    queue.run();
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(fired.empty()) << fired.size() << " fired, the first after " << fired.front();
}

// Repeating at such an interval would re-arm at "now" for ever and starve everything else.
const double kRefusedIntervals[] = {0.0, -0.0, -1.0, -double(INFINITY), double(NAN)};

TEST(ManualMainQueueTests, RepeatingWorkRefusesAnIntervalOfZeroOrLess) {
    for (double interval : kRefusedIntervals) {
        SCOPED_TRACE(interval);
        ManualMainQueue queue;
        int fired = 0;
        // Negative zero compares equal to zero, and not-a-number fails every ordered comparison,
        // so a test for "interval <= 0" alone would let the latter through.
        WorkItem timer = queue.scheduleRepeating(interval, [&] { ++fired; });
        queue.runUntilIdle();
        queue.advance(0.01);
        EXPECT_EQ(fired, 0);
        // A refused timer must leave no entry behind, not merely one that stays silent.
        EXPECT_EQ(queue.pendingCount(), 0u);
        timer.cancel(); // harmless on a refused timer
    }
}

TEST(AsioMainQueueTests, RepeatingWorkRefusesAnIntervalOfZeroOrLess) {
    boost::asio::io_context context;
    AsioMainQueue queue(context);
    std::vector<double> fired;
    for (double interval : kRefusedIntervals) {
        queue.scheduleRepeating(interval, [&fired, interval] { fired.push_back(interval); });
    }
    // Real time passes meanwhile, in which a timer re-armed at "now" would have fired many times.
    int positiveRepeats = 0;
    WorkItem positive;
    // A valid timer shares the queue with the refused ones: reaching 3 shows that they neither
    // starve it nor make the queue refuse all repeating work.
    positive = queue.scheduleRepeating(0.001, [&] {
        if (++positiveRepeats == 3) positive.cancel();
    });
    queue.postAfter(0.05, [&] { queue.stop(); });
    queue.run();
    EXPECT_TRUE(fired.empty()) << fired.size() << " fired, the first with the interval " << fired.front();
    EXPECT_EQ(positiveRepeats, 3);
}

} // namespace
} // namespace kestrova
