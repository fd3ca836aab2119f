#include "KestrovaHost/OverlayScenes/VoiceOverlayRootView.h"

#include "KestrovaPlatform/Drawing/DrawingChanges.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova {

namespace {
constexpr double allocationsReleaseDelay = 3;

std::shared_ptr<drawing::Image> renderDrawing(const drawing::Node& drawing, ScreenSize host, double scale,
                                              drawing::RenderCache* cache) {
    auto image = std::make_shared<drawing::Image>(drawing::Size{host.width, host.height}, scale);
    if (cache) {
        drawing::render(drawing, *image, *cache);
    } else {
        drawing::render(drawing, *image);
    }
    return image;
}

} // namespace

VoiceOverlayRootView::VoiceOverlayRootView(MainQueue& mainQueue, std::shared_ptr<OverlayStore> store,
                                           std::shared_ptr<WaveformAnimationEngine> engine, Callbacks callbacks)
    : mainQueue_(mainQueue),
      store_(std::move(store)),
      engine_(std::move(engine)),
      callbacks_(std::move(callbacks)),
      self_(std::make_shared<VoiceOverlayRootView*>(this)) {
    sceneView_ = std::make_unique<OverlaySceneView>(mainQueue_, engine_, callbacks_);
    sceneView_->setInputs(store_->state(), store_->visualSize(), store_->hostSize());
    subscription_ = store_->subscribe([this](bool animated) {
        ++redrawCount_;
        if (animated) ++animatedRedrawCount_;
        evaluate();
    });
}

VoiceOverlayRootView::~VoiceOverlayRootView() {
    displayLink_.cancel();
    store_->unsubscribe(subscription_);
}

void VoiceOverlayRootView::evaluate() {
    sceneView_->setInputs(store_->state(), store_->visualSize(), store_->hostSize());
    if (!sink_ || !stageIsVisible()) return;
    // The running timer draws the change at its next tick, together with whatever else changes before it.
    if (isDisplayLinkRunning()) return;
    startDisplayLink();
    drawIfVisible();
}

std::shared_ptr<drawing::Image> VoiceOverlayRootView::renderFrame(double scale) {
    return renderDrawing(sceneView_->body().node, store_->hostSize(), scale, drawingCache());
}

bool VoiceOverlayRootView::click(drawing::Point point) { return sceneView_->click(point); }

void VoiceOverlayRootView::startDrawing(FrameSink sink, std::function<bool()> isVisible, double scale,
                                        double interval) {
    stopDrawing();
    sink_ = std::move(sink);
    isVisible_ = std::move(isVisible);
    scale_ = scale;
    interval_ = interval;
    if (stageIsVisible()) startDisplayLink();
    drawIfVisible();
}

void VoiceOverlayRootView::stopDrawing() {
    stopDisplayLink();
    sink_ = nullptr;
    isVisible_ = nullptr;
}

// Showing starts the timer without drawing at once: the store change that comes with a show draws the new state,
// and the next tick follows within one interval.
void VoiceOverlayRootView::visibilityDidChange() {
    if (sink_ && stageIsVisible()) {
        startDisplayLink();
    } else {
        stopDisplayLink();
    }
}

bool VoiceOverlayRootView::stageIsVisible() const { return !isVisible_ || isVisible_(); }

drawing::RenderCache* VoiceOverlayRootView::drawingCache() { return frames_ ? &renderCache_ : nullptr; }

void VoiceOverlayRootView::startDisplayLink() {
    if (isDisplayLinkRunning()) return;
    frameAllocations_ = std::make_shared<memory::FrameDrawingAllocations>();
    frames_.emplace();
    lastSentDrawing_.reset();
    std::weak_ptr<VoiceOverlayRootView*> weak = self_;
    // A tick composes and draws the scene and hands the frame to the panel, which sends it from its own thread
    // over its own X connection: it attaches no GLib source and makes none ready, so the queue need not look for
    // GLib sources after it. (Its one GLib call, the first read of the desktop's reduce-motion setting, makes a
    // GSettings object, which attaches nothing here: its changes come from the settings backend's own thread.)
    displayLink_ = mainQueue_.scheduleRepeatingUnobserved(interval_, [weak] {
        const auto view = weak.lock();
        if (!view) return;
        VoiceOverlayRootView& self = **view;
        ++self.displayLinkTickCount_;
        if (!self.sink_ || !self.stageIsVisible()) {
            self.stopDisplayLink();
            return;
        }
        self.drawIfChanged();
    });
}

void VoiceOverlayRootView::stopDisplayLink() {
    displayLink_.cancel();
    displayLink_ = WorkItem();
    // Letting go of the last drawing's allocations trims the heap, which takes milliseconds; the overlay hides as a
    // dictation's text goes into the field, so the trim waits until that moment has passed (a show meanwhile
    // holds allocations of its own, and then nothing is trimmed).
    if (frameAllocations_) mainQueue_.postAfter(allocationsReleaseDelay, [held = std::move(frameAllocations_)] {});
    // The cache's small entries stay for the next show, whose first frames would otherwise work them all out
    // again (the dots' coverages above all); its layers go with the frames' buffers.
    renderCache_.trimForIdle();
    frames_.reset();
    lastSentDrawing_.reset();
}

void VoiceOverlayRootView::drawIfVisible() { drawFrame(true); }

void VoiceOverlayRootView::drawIfChanged() { drawFrame(false); }

// The same drawing on the same stage gives the same pixels (images in a drawing never change while drawn from), so
// the frame on screen already shows it.
void VoiceOverlayRootView::drawFrame(bool evenIfUnchanged) {
    if (!sink_ || !stageIsVisible()) return;
    drawing::Node drawing(std::move(sceneView_->body().node));
    const ScreenSize host = store_->hostSize();
    if (!evenIfUnchanged && lastSentDrawing_ && host == lastSentHostSize_ && *lastSentDrawing_ == drawing) {
        ++unchangedFrameCount_;
        return;
    }
    ++sentFrameCount_;
    if (frames_) {
        const bool follows = lastSentDrawing_ && host == lastSentHostSize_;
        drawing::FrameSequence::Frame frame = frames_->draw(drawing, follows ? &*lastSentDrawing_ : nullptr,
                                                            drawing::Size{host.width, host.height}, scale_,
                                                            renderCache_);
        sink_(std::move(frame.image), frame.changed);
    } else {
        // Drawn without the display link running.
        sink_(renderDrawing(drawing, host, scale_, nullptr), std::nullopt);
    }
    lastSentDrawing_ = std::move(drawing);
    lastSentHostSize_ = host;
}

void VoiceOverlayRootView::pressRetry() const {
    if (callbacks_.onRetry) callbacks_.onRetry();
}
void VoiceOverlayRootView::pressPermissionAction() const {
    if (callbacks_.onPermissionAction) callbacks_.onPermissionAction();
}
void VoiceOverlayRootView::pressCopyResult() const {
    if (callbacks_.onCopyResult) callbacks_.onCopyResult();
}
void VoiceOverlayRootView::openResultLink(const std::string& url) const {
    if (callbacks_.onOpenResultLink) callbacks_.onOpenResultLink(url);
}
void VoiceOverlayRootView::reportTranscriptRevisionVisible(std::int64_t revision) const {
    if (callbacks_.onTranscriptRevisionVisible) callbacks_.onTranscriptRevisionVisible(revision);
}

} // namespace kestrova
