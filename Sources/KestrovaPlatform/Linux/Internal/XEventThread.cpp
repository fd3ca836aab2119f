#include "KestrovaPlatform/Linux/Internal/XEventThread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace kestrova::linuxdesktop {

XEventThread::XEventThread(Display* display, std::function<void(XEvent&)> onEvent, IdleWork onIdle)
    : display_(display), onEvent_(std::move(onEvent)), onIdle_(std::move(onIdle)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
    thread_ = std::thread([this] { run(); });
}

XEventThread::~XEventThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (wakeWrite_ >= 0) (void)!write(wakeWrite_, "x", 1);
    if (thread_.joinable()) thread_.join();
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

void XEventThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        work_.push_back(std::move(work));
    }
    if (wakeWrite_ >= 0) (void)!write(wakeWrite_, "x", 1);
}

void XEventThread::dispatchPendingEvents() {
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        onEvent_(event);
    }
}

void XEventThread::waitForActivity(double seconds) {
    XFlush(display_);
    if (XPending(display_) > 0) return;
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int timeout = seconds < 0 ? -1 : static_cast<int>(std::ceil(seconds * 1000));
    poll(fds, wakeRead_ >= 0 ? 2 : 1, timeout);
}

bool XEventThread::waitUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        dispatchPendingEvents();
        if (done()) return true;
        const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
        }
        waitForActivity(left);
    }
}

void XEventThread::run() {
    while (true) {
        dispatchPendingEvents();
        // Drained before the queue is taken: a post after this point wakes the next wait.
        char drain[64];
        while (wakeRead_ >= 0 && read(wakeRead_, drain, sizeof drain) > 0) {}
        std::deque<std::function<void()>> work;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
            work.swap(work_);
        }
        for (auto& item : work) item();
        if (stopping) {
            XFlush(display_);
            return;
        }
        if (!work.empty()) continue;
        const std::optional<double> next = onIdle_ ? onIdle_() : std::nullopt;
        waitForActivity(next ? std::max(0.0, *next) : -1);
    }
}

} // namespace kestrova::linuxdesktop
