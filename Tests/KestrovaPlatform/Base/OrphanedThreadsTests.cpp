/*
 * Checks that a thread which gives its own handle to OrphanedThreads is still joined: by joinAll,
 * by the next adoption once it has finished, or at process exit. The helper's flags report
 * adoption, end of work and finish, and the tests spin on them to reach a known point before they
 * look at the count. The registry is shared by the whole process, so a test that counts has to
 * start from an empty one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include "KestrovaPlatform/Base/OrphanedThreads.h"

namespace kestrova {
namespace {

// Starts a thread that hands itself over (as an owner released on its own thread does), then works on for a while.
struct SelfAdoptingThread {
    // The flags are shared with the thread, so they stay valid even if this object is destroyed
    // first.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> workDone = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> adopted = std::make_shared<std::atomic<bool>>(false);

    void start(std::function<void()> afterAdopting = {}) {
        // The thread's handle exists only after its construction, so it is passed in afterwards
        // through a promise.
        auto handle = std::make_shared<std::promise<std::thread>>();
        std::thread thread([future = handle->get_future(), finished = finished, workDone = workDone, adopted = adopted,
                            afterAdopting = std::move(afterAdopting)]() mutable {
            OrphanedThreads::adopt(future.get(), finished);
            adopted->store(true);
            // Keeps the thread running after its adoption, so a join that did not wait would find
            // the work undone.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (afterAdopting) afterAdopting();
            workDone->store(true);
            // Set last, so whoever sees the thread finished also sees its work done.
            finished->store(true);
        });
        handle->set_value(std::move(thread));
    }
};

TEST(OrphanedThreads, JoinAllWaitsForAThreadThatAdoptedItself) {
    SelfAdoptingThread orphan;
    orphan.start();
    while (!orphan.adopted->load()) std::this_thread::yield();
    OrphanedThreads::joinAll();
    EXPECT_TRUE(orphan.workDone->load()) << "joinAll returned while the thread was still running";
    EXPECT_EQ(OrphanedThreads::count(), 0u);
}

TEST(OrphanedThreads, AFinishedThreadIsJoinedWhenTheNextOneIsAdopted) {
    // Clears what earlier tests may have left, so the counts below start at zero.
    OrphanedThreads::joinAll();
    SelfAdoptingThread first;
    first.start();
    while (!first.finished->load()) std::this_thread::yield();
    // A finished thread stays counted until something joins it.
    EXPECT_EQ(OrphanedThreads::count(), 1u);
    SelfAdoptingThread second;
    second.start();
    while (!second.adopted->load()) std::this_thread::yield();
    // The finished one was joined; the running one is held.
    EXPECT_EQ(OrphanedThreads::count(), 1u);
    OrphanedThreads::joinAll();
    EXPECT_TRUE(second.workDone->load());
}

TEST(OrphanedThreadsDeathTest, ARunningOrphanIsJoinedWhenTheProcessExits) {
    // This style runs the test program afresh for the child instead of continuing from a bare
    // fork, which would lack the parent's other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            OrphanedThreads::prepare();
            SelfAdoptingThread orphan;
            orphan.start([] { std::fputs("orphan reached its end\n", stderr); });
            while (!orphan.adopted->load()) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "orphan reached its end");
}

} // namespace
} // namespace kestrova
