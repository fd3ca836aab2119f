/*
 * Lays out an answer with clickable links above a copy button and returns the drawing together
 * with its hit regions. The link builder first converts ranges counted in UTF-16 units into byte
 * ranges and drops the unusable ones; body() then uses the resulting list twice, to colour the
 * text and to resolve clicks. An inactive scene keeps its layout but hides the answer and offers
 * no hit regions. The handlers capture copies of what they need, so they do not depend on the
 * scene object after body() returns.
 */
#include "KestrovaHost/OverlayScenes/ContextualResultScene.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "KestrovaCore/Overlay/OverlayLinkDetector.h"
#include "KestrovaHost/OverlayScenes/BrailleScrambleText.h"

namespace kestrova {

using namespace drawing;

namespace {

// Byte offsets of the text at each UTF-16 unit boundary; units inside a surrogate pair get none (-1).
std::vector<std::int64_t> byteOffsetsByUTF16Unit(const std::string& text) {
    // For "a", an emoji of four bytes and "b" the result is 0, 1, -1, 5, 6. The last entry is the
    // text's end, so a range may stop there and the list is one longer than the number of units.
    // Lengths come from the lead byte alone, which presumes well-formed UTF-8.
    std::vector<std::int64_t> offsets;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        offsets.push_back(static_cast<std::int64_t>(i));
        if (length == 4) offsets.push_back(-1);
        i += length;
    }
    offsets.push_back(static_cast<std::int64_t>(text.size()));
    return offsets;
}

bool hasScheme(const std::string& candidate) {
    const auto colon = candidate.find(':');
    return colon != std::string::npos && colon > 0 &&
           std::all_of(candidate.begin(), candidate.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
               // The cast matters: isalnum() is undefined for negative values, which the bytes of
               // non-ASCII characters are where char is signed.
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
           });
}

} // namespace

std::optional<std::string> ContextualResultAttributedText::linkAt(std::size_t byteIndex) const {
    // Searched from the back so that the last added link wins where ranges overlap. The end byte
    // is excluded, so two links that touch do not both claim the byte where they meet.
    for (auto link = links.rbegin(); link != links.rend(); ++link) {
        if (byteIndex >= link->start && byteIndex < link->end) return link->url;
    }
    return std::nullopt;
}

ContextualResultAttributedText ContextualResultAttributedTextBuilder::make(
    const std::string& text, const std::vector<RealtimeTranscriptSnapshot::LinkRange>& linkRanges) {
    ContextualResultAttributedText result{text, {}};
    const std::vector<std::int64_t> offsets = byteOffsetsByUTF16Unit(text);
    // One less than the number of offsets, since the closing entry is a boundary and not a unit.
    // Empty text gives 0 units, and then no range passes the check below.
    const auto units = static_cast<std::int64_t>(offsets.size()) - 1;
    for (const RealtimeTranscriptSnapshot::LinkRange& range : linkRanges) {
        // Compares the length with what is left after the location instead of adding the two,
        // because the sum could overflow. With 5 units, location 3 and length 2 is accepted and
        // ends exactly at the text's end; length 3 is skipped.
        if (range.location < 0 || range.length <= 0 || range.location > units || range.length > units - range.location) {
            continue;
        }
        const std::int64_t start = offsets[static_cast<std::size_t>(range.location)];
        const std::int64_t end = offsets[static_cast<std::size_t>(range.location + range.length)];
        // An end inside a surrogate pair has no byte offset. In the example of "a", emoji, "b", a
        // range starting at unit 2 is dropped here rather than cutting the emoji's bytes apart.
        if (start < 0 || end < 0) continue;
        const std::string substring = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        // The range's own text when it names its scheme; else the address the host detected there ("www." and
        // e-mail addresses gain theirs). Only web and mail links are made.
        std::optional<std::string> url;
        if (hasScheme(substring)) {
            url = substring;
        } else {
            url = OverlayLinkDetector::linkURL(text, range);
        }
        if (!url || !OverlayLinkDetector::isOpenableURL(*url)) continue;
        result.links.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end), *url});
    }
    return result;
}

ContextualResultScene::ContextualResultScene(std::optional<OverlayResultModel> model,
                                             std::optional<OverlayTranscriptLayout> layout, bool isActive,
                                             std::function<void()> onCopyResult,
                                             std::function<void(const std::string& url)> onOpenResultLink)
    : model_(std::move(model)),
      layout_(std::move(layout)),
      isActive_(isActive),
      onCopyResult_(std::move(onCopyResult)),
      onOpenResultLink_(std::move(onOpenResultLink)) {}

// The measured height, with a negative one raised to 0; without a layout the default of 28 points
// stands in.
double ContextualResultScene::answerAreaHeight() const {
    return layout_ ? std::max(drawing::finiteOrZero(layout_->visibleHeight), 0.0) : defaultAnswerHeight;
}

std::string ContextualResultScene::copySymbolName() const {
    return model_ && model_->isCopyConfirmed ? "checkmark" : "doc.on.doc";
}

Color ContextualResultScene::copySymbolColor() const {
    return model_ && model_->isCopyConfirmed ? Color{0.20, 0.78, 0.35, 0.88} : Color::white(0.84);
}

GroupNode ContextualResultScene::copySymbol(Rect button, bool confirmed, Color color) {
    GroupNode symbol;
    if (confirmed) {
        StrokeNode check{Shape::polyline({{button.x + 6, button.y + 11.5}, {button.x + 9.5, button.y + 15},
                                          {button.x + 16, button.y + 7}}),
                         color, 2};
        check.cap = LineCap::round;
        check.join = LineJoin::round;
        symbol.children.push_back(check);
    } else {
        // Two overlapping pages.
        symbol.children.push_back(StrokeNode{Shape::roundedRectangle({button.x + 8, button.y + 5, 8, 10}, 1.5), color, 1.5});
        // The black fill hides the part of the back page that lies under the front one. It has to
        // come after the first stroke and before the last, or the pages would show through each
        // other.
        symbol.children.push_back(FillNode{Shape::roundedRectangle({button.x + 5, button.y + 8, 8, 10}, 1.5), Color::black()});
        symbol.children.push_back(StrokeNode{Shape::roundedRectangle({button.x + 5, button.y + 8, 8, 10}, 1.5), color, 1.5});
    }
    return symbol;
}

Color ContextualResultScene::linkColor() { return {0.04, 0.52, 1.0, 1}; }

OverlaySceneFrame ContextualResultScene::body(Size size) const {
    constexpr double padding = 16;
    constexpr double buttonSide = 22;
    const double areaHeight = answerAreaHeight();
    // Top padding, answer, gap, button and bottom padding, centred as one column. With the default
    // 28-point answer this is 84; in a view 420 by 100 the column starts at 8, the answer spans 24
    // to 52 and the button sits at x 382, y 60.
    const double columnHeight = padding + areaHeight + 8 + buttonSide + 10;
    const double top = (size.height - columnHeight) / 2;
    const Rect area{padding, top + padding, std::max(size.width - 2 * padding, 1.0), areaHeight};

    OverlaySceneFrame frame;
    const ContextualResultAttributedText attributed = ContextualResultAttributedTextBuilder::make(
        model_ ? model_->text : std::string(),
        model_ ? model_->linkRanges : std::vector<RealtimeTranscriptSnapshot::LinkRange>{});
    TextNode text{attributed.text, transcriptTextStyle(), {area.x, area.y + 6, area.width, 0}, {}, {}};
    for (const ContextualResultAttributedText::Link& link : attributed.links) {
        text.spans.push_back({link.start, link.end, linkColor(), false});
    }
    GroupNode answer;
    answer.clip = Shape::rectangle(area);
    // Made invisible instead of left out, so the node tree has the same shape in both states. The
    // copy symbol below is drawn in either state.
    answer.opacity = isActive_ ? 1 : 0;
    answer.children.push_back(text);
    frame.node.children.push_back(std::move(answer));
    if (isActive_ && !attributed.links.empty()) {
        auto open = onOpenResultLink_;
        // The region spans the whole answer area, so the handler decides by the character under
        // the point: it returns false off the text or between links, and true on a link even if no
        // callback was given. The captured text node must be the one drawn, or clicks would land
        // on other bytes.
        frame.hitRegions.push_back({"resultText", area, [text, attributed, open](Point point) {
                                        const auto index = textByteIndexAt(text, point);
                                        if (!index) return false;
                                        const auto url = attributed.linkAt(*index);
                                        if (!url) return false;
                                        if (open) open(*url);
                                        return true;
                                    }});
    }

    // The copy button at the trailing edge of the row below.
    const Rect button{size.width - padding - buttonSide, area.maxY() + 8, buttonSide, buttonSide};
    const Color color = copySymbolColor();
    // The string is compared with the one copySymbolName() returns, so renaming the symbol there
    // means changing it here as well.
    GroupNode symbol = copySymbol(button, copySymbolName() == "checkmark", color);
    frame.node.children.push_back(std::move(symbol));
    if (isCopyEnabled()) {
        auto copy = onCopyResult_;
        frame.hitRegions.push_back({"copyResult", button, [copy](Point) {
                                        if (copy) copy();
                                        return true;
                                    }});
    }
    return frame;
}

} // namespace kestrova
