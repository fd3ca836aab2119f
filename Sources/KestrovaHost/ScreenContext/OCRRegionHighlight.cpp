/*
 * Builds the highlight as drawing nodes: path gives the outline at the origin, and node fills and
 * strokes it inside a group that is offset to the frame.
 */
#include "KestrovaHost/ScreenContext/OCRRegionHighlight.h"

namespace kestrova {

drawing::Shape OCRRegionHighlightEffectView::path() const {
    const drawing::Rect bounds{0, 0, frame_.width, frame_.height};
    // The inset applies to each side, so a 100 by 40 frame gives a 98 by 38 outline.
    return drawing::Shape::roundedRectangle(bounds.insetBy(outlineInset, outlineInset), cornerRadius);
}

drawing::Node OCRRegionHighlightEffectView::node() const {
    drawing::GroupNode group;
    if (hidden_) return group;
    group.offset = {frame_.x, frame_.y};
    switch (style_) {
    case OCRRegionHighlightStyle::manualSelection:
        group.children.push_back(drawing::FillNode{path(), systemBlue.withAlpha(fillAlpha)});
        drawing::StrokeNode stroke{path(), systemBlue.withAlpha(strokeAlpha)};
        stroke.lineWidth = lineWidth;
        group.children.push_back(stroke);
        break;
    }
    return group;
}

} // namespace kestrova
