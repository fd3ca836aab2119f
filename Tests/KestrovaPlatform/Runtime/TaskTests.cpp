#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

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

} // namespace
} // namespace kestrova
