// The look of a screen region whose text is about to be read: a rounded rectangle with a thin blue outline over a
// faint blue fill, inset 1 point in its frame. OCRRegionHighlightEffectView is that drawing in a frame of its own
// panel's content coordinates; the drag panels and the highlight panel each hold one.
#pragma once

#include "KestrovaPlatform/Display/ScreenGeometry.h"
#include "KestrovaPlatform/Drawing/DrawingNode.h"

namespace kestrova {

enum class OCRRegionHighlightStyle { manualSelection };

class OCRRegionHighlightEffectView {
public:
    static constexpr double outlineInset = 1;
    static constexpr double cornerRadius = 12;
    static constexpr double lineWidth = 2;
    static constexpr double strokeAlpha = 0.72;
    static constexpr double fillAlpha = 0.12;
    // The system's blue.
    static constexpr drawing::Color systemBlue{0.0, 122.0 / 255.0, 1.0, 1.0};

    OCRRegionHighlightEffectView() = default;
    explicit OCRRegionHighlightEffectView(ScreenRect frame) : frame_(frame) {}

    ScreenRect frame() const { return frame_; }
    void setFrame(ScreenRect frame) { frame_ = frame; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    OCRRegionHighlightStyle style() const { return style_; }
    void setStyle(OCRRegionHighlightStyle style) { style_ = style; }

    // The outline: the bounds inset by 1 point, corner radius 12, in the view's own coordinates.
    drawing::Shape path() const;
    // The fill and the outline, placed at the view's frame; nothing while hidden.
    drawing::Node node() const;

private:
    ScreenRect frame_;
    bool hidden_ = false;
    OCRRegionHighlightStyle style_ = OCRRegionHighlightStyle::manualSelection;
};

} // namespace kestrova
