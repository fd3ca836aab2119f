/*
 * Resolves one waveform snapshot at a given time into the brightness, phase, reveal and flash to
 * draw. Session and palette changes are settled first; the elapsed time then becomes a frame
 * scale, which paces the silence decay and the phase. Fresh audio feeds the smoothers, while stale
 * audio lets the last brightness fade. Each call starts from the state the previous one left, so
 * resolving the same frame twice feeds the smoothers twice.
 */
#include "KestrovaHost/OverlayScenes/WaveformAnimationEngine.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

namespace {
// A level that is not a number counts as silence: it would otherwise stay in the smoothers for the session.
double finiteLevel(double value) { return std::isfinite(value) ? value : 0.0; }
} // namespace

WaveformAnimationEngine::WaveformAnimationEngine(ReduceMotionProvider reduceMotionProvider)
    : amplitudeSmoother_(VoiceWaveformAnimationTuning::Brightness::attackBlend,
                         VoiceWaveformAnimationTuning::Brightness::releaseBlend),
      motionSmoother_(VoiceWaveformAnimationTuning::Motion::attackBlend,
                      VoiceWaveformAnimationTuning::Motion::releaseBlend),
      reduceMotionProvider_(std::move(reduceMotionProvider)) {}

WaveformAnimationEngine::Frame WaveformAnimationEngine::resolveFrame(double now, const WaveformSignalSnapshot& snapshot) {
    if (!std::isfinite(now)) now = lastTickAt_;

    // A new session starts over and never flashes.
    if (lastSessionID_ != snapshot.sessionID) {
        amplitudeSmoother_.displayedLevel = 0;
        motionSmoother_.displayedLevel = 0;
        phase_ = 0;
        revealStartedAt_ = now;
        lastTickAt_ = now;
        lastSessionID_ = snapshot.sessionID;
        // Taking the token here keeps the palette check below from seeing a change; a start time
        // of 0 means no flash.
        lastPaletteFlashToken_ = snapshot.paletteFlashToken;
        paletteFlashStartedAt_ = 0;
    }
    if (lastPaletteFlashToken_ != snapshot.paletteFlashToken) {
        lastPaletteFlashToken_ = snapshot.paletteFlashToken;
        paletteFlashStartedAt_ = now;
    }

    double frameScale = firstFrameScale;
    // At 60 frames a second dt is 1/60, giving 0.5; a one-second stall is capped to 0.05 * 30 =
    // 1.5, so motion doesn't jump. A repeated or backward time gives 0.
    if (lastTickAt_ > 0) {
        const double dt = now - lastTickAt_;
        frameScale = dt > 0 ? std::min(dt, maximumFrameGap) * referenceFramesPerSecond : 0;
    }
    lastTickAt_ = now;
    lastFrameScale_ = frameScale;

    const double level = std::clamp(finiteLevel(snapshot.inputLevel), 0.0, 1.0);
    const double motionInput = std::min(finiteLevel(snapshot.motionInputLevel), 1.0);

    if (snapshot.lastAudioLevelAt && std::isfinite(*snapshot.lastAudioLevelAt)) {
        lastAudioLevelAt_ = *snapshot.lastAudioLevelAt;
    }
    const bool audioIsFresh = lastAudioLevelAt_ > 0 && now - lastAudioLevelAt_ <= freshAudioWindow;

    const double motion = motionSmoother_.process(audioIsFresh && motionInput >= 0 ? motionInput : 0);

    double amplitude = 0;
    if (audioIsFresh) {
        amplitude = amplitudeSmoother_.process(level);
    } else {
        // Writing the faded value back lets returning audio continue from what is on screen. From
        // 0.5 at scale 0.5 it falls to about 0.474.
        double decayed = amplitudeSmoother_.displayedLevel * std::pow(silenceDecayPerReferenceFrame, frameScale);
        if (!(decayed >= zeroAmplitude)) decayed = 0;
        amplitude = std::min(decayed, 1.0);
        amplitudeSmoother_.displayedLevel = amplitude;
    }

    const bool reduced = reducesMotion();

    double reveal = 1;
    if (!reduced) {
        // Cubic ease-out: 0.11 s in, p is 0.5 and reveal is already 0.875.
        const double p = std::clamp((now - revealStartedAt_) / revealDuration, 0.0, 1.0);
        reveal = 1 - std::pow(1 - p, 3);
    }

    double flash = 0;
    if (paletteFlashStartedAt_ > 0) {
        const double elapsed = now - paletteFlashStartedAt_;
        const double duration = reduced ? reducedMotionFlashDuration : flashDuration;
        if (elapsed < 0) {
            flash = 1;
        } else if (elapsed < duration) {
            flash = 1 - std::pow(elapsed / duration, 3);
        }
    }

    double textureLevel = staleTextureLevel;
    if (snapshot.isSpeaking) {
        textureLevel = motion;
    } else if (audioIsFresh) {
        textureLevel = std::min(motion, silentTextureCeiling);
    }

    const double speed = snapshot.isActive ? 0.2 + 0.8 * reveal : 0;
    // The phase accumulates even under reduced motion, though the frame then reports 0; an
    // inactive snapshot has speed 0 and holds it.
    phase_ += speed * frameScale * VoiceWaveformDisplayPolicy::textureMotionScale(textureLevel, snapshot.isActive) *
              VoiceWaveformDisplayPolicy::phaseIncrement(textureLevel);

    return {amplitude, reduced ? 0 : phase_, snapshot.isActive ? reveal : 0, flash};
}

} // namespace kestrova
