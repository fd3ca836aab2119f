/*
 * Lets the user drag out one rectangle across several screens. The panels' mouse handlers feed
 * beginDrag and updateDrag, which keep the start point and the selection in global points, refresh
 * the highlights and then report the change. panels_ and dragViews_ run in parallel: index i in
 * one belongs to index i in the other, so they are filled and cleared together. State is updated
 * before each report, so the callback can already read it through the accessors.
 */
#include "KestrovaHost/ScreenContext/OCRRegionDragController.h"

#include <cmath>

#include "KestrovaHost/ScreenContext/Internal/RegionGeometry.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova {

OCRRegionDragController::OCRRegionDragController(std::shared_ptr<DisplayPlatform> display)
    : display_(std::move(display)) {}

OCRRegionDragController::~OCRRegionDragController() { (void)stop(); }

void OCRRegionDragController::start(std::function<void(std::optional<ScreenRect>)> onRegionChanged) {
    (void)stop();
    onRegionChanged_ = std::move(onRegionChanged);
    if (!display_) return;
    // The handler captures `this` but the panel is shared and may outlive the controller.
    // lifetime_ goes away with the controller, so an expired token means that `this` must not be
    // touched.
    std::weak_ptr<int> alive = lifetime_;
    for (const ScreenInfo& screen : display_->screens()) {
        auto panel = display_->makePanel(screen.frame);
        panel->setLevel(PanelLevel::statusWindow);
        panel->setIgnoresMouseEvents(false);
        panel->setMouseEventHandler([this, alive](const PanelMouseEvent& event) {
            if (alive.expired()) return;
            switch (event.kind) {
            case PanelMouseEvent::Kind::down: beginDrag(event.location); break;
            case PanelMouseEvent::Kind::dragged: updateDrag(event.location); break;
            // The release point still counts towards the rectangle. Clearing the start makes later
            // drag events do nothing until the next press, while the selection stays for stop() to
            // return.
            case PanelMouseEvent::Kind::up:
                updateDrag(event.location);
                dragStartPoint_.reset();
                break;
            }
        });
        OCRRegionDragView view;
        view.frame = {0, 0, screen.frame.width, screen.frame.height};
        view.highlightView.setStyle(OCRRegionHighlightStyle::manualSelection);
        view.highlightView.setHidden(true);
        panels_.push_back(panel);
        dragViews_.push_back(view);
        // Both vectors must hold the new entry before redraw indexes them; the view is still
        // hidden, so the first image shows no highlight.
        redraw(panels_.size() - 1);
        panel->orderFrontWithoutActivating();
    }
}

std::optional<ScreenRect> OCRRegionDragController::stop() {
    for (const auto& panel : panels_) {
        panel->setMouseEventHandler({});
        panel->orderOut();
    }
    panels_.clear();
    dragViews_.clear();
    dragStartPoint_.reset();
    // Dropping the callback before returning keeps stop() silent, and clearing the selection below
    // makes a second stop() return none.
    onRegionChanged_ = nullptr;
    auto region = selectedRegion_;
    selectedRegion_.reset();
    return region;
}

void OCRRegionDragController::report(std::optional<ScreenRect> rect) {
    // The callback may stop or restart the selection: call a copy.
    if (auto callback = onRegionChanged_) callback(rect);
}

void OCRRegionDragController::beginDrag(ScreenPoint point) {
    dragStartPoint_ = point;
    selectedRegion_.reset();
    hideAllHighlights();
    report(std::nullopt);
}

void OCRRegionDragController::updateDrag(ScreenPoint point) {
    if (!dragStartPoint_) return;
    const ScreenPoint start = *dragStartPoint_;
    // Taking the minimum and the absolute difference allows a drag in any direction: from (300,
    // 400) to (250, 420) gives {250, 400, 50, 20}.
    const ScreenRect rect{std::min(point.x, start.x), std::min(point.y, start.y), std::abs(point.x - start.x),
                          std::abs(point.y - start.y)};
    if (rect.width >= minimumSide && rect.height >= minimumSide) {
        selectedRegion_ = rect;
        updateSelectionViews(rect);
        report(rect);
    } else {
        // Shrinking a valid rectangle below the minimum side drops it, so an earlier, larger one
        // is not returned by stop().
        selectedRegion_.reset();
        hideAllHighlights();
        report(std::nullopt);
    }
}

void OCRRegionDragController::hideAllHighlights() { updateSelectionViews(std::nullopt); }

void OCRRegionDragController::updateSelectionViews(std::optional<ScreenRect> rect) {
    for (std::size_t index = 0; index < panels_.size() && index < dragViews_.size(); ++index) {
        auto& highlight = dragViews_[index].highlightView;
        const bool wasHidden = highlight.isHidden();
        const ScreenRect before = highlight.frame();
        highlight.setHidden(true);
        if (rect) {
            const ScreenRect frame = panels_[index]->frame();
            if (auto part = screencontext::intersection(*rect, frame); part && !part->isEmpty()) {
                // Made relative to the panel: on a panel at {1440, 0, 1920, 1080}, the selection
                // {1400, 100, 100, 50} is cut to x 1440 and width 60, which gives {0, 100, 60,
                // 50}.
                const ScreenRect local{part->x - frame.minX(), part->y - frame.minY(), part->width, part->height};
                if (local.width > 0 && local.height > 0) {
                    highlight.setFrame(screencontext::integral(local));
                    highlight.setHidden(false);
                }
            }
        }
        // A panel is redrawn only when its highlight appears, disappears or moves while visible,
        // so panels the drag does not touch cost no rendering.
        if (highlight.isHidden() != wasHidden || (!highlight.isHidden() && highlight.frame() != before)) redraw(index);
    }
}

void OCRRegionDragController::redraw(std::size_t index) {
    const auto& panel = panels_[index];
    const ScreenRect frame = panel->frame();
    // The panel's content is drawn with y down; the highlight's frame is measured up from the panel's bottom.
    OCRRegionHighlightEffectView flipped = dragViews_[index].highlightView;
    const ScreenRect local = flipped.frame();
    // On a panel 900 high, a highlight at y 100 and 50 high is drawn at 900 - 100 - 50 = 750. The
    // flip is made on a copy, so the stored frame stays y up for the comparison in
    // updateSelectionViews.
    flipped.setFrame({local.x, frame.height - local.y - local.height, local.width, local.height});
    auto image = std::make_shared<drawing::Image>(drawing::Size{frame.width, frame.height}, 1.0);
    drawing::render(flipped.node(), *image);
    panel->displayFrame(std::move(image));
}

} // namespace kestrova
