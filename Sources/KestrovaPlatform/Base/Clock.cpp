#include "KestrovaPlatform/Base/Clock.h"

#include <ctime>

namespace kestrova {

double SystemClock::uptime() const {
    timespec spec{};
    ::clock_gettime(CLOCK_MONOTONIC, &spec);
    return static_cast<double>(spec.tv_sec) + static_cast<double>(spec.tv_nsec) / 1e9;
}

void ManualClock::advance(double seconds) {
    std::lock_guard lock(mutex_);
    uptime_ += seconds;
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

const Clock& systemClock() {
    // Never destroyed: the shared loggers' queues outlive static destruction and may still stamp a line while the
    // process exits.
    static const SystemClock* const clock = new SystemClock;
    return *clock;
}

} // namespace kestrova
