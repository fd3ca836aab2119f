// The time constants that tell single, double, triple and held presses apart. Times are seconds on one clock.
#pragma once

namespace kestrova {

struct VoiceShortcutTimingPolicy {
    // Counted from the first press of a sequence: further presses inside it make a double or triple press.
    static constexpr double multiClickResolutionInterval = 0.2;
    static constexpr double longPressThreshold = 0.55;
    // How long the second press of a sequence must be held to count as a held double press.
    static constexpr double doubleHoldFeedbackDelay = 0.22;

    // What is left of the multi-click window: all of it when `now` is before the start, never below 0.
    static double remainingMultiClickResolutionDelay(double sequenceStartedAt, double now);
    // Strictly inside the window; a negative elapsed time counts as inside.
    static bool isWithinMultiClickResolutionWindow(double sequenceStartedAt, double now);
};

} // namespace kestrova
