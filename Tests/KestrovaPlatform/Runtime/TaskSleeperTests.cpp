/*
 * Checks that tasks sleeping on a main queue wake by the queue's hand-moved time, so an hour-long
 * sleep costs no real waiting. Each test spawns a coroutine on an io_context, and the coroutine's
 * sleep is held by a manual queue. The two only make progress when the test turns them, which is
 * why every spawn, cancel or time step is followed by a run.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "KestrovaPlatform/Runtime/TaskSleeper.h"

namespace kestrova {
namespace {

Task<void> sleepAndCount(TaskSleeper& sleeper, double seconds, int& wakes) {
    co_await sleeper.sleep(seconds);
    ++wakes;
}

struct VirtualTime {
    boost::asio::io_context context;
    ManualMainQueue queue;
    MainQueueSleeper sleeper{queue};

    void run() {
        // A context that ran out of work stays stopped, and poll would then return at once, hence
        // both restarts. The first poll lets new or cancelled tasks move, the queue then runs what
        // is due, and the second poll resumes tasks those items woke.
        context.restart();
        context.poll();
        queue.runUntilIdle();
        context.restart();
        context.poll();
    }
    void advance(double seconds) {
        queue.advance(seconds);
        run();
    }
};

TEST(MainQueueSleeperTest, ATaskWakesWhenTheQueuesTimeReachesItsDeadlineAndNotBefore) {
    VirtualTime time;
    int wakes = 0;
    bool finished = false;
    spawnTask(time.context, sleepAndCount(time.sleeper, 3000, wakes), [&](std::exception_ptr) { finished = true; });
    time.run();
    // 2999.5 of 3000 seconds leaves the task asleep; the next 0.5 lands exactly on the deadline,
    // which counts as reached.
    time.advance(2999.5);
    EXPECT_EQ(wakes, 0);
    time.advance(0.5);
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(finished);
    EXPECT_EQ(time.queue.pendingCount(), 0u);
}

TEST(MainQueueSleeperTest, CancellingTheTaskEndsItsSleepAtOnceWithOperationAborted) {
    VirtualTime time;
    int wakes = 0;
    std::exception_ptr failure;
    bool finished = false;
    TaskHandle handle = spawnTask(time.context, sleepAndCount(time.sleeper, 60, wakes), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
    });
    time.run();
    handle.cancel();
    time.run();
    ASSERT_TRUE(finished);
    EXPECT_EQ(wakes, 0);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_EQ(time.queue.pendingCount(), 0u); // the queue's work item went with the sleep
    time.advance(120);
    EXPECT_EQ(wakes, 0);
}

TEST(MainQueueSleeperTest, ZeroAndNegativeSleepsWakeOnTheNextTurn) {
    VirtualTime time;
    int wakes = 0;
    spawnTask(time.context, sleepAndCount(time.sleeper, 0, wakes));
    spawnTask(time.context, sleepAndCount(time.sleeper, -5, wakes));
    time.run();
    EXPECT_EQ(wakes, 2);
}

} // namespace
} // namespace kestrova
