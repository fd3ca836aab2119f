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
    static const SystemClock clock;
    return clock;
}

} // namespace kestrova
