#include "KestrovaPlatform/GLib/GLibMainContextPump.h"

#include <glib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {
namespace asio = boost::asio;

struct GLibMainContextPump::State : std::enable_shared_from_this<State> {
    State(AsioMainQueue& mainQueue, GMainContext* mainContext)
        : queue(mainQueue), context(g_main_context_ref(mainContext)), timer(mainQueue.context()) {}
    ~State() {
        disarm();
        if (owned) g_main_context_release(context);
        g_main_context_unref(context);
    }

    void scheduleIteration() {
        queue.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->iterate();
        });
    }

    void iterate() {
        if (!running || waiting || dispatching) return;
        ++iterations;
        if (!owned) {
            // Another thread iterates this context: look again shortly rather than fight over it.
            if (!g_main_context_acquire(context)) {
                armTimer(10);
                return;
            }
            owned = true;
        }
        const bool readyBeforePoll = g_main_context_prepare(context, &maxPriority);
        gint timeout = -1;
        polled = query(maxPriority, timeout, fds);
        if (readyBeforePoll || timeout == 0) {
            checkAndDispatch();
            return;
        }
        if (!watch()) {
            // A descriptor epoll refuses: fall back to looking every few milliseconds.
            armTimer(timeout < 0 ? 10 : std::min(timeout, 10));
            return;
        }
        if (timeout > 0) armTimer(timeout);
    }

    // The descriptors GLib waits for at `priority` into `into` (grown as needed), and its timeout; answers how many.
    std::size_t query(gint priority, gint& timeout, std::vector<GPollFD>& into) {
        gint needed = g_main_context_query(context, priority, &timeout, into.data(), static_cast<gint>(into.size()));
        while (needed > static_cast<gint>(into.size())) {
            into.resize(static_cast<std::size_t>(needed));
            needed = g_main_context_query(context, priority, &timeout, into.data(), static_cast<gint>(into.size()));
        }
        return static_cast<std::size_t>(needed);
    }

    // Main-thread code may attach a GLib source while the pump waits (GTK queueing a redraw, an idle callback), and
    // GLib wakes a waiting context only for sources attached from another thread. So before the queue waits again
    // after its handlers ran, the wait is looked at again: a source ready now is dispatched, and a new descriptor or
    // an earlier timeout starts the wait over. When nothing changed, the wait is left as it is; the look itself
    // runs every source's prepare (GDK's asks Xlib, which reads its socket), so it is made once for the handlers
    // that ran together rather than after each.
    void lookAgain() {
        if (!running || !waiting || !owned || dispatching) return;
        gint priority = 0;
        const bool ready = g_main_context_prepare(context, &priority);
        gint timeout = -1;
        const std::size_t needed = query(priority, timeout, fresh);
        maxPriority = priority;
        const bool sameDescriptors =
            needed == polled &&
            std::equal(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(needed), fds.begin(),
                       [](const GPollFD& a, const GPollFD& b) { return a.fd == b.fd && a.events == b.events; });
        // GLib rounds a timeout to whole milliseconds: one more is not an earlier deadline.
        const bool earlier = timeout >= 0 && (!timerDeadline || std::chrono::steady_clock::now() +
                                                                        std::chrono::milliseconds(timeout + 1) <
                                                                    *timerDeadline);
        if (!ready && timeout != 0 && sameDescriptors && !earlier) return;
        disarm();
        iterate();
    }

    // Waits on every descriptor GLib asked for, each through one asio descriptor (several records may share one).
    bool watch() {
        std::map<int, gushort> events;
        for (std::size_t index = 0; index < polled; ++index) {
            fds[index].revents = 0;
            events[fds[index].fd] |= fds[index].events;
        }
        waiting = true;
        const std::uint64_t round = ++generation;
        for (const auto& [fd, wanted] : events) {
            auto descriptor = std::make_unique<asio::posix::stream_descriptor>(queue.context());
            boost::system::error_code error;
            descriptor->assign(fd, error);
            if (error) {
                descriptor->release();
                disarm();
                waiting = true;
                return false;
            }
            auto wake = [weak = weak_from_this(), round](const boost::system::error_code& waitError) {
                if (waitError == asio::error::operation_aborted) return;
                if (auto self = weak.lock()) self->woken(round);
            };
            if (wanted & (G_IO_IN | G_IO_PRI | G_IO_HUP)) descriptor->async_wait(asio::posix::descriptor_base::wait_read, wake);
            if (wanted & G_IO_OUT) descriptor->async_wait(asio::posix::descriptor_base::wait_write, wake);
            if (wanted & G_IO_ERR) descriptor->async_wait(asio::posix::descriptor_base::wait_error, wake);
            descriptors.push_back(std::move(descriptor));
        }
        return true;
    }

    void armTimer(gint milliseconds) {
        waiting = true;
        const std::uint64_t round = generation;
        timer.expires_after(std::chrono::milliseconds(milliseconds));
        timerDeadline = timer.expiry();
        timer.async_wait([weak = weak_from_this(), round](const boost::system::error_code& error) {
            if (error) return;
            if (auto self = weak.lock()) self->woken(round);
        });
    }

    void woken(std::uint64_t round) {
        if (!waiting || round != generation) return;
        disarm();
        if (!running) return;
        if (!owned) {
            iterate();
            return;
        }
        g_poll(fds.data(), static_cast<guint>(polled), 0);
        checkAndDispatch();
    }

    void checkAndDispatch() {
        dispatching = true;
        if (g_main_context_check(context, maxPriority, fds.data(), static_cast<gint>(polled))) {
            g_main_context_dispatch(context);
        }
        dispatching = false;
        if (owned) {
            g_main_context_release(context);
            owned = false;
        }
        // The next round starts on a later turn, so the queue's own work runs between GLib's dispatches.
        if (running) scheduleIteration();
    }

    // Ends the current wait: cancels every descriptor wait (without closing GLib's descriptors) and the timer.
    void disarm() {
        waiting = false;
        ++generation;
        for (auto& descriptor : descriptors) descriptor->release();
        descriptors.clear();
        timer.cancel();
        timerDeadline.reset();
    }

    AsioMainQueue& queue;
    GMainContext* context;
    asio::steady_timer timer;
    std::vector<GPollFD> fds = std::vector<GPollFD>(8);
    std::vector<GPollFD> fresh = std::vector<GPollFD>(8);
    std::optional<std::chrono::steady_clock::time_point> timerDeadline;
    std::size_t polled = 0;
    gint maxPriority = 0;
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>> descriptors;
    std::uint64_t generation = 0;
    std::uint64_t iterations = 0;
    bool running = false;
    bool waiting = false;
    bool dispatching = false;
    bool owned = false;
};

GLibMainContextPump::GLibMainContextPump(AsioMainQueue& queue, GMainContext* context)
    : state_(std::make_shared<State>(queue, context ? context : g_main_context_default())) {}

GLibMainContextPump::~GLibMainContextPump() { stop(); }

void GLibMainContextPump::start() {
    if (state_->running) return;
    state_->running = true;
    // The queue may outlive the pump: the observer holds it weakly, and a later pump's start replaces it.
    state_->queue.setBeforeWaitObserver([weak = std::weak_ptr<State>(state_)] {
        if (auto self = weak.lock()) self->lookAgain();
    });
    state_->scheduleIteration();
}

void GLibMainContextPump::stop() {
    if (!state_->running) return;
    state_->running = false;
    if (state_->dispatching) return; // the dispatch in progress releases the context when it returns
    state_->disarm();
    if (state_->owned) {
        g_main_context_release(state_->context);
        state_->owned = false;
    }
}

bool GLibMainContextPump::isRunning() const { return state_->running; }

std::uint64_t GLibMainContextPump::iterationCount() const { return state_->iterations; }

} // namespace kestrova
