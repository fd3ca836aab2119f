// SIGTERM in a forked child that installed the termination watch: a main loop that quits when asked ends the
// process its own way, however long its clean-up takes; one stuck in a call still ends, with 128 + the signal; a
// second signal ends it at once. An alarm ends a child the watch failed to end, so a fault fails the case instead of hanging.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "KestrovaPlatform/Runtime/TerminationSignals.h"
#include "Support/ProcessTesting.h"

namespace kestrova {
namespace {

enum class MainThread { quitsWhenAsked, quitsWithASlowCleanUp, stuck };

struct Case {
    const char* name;
    MainThread mainThread;
    int signals;
    std::chrono::milliseconds grace;
    int expectedStatus;
};

TEST(TerminationSignals, EndTheProcessWhateverItsMainThreadIsDoing) {
    const Case cases[] = {
        {"quits when asked", MainThread::quitsWhenAsked, 1, std::chrono::milliseconds(30000), 7},
        {"clean-up past the grace", MainThread::quitsWithASlowCleanUp, 1, std::chrono::milliseconds(50), 7},
        {"stuck main thread", MainThread::stuck, 1, std::chrono::milliseconds(200), 128 + SIGTERM},
        {"asked twice", MainThread::stuck, 2, std::chrono::milliseconds(60000), 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = testing::exitStatusInForkedChild([&] {
            ::alarm(20);
            static std::atomic<bool> asked{false};
            asked = false;
            TerminationSignals::install([](int) { asked = true; }, c.grace);
            for (int sent = 0; sent < c.signals; ++sent) {
                ::kill(::getpid(), SIGTERM);
                // The second one only after the first was handed over.
                while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (c.mainThread == MainThread::quitsWhenAsked) return 7;
            if (c.mainThread == MainThread::quitsWithASlowCleanUp) {
                TerminationSignals::mainLoopEnded();
                std::this_thread::sleep_for(c.grace * 6);
                return 7;
            }
            while (true) ::pause(); // a main loop that never gets to the quit
        });
        EXPECT_EQ(status, c.expectedStatus);
    }
}

} // namespace
} // namespace kestrova
