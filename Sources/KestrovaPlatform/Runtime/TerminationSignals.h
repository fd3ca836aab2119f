// SIGTERM and SIGINT as a request to quit that always ends the process: the first signal hands the quit to the
// application (which posts it to its main queue), and when the main loop has not ended `grace` later (stuck in a
// call, waiting on a peer), it writes one line and ends the process at once with status 128 + the signal. A second
// signal ends it at once. The handler itself only wakes a thread of its own, so nothing depends on the main loop
// being free.
#pragma once

#include <chrono>
#include <functional>

namespace kestrova {

class TerminationSignals {
public:
    // Installs the handlers and starts the watching thread; once per process.
    static void install(std::function<void(int signalNumber)> onSignal, std::chrono::milliseconds grace);
    // The main loop has ended: `onSignal` is no longer called (what it posts to is going away) and the clean-up
    // that follows has no deadline; a signal from now on ends the process at once.
    static void mainLoopEnded();
};

} // namespace kestrova
