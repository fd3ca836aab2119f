/*
 * Builds the picture of a stepped introduction card and turns clicks on it into actions. The
 * current page index picks a step, the step's kind picks one of two page builders, and body() puts
 * that page, the header and the card's outline into one node tree that render() draws. Drawing and
 * clicking both take their button frames from layout(), which measures the same texts, so a change
 * of font or padding has to reach both sides. A page change only records the page being left and a
 * start time; how far the fade has come is worked out from the clock whenever the card is drawn.
 * Permission state is read from the shared model at each drawing and click, with no copy kept
 * here.
 */
#include "KestrovaHost/Welcome/KestrovaWelcomeView.h"

#include <algorithm>
#include <cmath>

#include "KestrovaHost/OverlayScenes/OverlaySceneView.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"

namespace kestrova {

namespace {

using namespace drawing;

constexpr double inset = 24;
// Leaves 560 - 336 = 224 points under the picture for the texts and the controls.
constexpr double pictureHeight = 336;
constexpr double controlHeight = 38;
constexpr double rowHeight = 56;
// Rows repeat every 56 + 9 = 65 points, so the four take 4 * 56 + 3 * 9 = 251 points from the
// first top to the last bottom.
constexpr double rowSpacing = 9;
constexpr const char* monospacedFamily = "Noto Sans Mono CJK SC";

// The order of the rows from top to bottom. layout() and permissionsPage() both walk this array,
// which keeps a drawn button and its clickable frame on the same permission.
const KestrovaWelcomePermissionKind allKinds[] = {
    KestrovaWelcomePermissionKind::microphone, KestrovaWelcomePermissionKind::accessibility,
    KestrovaWelcomePermissionKind::inputMonitoring, KestrovaWelcomePermissionKind::screenRecording};

Color rgb(double red, double green, double blue, double alpha = 1) { return {red, green, blue, alpha}; }

// Without a family the text style keeps its own default one.
TextStyle style(double size, FontWeight weight, Color color, const char* family = nullptr) {
    TextStyle result;
    result.pointSize = size;
    result.weight = weight;
    result.color = color;
    if (family) result.family = family;
    return result;
}

// Callers place text by its top left corner: the height they pass is 0 throughout, and a width is
// given just for texts laid out in a column.
Node textNode(const std::string& content, TextStyle textStyle, Rect frame) { return TextNode{content, textStyle, frame, {}, {}}; }

// Without a clip the children are drawn uncropped.
Node group(std::vector<Node> children, std::optional<Shape> clip = std::nullopt) {
    GroupNode node;
    node.children = std::move(children);
    node.clip = std::move(clip);
    return node;
}

// The last kind leaves the switch and takes the final return, so there is a result on every path.
// With no default case, compilers that check switches over enums can report a newly added kind;
// until it gets its own case it would show the screen recording text.
const char* rowTitle(KestrovaWelcomePermissionKind kind, bool english) {
    switch (kind) {
    case KestrovaWelcomePermissionKind::microphone: return english ? "Microphone" : "麦克风";
    case KestrovaWelcomePermissionKind::accessibility: return english ? "Accessibility" : "辅助功能";
    case KestrovaWelcomePermissionKind::inputMonitoring: return english ? "Input Monitoring" : "输入监控";
    case KestrovaWelcomePermissionKind::screenRecording: break;
    }
    return english ? "Screen Recording" : "屏幕录制";
}

// Falls through to the last text in the same way as rowTitle(). The row shows this on a single
// line, so a longer wording gets cut.
const char* rowDetail(KestrovaWelcomePermissionKind kind, bool english) {
    switch (kind) {
    case KestrovaWelcomePermissionKind::microphone:
        return english ? "Capture your voice for dictation." : "采集语音，用于听写和语音指令。";
    case KestrovaWelcomePermissionKind::accessibility:
        return english ? "Insert text and read your current selection." : "写入文字，并读取当前选中的内容。";
    case KestrovaWelcomePermissionKind::inputMonitoring:
        return english ? "Detect the shortcut while working in other apps." : "在其他应用中也能响应全局快捷键。";
    case KestrovaWelcomePermissionKind::screenRecording: break;
    }
    return english ? "Read visible content for screen-aware replies." : "读取屏幕可见内容，用于看屏回复。";
}

// Small line drawings in place of the platform's symbol images.
Node symbol(KestrovaWelcomePermissionKind kind, Rect box, Color color) {
    // The shapes are set out around the middle of the box and reach about 9 points from it; the
    // size of the box does not scale them.
    const double cx = box.midX();
    const double cy = box.midY();
    auto stroke = [&](Shape shape, double width = 1.8) {
        return Node(StrokeNode{shape, color, width, LineCap::round, LineJoin::round, 10, 0, 1, BlendMode::normal});
    };
    switch (kind) {
    case KestrovaWelcomePermissionKind::microphone:
        return group({Node(FillNode{Shape::capsule({cx - 3.5, cy - 8, 7, 11}), color, BlendMode::normal}),
                      stroke(Shape::polyline({{cx - 6, cy}, {cx - 6, cy + 1}, {cx, cy + 6}, {cx + 6, cy + 1}, {cx + 6, cy}})),
                      stroke(Shape::polyline({{cx, cy + 6}, {cx, cy + 9}}))});
    case KestrovaWelcomePermissionKind::accessibility:
        return group({Node(FillNode{Shape::ellipse({cx - 2, cy - 9, 4, 4}), color, BlendMode::normal}),
                      stroke(Shape::polyline({{cx - 7, cy - 3}, {cx + 7, cy - 3}})),
                      stroke(Shape::polyline({{cx - 4, cy + 8}, {cx, cy - 2}, {cx + 4, cy + 8}}))});
    case KestrovaWelcomePermissionKind::inputMonitoring:
        // The bar is half-transparent black on top of the filled body, so it stays visible
        // whichever colour the row passes in.
        return group({Node(FillNode{Shape::roundedRectangle({cx - 9, cy - 6, 18, 12}, 2.5), color, BlendMode::normal}),
                      Node(FillNode{Shape::rectangle({cx - 5, cy + 1.5, 10, 1.6}), Color::black(0.5), BlendMode::normal})});
    case KestrovaWelcomePermissionKind::screenRecording: break;
    }
    return group({stroke(Shape::roundedRectangle({cx - 9, cy - 7, 18, 13}, 2)),
                  Node(FillNode{Shape::ellipse({cx + 1, cy - 1, 6, 6}), color, BlendMode::normal})});
}

} // namespace

// Artwork.

std::shared_ptr<const Image> KestrovaWelcomeArtwork::image(const std::string& name,
                                                          const std::filesystem::path& resourcesDirectory,
                                                          const std::optional<std::filesystem::path>& developerDirectory,
                                                          double scale) {
    // The resources folder comes first, and a folder is tried in both sizes before the next one. A
    // plain picture there therefore wins over an @2x one in the developer folder.
    std::vector<std::filesystem::path> folders{resourcesDirectory / "Welcome"};
    if (developerDirectory) folders.push_back(*developerDirectory / "Resources" / "KestrovaHost" / "Welcome");
    for (const auto& folder : folders) {
        if (scale >= 2) {
            // The 2 is stored as the picture's own scale, so featurePage() gets its size in
            // points: 1600 pixels across count as 800.
            if (auto found = Image::readPNG(folder / (name + "@2x.png"), 2)) return found;
        }
        if (auto found = Image::readPNG(folder / (name + ".png"))) return found;
    }
    return nullptr;
}

// Names without a picture are left out of the map instead of being stored as null; featurePage()
// then finds nothing and draws the fallback. A name listed twice keeps its first picture, because
// emplace does not replace an entry.
std::map<std::string, std::shared_ptr<const Image>> KestrovaWelcomeArtwork::load(
    const std::vector<std::string>& names, const std::filesystem::path& resourcesDirectory,
    const std::optional<std::filesystem::path>& developerDirectory, double scale) {
    std::map<std::string, std::shared_ptr<const Image>> images;
    for (const std::string& name : names) {
        if (auto found = image(name, resourcesDirectory, developerDirectory, scale)) {
            images.emplace(name, std::move(found));
        }
    }
    return images;
}

// The view.

KestrovaWelcomeView::KestrovaWelcomeView(Color brand, Color brandHighlight, KestrovaWelcomeContent content,
                                         std::map<std::string, std::shared_ptr<const Image>> artwork,
                                         std::shared_ptr<KestrovaWelcomePermissionModel> permissionModel,
                                         int currentIndex, std::function<void()> onClose, std::function<void()> onFinish)
    : brand_(brand),
      brandHighlight_(brandHighlight),
      content_(std::move(content)),
      artwork_(std::move(artwork)),
      permissionModel_(std::move(permissionModel)),
      currentIndex_(currentIndex),
      onClose_(std::move(onClose)),
      onFinish_(std::move(onFinish)) {}

// The model may be null, in which case the rows simply show as not granted. Pair this with
// disappear(), which ends the refreshing started here.
void KestrovaWelcomeView::appear() {
    if (permissionModel_) permissionModel_->startRefreshing();
}

void KestrovaWelcomeView::disappear() {
    if (permissionModel_) permissionModel_->stopRefreshing();
}

// Stops at the last step: with three steps, index 2 gives min(2, 3) = 2. changePage() then starts
// no fade but still reports a change.
void KestrovaWelcomeView::goForward() { changePage(std::min(static_cast<int>(content_.steps.size()) - 1, currentIndex_ + 1)); }

void KestrovaWelcomeView::goBack() { changePage(std::max(currentIndex_ - 1, 0)); }

// onChanged runs even if the index stays the same. The old index has to be saved before
// currentIndex_ is overwritten, since the fade needs both. Without a clock nothing is saved and
// the new page shows at once.
void KestrovaWelcomeView::changePage(int index) {
    if (index != currentIndex_ && clock_) {
        // A change inside a running one starts from the page that was being left.
        previousIndex_ = currentIndex_;
        // Restarting the time here means that going from 0 to 1 and quickly on to 2 fades from
        // page 1 at full strength to page 2; page 0 is no longer drawn.
        transitionStart_ = clock_();
    }
    currentIndex_ = index;
    if (onChanged) onChanged();
}

// Finds the progress from the clock alone, with no timer of its own, so somebody has to redraw
// while it is below 1. With a duration of 0.22 s, 0.11 s after the start gives t = 0.5, the middle
// of the curve. previousIndex_ stays set after the fade has ended, which is why users of it also
// check that the progress is below 1.
double KestrovaWelcomeView::transitionProgress() const {
    if (!previousIndex_ || !clock_) return 1;
    const double t = (clock_() - transitionStart_) / pageTransitionSeconds;
    // Written as a negation so that a NaN also counts as finished; a plain t >= 1 would let it
    // through to the curve.
    if (!(t < 1)) return 1;
    // A clock that reads earlier than the start is held at 0, which keeps the curve's input within
    // 0 to 1.
    return OverlayAnimationCurve::cubicBezier(0.42, 0, 0.58, 1, std::max(t, 0.0));
}

void KestrovaWelcomeView::keyDown(bool isEscape) {
    if (isEscape && onClose_) onClose_();
}

// Repeats the measuring of permissionsPage() without drawing: the same fonts, the gaps of 9 and
// the wrap width of 752. If one of them changes there but not here, the rows move away from the
// text above them. The colours have no influence on the height.
double KestrovaWelcomeView::textColumnBottom(const KestrovaWelcomeStepContent& step, double top, double) const {
    const double textWidth = width - 2 * inset;
    double y = top + measureText(step.eyebrow, style(11, FontWeight::semibold, brandHighlight_, monospacedFamily)).height;
    y += 9 + measureText(step.title, style(29, FontWeight::semibold, Color::white()), textWidth).height;
    TextStyle detail = style(step.kind == KestrovaWelcomeStepKind::feature ? 14 : 14.5, FontWeight::regular, Color::white(0.62));
    detail.lineSpacing = 3;
    y += 9 + measureText(step.detail, detail, textWidth).height;
    return y;
}

// The 72 has to equal the y at which permissionsPage() starts its texts; 18 is the gap above the
// first row. The step comes from currentIndex_ and not from a parameter, so a copy of the view
// that draws another page must have its index changed first. An index outside the steps is not
// allowed here.
double KestrovaWelcomeView::permissionRowsTop() const {
    return textColumnBottom(content_.steps[static_cast<std::size_t>(currentIndex_)], 72, -0.7) + 18;
}

// The frame depends on the permission's state, because the granted label is another text and needs
// 16 more points for its check mark. The width is at least 76 + 16 = 92: a granted label 50 wide
// needs 66 and gets 92, one 80 wide needs 96 and gets 112. The right edge stays 13 points inside
// the row, so a wider button grows to the left.
Rect KestrovaWelcomeView::grantButtonFrame(KestrovaWelcomePermissionKind kind, Rect row) const {
    const bool allowed = permissionModel_ && permissionModel_->snapshot().allowed(kind);
    const std::string label = allowed ? content_.grantedTitle : content_.grantTitle;
    const double labelWidth = measureText(label, style(11.5, FontWeight::semibold, Color::white())).width + (allowed ? 16 : 0);
    const double buttonWidth = std::max(76.0, labelWidth) + 16;
    const double buttonHeight = 31;
    return {row.maxX() - 13 - buttonWidth, row.midY() - buttonHeight / 2, buttonWidth, buttonHeight};
}

// Computed afresh on each call, as the frames depend on the page, the measured titles and the
// permission state. It describes the current page even while the previous one is still fading out.
KestrovaWelcomeView::Layout KestrovaWelcomeView::layout() const {
    Layout result;
    result.closeButton = {width - inset - 30, inset, 30, 30};
    const double controlsY = height - inset - controlHeight;
    const std::string primaryTitle = isLastStep() ? content_.finishTitle : content_.continueTitle;
    // The 40 is 20 points of padding on either side of the title. The button's right edge is fixed
    // at 800 - 24 = 776, so a longer title on the last step pushes its left edge, and Back with
    // it, to the left.
    const double primaryWidth = measureText(primaryTitle, style(13, FontWeight::semibold, Color::white())).width + 40;
    result.primaryButton = {width - inset - primaryWidth, controlsY, primaryWidth, controlHeight};
    // The first page has no Back button, and mouseDown() and navigationControls() both test for
    // that.
    if (currentIndex_ >= 1) {
        const double backWidth = measureText(content_.backTitle, style(13, FontWeight::semibold, Color::white())).width + 28;
        result.backButton = Rect{result.primaryButton.x - 12 - backWidth, controlsY, backWidth, controlHeight};
    }
    if (content_.steps[static_cast<std::size_t>(currentIndex_)].kind == KestrovaWelcomeStepKind::permissions) {
        double y = permissionRowsTop();
        for (KestrovaWelcomePermissionKind kind : allKinds) {
            // Must be the same row rectangle as in permissionsPage(): inset, the running y, a
            // width of 752 and a height of 56.
            result.grantButtons.emplace_back(kind, grantButtonFrame(kind, {inset, y, width - 2 * inset, rowHeight}));
            y += rowHeight + rowSpacing;
        }
    }
    return result;
}

// Works out the layout once and tests the buttons in turn; the first one hit ends the call. During
// a page change clicks already go to the new page.
void KestrovaWelcomeView::mouseDown(Point point) {
    const auto inside = [&](const Rect& rect) {
        // Left and top edges belong to a rectangle, right and bottom ones do not, so two that
        // touch never both claim a point.
        return point.x >= rect.minX() && point.x < rect.maxX() && point.y >= rect.minY() && point.y < rect.maxY();
    };
    const Layout current = layout();
    if (inside(current.closeButton)) {
        if (onClose_) onClose_();
        return;
    }
    if (current.backButton && inside(*current.backButton)) {
        goBack();
        return;
    }
    if (inside(current.primaryButton)) {
        if (isLastStep()) {
            if (onFinish_) onFinish_();
        } else {
            goForward();
        }
        return;
    }
    for (const auto& [kind, frame] : current.grantButtons) {
        // A granted permission's button cannot be pressed.
        if (inside(frame) && permissionModel_ && !permissionModel_->snapshot().allowed(kind)) {
            // perform() refreshes the snapshot at once, so the redraw asked for next can already
            // show a new state. The frames used by the loop are a local copy and do not shift when
            // the button's width changes.
            permissionModel_->perform(kind);
            if (onChanged) onChanged();
            return;
        }
    }
}

Node KestrovaWelcomeView::header() const {
    std::vector<Node> items;
    const double rowY = inset;
    // The mark: five capsules over a dark capsule, in a 28 × 20 frame centred on the 30-point row.
    const Rect mark{inset, rowY + 5, 28, 20};
    items.push_back(FillNode{Shape::capsule(mark), Color::black(0.5), BlendMode::normal});
    items.push_back(StrokeNode{Shape::capsule(mark), brand_.withAlpha(0.4), 1, LineCap::butt, LineJoin::miter, 10, 0, 1,
                               BlendMode::normal});
    const double heights[] = {5, 10, 16, 10, 5};
    // Centres the bars: five of 2.5 plus four gaps of 2.5 make 22.5, so they start at 38 - 11.25 =
    // 26.75 and end at 49.25, 2.75 points from either end of the mark.
    double x = mark.midX() - (5 * 2.5 + 4 * 2.5) / 2;
    for (double barHeight : heights) {
        items.push_back(FillNode{Shape::capsule({x, mark.midY() - barHeight / 2, 2.5, barHeight}), brand_, BlendMode::normal});
        x += 5;
    }
    const TextStyle brandStyle = style(11, FontWeight::bold, Color::white(0.84), monospacedFamily);
    const double brandHeight = measureText(KestrovaWelcomeContent::brandWord, brandStyle).height;
    // The text is centred on y = 24 + 15 = 39, the middle line that the mark and the close button
    // share.
    items.push_back(textNode(KestrovaWelcomeContent::brandWord, brandStyle, {mark.maxX() + 10, rowY + 15 - brandHeight / 2, 0, 0}));
    // Taken from layout() so that the circle drawn is centred on the area that reacts to clicks.
    const Rect close = layout().closeButton;
    items.push_back(FillNode{Shape::ellipse(close), Color::black(0.38), BlendMode::normal});
    // Drawn half a point further in, so that the 1-point line lies wholly inside the filled
    // circle.
    items.push_back(StrokeNode{Shape::ellipse(close.insetBy(0.5, 0.5)), Color::white(0.11), 1, LineCap::butt,
                               LineJoin::miter, 10, 0, 1, BlendMode::normal});
    const double arm = 4;
    // The sign flips the slope, giving the two crossing strokes of the X.
    for (double direction : {1.0, -1.0}) {
        items.push_back(StrokeNode{Shape::polyline({{close.midX() - arm, close.midY() - arm * direction},
                                                    {close.midX() + arm, close.midY() + arm * direction}}),
                                   Color::white(0.7), 1.8, LineCap::round, LineJoin::round, 10, 0, 1, BlendMode::normal});
    }
    return group(std::move(items));
}

// Both callers pass 560 - 24 - 38 = 498, the y that layout() uses for the buttons. Another value
// would move the dots but not the buttons.
Node KestrovaWelcomeView::navigationControls(double y) const {
    std::vector<Node> items;
    double x = inset;
    const double progress = transitionProgress();
    for (int index = 0; index < static_cast<int>(content_.steps.size()); ++index) {
        // 1 for the current step's dot, 0 for the others; between them while the page changes.
        const double now = index == currentIndex_ ? 1 : 0;
        // Where each dot starts from: 1 for the page being left, 0 for the others. Outside a page
        // change it equals the end value, so nothing is blended.
        const double before = progress < 1 && previousIndex_ ? (index == *previousIndex_ ? 1 : 0) : now;
        const double emphasis = before + (now - before) * progress;
        // Between 6 and 20 points. Half way from page 0 to page 1 both dots are 13 wide; one
        // shrinks by what the other grows, so the whole row of dots keeps its width.
        const double dotWidth = 6 + 14 * emphasis;
        items.push_back(FillNode{Shape::capsule({x, y + controlHeight / 2 - 3, dotWidth, 6}),
                                 Color::white(0.2 + 0.8 * emphasis), BlendMode::normal});
        x += dotWidth + 7;
    }
    const Layout current = layout();
    const TextStyle buttonText = style(13, FontWeight::semibold, Color::white());
    if (current.backButton) {
        const Rect back = *current.backButton;
        TextStyle backText = buttonText;
        // A dimmer colour than the one layout() measures with, which does not matter: font, size
        // and weight are the same, and they decide the width.
        backText.color = Color::white(0.68);
        const TextMetrics metrics = measureText(content_.backTitle, backText);
        items.push_back(textNode(content_.backTitle, backText,
                             {back.midX() - metrics.width / 2, back.midY() - metrics.height / 2, 0, 0}));
    }
    const Rect primary = current.primaryButton;
    items.push_back(FillNode{Shape::capsule(primary), brand_, BlendMode::normal});
    const std::string title = isLastStep() ? content_.finishTitle : content_.continueTitle;
    const TextMetrics metrics = measureText(title, buttonText);
    items.push_back(textNode(title, buttonText, {primary.midX() - metrics.width / 2, primary.midY() - metrics.height / 2, 0, 0}));
    return group(std::move(items));
}

// Stands in for a missing picture: a diagonal gradient with a centred row of 19 dots.
Node KestrovaWelcomeView::artworkFallback(Rect area) const {
    std::vector<Node> items;
    items.push_back(FillNode{Shape::rectangle(area),
                             LinearGradient{{area.minX(), area.minY()}, {area.maxX(), area.maxY()},
                                            evenlySpacedStops({Color::black(), brand_.withAlpha(0.18), Color::black()})},
                             BlendMode::normal});
    const double pitch = 5 + 7;
    // 19 dots of 5 points and 18 gaps of 7 make 221, so in an 800-point area the first dot starts
    // at 400 - 110.5 = 289.5.
    const double rowWidth = 19 * 5 + 18 * 7;
    for (int index = 0; index < 19; ++index) {
        // Brightest in the middle: index 9 gives 0.25 + 0.65 = 0.9, and indexes 0 and 18 give
        // 0.25.
        const double opacity = 0.25 + 0.65 * (1 - std::abs(index - 9) / 9.0);
        items.push_back(FillNode{Shape::ellipse({area.midX() - rowWidth / 2 + index * pitch, area.midY() - 2.5, 5, 5}),
                                 brand_.withAlpha(opacity), BlendMode::normal});
    }
    return group(std::move(items));
}

// Draws the picture part as a clipped group of its own, then the text panel below it, and the
// controls last.
Node KestrovaWelcomeView::featurePage(const KestrovaWelcomeStepContent& step) const {
    std::vector<Node> items;
    const Rect picture{0, 0, width, pictureHeight};
    std::vector<Node> pictureItems;
    pictureItems.push_back(FillNode{Shape::rectangle(picture), rgb(0.018, 0.02, 0.028), BlendMode::normal});
    // A step without a picture name takes the same way as a name that is not in the map: both give
    // end(), and the fallback is drawn.
    const auto found = step.assetName ? artwork_.find(*step.assetName) : artwork_.end();
    // The check for an empty image also protects the divisions below from a width or height of 0.
    if (found != artwork_.end() && found->second && !found->second->isEmpty()) {
        // Scaled to fill, keeping proportions; the excess is cropped by the area's clip.
        const Image& image = *found->second;
        const double imageWidth = image.pixelWidth() / image.scale();
        const double imageHeight = image.pixelHeight() / image.scale();
        // The larger factor covers the area in both directions. A picture of 800 × 450 points
        // gives max(1, 0.747) = 1 and, being centred, loses 57 points at the top and 57 at the
        // bottom.
        const double factor = std::max(picture.width / imageWidth, picture.height / imageHeight);
        const Rect frame{picture.midX() - imageWidth * factor / 2, picture.midY() - imageHeight * factor / 2,
                         imageWidth * factor, imageHeight * factor};
        pictureItems.push_back(ImageNode{found->second, frame, 1, BlendMode::normal, std::nullopt});
    } else {
        pictureItems.push_back(artworkFallback(picture));
    }
    // Laid over picture and fallback alike, it darkens towards the bottom so that the picture runs
    // into the dark panel.
    pictureItems.push_back(FillNode{Shape::rectangle(picture),
                                    LinearGradient{{0, 0}, {0, pictureHeight},
                                                   evenlySpacedStops({Color::black(0), Color::black(0.05), Color::black(0.78)})},
                                    BlendMode::normal});
    items.push_back(group(std::move(pictureItems), Shape::rectangle(picture)));

    items.push_back(FillNode{Shape::rectangle({0, pictureHeight, width, height - pictureHeight}), rgb(0.035, 0.037, 0.047),
                             BlendMode::normal});
    const double textWidth = width - 2 * inset;
    // Texts start at 356 and the controls at 498, which leaves 142 points for the eyebrow, title,
    // detail and the gaps between them.
    double y = pictureHeight + 20;
    const TextStyle eyebrow = style(11, FontWeight::semibold, brandHighlight_, monospacedFamily);
    items.push_back(textNode(step.eyebrow, eyebrow, {inset, y, textWidth, 0}));
    y += measureText(step.eyebrow, eyebrow).height + 9;
    const TextStyle title = style(29, FontWeight::semibold, Color::white());
    items.push_back(textNode(step.title, title, {inset, y, textWidth, 0}));
    y += measureText(step.title, title, textWidth).height + 9;
    TextStyle detail = style(14, FontWeight::regular, Color::white(0.62));
    detail.lineSpacing = 3;
    items.push_back(textNode(step.detail, detail, {inset, y, textWidth, 0}));
    items.push_back(navigationControls(height - inset - controlHeight));
    return group(std::move(items));
}

// Draws one row inside the given frame. The button is measured before the texts, because the
// detail line gets the width that is left over.
Node KestrovaWelcomeView::permissionRow(KestrovaWelcomePermissionKind kind, Rect frame) const {
    const bool allowed = permissionModel_ && permissionModel_->snapshot().allowed(kind);
    const bool english = content_.language == VoiceInterfaceLanguage::english;
    std::vector<Node> items;
    items.push_back(FillNode{Shape::roundedRectangle(frame, 15), Color::white(0.045), BlendMode::normal});
    items.push_back(StrokeNode{Shape::roundedRectangle(frame.insetBy(0.5, 0.5), 15), Color::white(0.07), 1,
                               LineCap::butt, LineJoin::miter, 10, 0, 1, BlendMode::normal});
    const Rect icon{frame.x + 13, frame.midY() - 19.5, 39, 39};
    items.push_back(FillNode{Shape::roundedRectangle(icon, 11), allowed ? brand_.withAlpha(0.19) : Color::white(0.065),
                             BlendMode::normal});
    items.push_back(symbol(kind, icon, allowed ? Color::white() : Color::white(0.7)));
    const Rect button = grantButtonFrame(kind, frame);
    const double textX = icon.maxX() + 13;
    // Ends 12 points before the button, so a wider button leaves less room for the detail.
    const double textWidth = button.x - 12 - textX;
    const TextStyle titleStyle = style(14, FontWeight::semibold, Color::white());
    const std::string title = rowTitle(kind, english);
    const TextMetrics titleMetrics = measureText(title, titleStyle);
    TextStyle detailStyle = style(11.5, FontWeight::regular, Color::white(0.48));
    detailStyle.maxLines = 1;
    // One letter is enough to learn the height of a line; the detail itself is held to one line
    // and cut, so its length must not affect the centring below.
    const double detailHeight = measureText("X", detailStyle).height;
    const double top = frame.midY() - (titleMetrics.height + 3 + detailHeight) / 2;
    items.push_back(textNode(title, titleStyle, {textX, top, 0, 0}));
    // Screen recording is the one permission tagged as optional; the tag changes the wording and
    // colour but not what the button does.
    const bool optional = kind == KestrovaWelcomePermissionKind::screenRecording;
    const TextStyle tagStyle = style(9.5, FontWeight::semibold, optional ? Color::white(0.42) : brandHighlight_);
    const std::string& tag = optional ? content_.optionalTitle : content_.requiredTitle;
    // Follows the measured title after 7 points and is centred on the title's height, since its
    // font is smaller.
    items.push_back(textNode(tag, tagStyle, {textX + titleMetrics.width + 7,
                                         top + titleMetrics.height / 2 - measureText(tag, tagStyle).height / 2, 0, 0}));
    // One line, cut off when too long.
    items.push_back(textNode(rowDetail(kind, english), detailStyle, {textX, top + titleMetrics.height + 3, textWidth, 0}));

    items.push_back(FillNode{Shape::capsule(button), allowed ? Color::white(0.065) : brand_, BlendMode::normal});
    const TextStyle labelStyle = style(11.5, FontWeight::semibold, allowed ? Color::white(0.58) : Color::white());
    const std::string& label = allowed ? content_.grantedTitle : content_.grantTitle;
    const TextMetrics labelMetrics = measureText(label, labelStyle);
    // The same 16 as in grantButtonFrame(): 10 for the check mark and 6 for the gap after it. The
    // two have to change together, or the label no longer fits its button.
    const double labelWidth = labelMetrics.width + (allowed ? 16 : 0);
    double labelX = button.midX() - labelWidth / 2;
    if (allowed) {
        const double cy = button.midY();
        items.push_back(StrokeNode{Shape::polyline({{labelX, cy}, {labelX + 3.5, cy + 3.5}, {labelX + 10, cy - 4}}),
                                   Color::white(0.58), 1.8, LineCap::round, LineJoin::round, 10, 0, 1, BlendMode::normal});
        labelX += 16;
    }
    items.push_back(textNode(label, labelStyle, {labelX, button.midY() - labelMetrics.height / 2, 0, 0}));
    return group(std::move(items));
}

Node KestrovaWelcomeView::permissionsPage(const KestrovaWelcomeStepContent& step) const {
    std::vector<Node> items;
    const Rect card{0, 0, width, height};
    items.push_back(FillNode{Shape::rectangle(card),
                             LinearGradient{{0, 0}, {width, height},
                                            evenlySpacedStops({rgb(0.055, 0.045, 0.1), rgb(0.026, 0.028, 0.038), Color::black()})},
                             BlendMode::normal});
    GroupNode glow;
    // The circle of 390 points is centred at x = 650 on the card's top edge, so its upper half
    // lies outside and is cropped by the clip in body().
    glow.children.push_back(FillNode{Shape::ellipse({width / 2 + 250 - 195, height / 2 - 280 - 195, 390, 390}),
                                     brand_.withAlpha(0.18), BlendMode::normal});
    glow.blurRadius = 110;
    items.push_back(glow);
    const double textWidth = width - 2 * inset;
    double y = 72;
    const TextStyle eyebrow = style(11, FontWeight::semibold, brandHighlight_, monospacedFamily);
    items.push_back(textNode(step.eyebrow, eyebrow, {inset, y, textWidth, 0}));
    y += measureText(step.eyebrow, eyebrow).height + 9;
    const TextStyle title = style(29, FontWeight::semibold, Color::white());
    items.push_back(textNode(step.title, title, {inset, y, textWidth, 0}));
    y += measureText(step.title, title, textWidth).height + 9;
    TextStyle detail = style(14.5, FontWeight::regular, Color::white(0.61));
    detail.lineSpacing = 3;
    items.push_back(textNode(step.detail, detail, {inset, y, textWidth, 0}));
    // Measured separately instead of continuing from y, which stops at the top of the detail text.
    // layout() uses the same function, so the clickable frames start at the same height.
    double rowY = permissionRowsTop();
    for (KestrovaWelcomePermissionKind kind : allKinds) {
        items.push_back(permissionRow(kind, {inset, rowY, textWidth, rowHeight}));
        rowY += rowHeight + rowSpacing;
    }
    items.push_back(navigationControls(height - inset - controlHeight));
    return group(std::move(items));
}

// Stacks the layers from back to front: the shadow, the card cropped to its rounded outline, then
// a thin border. Inside the card come a dark base, one or two pages and the header.
Node KestrovaWelcomeView::body() const {
    const Shape outline = Shape::roundedRectangle({0, 0, width, height}, 22);
    std::vector<Node> card;
    card.push_back(FillNode{Shape::rectangle({0, 0, width, height}), rgb(0.025, 0.027, 0.035), BlendMode::normal});
    const double progress = transitionProgress();
    if (progress < 1 && previousIndex_) {
        // The page being left, as it looked, fades out under the new one fading in.
        KestrovaWelcomeView leaving = *this;
        leaving.currentIndex_ = *previousIndex_;
        // Clearing this makes the copy's own progress 1, so its page dots are drawn at rest on the
        // old page instead of taking part in the change.
        leaving.previousIndex_.reset();
        GroupNode before;
        before.children.push_back(leaving.page());
        before.opacity = 1 - progress;
        GroupNode after;
        after.children.push_back(page());
        after.opacity = progress;
        card.push_back(std::move(before));
        card.push_back(std::move(after));
    } else {
        card.push_back(page());
    }
    // Added once, outside the fading groups, so the brand mark and close button hold steady while
    // the pages change.
    card.push_back(header());
    std::vector<Node> layers;
    // Kept out of the clipped group, because the outline would crop away the part of the shadow
    // that spreads past the card.
    GroupNode shadow;
    shadow.children.push_back(FillNode{outline, Color::black(0.55), BlendMode::normal});
    shadow.offset = {0, 18};
    shadow.blurRadius = 32;
    layers.push_back(shadow);
    layers.push_back(group(std::move(card), outline));
    // Moved in by a quarter point, half the line's width, so that the border stays within the
    // card's edge.
    layers.push_back(StrokeNode{Shape::roundedRectangle({0.25, 0.25, width - 0.5, height - 0.5}, 22), Color::white(0.2), 0.5,
                                LineCap::butt, LineJoin::miter, 10, 0, 1, BlendMode::normal});
    return group(std::move(layers));
}

// The index must lie within the steps. Any kind other than feature gets the permissions page.
Node KestrovaWelcomeView::page() const {
    const KestrovaWelcomeStepContent& step = content_.steps[static_cast<std::size_t>(currentIndex_)];
    return step.kind == KestrovaWelcomeStepKind::feature ? featurePage(step) : permissionsPage(step);
}

// Makes a new image on each call and catches a running page change at that moment, so an animation
// needs repeated calls for as long as isAnimating() is true.
std::shared_ptr<Image> KestrovaWelcomeView::render(double scale) const {
    auto image = std::make_shared<Image>(Size{width, height}, scale);
    drawing::render(body(), *image);
    return image;
}

} // namespace kestrova
