// The drag-to-select of a screen region while a voice gesture is held: one transparent panel per screen at level 25
// takes every press and drag, draws the growing rectangle on the screens it touches and reports each change; stop()
// hands the last valid rectangle over once. Rectangles are global screen points; a side under 18 points is no
// rectangle. Without a display nothing is shown and stop() returns none. Main thread only; the callback is called
// synchronously from the mouse events, never from start or stop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "KestrovaHost/ScreenContext/OCRRegionHighlight.h"
#include "KestrovaPlatform/Display/DisplayPlatform.h"

namespace kestrova {

class OCRRegionDragController {
public:
    static constexpr double minimumSide = 18;

    // The content of one drag panel: its highlight shows the part of the selection on that panel's screen.
    struct OCRRegionDragView {
        ScreenRect frame;
        OCRRegionHighlightEffectView highlightView;
    };

    explicit OCRRegionDragController(std::shared_ptr<DisplayPlatform> display = nullptr);
    ~OCRRegionDragController();
    OCRRegionDragController(const OCRRegionDragController&) = delete;
    OCRRegionDragController& operator=(const OCRRegionDragController&) = delete;

    // Ends a running selection first, then covers every screen.
    void start(std::function<void(std::optional<ScreenRect>)> onRegionChanged);
    // Orders the panels out and returns the selected rectangle, clearing it; none when nothing is selected.
    std::optional<ScreenRect> stop();

    const std::vector<std::shared_ptr<DisplayPanel>>& panels() const { return panels_; }
    const std::vector<OCRRegionDragView>& dragViews() const { return dragViews_; }
    std::optional<ScreenPoint> dragStartPoint() const { return dragStartPoint_; }
    std::optional<ScreenRect> selectedRegion() const { return selectedRegion_; }

private:
    void beginDrag(ScreenPoint point);
    void updateDrag(ScreenPoint point);
    void updateSelectionViews(std::optional<ScreenRect> rect);
    void hideAllHighlights();
    void redraw(std::size_t index);
    void report(std::optional<ScreenRect> rect);

    std::shared_ptr<DisplayPlatform> display_;
    std::vector<std::shared_ptr<DisplayPanel>> panels_;
    std::vector<OCRRegionDragView> dragViews_;
    std::optional<ScreenPoint> dragStartPoint_;
    std::optional<ScreenRect> selectedRegion_;
    std::function<void(std::optional<ScreenRect>)> onRegionChanged_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

} // namespace kestrova
