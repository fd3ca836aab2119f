// Delays as the main queue and tasks take them: seconds as a double. Negative means now; NaN, infinity and delays
// beyond the steady clock's range mean never (a conversion would overflow and fire at once). Repeating work takes
// only a positive interval: zero or less (or NaN) would re-arm at "now" for ever, so such a timer never fires.
#pragma once

#include <chrono>
#include <cmath>
#include <optional>

namespace kestrova::delay {

// The steady-clock instant `seconds` after `now`, or none for never.
inline std::optional<std::chrono::steady_clock::time_point> deadlineAfter(
    double seconds, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    using Clock = std::chrono::steady_clock;
    if (std::isnan(seconds)) return std::nullopt;
    if (seconds <= 0) return now;
    // A margin below the exact limit, which rounding of a double could cross.
    const double remaining = std::chrono::duration<double>(Clock::time_point::max() - now).count() * 0.99;
    if (!(seconds < remaining)) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// For timers: the deadline, or the clock's last instant for never.
inline std::chrono::steady_clock::time_point timerExpiryAfter(double seconds) {
    return deadlineAfter(seconds).value_or(std::chrono::steady_clock::time_point::max());
}

// Whether repeating work with this interval may run at all; refused intervals never fire.
inline bool isRepeatingInterval(double seconds) { return seconds > 0; } // false for NaN too

// For virtual time: NaN is never (+infinity); negative is now.
inline double virtualDelay(double seconds) {
    if (std::isnan(seconds)) return INFINITY;
    return seconds > 0 ? seconds : 0.0;
}

} // namespace kestrova::delay
