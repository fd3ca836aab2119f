/*
 * Builds a scene from a simulated desktop and display, and answers window queries and image
 * captures from it. The queries and captures share one list of layers, which merges windows and
 * panels in Quartz coordinates and sorts them by level. Drawing walks that list forwards so that
 * front layers paint last, while the window lists walk it backwards. The layers are gathered anew
 * for each call, so results follow the current state of the desktop and display.
 */
#include "KestrovaPlatform/ScreenCapture/SimulatedScreenCapture.h"

#include <algorithm>
#include <variant>

#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "KestrovaPlatform/ScreenCapture/PanelWindowLevel.h"

namespace kestrova {

namespace {

constexpr double titleBarHeight = 28;

drawing::Rect toDrawing(const QuartzRect& rect) { return {rect.minX(), rect.minY(), std::abs(rect.width), std::abs(rect.height)}; }

QuartzRect toQuartz(const AXRect& rect) { return {rect.origin.x, rect.origin.y, rect.size.width, rect.size.height}; }

drawing::Node windowNode(const SimulatedDesktop::WindowSnapshot& window, const QuartzRect& frame) {
    drawing::GroupNode group;
    // Keeps the title bar and texts inside the window, even when an element's frame reaches past
    // it or the window is lower than the title bar.
    group.clip = drawing::Shape::rectangle(toDrawing(frame));
    group.children.push_back(drawing::FillNode{drawing::Shape::rectangle(toDrawing(frame)), drawing::Color::white()});
    const drawing::Rect bar{frame.minX(), frame.minY(), std::abs(frame.width), titleBarHeight};
    group.children.push_back(drawing::FillNode{drawing::Shape::rectangle(bar), drawing::Color{0.9, 0.9, 0.9, 1}});
    if (window.title && !window.title->empty()) {
        drawing::TextStyle style;
        style.pointSize = 13;
        style.color = drawing::Color{0.2, 0.2, 0.2, 1};
        style.maxLines = 1;
        style.alignment = drawing::TextAlignment::center;
        group.children.push_back(drawing::TextNode{*window.title, style, bar.insetBy(12, 6), {}, {}});
    }
    for (const auto& text : window.texts) {
        const drawing::Rect box = toDrawing(toQuartz(text.frame));
        drawing::TextStyle style;
        // One line of text fills about two thirds of its element's height, within readable sizes.
        style.pointSize = std::clamp(box.height * 0.6, 9.0, 28.0);
        style.color = drawing::Color{0.08, 0.08, 0.08, 1};
        group.children.push_back(drawing::TextNode{text.text, style, box, {}, {}});
    }
    return group;
}

} // namespace

// Common form of a desktop window and a panel, so that sorting, listing and exclusion need not
// tell them apart; only drawing looks at which kind `content` holds.
struct SimulatedScreenCapture::Layer {
    std::uint32_t number = 0;
    std::int32_t owner = 0;
    std::int64_t layer = 0;
    QuartzRect frame;
    std::optional<std::string> title;
    // A desktop window to draw, or a panel's last frame.
    std::variant<SimulatedDesktop::WindowSnapshot, std::shared_ptr<const drawing::Image>> content;
};

SimulatedScreenCapture::SimulatedScreenCapture(SimulatedDesktop& desktop, SimulatedDisplay& display,
                                               std::int32_t ownProcessIdentifier)
    : desktop_(desktop), display_(display), ownProcessIdentifier_(ownProcessIdentifier) {}

// Each request is counted, even when access is already granted. Without `grantsOnRequest_` the
// answer is just the current access.
bool SimulatedScreenCapture::requestScreenCaptureAccess() {
    ++accessRequests_;
    if (grantsOnRequest_) access_ = true;
    return access_;
}

// The height from which upward screen coordinates are flipped into Quartz ones. The first screen
// counts as the primary; with no screens the result is 0.
double SimulatedScreenCapture::primaryHeight() const {
    const auto screens = display_.screens();
    return screens.empty() ? 0 : screens.front().frame.maxY();
}

std::vector<SimulatedScreenCapture::Layer> SimulatedScreenCapture::layersBackToFront() const {
    std::vector<Layer> layers;
    auto windows = desktop_.windowsFrontToBack();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        // A window without a frame has no place to be drawn, so it is left out of lists and
        // captures alike, as an off-screen one is.
        if (!it->onScreen || !it->frame) continue;
        Layer layer;
        layer.number = static_cast<std::uint32_t>(it->window);
        layer.owner = it->processIdentifier;
        layer.layer = it->layer;
        layer.frame = toQuartz(*it->frame);
        layer.title = it->title;
        layer.content = *it;
        layers.push_back(std::move(layer));
    }
    // Panels are in screen points measured upward from the primary screen's bottom edge.
    const double top = primaryHeight();
    for (const auto& panel : display_.panelsBackToFront()) {
        const ScreenRect frame = panel->frame();
        Layer layer;
        layer.number = panel->windowNumber();
        layer.owner = ownProcessIdentifier_;
        layer.layer = panelWindowLevel(panel->level());
        // The panel's top edge becomes its Quartz y: with a primary height of 900, a panel from
        // 100 to 150 lands at y 750.
        layer.frame = {frame.minX(), top - frame.maxY(), std::abs(frame.width), std::abs(frame.height)};
        // May be null, in which case the panel is still listed but draws nothing.
        layer.content = panel->lastFrame();
        layers.push_back(std::move(layer));
    }
    // Stability matters: equal levels keep their back-to-front order, and a panel at the same
    // level as a window stays in front because panels were appended later.
    std::stable_sort(layers.begin(), layers.end(), [](const Layer& a, const Layer& b) { return a.layer < b.layer; });
    return layers;
}

std::optional<std::vector<WindowListEntry>> SimulatedScreenCapture::onScreenWindowList() const {
    if (windowListUnavailable_) return std::nullopt;
    // Replaces only this list; captures and shareable content still come from the real layers.
    if (listOverride_) return listOverride_;
    std::vector<WindowListEntry> entries;
    const auto layers = layersBackToFront();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        entries.push_back({it->number, it->owner, it->layer, true, it->frame, it->title});
    }
    return entries;
}

std::optional<ShareableContent> SimulatedScreenCapture::shareableContent() {
    // Counted before the failure checks, so refused queries count too.
    ++contentQueries_;
    if (contentFails_ || !access_) return std::nullopt;
    ShareableContent content;
    const double top = primaryHeight();
    std::uint32_t index = 0;
    for (const ScreenInfo& screen : display_.screens()) {
        ++index;
        ShareableDisplay display;
        // Screens without a display number are identified by position, starting at 1.
        display.displayID = screen.displayNumber.value_or(index);
        display.frame = {screen.frame.minX(), top - screen.frame.maxY(), std::abs(screen.frame.width),
                         std::abs(screen.frame.height)};
        display.width = static_cast<std::int64_t>(display.frame.width);
        if (screen.pixelScale > 0) {
            // A display 1440 points wide at scale 2 reports 2880 pixels. A scale of zero or less
            // leaves the value empty.
            display.modePixelWidth = static_cast<std::int64_t>(std::llround(display.frame.width * screen.pixelScale));
        }
        content.displays.push_back(display);
    }
    const auto layers = layersBackToFront();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) content.windows.push_back({it->number, it->frame});
    return content;
}

namespace {

// Draws the part of the scene inside `area`, stretched to fill the output image; the two axes
// scale independently, so a different aspect ratio distorts the picture.
std::shared_ptr<const drawing::Image> renderArea(std::vector<drawing::Node> children, const QuartzRect& area,
                                                 std::int64_t outputWidth, std::int64_t outputHeight) {
    // Keeps the image at least one pixel and at most 16384 on a side, whatever size was requested.
    const int width = static_cast<int>(std::clamp<std::int64_t>(outputWidth, 1, 16384));
    const int height = static_cast<int>(std::clamp<std::int64_t>(outputHeight, 1, 16384));
    auto image = std::make_shared<drawing::Image>(width, height, 1.0);
    drawing::GroupNode inner;
    // Shifts the area's corner to the origin before the outer group scales. For an area at x 100,
    // 400 wide, drawn 800 pixels wide, a point at x 150 lands at pixel (150 - 100) * 2 = 100.
    inner.offset = {-area.minX(), -area.minY()};
    inner.children = std::move(children);
    drawing::GroupNode outer;
    outer.scaleX = area.width > 0 ? width / std::abs(area.width) : 1;
    outer.scaleY = area.height > 0 ? height / std::abs(area.height) : 1;
    // The backdrop goes in the outer group, ahead of the layers and without their shift, so it
    // shows wherever no layer covers the area.
    outer.children.push_back(drawing::FillNode{drawing::Shape::rectangle({0, 0, 1e6, 1e6}),
                                               drawing::Color{0.35, 0.4, 0.45, 1}});
    outer.children.push_back(std::move(inner));
    drawing::render(outer, *image);
    return image;
}

// These two overloads match the alternatives of `Layer::content`, and std::visit picks between
// them; a new alternative needs its own overload.
drawing::Node layerNode(const SimulatedDesktop::WindowSnapshot& window, const QuartzRect& frame) {
    return windowNode(window, frame);
}

drawing::Node layerNode(const std::shared_ptr<const drawing::Image>& image, const QuartzRect& frame) {
    if (!image) return drawing::GroupNode{};
    return drawing::ImageNode{image, toDrawing(frame)};
}

} // namespace

std::shared_ptr<const drawing::Image> SimulatedScreenCapture::captureDisplay(const DisplayCaptureRequest& request) {
    // Recorded first, so a test sees the request even when the capture fails.
    displayCaptures_.push_back(request);
    if (screenshotsFail_ || !access_) return nullptr;
    // Going through the query means a scripted content failure also fails display captures, and
    // displays get the same IDs that callers were given.
    const auto content = shareableContent();
    --contentQueries_; // an internal lookup, not the caller's query
    if (!content) return nullptr;
    const auto display = std::find_if(content->displays.begin(), content->displays.end(),
                                      [&](const ShareableDisplay& d) { return d.displayID == request.displayID; });
    if (display == content->displays.end()) return nullptr;
    std::vector<drawing::Node> children;
    for (const Layer& layer : layersBackToFront()) {
        const auto& excluded = request.excludedWindowIDs;
        // Leaving a layer out uncovers whatever lies beneath it, rather than leaving a hole.
        if (std::find(excluded.begin(), excluded.end(), layer.number) != excluded.end()) continue;
        children.push_back(std::visit([&](const auto& drawn) { return layerNode(drawn, layer.frame); },
                                      layer.content));
    }
    // The source rectangle is relative to the display: x 10 on a display starting at 1440 becomes
    // global x 1450.
    const QuartzRect area{display->frame.minX() + request.sourceRect.x, display->frame.minY() + request.sourceRect.y,
                          request.sourceRect.width, request.sourceRect.height};
    return renderArea(std::move(children), area, request.outputWidth, request.outputHeight);
}

std::shared_ptr<const drawing::Image> SimulatedScreenCapture::captureWindow(const WindowCaptureRequest& request) {
    windowCaptures_.push_back(request);
    if (screenshotsFail_ || !access_) return nullptr;
    for (const Layer& layer : layersBackToFront()) {
        if (layer.number != request.windowID) continue;
        std::vector<drawing::Node> children;
        // Only the matching layer is drawn, so windows that overlap it on screen do not hide any
        // of it.
        children.push_back(std::visit([&](const auto& drawn) { return layerNode(drawn, layer.frame); },
                                      layer.content));
        return renderArea(std::move(children), layer.frame, request.outputWidth, request.outputHeight);
    }
    // No layer has this number, for example because the window has gone off screen since it was
    // listed.
    return nullptr;
}

} // namespace kestrova
