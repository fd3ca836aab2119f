#include "KestrovaPlatform/GLib/GLibMainContextPump.h"

#include <glib-unix.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {
namespace {

// Each test pumps a private context on a real asio queue; a watchdog ends a run that would otherwise hang.
class GLibMainContextPumpTest : public ::testing::Test {
protected:
    GLibMainContextPumpTest() : context(g_main_context_new()), queue(io) {}
    ~GLibMainContextPumpTest() override { g_main_context_unref(context); }

    // Runs the queue until something stops it, or fails after a generous while.
    void runWithWatchdog(bool& timedOut) {
        timedOut = false;
        WorkItem watchdog = queue.postAfter(10.0, [&] {
            timedOut = true;
            queue.stop();
        });
        queue.run();
        watchdog.cancel();
        io.restart();
    }

    guint attach(GSource* source, GSourceFunc function, gpointer data) {
        g_source_set_callback(source, function, data, nullptr);
        const guint id = g_source_attach(source, context);
        g_source_unref(source);
        return id;
    }

    GMainContext* context;
    boost::asio::io_context io;
    AsioMainQueue queue;
};

struct Observed {
    AsioMainQueue* queue = nullptr;
    std::thread::id thread;
    int calls = 0;
    bool stopQueue = true;
};

gboolean recordAndStop(gpointer data) {
    auto* observed = static_cast<Observed*>(data);
    observed->thread = std::this_thread::get_id();
    ++observed->calls;
    if (observed->stopQueue) observed->queue->stop();
    return G_SOURCE_REMOVE;
}

TEST_F(GLibMainContextPumpTest, GLibSourcesRunOnTheQueueThread) {
    // An idle source, a timeout and a source added from another thread (which must wake a pump asleep in its wait).
    const auto sources = std::vector<std::function<GSource*()>>{
        [] { return g_idle_source_new(); },
        [] { return g_timeout_source_new(20); },
    };
    for (const auto& makeSource : sources) {
        GLibMainContextPump pump(queue, context);
        Observed observed{&queue};
        attach(makeSource(), recordAndStop, &observed);
        pump.start();
        bool timedOut = false;
        runWithWatchdog(timedOut);
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(observed.calls, 1);
        EXPECT_EQ(observed.thread, std::this_thread::get_id());
    }

    GLibMainContextPump pump(queue, context);
    pump.start();
    Observed observed{&queue};
    std::thread other;
    queue.postAfter(0.05, [&] {
        other = std::thread([&] { attach(g_idle_source_new(), recordAndStop, &observed); });
    });
    bool timedOut = false;
    runWithWatchdog(timedOut);
    other.join();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(observed.calls, 1);
    EXPECT_EQ(observed.thread, std::this_thread::get_id());
}

TEST_F(GLibMainContextPumpTest, SourcesTheQueuesOwnHandlersAttachWhileThePumpWaitsRunWithoutAnotherWakeUp) {
    // GLib wakes a waiting context only for another thread's sources; on the queue's thread nothing else would
    // end the wait here. An idle source, then a timeout shorter than the one the pump already waits for.
    GLibMainContextPump pump(queue, context);
    Observed idle{&queue};
    pump.start();
    queue.postAfter(0.05, [&] { attach(g_idle_source_new(), recordAndStop, &idle); });
    bool timedOut = false;
    runWithWatchdog(timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(idle.calls, 1);
    EXPECT_EQ(idle.thread, std::this_thread::get_id());

    Observed slow{&queue, {}, 0, false};
    Observed fast{&queue};
    const guint slowID = attach(g_timeout_source_new(5000), recordAndStop, &slow);
    queue.postAfter(0.05, [&] { attach(g_timeout_source_new(20), recordAndStop, &fast); });
    runWithWatchdog(timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(fast.calls, 1);
    EXPECT_EQ(slow.calls, 0);
    g_source_destroy(g_main_context_find_source_by_id(context, slowID));
}

TEST_F(GLibMainContextPumpTest, ASourceAttachedWhileTheQueueNeverEmptiesStillRuns) {
    // The queue looks for new GLib sources once the handlers ready together have run; a queue that always has one
    // more ready (work that reposts itself, a flood of replies) must not hold a source back for ever.
    GLibMainContextPump pump(queue, context);
    Observed idle{&queue};
    pump.start();
    int busyRuns = 0;
    std::function<void()> busy = [&] {
        ++busyRuns;
        if (idle.calls == 0) queue.post(busy);
    };
    queue.postAfter(0.05, [&] {
        attach(g_idle_source_new(), recordAndStop, &idle);
        for (int i = 0; i < 4; ++i) queue.post(busy);
    });
    bool timedOut = false;
    runWithWatchdog(timedOut);
    EXPECT_FALSE(timedOut) << busyRuns << " handlers ran meanwhile";
    EXPECT_EQ(idle.calls, 1);
}

// A source that is never ready and counts how often GLib prepared it: each look at the context prepares it.
struct CountingSource {
    GSource base;
    int* prepares;
};

GSourceFuncs countingSourceFuncs = {
    [](GSource* source, gint* timeout) -> gboolean {
        ++*reinterpret_cast<CountingSource*>(source)->prepares;
        *timeout = -1;
        return FALSE;
    },
    [](GSource*) -> gboolean { return FALSE; },
    [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
    nullptr, nullptr, nullptr};

struct TickObserved {
    int* ticks = nullptr;
    int dispatchedAtTick = -1;
};

gboolean recordTick(gpointer data) {
    auto* observed = static_cast<TickObserved*>(data);
    observed->dispatchedAtTick = *observed->ticks;
    return G_SOURCE_REMOVE;
}

TEST_F(GLibMainContextPumpTest, UnobservedFiringsLeaveGLibAloneAndASourceAttachedBesideThemRunsAtOnce) {
    // Frame ticks that touch no GLib do not make the pump look at the context again; a handler that runs beside
    // them and attaches a source (GLib wakes no one for it) still has it dispatched before the next tick.
    int prepares = 0;
    GSource* counting = g_source_new(&countingSourceFuncs, sizeof(CountingSource));
    reinterpret_cast<CountingSource*>(counting)->prepares = &prepares;
    g_source_attach(counting, context);
    GLibMainContextPump pump(queue, context);
    pump.start();
    constexpr int tickCount = 16;
    int ticks = 0;
    TickObserved idle{&ticks};
    WorkItem ticking = queue.scheduleRepeatingUnobserved(0.01, [&] {
        if (++ticks == tickCount / 2) queue.post([&] { attach(g_idle_source_new(), recordTick, &idle); });
        if (ticks == tickCount) queue.stop();
    });
    bool timedOut = false;
    runWithWatchdog(timedOut);
    ticking.cancel();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(idle.dispatchedAtTick, tickCount / 2);
    // The looks at the start and around the attached source; a look after each tick would be as many as the ticks.
    EXPECT_LT(prepares, tickCount / 2) << prepares << " prepares over " << ticks << " ticks";
    g_source_destroy(counting);
    g_source_unref(counting);
}

struct PipeReader {
    AsioMainQueue* queue = nullptr;
    std::string received;
};

gboolean readPipe(gint fd, GIOCondition, gpointer data) {
    auto* reader = static_cast<PipeReader*>(data);
    char buffer[64];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) reader->received.append(buffer, static_cast<std::size_t>(count));
    if (reader->received == "ping") reader->queue->stop();
    return G_SOURCE_CONTINUE;
}

TEST_F(GLibMainContextPumpTest, ADescriptorGLibWatchesWakesThePumpWhileTheQueueRunsItsOwnWork) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    PipeReader reader{&queue};
    GSource* source = g_unix_fd_source_new(fds[0], G_IO_IN);
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(readPipe)), &reader,
                          nullptr);
    g_source_attach(source, context);
    GLibMainContextPump pump(queue, context);
    pump.start();
    int queueTurns = 0;
    // The queue's own timers keep running while the pump waits on the pipe; the last one writes to it.
    for (int step = 1; step <= 3; ++step) queue.postAfter(0.01 * step, [&] { ++queueTurns; });
    queue.postAfter(0.05, [&] { ASSERT_EQ(::write(fds[1], "ping", 4), 4); });
    bool timedOut = false;
    runWithWatchdog(timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(queueTurns, 3);
    EXPECT_EQ(reader.received, "ping");
    // The pump never closes GLib's descriptors.
    EXPECT_EQ(::write(fds[1], "x", 1), 1);
    g_source_destroy(source);
    g_source_unref(source);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(GLibMainContextPumpTest, AnIdlePumpWaitsInsteadOfSpinningAndAStoppedOneDispatchesNothing) {
    GLibMainContextPump pump(queue, context);
    pump.start();
    queue.postAfter(0.2, [&] { queue.stop(); });
    bool timedOut = false;
    runWithWatchdog(timedOut);
    // Nothing is attached: one iteration goes to sleep and nothing wakes it.
    EXPECT_LE(pump.iterationCount(), 2u);

    Observed observed{&queue, {}, 0, false};
    pump.stop();
    attach(g_idle_source_new(), recordAndStop, &observed);
    queue.postAfter(0.1, [&] { queue.stop(); });
    runWithWatchdog(timedOut);
    EXPECT_EQ(observed.calls, 0);

    // Started again, it picks up what was attached meanwhile; a source may stop the pump from inside its dispatch.
    pump.start();
    observed.stopQueue = true;
    runWithWatchdog(timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(observed.calls, 1);
}

gboolean stopPumpFromInside(gpointer data) {
    static_cast<GLibMainContextPump*>(data)->stop();
    return G_SOURCE_CONTINUE;
}

TEST_F(GLibMainContextPumpTest, StoppingFromInsideADispatchReleasesTheContext) {
    auto pump = std::make_unique<GLibMainContextPump>(queue, context);
    attach(g_idle_source_new(), stopPumpFromInside, pump.get());
    pump->start();
    queue.postAfter(0.1, [&] { queue.stop(); });
    bool timedOut = false;
    runWithWatchdog(timedOut);
    EXPECT_FALSE(pump->isRunning());
    // Released: another thread can now own the context.
    std::atomic<bool> acquired{false};
    std::thread([&] {
        acquired = g_main_context_acquire(context);
        if (acquired) g_main_context_release(context);
    }).join();
    EXPECT_TRUE(acquired);
}

} // namespace
} // namespace kestrova
