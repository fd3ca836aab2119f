// SIGTERM and SIGINT as a request to quit that always ends the process: the first signal hands the quit to the
// application (which posts it to its main queue), and when the process is still there `grace` later, whatever
// holds it up (a main loop stuck in a call, a clean-up waiting on a peer), it writes one line and ends at once with
// status 128 + the signal. A second signal ends it at once. The handler itself only wakes a thread of its own, so
// nothing depends on the main loop being free.
#pragma once

#include <chrono>
#include <functional>

namespace kestrova {

class TerminationSignals {
public:
    // Installs the handlers and starts the watching thread; once per process.
    static void install(std::function<void(int signalNumber)> onSignal, std::chrono::milliseconds grace);
    // From now on a signal no longer calls `onSignal` (what it posts to is going away); it still ends the process
    // after the grace period.
    static void detachHandler();
};

} // namespace kestrova
