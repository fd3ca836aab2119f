/*
 * Sets up the waveform's amplitude and motion smoothers with their attack and release blends from
 * the shared tuning constants, and keeps the reduce-motion callback, which reducesMotion() asks
 * afresh on each call.
 */
#include "KestrovaHost/Overlay/WaveformAnimationEngine.h"

namespace kestrova {

WaveformAnimationEngine::WaveformAnimationEngine(ReduceMotionProvider reduceMotionProvider)
    : amplitudeSmoother_(VoiceWaveformAnimationTuning::Brightness::attackBlend,
                         VoiceWaveformAnimationTuning::Brightness::releaseBlend),
      motionSmoother_(VoiceWaveformAnimationTuning::Motion::attackBlend,
                      VoiceWaveformAnimationTuning::Motion::releaseBlend),
      reduceMotionProvider_(std::move(reduceMotionProvider)) {}

} // namespace kestrova
