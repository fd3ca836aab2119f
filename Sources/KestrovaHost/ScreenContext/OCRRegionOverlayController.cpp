/*
 * Shows a highlight on one reused panel: show moves the panel, renders the highlight into a new
 * image and may schedule a hide on the queue. At most one hide is pending, held in hideWorkItem_.
 */
#include "KestrovaHost/ScreenContext/OCRRegionOverlayController.h"

#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova {

OCRRegionOverlayController::OCRRegionOverlayController(std::shared_ptr<DisplayPlatform> display, MainQueue* queue)
    : display_(std::move(display)), queue_(queue) {
    if (!display_) return;
    panel_ = display_->makePanel(ScreenRect{0, 0, 0, 0});
    panel_->setLevel(PanelLevel::mainMenu);
    panel_->setIgnoresMouseEvents(true);
}

OCRRegionOverlayController::~OCRRegionOverlayController() { cancelPendingHide(); }

void OCRRegionOverlayController::cancelPendingHide() {
    if (hideWorkItem_) hideWorkItem_->cancel();
    hideWorkItem_.reset();
}

void OCRRegionOverlayController::show(ScreenRect region, OCRRegionHighlightStyle style,
                                      std::optional<double> autoHideAfter) {
    region = finiteRect(region);
    if (region.width <= 4 || region.height <= 4) return;
    // Comes after the size test, so a rejected region leaves an earlier automatic hide running.
    cancelPendingHide();
    highlightView_.setStyle(style);
    // The highlight sits at the origin because the panel itself is moved to the region.
    highlightView_.setFrame({0, 0, region.width, region.height});
    highlightView_.setHidden(false);
    if (!panel_) return;
    panel_->setFrame(region, 0);
    auto image = std::make_shared<drawing::Image>(drawing::Size{region.width, region.height}, 2.0);
    drawing::render(highlightView_.node(), *image);
    panel_->displayFrame(std::move(image));
    panel_->orderFrontWithoutActivating();
    if (autoHideAfter && queue_) {
        std::weak_ptr<int> alive = lifetime_;
        hideWorkItem_ = queue_->postAfter(*autoHideAfter, [this, alive] {
            // Guards a callback that runs after the controller is gone, since it captures `this`.
            if (alive.expired()) return;
            // Cleared first so that hasPendingHide() turns false once the hide has run.
            hideWorkItem_.reset();
            if (panel_) panel_->orderOut();
        });
    }
}

void OCRRegionOverlayController::hide() {
    cancelPendingHide();
    if (panel_) panel_->orderOut();
}

std::optional<std::int64_t> OCRRegionOverlayController::windowNumber() const {
    if (!panel_) return std::nullopt;
    return static_cast<std::int64_t>(panel_->windowNumber());
}

} // namespace kestrova
