// The dot-matrix loading indicator: a 3 x 3 grid of white dots lit by a diagonal wave, redrawn up to 30 times a
// second while it animates. Its clock is the main queue's; it draws nothing while idle. The redraw timer runs only
// for an owner that draws the view when asked (a display handler): the overlay draws it on every frame of its own
// display link at the time of the frame, so a timer there would only wake the main thread. The wrapper
// LoadingPixelMatrixRepresentable starts a view when it is made and stops it when it goes away. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class VoiceLoadingPixelMatrixView {
public:
    using ReduceMotionProvider = std::function<bool()>;

    // Without a provider motion is never reduced.
    explicit VoiceLoadingPixelMatrixView(MainQueue& mainQueue, ReduceMotionProvider reduceMotion = {});
    ~VoiceLoadingPixelMatrixView();
    VoiceLoadingPixelMatrixView(const VoiceLoadingPixelMatrixView&) = delete;
    VoiceLoadingPixelMatrixView& operator=(const VoiceLoadingPixelMatrixView&) = delete;

    static constexpr double intrinsicSide = 12;
    static constexpr double redrawInterval = 1.0 / 30;

    // Unhides the view and, unless already animating, starts the clock and the redraw timer (with a display handler).
    void startAnimating();
    // Stops the timer and asks for a redraw (which draws nothing); leaves the view visible.
    void stopAnimating();

    bool isAnimating() const { return isAnimating_; }
    bool hasAnimationTimer() const { return animationTimer_.isValid(); }
    double animationStartedAt() const { return animationStartedAt_; }
    bool isHidden() const { return isHidden_; }
    void setHidden(bool hidden) { isHidden_ = hidden; }
    // Set by start, stop and every timer firing while animating; the owner clears it when it draws.
    bool needsDisplay() const { return needsDisplay_; }
    void clearNeedsDisplay() { needsDisplay_ = false; }
    int displayRequestCount() const { return displayRequestCount_; }
    // Called on every display request, for an owner that draws the view when asked rather than on a frame clock.
    // Setting one while animating starts the redraw timer; clearing it stops the timer.
    void setDisplayHandler(std::function<void()> handler);

    // The picture for bounds of this size at the queue's current time (nothing while idle).
    drawing::Node draw(drawing::Size bounds) const;
    // The picture `elapsed` seconds into an animation.
    static drawing::Node drawPicture(drawing::Size bounds, double elapsed, bool reduceMotion, bool isAnimating);
    // The alpha of a dot whose band has scan opacity A.
    static double dotAlpha(double scanOpacity);

private:
    void startAnimationTimerIfNeeded();
    void setNeedsDisplay();

    MainQueue& mainQueue_;
    ReduceMotionProvider reduceMotion_;
    WorkItem animationTimer_;
    double animationStartedAt_ = 0;
    bool isAnimating_ = false;
    bool isHidden_ = false;
    bool needsDisplay_ = false;
    int displayRequestCount_ = 0;
    std::function<void()> displayHandler_;
    // The timer and its queued redraws hold this weakly, so nothing runs on a view that is gone.
    std::shared_ptr<VoiceLoadingPixelMatrixView*> self_;
};

// The declarative wrapper: making it makes and starts a view, updating starts it again (a no-op while it runs),
// dismantling stops it.
class LoadingPixelMatrixRepresentable {
public:
    LoadingPixelMatrixRepresentable(MainQueue& mainQueue, VoiceLoadingPixelMatrixView::ReduceMotionProvider reduceMotion);
    ~LoadingPixelMatrixRepresentable();
    LoadingPixelMatrixRepresentable(const LoadingPixelMatrixRepresentable&) = delete;
    LoadingPixelMatrixRepresentable& operator=(const LoadingPixelMatrixRepresentable&) = delete;

    void update() { view_->startAnimating(); }
    const VoiceLoadingPixelMatrixView& view() const { return *view_; }

private:
    std::unique_ptr<VoiceLoadingPixelMatrixView> view_;
};

} // namespace kestrova
