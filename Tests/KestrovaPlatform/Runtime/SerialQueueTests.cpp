#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova {
namespace {

TEST(SerialQueueTests, RunsOneAtATimeInOrder) {
    SerialQueue queue("com.kestrova.test.serial");
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> producers;
    // Items from one producer keep their order; no two items ever overlap.
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    queue.waitUntilIdle();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueueTests, SyncWaitsAndRethrows) {
    SerialQueue queue("com.kestrova.test.sync");
    int value = 0;
    queue.sync([&] { value = 5; });
    EXPECT_EQ(value, 5);
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    bool current = false;
    queue.sync([&] { current = queue.isCurrent(); });
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTests, ATaskAwaitsWorkOnTheQueueAndResumesOnItsOwnThread) {
    auto body = [](std::shared_ptr<SerialQueue> queue, std::vector<int>& results, std::vector<bool>& ranOnQueue,
                   bool& resumedOnContext, bool& rethrown, std::thread::id contextThread) -> Task<void> {
        // Awaited again and again on one queue: each await holds the queue only while it waits.
        for (int i = 0; i < 3; ++i) {
            std::function<int()> work = [raw = queue.get(), i, &ranOnQueue] {
                ranOnQueue.push_back(raw->isCurrent());
                return i * 10;
            };
            Task<int> operation = performOn<int>(queue, std::move(work));
            results.push_back(co_await std::move(operation));
            resumedOnContext = resumedOnContext && std::this_thread::get_id() == contextThread;
        }
        try {
            std::function<void()> failing = [] { throw std::runtime_error("boom"); };
            Task<void> operation = performOn(queue, std::move(failing));
            co_await std::move(operation);
        } catch (const std::runtime_error&) {
            rethrown = true;
        }
    };
    auto queue = std::make_shared<SerialQueue>("com.kestrova.test.await");
    boost::asio::io_context context;
    std::vector<int> results;
    std::vector<bool> ranOnQueue;
    bool resumedOnContext = true;
    bool rethrown = false;
    spawnTask(context, body(queue, results, ranOnQueue, resumedOnContext, rethrown, std::this_thread::get_id()));
    context.run();
    EXPECT_EQ(results, (std::vector<int>{0, 10, 20}));
    EXPECT_EQ(ranOnQueue, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(resumedOnContext);
    EXPECT_TRUE(rethrown);
    queue->waitUntilIdle();
    EXPECT_EQ(queue.use_count(), 1) << "every await gave back the queue it held, once";
}

// The program quits (its main context destroyed) while a task's work still runs on a queue: the work finishes, and
// nothing is posted to the context that is gone; the task is let go of on the context's own thread.
TEST(SerialQueueTests, AContextDestroyedWhileItsTaskAwaitsTheQueueIsNeverPostedToAfterwards) {
    auto queue = std::make_shared<SerialQueue>("com.kestrova.test.gone");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> workEnded{false};
    std::atomic<bool> resumed{false};
    std::thread::id letGoOn;
    struct Frame {
        std::thread::id* letGoOn;
        ~Frame() { *letGoOn = std::this_thread::get_id(); }
    };
    {
        boost::asio::io_context context;
        auto body = [](std::shared_ptr<SerialQueue> on, std::shared_future<void> go, std::atomic<bool>& ended,
                       std::atomic<bool>& afterwards, Frame frame) -> Task<void> {
            std::function<int()> work = [go, &ended] {
                go.wait();
                ended = true;
                return 1;
            };
            Task<int> operation = performOn<int>(on, std::move(work));
            (void)co_await std::move(operation);
            afterwards = true;
            (void)frame;
        };
        spawnTask(context, body(queue, released, workEnded, resumed, Frame{&letGoOn}));
        // Runs the task up to its await.
        for (int i = 0; i < 10; ++i) context.poll();
    }
    EXPECT_EQ(letGoOn, std::this_thread::get_id());
    release.set_value();
    queue->waitUntilIdle();
    EXPECT_TRUE(workEnded.load());
    EXPECT_FALSE(resumed.load());
}

// An answer through a callback: it resumes the task on its context from another thread, what starting it threw is
// rethrown, and an answer that comes after the context is gone posts nothing there.
TEST(SerialQueueTests, AnAwaitedCallbackResumesOnTheContextAndNeverAfterTheContextIsGone) {
    {
        auto body = [](std::vector<int>& answers, bool& rethrown, bool& resumedOnContext,
                       std::thread::id contextThread) -> Task<void> {
            std::function<void(std::function<void(int)>)> start = [](std::function<void(int)> done) {
                std::thread([done = std::move(done)] {
                    done(7);
                    done(8); // a second answer is ignored
                }).detach();
            };
            Task<int> answering = awaitCallback<int>(std::move(start));
            answers.push_back(co_await std::move(answering));
            resumedOnContext = std::this_thread::get_id() == contextThread;
            try {
                std::function<void(std::function<void(int)>)> failing = [](std::function<void(int)>) {
                    throw std::runtime_error("refused");
                };
                Task<int> refused = awaitCallback<int>(std::move(failing));
                answers.push_back(co_await std::move(refused));
            } catch (const std::runtime_error&) {
                rethrown = true;
            }
        };
        boost::asio::io_context context;
        std::vector<int> answers;
        bool rethrown = false;
        bool resumedOnContext = false;
        spawnTask(context, body(answers, rethrown, resumedOnContext, std::this_thread::get_id()));
        context.run();
        EXPECT_EQ(answers, std::vector<int>{7});
        EXPECT_TRUE(rethrown);
        EXPECT_TRUE(resumedOnContext);
    }
    std::function<void(int)> late;
    std::atomic<bool> resumed{false};
    {
        boost::asio::io_context context;
        auto body = [](std::function<void(int)>& keep, std::atomic<bool>& afterwards) -> Task<void> {
            std::function<void(std::function<void(int)>)> start = [&keep](std::function<void(int)> done) {
                keep = std::move(done);
            };
            Task<int> answering = awaitCallback<int>(std::move(start));
            (void)co_await std::move(answering);
            afterwards = true;
        };
        spawnTask(context, body(late, resumed));
        for (int i = 0; i < 10; ++i) context.poll();
        ASSERT_TRUE(late);
    }
    late(1); // the context is gone: this must touch nothing of it
    EXPECT_FALSE(resumed.load());
}

TEST(SerialQueueTests, AFailingItemDoesNotStopTheQueue) {
    SerialQueue queue("com.kestrova.test.failing");
    std::atomic<int> after{0};
    queue.async([] { throw std::runtime_error("ignored"); });
    queue.async([&] { after = 1; });
    queue.waitUntilIdle();
    EXPECT_EQ(after.load(), 1);
}

// An owner of a queue kept alive only by work still waiting on that queue, as a store or reporter is when the
// process ends before its last item ran.
struct QueueOwner {
    SerialQueue queue{"com.kestrova.test.owner"};
};

void exitWhileTheLastOwnerWaitsOnItsOwnQueue() {
    ::alarm(20); // a hang ends the child by SIGALRM instead of hanging the suite
    auto owner = std::make_shared<QueueOwner>();
    owner->queue.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    owner->queue.async([owner] {});
    owner.reset();
    std::exit(0);
}

TEST(SerialQueueDeathTests, ExitingWithWorkStillQueuedDoesNotHang) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process, whose pool has its threads
    EXPECT_EXIT(exitWhileTheLastOwnerWaitsOnItsOwnQueue(), ::testing::ExitedWithCode(0), "");
}

// Sets its flag when destroyed: a queued item that captured it was run or dropped.
struct Witness {
    explicit Witness(std::promise<void>& gone) : gone(gone) {}
    ~Witness() { gone.set_value(); }
    std::promise<void>& gone;
};

void releaseTheLastOwnerInsideItsOwnItem() {
    ::alarm(20);
    auto owner = std::make_unique<SerialQueue>("com.kestrova.test.self-release");
    std::promise<void> gone;
    std::atomic<bool> laterItemRan{false};
    SerialQueue* queue = owner.get();
    // The first item waits until the second is queued: otherwise it could destroy the queue before the test
    // has posted to it.
    std::promise<void> posted;
    auto bothPosted = posted.get_future().share();
    queue->async([&owner, bothPosted] {
        bothPosted.wait();
        owner.reset();
    });
    queue->async([&laterItemRan, witness = std::make_shared<Witness>(gone)] { laterItemRan = true; });
    posted.set_value();
    gone.get_future().wait();
    std::_Exit(laterItemRan ? 1 : 0);
}

void letAnItemHoldTheLastOwner() {
    ::alarm(20);
    auto owner = std::make_shared<SerialQueue>("com.kestrova.test.held");
    std::promise<void> start;
    auto started = start.get_future().share();
    std::promise<void> gone;
    std::atomic<bool> laterItemRan{false};
    owner->async([owner, started] { started.wait(); });
    owner->async([&laterItemRan, witness = std::make_shared<Witness>(gone)] { laterItemRan = true; });
    owner.reset(); // the first item now holds the last owner, and lets go of it on the queue's own strand
    start.set_value();
    gone.get_future().wait();
    std::_Exit(laterItemRan ? 1 : 0);
}

TEST(SerialQueueDeathTests, AQueueDestroyedOnItsOwnStrandDropsTheRestInsteadOfWaitingForItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(releaseTheLastOwnerInsideItsOwnItem(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(letAnItemHoldTheLastOwner(), ::testing::ExitedWithCode(0), "");
}

// A pool thread runs an item of `waiting` that waits (with `wait`) for `other`, which stays busy past the exit, so
// what the wait needs from `other` is dropped by the pool's stop and never runs.
void exitWhileAPoolThreadWaitsForAnotherQueue(void (*wait)(SerialQueue&)) {
    ::alarm(20); // a hang ends the child by SIGALRM instead of hanging the suite
    static SerialQueue* other = new SerialQueue("com.kestrova.test.other");
    static SerialQueue* waiting = new SerialQueue("com.kestrova.test.waiting");
    static std::promise<void> blocking;
    auto blocked = blocking.get_future();
    static std::promise<void> waitingStarted;
    auto started = waitingStarted.get_future();
    other->async([] {
        blocking.set_value();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    blocked.wait();
    other->async([] {});
    static auto* waitForOther = wait;
    waiting->async([] {
        waitingStarted.set_value();
        waitForOther(*other); // a pool thread the stopping pool must join
    });
    // Exits only once the wait is under way: otherwise the pool would drop the waiting item and nothing be tested.
    started.wait();
    std::exit(0);
}

TEST(SerialQueueDeathTests, ThePoolsStopWakesAPoolThreadWaitingForAnotherQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileAPoolThreadWaitsForAnotherQueue([](SerialQueue& queue) { queue.waitUntilIdle(); }),
                ::testing::ExitedWithCode(0), "");
}

void syncAfterThePoolStopped() {
    ::alarm(20);
    // Destroyed after the pool (constructed before it), like a store whose destructor hands its queue a last item.
    struct SyncsWhenDestroyed {
        ~SyncsWhenDestroyed() { queue->sync([] {}); }
        SerialQueue* queue = nullptr;
    };
    static SyncsWhenDestroyed last;
    static SerialQueue* queue = new SerialQueue("com.kestrova.test.late");
    last.queue = queue;
    std::exit(0);
}

void useAndDestroyQueuesAfterThePoolStopped() {
    ::alarm(20);
    // Destroyed after the pool's stop (constructed before the pool), like stores of static storage duration whose
    // destructors hand their queues a last item.
    static std::unique_ptr<SerialQueue> destroyedLate;
    struct AsyncsWhenDestroyed {
        ~AsyncsWhenDestroyed() {
            if (!queue) return;
            queue->async([] { std::_Exit(3); }); // never runs: the pool has stopped
            queue->waitUntilIdle();
            // A queue made after the stop takes work and drops it too.
            SerialQueue late("com.kestrova.test.made-after-the-stop");
            late.async([] { std::_Exit(4); });
            late.sync([] { std::_Exit(5); });
        }
        std::unique_ptr<SerialQueue> queue;
    };
    static AsyncsWhenDestroyed last;
    destroyedLate = std::make_unique<SerialQueue>("com.kestrova.test.destroyed-late");
    last.queue = std::make_unique<SerialQueue>("com.kestrova.test.used-late");
    destroyedLate->async([] {});
    last.queue->async([] {});
    std::exit(0);
}

TEST(SerialQueueDeathTests, QueuesUsedOrDestroyedAfterThePoolsStopTouchNothingItFreed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(useAndDestroyQueuesAfterThePoolStopped(), ::testing::ExitedWithCode(0), "");
}

TEST(SerialQueueDeathTests, ThePoolsStopEndsASyncWhoseItemWillNeverRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileAPoolThreadWaitsForAnotherQueue([](SerialQueue& queue) { queue.sync([] {}); }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(syncAfterThePoolStopped(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace kestrova
