#include "KestrovaPlatform/Linux/Internal/XEventThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kestrova::linuxdesktop {

XEventThread::XEventThread(Display* display, std::function<void(XEvent&)> onEvent, IdleWork onIdle)
    : display_(display), onEvent_(std::move(onEvent)), onIdle_(std::move(onIdle)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
}

XEventThread::~XEventThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    signalWake();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
}

void XEventThread::post(std::function<void()> work) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        work_.push_back(std::move(work));
        // Awake, the thread takes the work before it next waits; asleep, it is woken once for all that comes.
        wake = std::exchange(sleeping_, false);
    }
    if (wake) signalWake();
}

void XEventThread::signalWake() {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
}

void XEventThread::dispatchQueuedEvents() {
    while (XEventsQueued(display_, QueuedAlready) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        onEvent_(event);
    }
}

void XEventThread::readConnection() {
    // XFlush reads what has come even when Xlib has events queued already (XPending then neither reads nor sends).
    XFlush(display_);
    checkedRequest_ = NextRequest(display_);
}

bool XEventThread::flushAndRead() {
    // Only a request (a round trip's or one still to be sent) can have made Xlib read from the connection since it
    // was last read to the end; otherwise there is nothing to send and what the server sent since is still on the
    // socket, where the wait sees it.
    if (NextRequest(display_) != checkedRequest_) readConnection();
    return XEventsQueued(display_, QueuedAlready) > 0;
}

void XEventThread::waitForActivity(double seconds, bool asleep) {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
    const int timeout = seconds < 0 ? -1 : static_cast<int>(std::ceil(seconds * 1000));
    poll(fds, wake_ >= 0 ? 2 : 1, timeout);
    if (asleep) {
        std::lock_guard lock(mutex_);
        sleeping_ = false;
    }
    if (wake_ >= 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        (void)!read(wake_, &count, sizeof count);
    }
    if (fds[0].revents) readConnection();
}

bool XEventThread::waitUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    readConnection(); // what has come so far counts, even with no time to wait
    while (true) {
        dispatchQueuedEvents();
        if (done()) return true;
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
        }
        if (flushAndRead()) continue;
        waitForActivity(left, false);
    }
}

void XEventThread::run() {
    while (true) {
        dispatchQueuedEvents();
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
            taken_.swap(work_);
        }
        // Work posted from the thread itself goes to `work_` and runs at the next turn.
        for (auto& item : taken_) item();
        const bool worked = !taken_.empty();
        taken_.clear();
        if (stopping) {
            XFlush(display_);
            return;
        }
        // One flush for all the work taken together, which also reads what the server has sent meanwhile.
        if (flushAndRead() || worked) continue;
        const std::optional<double> next = onIdle_ ? onIdle_() : std::nullopt;
        if (flushAndRead()) continue;
        {
            std::lock_guard lock(mutex_);
            if (!work_.empty() || stopping_) continue;
            sleeping_ = true;
        }
        waitForActivity(next ? std::max(0.0, *next) : -1, true);
    }
}

} // namespace kestrova::linuxdesktop
