// The legacy panel's dot-grid waveform: the grid of the waveform display policy with a coloured glow behind the
// dots, animated by its own 60 Hz timer while active. Microphone levels pass a speech gate and a noise-gated
// smoother; the view reveals itself from the centre when it becomes active and flashes when its palette changes.
// Times are the main queue's clock. Main thread only; the timer holds the view weakly.
#pragma once

#include <functional>
#include <memory>

#include "KestrovaCore/Audio/VoiceAudioLevelSmoother.h"
#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"
#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class VoiceWaveformView {
public:
    using ReduceMotionProvider = std::function<bool()>;

    VoiceWaveformView(MainQueue& mainQueue, ReduceMotionProvider reduceMotion);
    ~VoiceWaveformView();
    VoiceWaveformView(const VoiceWaveformView&) = delete;
    VoiceWaveformView& operator=(const VoiceWaveformView&) = delete;

    static constexpr double frameInterval = 1.0 / 60;
    static constexpr double speechStartLevel = 0.12;
    static constexpr double speechSustainLevel = 0.07;
    static constexpr double speechReleaseSeconds = 0.22;
    static constexpr double quietFloorLevel = 0.065;
    static constexpr double floorAmplitude = 0.05;
    static constexpr double activityLatchSeconds = 0.36;
    static constexpr double freshInputSeconds = 0.14;

    void setActive(bool active);
    void setAmplitude(double level);
    void startAnimation();
    void stopAnimation();
    // One firing of the frame timer (the timer calls it; tests may too).
    void tick();
    // The palette switch the panel performs for a new output language; an equal palette changes nothing.
    void switchPalette(VoiceWaveformPalette palette);

    // The dot glow's stops in the palette's hue: full colour at the centre, 0.3 at 0.18, 0.08 at 0.56, clear at 1.
    std::vector<drawing::GradientStop> waveformGlowGradient() const;
    // The palette-switch glow's stops: white at 0.38 of the peak, then the hue (saturation 0.82) at 0.18, 0.08 and
    // 0.024 of the peak, clear at the end.
    static std::vector<drawing::GradientStop> paletteFlashGlowGradient(double hue, double peakAlpha);

    // The picture for bounds of this size (origin top left); an inactive view draws nothing.
    drawing::Node draw(drawing::Size bounds) const;

    bool redrawSuspended = false;

    bool isActive() const { return isActive_; }
    double amplitude() const { return amplitude_; }
    double inputAmplitude() const { return inputAmplitude_; }
    double motionAmplitude() const { return motionAmplitude_; }
    double phase() const { return phase_; }
    double revealProgress() const { return revealProgress_; }
    double revealStartedAt() const { return revealStartedAt_; }
    double lastAudioLevelUpdateAt() const { return lastAudioLevelUpdateAt_; }
    double quietActivityLatchedUntil() const { return quietActivityLatchedUntil_; }
    bool isSpeakingActive() const { return isSpeakingActive_; }
    double belowSustainStartedAt() const { return belowSustainStartedAt_; }
    bool isAnimating() const { return animationTimer_.isValid() && !animationTimer_.isCancelled(); }
    VoiceWaveformPalette palette() const { return palette_; }
    double paletteSwitchFlash() const { return paletteSwitchFlash_; }
    double paletteSwitchFlashStartedAt() const { return paletteSwitchFlashStartedAt_; }
    const VoiceAudioLevelSmoother& levelSmoother() const { return levelSmoother_; }
    // Redraws asked for (not while redrawSuspended).
    int displayRequestCount() const { return displayRequestCount_; }

private:
    double now() const { return mainQueue_.uptime(); }
    bool reduceMotion() const { return reduceMotion_ && reduceMotion_(); }
    void setNeedsDisplay();
    void resetLevelSmoother();
    drawing::Color dotColor(const VoiceWaveformGridCell& cell) const;
    void drawDotGlow(std::vector<drawing::Node>& nodes, const std::vector<VoiceWaveformGridCell>& cells) const;
    void drawPaletteSwitchFlashGlow(std::vector<drawing::Node>& nodes,
                                    const std::vector<VoiceWaveformGridCell>& cells) const;

    MainQueue& mainQueue_;
    ReduceMotionProvider reduceMotion_;
    bool isActive_ = false;
    double amplitude_ = 0;
    double inputAmplitude_ = 0;
    VoiceWaveformAmplitudeSmoother amplitudeSmoother_{0.48, 0.028, 0};
    double motionAmplitude_ = 0;
    VoiceWaveformMotionSmoother motionSmoother_{0.3, 0.4, 0};
    double phase_ = 0;
    double revealProgress_ = 0;
    double revealStartedAt_ = 0;
    double lastAudioLevelUpdateAt_ = 0;
    double lastAnimationTickAt_ = 0;
    WorkItem animationTimer_;
    VoiceAudioLevelSmoother levelSmoother_{0.0015, 0.0008, 0.62, 0.5, 4};
    bool isSpeakingActive_ = false;
    double belowSustainStartedAt_ = 0;
    double previousMeterLevel_ = 0;
    double quietActivityLatchedUntil_ = 0;
    VoiceWaveformPalette palette_ = VoiceWaveformPalette::chinese;
    double paletteSwitchFlash_ = 0;
    double paletteSwitchFlashStartedAt_ = 0;
    int displayRequestCount_ = 0;
    std::shared_ptr<VoiceWaveformView*> self_;
};

} // namespace kestrova
