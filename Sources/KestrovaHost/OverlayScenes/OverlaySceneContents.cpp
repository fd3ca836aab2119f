/*
 * Lays out the overlay's small scenes and the waveform strip, turning a model and a view size into
 * drawing nodes and hit regions. The scenes follow one order: measure the text and button, add up
 * the row or column, centre it, then fix the positions. Helpers at the top carry a text node
 * together with its measured size, so that centring and drawing agree. A scene without a model
 * still returns a valid frame, with empty text or a fallback button title. Positions grow
 * downwards from the top left.
 */
#include "KestrovaHost/OverlayScenes/OverlaySceneContents.h"

#include <algorithm>
#include <cmath>

#include "KestrovaCore/Overlay/OverlayPlacementPolicy.h"
#include "KestrovaCore/Overlay/VoiceWaveformDisplayPolicy.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Interface/VoicePermissionGuidance.h"
#include "KestrovaHost/OverlayScenes/WaveformCanvasView.h"

namespace kestrova {

using namespace drawing;

namespace {

// One line of text at (x, y) that shows in full when it fits `available` points, else is cut with an ellipsis.
struct LineOfText {
    // The size is what the layout reckons with. It can differ from the node's frame, whose width
    // is 0 when no limit is needed and whose height is left at 0.
    TextNode node;
    Size size;
};

LineOfText lineOfText(const std::string& text, const TextStyle& style, double available) {
    // Empty text is measured as a space, so its line keeps a normal height, while its width counts
    // as 0.
    const TextMetrics metrics = measureText(text.empty() ? " " : text, style);
    const double width = text.empty() ? 0 : std::min(metrics.width, std::max(available, 0.0));
    // A frame width of 0 means no limit. Text 200 wide with 150 available gets a frame and a size
    // of 150; if the available space is negative, the frame gets 1 and the size 0, so a 0 here is
    // not mistaken for text that fits.
    TextNode node{text, style, {0, 0, metrics.width <= available ? 0 : std::max(available, 1.0), 0}, {}, {}};
    return {node, {width, metrics.height}};
}

// A status or retry message: one line when it fits `available` points; otherwise every word, wrapped into
// `wrapWidth` points (the width the host sized the panel's height for), never cut.
LineOfText messageText(const std::string& text, const TextStyle& style, double available, double wrapWidth) {
    LineOfText line = lineOfText(text, style, available);
    if (text.empty() || line.node.frame.width == 0) return line; // no width given: the whole line fits
    TextStyle wrapped = style;
    wrapped.maxLines = 0;
    // Takes the smaller of the two widths, so a message wrapped for the panel still stays inside a
    // narrower view.
    line.node = TextNode{text, wrapped, {0, 0, std::max(std::min(wrapWidth, available), 1.0), 0}, {}, {}};
    // Measured again because the size from the single line no longer holds; place() needs the
    // height of the whole block to centre it.
    const TextMetrics metrics = measureTextNode(line.node);
    line.size = {metrics.width, metrics.height};
    return line;
}

void place(LineOfText& line, double x, double centerY) {
    line.node.frame.x = x;
    line.node.frame.y = centerY - line.size.height / 2;
}

// The action is stored in the handler, so the region does not refer back to the scene. A press
// returns true even when no action was given.
OverlayHitRegion button(std::string name, Rect rect, std::function<void()> action) {
    return {std::move(name), rect, [action = std::move(action)](Point) {
                if (action) action();
                return true;
            }};
}

} // namespace

TextStyle OverlaySceneStyle::text(double size, FontWeight weight, Color color, int maxLines) {
    TextStyle style;
    style.pointSize = size;
    style.weight = weight;
    style.color = color;
    style.maxLines = maxLines;
    return style;
}

namespace {
// Shared by pillButtonSize() and pillButton(): measuring and drawing with different styles would
// put the title off centre in its capsule.
TextStyle pillTitleStyle() { return OverlaySceneStyle::text(12, FontWeight::semibold, Color::white(0.92)); }
} // namespace

// The 24 is 12 points at either side, matching the title's offset in pillButton(). A title 40 by
// 15 with padding 5 gives 64 by 25; an empty one gives a capsule 24 wide and one text line high.
Size OverlaySceneStyle::pillButtonSize(const std::string& title, double verticalPadding) {
    const TextMetrics metrics = measureText(title.empty() ? " " : title, pillTitleStyle());
    return {(title.empty() ? 0 : metrics.width) + 24, metrics.height + 2 * verticalPadding};
}

// Expects a rect sized by pillButtonSize() for the same title and padding. The title is placed by
// its offsets and not centred, so another size would leave it to one side. The outline is inset by
// half its width to lie within the fill.
GroupNode OverlaySceneStyle::pillButton(const std::string& title, Rect rect, double verticalPadding) {
    GroupNode button;
    const Shape capsule = Shape::capsule(rect);
    button.children.push_back(FillNode{capsule, Color::white(0.12)});
    button.children.push_back(StrokeNode{Shape::capsule(rect.insetBy(0.5, 0.5)), Color::white(0.08), 1});
    button.children.push_back(TextNode{title, pillTitleStyle(), {rect.x + 12, rect.y + verticalPadding, 0, 0}, {}, {}});
    return button;
}

// Contributes no nodes and no hit regions, whatever the size.
OverlaySceneFrame CompactCaptureScene::body(Size) const { return {}; }

OverlaySceneFrame ExpandedLiveTranscriptScene::body(Size size) const {
    OverlaySceneFrame frame;
    if (transcript == nullptr) return frame;
    GroupNode text;
    text.offset = {horizontalPadding, topPadding};
    // The transcript draws from its own origin and the group's offset moves it into place. It gets
    // the width left between both side paddings, at least 1 point.
    text.children.push_back(transcript->body(std::max(size.width - 2 * horizontalPadding, 1.0)));
    frame.node.children.push_back(std::move(text));
    return frame;
}

OverlaySceneFrame LoadingScene::body(Size size) const {
    constexpr double side = VoiceLoadingPixelMatrixView::intrinsicSide;
    const bool showsIndicator = model && model->showsIndicator;
    // The space is reserved as soon as the model asks for the indicator, even if there is none to
    // draw, so the message keeps its position. The 8 is the gap between dots and text.
    const double indicatorWidth = showsIndicator ? side + 8 : 0;
    LineOfText line = lineOfText(model ? model->message : std::string(),
                                 OverlaySceneStyle::text(13, FontWeight::semibold, Color::white(0.82)),
                                 size.width - 36 - indicatorWidth);
    // Dots and message are centred as one row: in a view 200 wide, an 80-point message without
    // dots starts at x 60. A message too long for the row is cut with an ellipsis, not wrapped as
    // in the status scene.
    const double rowWidth = indicatorWidth + line.size.width;
    const double x = (size.width - rowWidth) / 2;
    OverlaySceneFrame frame;
    if (showsIndicator && indicator != nullptr) {
        GroupNode dots;
        dots.offset = {x, size.height / 2 - side / 2};
        dots.children.push_back(indicator->draw({side, side}));
        frame.node.children.push_back(std::move(dots));
    }
    place(line, x + indicatorWidth, size.height / 2);
    frame.node.children.push_back(std::move(line.node));
    return frame;
}

Color StatusScene::textColor() const {
    // Without a model this is the neutral white, whereas RetryScene falls back to red.
    return model && model->isError ? OverlaySceneStyle::errorRed() : Color::white(0.78);
}

OverlaySceneFrame StatusScene::body(Size size) const {
    LineOfText line = messageText(model ? model->message : std::string(),
                                  OverlaySceneStyle::text(13, FontWeight::semibold, textColor()), size.width - 36,
                                  OverlayPlacementPolicy::statusMessageWrapWidth());
    place(line, (size.width - line.size.width) / 2, size.height / 2);
    OverlaySceneFrame frame;
    frame.node.children.push_back(std::move(line.node));
    return frame;
}

Color RetryScene::textColor() const {
    return !model || model->isError ? OverlaySceneStyle::errorRed() : Color::white(0.78);
}

std::string RetryScene::buttonTitle() const {
    return model ? model->actionTitle : VoiceInterfaceStrings::text(VoiceInterfaceStringKey::statusRetry);
}

OverlaySceneFrame RetryScene::body(Size size) const {
    const std::string title = buttonTitle();
    // Measured before the message, because the message gets what the button leaves: in a view 420
    // wide with a 64-point button that is 420 - 36 - 10 - 64 = 310.
    const Size buttonSize = OverlaySceneStyle::pillButtonSize(title, 5);
    LineOfText line = messageText(model ? model->message : std::string(),
                                  OverlaySceneStyle::text(13, FontWeight::semibold, textColor()),
                                  size.width - 36 - 10 - buttonSize.width,
                                  OverlayPlacementPolicy::retryMessageWrapWidth(buttonSize.width - 24));
    // Uses the message's measured width, so the button follows the text closely. With 200 points
    // of text and a 64-point button in a 420-point view the row is 274 wide, starts at 73 and has
    // its button at 283.
    const double rowWidth = line.size.width + 10 + buttonSize.width;
    const double x = (size.width - rowWidth) / 2;
    place(line, x, size.height / 2);
    const Rect buttonRect{x + line.size.width + 10, size.height / 2 - buttonSize.height / 2, buttonSize.width,
                          buttonSize.height};
    OverlaySceneFrame frame;
    frame.node.children.push_back(std::move(line.node));
    frame.node.children.push_back(OverlaySceneStyle::pillButton(title, buttonRect, 5));
    frame.hitRegions.push_back(button("retry", buttonRect, onRetry));
    return frame;
}

std::string PermissionNoticeScene::buttonTitle() const {
    return model ? model->actionTitle : VoicePermissionGuidance::accessibility().actionTitle;
}

OverlaySceneFrame PermissionNoticeScene::body(Size size) const {
    // Leaves 18 points at both sides. Both texts get this width before they are measured, since
    // their wrapped heights depend on it.
    const double width = std::max(size.width - 36, 1.0);
    TextNode title{model ? model->title : std::string(),
                   OverlaySceneStyle::text(14, FontWeight::semibold, Color::white(0.96), 0), {18, 0, width, 0}, {}, {}};
    TextNode message{model ? model->message : std::string(),
                     OverlaySceneStyle::text(12, FontWeight::medium, Color::white(0.78), 0), {18, 0, width, 0}, {}, {}};
    const std::string actionTitle = buttonTitle();
    const double titleHeight = measureTextNode(title).height;
    const double messageHeight = measureTextNode(message).height;
    const Size buttonSize = OverlaySceneStyle::pillButtonSize(actionTitle, 6);
    // Heights of 18, 30 and 27 with two gaps of 10 make 95. In a view 200 high the title then
    // starts at 52.5, the message at 80.5 and the button at 120.5. The sum and the steps of y
    // below must use the same gaps, or the column is no longer centred.
    const double columnHeight = titleHeight + 10 + messageHeight + 10 + buttonSize.height;
    double y = (size.height - columnHeight) / 2;
    title.frame.y = y;
    y += titleHeight + 10;
    message.frame.y = y;
    y += messageHeight + 10;
    // Ends at the right edge of the text column, so a longer title makes the button grow to the
    // left.
    const Rect buttonRect{18 + width - buttonSize.width, y, buttonSize.width, buttonSize.height};
    OverlaySceneFrame frame;
    frame.node.children.push_back(std::move(title));
    frame.node.children.push_back(std::move(message));
    frame.node.children.push_back(OverlaySceneStyle::pillButton(actionTitle, buttonRect, 6));
    frame.hitRegions.push_back(button("permissionAction", buttonRect, onAction));
    return frame;
}

Node SharedWaveformLayer::draw(const std::optional<WaveformSignalSnapshot>& snapshot,
                               const WaveformAnimationEngine::Frame& frame, Size canvasSize, double viewportWidth,
                               double opacity) {
    GroupNode layer;
    // The value is cleaned before clamping because std::clamp would hand a NaN straight through.
    layer.opacity = std::clamp(drawing::finiteOrZero(opacity), 0.0, 1.0);
    // Without a snapshot or when fully transparent the group comes back empty, and the waveform is
    // not drawn at all.
    if (!snapshot || !(layer.opacity > 0)) return layer;
    const double fromBottom = snapshot->presentationStyle == WaveformPresentationStyle::mini
                                  ? VoiceWaveformDisplayPolicy::miniWaveformCenterYFromBottom
                                  : VoiceWaveformDisplayPolicy::waveformCenterYFromBottom;
    // The policy gives the centre's distance from the bottom edge, so it is subtracted from the
    // height: 20 from the bottom of a canvas 120 high is y 100.
    const Point center{canvasSize.width / 2, canvasSize.height - fromBottom};
    const double stripHeight = VoiceWaveformDisplayPolicy::compactPanelSize.height;
    // Clips to a strip as high as the compact panel and centred on the waveform, so even on a
    // taller canvas the drawing stays within that band and the viewport's width.
    layer.clip = Shape::rectangle({center.x - viewportWidth / 2, center.y - stripHeight / 2, viewportWidth, stripHeight});
    layer.children.push_back(WaveformVisualSlot::draw(center, viewportWidth, frame, *snapshot));
    return layer;
}

} // namespace kestrova
