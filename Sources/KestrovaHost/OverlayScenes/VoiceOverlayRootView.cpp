#include "KestrovaHost/OverlayScenes/VoiceOverlayRootView.h"

#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova {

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
    if (sink_ && stageIsVisible()) startDisplayLink();
    drawIfVisible();
}

std::shared_ptr<drawing::Image> VoiceOverlayRootView::renderFrame(double scale) {
    const ScreenSize host = store_->hostSize();
    auto image = std::make_shared<drawing::Image>(drawing::Size{host.width, host.height}, scale);
    if (renderCache_) {
        drawing::render(sceneView_->body().node, *image, *renderCache_);
    } else {
        drawing::render(sceneView_->body().node, *image);
    }
    return image;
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

void VoiceOverlayRootView::startDisplayLink() {
    if (isDisplayLinkRunning()) return;
    frameAllocations_.emplace();
    renderCache_.emplace();
    std::weak_ptr<VoiceOverlayRootView*> weak = self_;
    displayLink_ = mainQueue_.scheduleRepeating(interval_, [weak] {
        const auto view = weak.lock();
        if (!view) return;
        VoiceOverlayRootView& self = **view;
        ++self.displayLinkTickCount_;
        if (!self.sink_ || !self.stageIsVisible()) {
            self.stopDisplayLink();
            return;
        }
        self.drawIfVisible();
    });
}

void VoiceOverlayRootView::stopDisplayLink() {
    displayLink_.cancel();
    displayLink_ = WorkItem();
    frameAllocations_.reset();
    renderCache_.reset();
}

void VoiceOverlayRootView::drawIfVisible() {
    if (!sink_ || !stageIsVisible()) return;
    sink_(renderFrame(scale_));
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
