/*
 * Turns microphone levels into an animated dot-grid picture. setAmplitude() passes a level through
 * a speech gate and leaves target values and a time stamp. tick(), run by the repeating timer,
 * smooths those targets while the stamp is fresh, lets the amplitude decay once it is stale, and
 * advances the reveal, the palette flash and the texture phase. draw() is const and builds the
 * picture from that state. In the time fields 0 means "not set", so code that clears state writes
 * 0 there.
 */
#include "KestrovaHost/LegacyOverlay/VoiceWaveformView.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

namespace {
using Policy = VoiceWaveformDisplayPolicy;
using drawing::Color;

double cubicOut(double t) {
    // Fast at first, then settling at 1: t = 0.5 already gives 1 - 0.125 = 0.875. Values outside
    // 0...1 are held at the ends, so a finished reveal stays at 1.
    const double u = 1 - std::clamp(t, 0.0, 1.0);
    return 1 - u * u * u;
}

// A calibrated colour given as hue, saturation and brightness (each 0...1).
Color colorFromHue(double hue, double saturation, double brightness, double alpha) {
    // A hue of 1 wraps to 0 and a negative hue counts as 0. For hue 0.25 at full saturation and
    // brightness h is 1.5, so c = 1, x = 0.5 and m = 0, which gives red 0.5, green 1, blue 0.
    const double h = std::fmod(std::max(hue, 0.0), 1.0) * 6;
    const double c = brightness * saturation;
    const double x = c * (1 - std::abs(std::fmod(h, 2.0) - 1));
    const double m = brightness - c;
    double r = 0, g = 0, b = 0;
    switch (static_cast<int>(h)) {
    case 0: r = c; g = x; break;
    case 1: r = x; g = c; break;
    case 2: g = c; b = x; break;
    case 3: g = x; b = c; break;
    case 4: r = x; b = c; break;
    default: r = c; b = x; break;
    }
    return {r + m, g + m, b + m, alpha};
}

drawing::Rect cellRect(const VoiceWaveformGridCell& cell) {
    return {cell.rect.x, cell.rect.y, cell.rect.width, cell.rect.height};
}

// The glow's gradient around the cell's centre at an overall alpha, added with the screen blend; the last colour
// continues past the radius, so the square reaching beyond it is covered.
drawing::Node radialGlow(const VoiceWaveformGridCell& cell, double radius, std::vector<drawing::GradientStop> stops,
                         double alpha) {
    // The stops come in by value because they are scaled in place; callers reuse one list for many
    // cells.
    for (auto& stop : stops) stop.color.alpha *= alpha;
    const drawing::Rect r = cellRect(cell);
    const drawing::Point centre{r.midX(), r.midY()};
    return drawing::FillNode{drawing::Shape::rectangle({centre.x - radius, centre.y - radius, radius * 2, radius * 2}),
                             drawing::RadialGradient{centre, 0, radius, std::move(stops)}, drawing::BlendMode::screen};
}

} // namespace

// self_ wraps a raw pointer to this view and dies with it, so the timer's weak copy can tell
// whether the view still exists. The queue is kept by reference and must outlive the view's use of
// it.
VoiceWaveformView::VoiceWaveformView(MainQueue& mainQueue, ReduceMotionProvider reduceMotion)
    : mainQueue_(mainQueue), reduceMotion_(std::move(reduceMotion)),
      self_(std::make_shared<VoiceWaveformView*>(this)) {}

VoiceWaveformView::~VoiceWaveformView() { animationTimer_.cancel(); }

void VoiceWaveformView::setNeedsDisplay() {
    // Requests made while redrawing is suspended are dropped, not kept for later.
    if (!redrawSuspended) ++displayRequestCount_;
}

void VoiceWaveformView::resetLevelSmoother() {
    levelSmoother_.reset();
}

void VoiceWaveformView::setActive(bool active) {
    const double t = now();
    if (active == isActive_) {
        if (!active) return;
        // Active but without a running timer, as after a direct stopAnimation(): the timer starts
        // again, and so does the reveal, because stopAnimation() cleared its start time.
        if (isAnimating()) return;
        if (revealStartedAt_ == 0) revealStartedAt_ = t;
        startAnimation();
        setNeedsDisplay();
        return;
    }
    if (!active) {
        isActive_ = false;
        // The level smoother and the palette flash are cleared here because stopAnimation() leaves
        // both alone.
        resetLevelSmoother();
        amplitudeSmoother_.displayedLevel = 0;
        motionSmoother_.displayedLevel = 0;
        inputAmplitude_ = motionAmplitude_ = amplitude_ = revealProgress_ = revealStartedAt_ = 0;
        lastAudioLevelUpdateAt_ = 0;
        isSpeakingActive_ = false;
        belowSustainStartedAt_ = previousMeterLevel_ = quietActivityLatchedUntil_ = 0;
        paletteSwitchFlash_ = paletteSwitchFlashStartedAt_ = 0;
        stopAnimation();
        setNeedsDisplay();
        return;
    }
    revealProgress_ = 0;
    revealStartedAt_ = t;
    isActive_ = true;
    startAnimation();
    setNeedsDisplay();
}

void VoiceWaveformView::setAmplitude(double level) {
    const double t = now();
    // NaN, infinity and negative levels count as silence, so they can't enter the smoothers.
    const double x = std::isfinite(level) && level > 0 ? level : 0;
    const double previous = previousMeterLevel_;
    previousMeterLevel_ = x;

    bool isSpeech = false;
    // The gate opens at 0.12 but holds down to 0.07, and closes only after 0.22 s below that, so
    // short dips don't end speech. Once 0.13 has opened it, 0.06 starts the release clock; 0.08
    // clears the clock, while another 0.06 arriving 0.25 s later closes the gate.
    if (isSpeakingActive_) {
        if (x >= speechSustainLevel) {
            belowSustainStartedAt_ = 0;
            isSpeech = true;
        } else {
            if (belowSustainStartedAt_ == 0) belowSustainStartedAt_ = t;
            if (t - belowSustainStartedAt_ >= speechReleaseSeconds) {
                isSpeakingActive_ = false;
                belowSustainStartedAt_ = 0;
            } else {
                isSpeech = true;
            }
        }
    } else if (x >= speechStartLevel) {
        isSpeakingActive_ = true;
        belowSustainStartedAt_ = 0;
        isSpeech = true;
    }

    if (isSpeech) {
        const double d = Policy::displayInputLevel(x);
        inputAmplitude_ = levelSmoother_.process(d);
        motionAmplitude_ = d;
        quietActivityLatchedUntil_ = t + activityLatchSeconds;
        lastAudioLevelUpdateAt_ = t;
    } else if (x >= quietFloorLevel) {
        const double d = Policy::displayInputLevel(x);
        // Quiet sound is damped, less so the nearer it comes to the speech threshold: 0.0925 gives
        // a share of 0.5 and so a factor of 0.52 + 0.23 = 0.75.
        const double share = std::min((x - quietFloorLevel) / (speechStartLevel - quietFloorLevel), 1.0);
        const double q = d * (0.52 + 0.46 * share);
        inputAmplitude_ = std::max(levelSmoother_.process(q), floorAmplitude);
        motionAmplitude_ = std::max(q, floorAmplitude);
        // A clear rise (0.07 to 0.08) or a level close to speech starts a 0.36 s latch. Quiet
        // levels renew the time stamp that tick() checks only while it lasts, so a steady 0.08
        // goes stale.
        if (x >= 0.075 && (x > previous + 0.008 || x >= 0.1056)) quietActivityLatchedUntil_ = t + activityLatchSeconds;
        if (t <= quietActivityLatchedUntil_) lastAudioLevelUpdateAt_ = t;
    } else {
        // The time stamp is left as it was, so tick() treats the input as stale once 0.14 s have
        // passed since the last stamp.
        inputAmplitude_ = floorAmplitude;
        motionAmplitude_ = floorAmplitude;
        (void)levelSmoother_.process(0); // keeps the smoother decaying
    }
    setNeedsDisplay();
}

void VoiceWaveformView::startAnimation() {
    // A second timer would run tick() twice per frame interval.
    if (animationTimer_.isValid()) return;
    lastAnimationTickAt_ = now();
    std::weak_ptr<VoiceWaveformView*> weak = self_;
    animationTimer_ = mainQueue_.scheduleRepeating(frameInterval, [weak] {
        if (const auto view = weak.lock()) (*view)->tick();
    });
}

void VoiceWaveformView::stopAnimation() {
    animationTimer_.cancel();
    // startAnimation() tests only isValid(), so an empty item takes the place of the cancelled one
    // and a later start can go ahead. isActive_ keeps its value.
    animationTimer_ = WorkItem();
    lastAnimationTickAt_ = phase_ = inputAmplitude_ = 0;
    amplitudeSmoother_.displayedLevel = 0;
    motionAmplitude_ = 0;
    motionSmoother_.displayedLevel = 0;
    amplitude_ = revealProgress_ = revealStartedAt_ = lastAudioLevelUpdateAt_ = 0;
    isSpeakingActive_ = false;
    belowSustainStartedAt_ = previousMeterLevel_ = quietActivityLatchedUntil_ = 0;
    setNeedsDisplay();
}

void VoiceWaveformView::tick() {
    const double t = now();
    double k = 1;
    if (lastAnimationTickAt_ != 0) {
        const double dt = t - lastAnimationTickAt_;
        // k is the elapsed time in reference frames, which keeps the speed independent of how
        // punctual the timer is. The cap stops a long stall from making the texture jump.
        k = dt <= 0 ? 0 : std::min(dt, VoiceWaveformAnimationTuning::Frame::maximumDelta) *
                              VoiceWaveformAnimationTuning::Frame::referenceFramesPerSecond;
    }
    lastAnimationTickAt_ = t;

    const bool fresh = lastAudioLevelUpdateAt_ > 0 && t - lastAudioLevelUpdateAt_ <= freshInputSeconds;
    const double motion = motionSmoother_.process(fresh ? motionAmplitude_ : 0);
    if (fresh) {
        amplitude_ = amplitudeSmoother_.process(inputAmplitude_);
    } else {
        // The power makes the decay follow time: at k = 2 an amplitude of 0.5 falls to 0.405, the
        // same as two ticks at k = 1.
        amplitude_ *= std::pow(0.9, k);
        if (amplitude_ < 0.002) amplitude_ = 0;
        // Rebuilt at the decayed level, so returning sound continues from what is shown.
        amplitudeSmoother_ = VoiceWaveformAmplitudeSmoother(0.48, 0.028, std::min(amplitude_, 1.0));
    }
    double weight = 1;
    if (isActive_) {
        const double elapsed = t - revealStartedAt_;
        // The opening takes 0.22 s, the amplitude cap and phase speed 0.35 s. At 0.175 s e is
        // 0.875, so the amplitude may reach 0.885 and the phase runs at 0.9 of its speed.
        revealProgress_ = reduceMotion() ? 1 : cubicOut(elapsed / 0.22);
        const double e = cubicOut(elapsed / 0.35);
        amplitude_ = std::min(amplitude_, 0.08 + 0.92 * e);
        weight = 0.2 + 0.8 * e;
    }
    if (!fresh) inputAmplitude_ = motionAmplitude_ = 0;
    if (amplitude_ < 0.002) amplitude_ = 0;

    if (paletteSwitchFlashStartedAt_ > 0) {
        paletteSwitchFlash_ = Policy::paletteSwitchFlashStrength(now() - paletteSwitchFlashStartedAt_, 0.05, 0.34);
        if (paletteSwitchFlash_ <= 0.001) paletteSwitchFlash_ = paletteSwitchFlashStartedAt_ = 0;
    } else {
        paletteSwitchFlash_ = 0;
    }
    // With the gate closed, fresh input drives the texture only up to a ceiling, and stale input
    // is replaced by the fixed idle drive.
    const double m = isSpeakingActive_ ? motion
                     : fresh          ? std::min(motion, VoiceWaveformAnimationTuning::Motion::hangoverDriveCeiling)
                                      : VoiceWaveformAnimationTuning::Motion::idleDrive;
    phase_ += k * Policy::textureMotionScale(m, isActive_) * Policy::phaseIncrement(m) * weight;
    setNeedsDisplay();
}

void VoiceWaveformView::switchPalette(VoiceWaveformPalette palette) {
    if (palette == palette_) return;
    palette_ = palette;
    paletteSwitchFlash_ = 1;
    paletteSwitchFlashStartedAt_ = now();
    // tick() fades the flash; without a timer an active view would keep it at full strength.
    if (isActive_) startAnimation();
    setNeedsDisplay();
}

Color VoiceWaveformView::dotColor(const VoiceWaveformGridCell& cell) const {
    const VoiceWaveformDotStyle style = Policy::dotStyle(cell, isActive_, palette_);
    Color color{style.red, style.green, style.blue, style.alpha};
    const double f = paletteSwitchFlash_;
    if (f > 0 && style.alpha > 0.05) {
        const double k = Policy::paletteSwitchFlashDotStrength(f, style.alpha, style.whiteMix);
        // Each channel moves towards white by the share lift. With whiteMix 0.5 and k = 1 lift is
        // 0.61, so red 0.2 becomes 0.688.
        const double lift = (0.42 + 0.38 * style.whiteMix) * k;
        color.red = std::min(color.red + (1 - color.red) * lift, 1.0);
        color.green = std::min(color.green + (1 - color.green) * lift, 1.0);
        color.blue = std::min(color.blue + (1 - color.blue) * lift, 1.0);
        color.alpha = std::min(color.alpha + 0.16 * k, 1.0);
    }
    return color;
}

std::vector<drawing::GradientStop> VoiceWaveformView::waveformGlowGradient() const {
    const Color base = colorFromHue(Policy::glowHue(palette_), 1, 1, 1);
    // The last stop has to be clear, or the corners of the square that radialGlow() fills would
    // show.
    return {{0, base}, {0.18, base.withAlpha(0.3)}, {0.56, base.withAlpha(0.08)}, {1, base.withAlpha(0)}};
}

std::vector<drawing::GradientStop> VoiceWaveformView::paletteFlashGlowGradient(double hue, double peakAlpha) {
    const Color base = colorFromHue(hue, 0.82, 1, 1);
    return {{0, Color::white(0.38 * peakAlpha)},
            {0.1, base.withAlpha(0.18 * peakAlpha)},
            {0.32, base.withAlpha(0.08 * peakAlpha)},
            {0.62, base.withAlpha(0.024 * peakAlpha)},
            {1, base.withAlpha(0)}};
}

void VoiceWaveformView::drawDotGlow(std::vector<drawing::Node>& nodes,
                                    const std::vector<VoiceWaveformGridCell>& cells) const {
    const std::vector<drawing::GradientStop> stops = waveformGlowGradient();
    const double f = paletteSwitchFlash_;
    for (const auto& cell : cells) {
        // A negative intensity would turn the fractional powers below into NaN.
        const double i = std::max(cell.intensity, 0.0);
        const double c = std::max(1 - cell.distanceFromCenter / 0.42, 0.0);
        const double a = std::min(1.05 * std::pow(i, 0.72), 0.99);
        const double m = f > 0 && a > 0.05 ? 1 + 2.4 * f * std::min(1.15 * a + 0.35 * std::pow(i, 0.86), 1.0) : 1;
        // At intensity 1 without a flash this is 0.066 in the centre and about 0.03 from distance
        // 0.42 outwards; a full flash multiplies it by 3.4.
        const double alpha = std::min((0.012 + 0.054 * std::pow(i, 1.28) * (0.34 + 0.66 * c)) * m, 0.36);
        if (alpha <= 0.003) continue;
        nodes.push_back(radialGlow(cell, 3.5 * std::max(cell.rect.width, cell.rect.height), stops, alpha));
    }
}

void VoiceWaveformView::drawPaletteSwitchFlashGlow(std::vector<drawing::Node>& nodes,
                                                   const std::vector<VoiceWaveformGridCell>& cells) const {
    if (paletteSwitchFlash_ <= 0.01) return;
    const double f = std::clamp(paletteSwitchFlash_, 0.0, 1.0);
    const std::vector<drawing::GradientStop> stops = paletteFlashGlowGradient(Policy::glowHue(palette_), 0.06 + 0.05 * f);
    struct Candidate {
        const VoiceWaveformGridCell* cell;
        double flash;
    };
    // Candidates point into cells, which must stay unchanged until the glows are added.
    std::vector<Candidate> candidates;
    for (const auto& cell : cells) {
        const VoiceWaveformDotStyle style = Policy::dotStyle(cell, isActive_, palette_);
        if (!(style.alpha > 0.05)) continue;
        const double dotFlash = paletteSwitchFlash_ * std::min(1.15 * style.alpha + 0.35 * style.whiteMix, 1.0);
        if (dotFlash > 0.06 && style.alpha > 0.04) candidates.push_back({&cell, dotFlash});
    }
    // The strongest flashes get the limited number of glows. A stable sort keeps equal ones in
    // grid order, so the choice among them is repeatable.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.flash > b.flash; });
    const std::size_t limit = std::min<std::size_t>(candidates.size(), isSpeakingActive_ ? 14 : 22);
    for (std::size_t index = 0; index < limit; ++index) {
        const auto& cell = *candidates[index].cell;
        nodes.push_back(radialGlow(cell, (6.2 + 5.8 * f) * std::max(cell.rect.width, cell.rect.height), stops, 1));
    }
}

drawing::Node VoiceWaveformView::draw(drawing::Size bounds) const {
    drawing::GroupNode root;
    const double r = isActive_ ? std::clamp(revealProgress_, 0.0, 1.0) : 0;
    // Written as !(x > 0) so that NaN also gives an empty picture.
    if (!(r > 0) || !(bounds.width > 0) || !(bounds.height > 0)) return root;
    const auto cells = Policy::waveformGridCells({0, 0, bounds.width, bounds.height}, amplitude_,
                                                 reduceMotion() ? 0 : phase_, isActive_);
    const double revealWidth = r * bounds.width;
    // The clip opens from the middle: at width 200 and r = 0.875 it is 175 wide and starts at
    // 12.5.
    root.clip = drawing::Shape::rectangle({(bounds.width - revealWidth) / 2, 0, revealWidth, bounds.height});
    // Children are listed back to front: both glows first, so the dots lie over them.
    drawDotGlow(root.children, cells);
    drawPaletteSwitchFlashGlow(root.children, cells);
    for (const auto& cell : cells) {
        root.children.push_back(drawing::FillNode{drawing::Shape::ellipse(cellRect(cell)), dotColor(cell),
                                                  drawing::BlendMode::normal});
    }
    return root;
}

} // namespace kestrova
