// A thread that owns one X connection: it waits on the connection and on a wake-up counter, hands every X event to
// its handler, and runs work posted to it. Callers on other threads wait for work's answer with a deadline. What the
// work and the handlers send goes to the server in one flush before the thread next waits (work need not flush,
// unless whoever waits for its answer needs it sent by then), and the thread is woken only by a post that finds it
// waiting.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "KestrovaPlatform/Linux/Internal/DeadlineCall.h"

namespace kestrova::linuxdesktop {

class XEventThread {
public:
    // Answers how long until it wants to run again; none: not before the next event or posted work.
    using IdleWork = std::function<std::optional<double>()>;

    // `onEvent` runs on the thread for each event; `onIdle` (when given) each time the thread is about to wait for
    // activity. The thread starts at once.
    XEventThread(Display* display, std::function<void(XEvent&)> onEvent, IdleWork onIdle = {});
    // Stops and joins the thread. Work posted before still runs on it first (it often frees X resources, such as a
    // closed window's pixmap, that closing the connection would not); events not yet handled are dropped.
    ~XEventThread();
    XEventThread(const XEventThread&) = delete;
    XEventThread& operator=(const XEventThread&) = delete;

    void post(std::function<void()> work);
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

    // On the thread only: handles events (through the handler) until `done()` holds or `seconds` pass; true when it
    // held. Posted work waits meanwhile.
    bool waitUntil(const std::function<bool()>& done, double seconds);

    // Runs `work` on the thread and waits at most `seconds`; none when the deadline passed. Inline on the thread.
    template <typename T>
    std::optional<T> call(std::function<T()> work, double seconds) {
        return callWithDeadline<T>(isCurrent(), [this](std::function<void()> job) { post(std::move(job)); },
                                   std::move(work), seconds);
    }

private:
    void run();
    void signalWake();
    // Hands the events Xlib has queued to the handler; reads nothing from the connection.
    void dispatchQueuedEvents();
    // Sends what Xlib holds and reads what the server has sent.
    void readConnection();
    // Does so when a request was made since the connection was last read (nothing else reads it, and nothing is
    // left to send otherwise); whether events are queued.
    bool flushAndRead();
    // Waits for the connection or a wake-up, at most `seconds` (negative: no limit), and reads what came. `asleep`:
    // posts meanwhile wake it.
    void waitForActivity(double seconds, bool asleep);

    Display* display_;
    std::function<void(XEvent&)> onEvent_;
    IdleWork onIdle_;
    int wake_ = -1; // an eventfd
    unsigned long checkedRequest_ = 0; // NextRequest when the connection was last flushed and read
    std::mutex mutex_;
    // Work posted and not yet taken. The thread swaps it with `taken_` (its own), runs that and empties it, so the
    // two lists keep their storage and a wake-up allocates nothing for them.
    std::vector<std::function<void()>> work_;
    std::vector<std::function<void()>> taken_;
    bool stopping_ = false;
    bool sleeping_ = false; // waiting, and not yet woken
    std::thread thread_;
};

} // namespace kestrova::linuxdesktop
