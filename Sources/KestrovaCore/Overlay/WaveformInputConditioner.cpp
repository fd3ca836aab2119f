/*
 * Each reading is cleaned, then routed by a two-threshold speech state to one of two output paths
 * that share one level smoother and one activity latch. Speaking renews the latch, so quiet
 * readings soon after it can still report recent audio. Results depend on earlier calls, so
 * readings must arrive in time order.
 */
#include "KestrovaCore/Overlay/WaveformInputConditioner.h"

#include <algorithm>
#include <cmath>

#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"

namespace kestrova {

WaveformInputConditioner::Output WaveformInputConditioner::process(double rawLevel, double now) {
    // Not-a-number and infinite meter readings count as silence.
    const double level = (!std::isfinite(rawLevel) || rawLevel < 0) ? 0 : rawLevel;
    // Saved before the overwrite because the quiet path measures the rise from it.
    const double previous = previousMeterLevel;
    previousMeterLevel = level;
    if (isSpeaking) {
        if (level < speechSustainLevel) {
            if (!belowSustainStartedAt) {
                belowSustainStartedAt = now;
                return speakingOutput(level, now);
            }
            // A dip shorter than 0.22 s keeps the speech state; a reading back at 0.07 or above
            // clears the timer.
            if (now - *belowSustainStartedAt < releaseHold) return speakingOutput(level, now);
            isSpeaking = false;
            belowSustainStartedAt.reset();
        } else {
            belowSustainStartedAt.reset();
            return speakingOutput(level, now);
        }
    } else if (level >= speechStartLevel) {
        isSpeaking = true;
        belowSustainStartedAt.reset();
        return speakingOutput(level, now);
    }
    return quietOutput(level, previous, now);
}

WaveformInputConditioner::Output WaveformInputConditioner::speakingOutput(double level, double now) {
    const double d = VoiceWaveformDisplayPolicy::displayInputLevel(level);
    const double s = levelSmoother.process(d);
    quietActivityLatchedUntil = now + activityLatchDuration;
    // During the release hold the motion stops while the brightness decays.
    return {s, level >= speechSustainLevel ? d : 0, true, now};
}

WaveformInputConditioner::Output WaveformInputConditioner::quietOutput(double level, double previous, double now) {
    if (level < activityFloor) {
        // The result is dropped, but the step lets the smoother keep following silence, so the
        // next audible reading doesn't resume from an old level.
        levelSmoother.process(0);
        return {quietOutputFloor, quietOutputFloor, false, std::nullopt};
    }
    const double d = VoiceWaveformDisplayPolicy::displayInputLevel(level);
    const double ratio = (level - activityFloor) / motionRampWidth;
    // Level 0.0925 gives ratio 0.5 and factor 0.52 + 0.46 · 0.5 = 0.75; the ramp tops out at 0.98.
    const double m = ratio >= 0 ? d * (motionBaseFactor + motionRampFactor * std::min(ratio, 1.0))
                                : d * motionBaseFactor;
    const double s = levelSmoother.process(m);
    // A steady 0.08 doesn't renew the latch, but 0.08 after 0.07 does.
    if (level >= latchRefreshLevel && (level > previous + latchRiseStep || level >= latchStrongLevel)) {
        quietActivityLatchedUntil = now + activityLatchDuration;
    }
    Output output{std::max(s, quietOutputFloor), std::max(m, quietOutputFloor), false, std::nullopt};
    if (quietActivityLatchedUntil && now <= *quietActivityLatchedUntil) output.lastAudioLevelAt = now;
    return output;
}

void WaveformInputConditioner::reset() {
    levelSmoother.reset();
    isSpeaking = false;
    belowSustainStartedAt.reset();
    previousMeterLevel = 0;
    quietActivityLatchedUntil.reset();
}

} // namespace kestrova
