#include "KestrovaCore/Audio/VoiceAudioLevelSmoother.h"

#include <algorithm>
#include <cmath>

namespace kestrova {
namespace {

// Below this a closed gate snaps to silence so the display settles instead of decaying forever.
constexpr double kSilenceFloor = 0.001;
// A closed gate keeps at least this share of the level per step, so the display fades rather than drops.
constexpr double kMinimumClosedRetention = 0.18;

double clampedLevel(double value) {
    if (std::isnan(value) || value < 0) return 0;
    return std::min(value, 1.0);
}

} // namespace

double VoiceAudioLevelSmoother::process(double rawLevel) {
    double x = clampedLevel(rawLevel);
    if (!isOpen && x < openThreshold) {
        displayedLevel *= std::max(releaseRate, kMinimumClosedRetention);
        if (displayedLevel < kSilenceFloor) {
            displayedLevel = 0;
            quietFrameCount = 0;
            return 0;
        }
        return clampedLevel(displayedLevel);
    }
    isOpen = true;
    if (x < closeThreshold) {
        ++quietFrameCount;
    } else {
        quietFrameCount = 0;
    }
    if (quietFrameCount >= quietFramesToClose) {
        isOpen = false;
        x = 0;
    }
    if (x > displayedLevel) {
        displayedLevel += (x - displayedLevel) * attackRate;
    } else {
        displayedLevel += (x - displayedLevel) * (1 - releaseRate);
    }
    return clampedLevel(displayedLevel);
}

void VoiceAudioLevelSmoother::reset() {
    isOpen = false;
    quietFrameCount = 0;
    displayedLevel = 0;
}

} // namespace kestrova
