/*
 * Places a moment inside or outside the multi-click window, counted from the start of the press
 * sequence.
 */
#include "KestrovaCore/Shortcut/VoiceShortcutTimingPolicy.h"

#include <algorithm>

namespace kestrova {

double VoiceShortcutTimingPolicy::remainingMultiClickResolutionDelay(double sequenceStartedAt, double now) {
    // For a start of 10.0, a now of 10.15 leaves about 0.05 and 10.5 leaves 0.
    const double elapsed = now - sequenceStartedAt;
    if (elapsed < 0) return multiClickResolutionInterval;
    return std::max(0.0, multiClickResolutionInterval - elapsed);
}

bool VoiceShortcutTimingPolicy::isWithinMultiClickResolutionWindow(double sequenceStartedAt, double now) {
    return now - sequenceStartedAt < multiClickResolutionInterval;
}

} // namespace kestrova
