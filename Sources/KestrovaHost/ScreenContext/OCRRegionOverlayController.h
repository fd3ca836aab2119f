// The highlight panel over a screen region whose text is being read: one floating, click-through panel at level 24
// (below the drag panels), made once and moved on every show. The panel owns its automatic hide: show with a delay
// schedules it, and any later show or hide cancels it. Without a display nothing is shown and there is no window
// number. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "KestrovaHost/ScreenContext/OCRRegionHighlight.h"
#include "KestrovaPlatform/Display/DisplayPlatform.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class OCRRegionOverlayController {
public:
    // `queue` runs the automatic hide; both may be null (nothing is shown).
    OCRRegionOverlayController(std::shared_ptr<DisplayPlatform> display = nullptr, MainQueue* queue = nullptr);
    ~OCRRegionOverlayController();
    OCRRegionOverlayController(const OCRRegionOverlayController&) = delete;
    OCRRegionOverlayController& operator=(const OCRRegionOverlayController&) = delete;

    // `region` in global screen points. A region 4 points or less wide or high changes nothing (a panel shown
    // before stays where it is). `autoHideAfter` seconds: hide then; none: stay until hide().
    void show(ScreenRect region, OCRRegionHighlightStyle style, std::optional<double> autoHideAfter);
    // Cancels a pending automatic hide and orders the panel out.
    void hide();
    // The panel's window number, for a capture that must leave the highlight out; none without a display.
    std::optional<std::int64_t> windowNumber() const;

    const std::shared_ptr<DisplayPanel>& panel() const { return panel_; }
    const OCRRegionHighlightEffectView& highlightView() const { return highlightView_; }
    bool hasPendingHide() const { return hideWorkItem_.has_value(); }

private:
    void cancelPendingHide();

    std::shared_ptr<DisplayPlatform> display_;
    MainQueue* queue_;
    std::shared_ptr<DisplayPanel> panel_;
    OCRRegionHighlightEffectView highlightView_;
    std::optional<WorkItem> hideWorkItem_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

} // namespace kestrova
