#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <cmath>
#include <optional>

#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {
namespace {

Task<void> sleepThenRecord(double seconds, bool& reached) {
    co_await sleepFor(seconds);
    reached = true;
}

TEST(TaskTests, CancellingInterruptsTheAwaitedTimer) {
    boost::asio::io_context context;
    AsioMainQueue queue(context);
    bool reached = false;
    std::exception_ptr failure;
    bool completed = false;
    TaskHandle handle = spawnTask(context, sleepThenRecord(30.0, reached), [&](std::exception_ptr error) {
        failure = error;
        completed = true;
        queue.stop();
    });
    queue.postAfter(0.01, [&] { handle.cancel(); });
    queue.run();
    EXPECT_TRUE(completed);
    EXPECT_FALSE(reached);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_TRUE(handle.isFinished());
}

TEST(TaskTests, FinishesNormallyWithoutCancellation) {
    boost::asio::io_context context;
    bool reached = false;
    bool cleanFinish = false;
    spawnTask(context, sleepThenRecord(0.001, reached), [&](std::exception_ptr error) { cleanFinish = !error; });
    context.run();
    EXPECT_TRUE(reached);
    EXPECT_TRUE(cleanFinish);
}

// A task started from the context's own thread (a main-queue item, another task) must not run inside spawnTask: the
// caller stores the handle first. A task that cancels its own handle and ends without ever suspending ends like any
// other cancelled task, through its completion, instead of throwing out of the context's run loop.
TEST(TaskTests, StartsOnALaterTurnAndMayCancelItselfWithoutSuspending) {
    boost::asio::io_context context;
    std::optional<TaskHandle> stored;
    bool handleWasStoredFirst = false;
    bool ranAfterCancelling = false;
    std::exception_ptr failure;
    bool completed = false;
    auto cancelOwnHandle = [&]() -> Task<void> {
        handleWasStoredFirst = stored.has_value();
        if (stored) stored->cancel();
        ranAfterCancelling = true;
        co_return;
    };
    boost::asio::post(context, [&] {
        stored = spawnTask(context, cancelOwnHandle(), [&](std::exception_ptr error) {
            failure = error;
            completed = true;
        });
    });
    EXPECT_NO_THROW(context.run());
    EXPECT_TRUE(handleWasStoredFirst);
    EXPECT_TRUE(ranAfterCancelling);
    EXPECT_TRUE(completed);
    EXPECT_TRUE(stored && stored->isFinished());
    (void)failure; // cancelled or not, it reached the completion
}

// A task cancelled before its first turn never runs its body.
TEST(TaskTests, ATaskCancelledBeforeItsFirstTurnNeverRuns) {
    boost::asio::io_context context;
    bool ran = false;
    bool completedWithError = false;
    auto body = [&]() -> Task<void> {
        ran = true;
        co_return;
    };
    TaskHandle handle = spawnTask(context, body(), [&](std::exception_ptr error) { completedWithError = error != nullptr; });
    handle.cancel();
    EXPECT_NO_THROW(context.run());
    EXPECT_FALSE(ran);
    EXPECT_TRUE(completedWithError);
}

TEST(TaskTests, SleepsBeyondTheClocksRangeLastUntilCancelled) {
    for (double seconds : {double(INFINITY), double(NAN), 1e300}) {
        SCOPED_TRACE(seconds);
        boost::asio::io_context context;
        AsioMainQueue queue(context);
        bool reached = false;
        TaskHandle handle = spawnTask(context, sleepThenRecord(seconds, reached), [&](std::exception_ptr) { queue.stop(); });
        queue.postAfter(0.05, [&] { handle.cancel(); });
        queue.run();
        EXPECT_FALSE(reached);
        EXPECT_TRUE(handle.isFinished());
    }
}

TEST(TaskTests, CancellingAfterTheContextIsGoneDoesNothing) {
    TaskHandle handle;
    bool reached = false;
    {
        boost::asio::io_context context;
        handle = spawnTask(context, sleepThenRecord(3600.0, reached));
        context.poll(); // the task starts and waits on its timer, its cancellation slot connected
        EXPECT_FALSE(handle.isFinished());
    }
    EXPECT_TRUE(handle.isFinished());
    handle.cancel(); // reached into the destroyed context's memory
    EXPECT_FALSE(reached);
}

} // namespace
} // namespace kestrova
