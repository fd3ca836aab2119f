// The one thread that talks to the accessibility bus. libatspi keeps process-wide state and is not thread-safe, so
// every call goes through here, with its own GLib main context (the application's main loop never dispatches for
// it). Callers wait for an answer with a deadline: a frozen application costs a caller at most that long, and what
// callers gave up on before it started is never run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "KestrovaPlatform/Linux/Internal/DeadlineCall.h"

namespace kestrova::linuxdesktop {

class AtspiThread {
public:
    // How long libatspi waits for one answer of an application before it gives up on the call.
    static constexpr double callTimeoutSeconds = 0.8;
    // For an application libatspi learned of less than this long ago, it waits up to the rest of this time instead:
    // one still starting up may answer late.
    static constexpr double startupTimeoutSeconds = 2.0;

    // The process's accessibility thread, started on first use and kept until the process ends.
    static AtspiThread& shared();

    // Whether the accessibility bus answered when the thread started, or since.
    bool isConnected();
    // Runs `work` on the thread, after what is already queued.
    void post(std::function<void()> work);
    bool isCurrent() const { return std::this_thread::get_id() == threadID_; }
    // Makes this thread's context the one that dispatches `connection` (a DBusConnection of libatspi's). libatspi
    // attaches the accessibility bus and each application's private connection to the process's default context,
    // which the application's main loop turns on the main thread; their handlers must run here only. Call on the
    // thread; cheap when the connection is here already.
    void dispatchHere(void* connection);

    // Runs `work` on the thread and waits at most `seconds` for its answer; none when the deadline passed. Work
    // still queued then is dropped; work already running ends and its answer is dropped. Runs inline when called on
    // the thread itself.
    template <typename T>
    std::optional<T> call(std::function<T()> work, double seconds) {
        return callWithDeadline<T>(isCurrent(), [this](std::function<void()> job) { post(std::move(job)); },
                                   std::move(work), seconds, AbandonedWork::dropped);
    }

private:
    AtspiThread();
    void run();

    struct Loop;
    std::unique_ptr<Loop> loop_;
    std::thread::id threadID_;
};

} // namespace kestrova::linuxdesktop
