// The answer of a contextual action inside the 420-point panel: the text, with its web links clickable, in a
// scroll area as high as the host measured, and below it a copy button that shows a green check mark for a moment
// after a copy. The scene only calls back: the host copies, confirms and opens links.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Overlay/OverlayVisualState.h"
#include "KestrovaHost/OverlayScenes/OverlaySceneFrame.h"

namespace kestrova {

struct ContextualResultAttributedText {
    struct Link {
        std::size_t start = 0; // UTF-8 bytes of the text, [start, end)
        std::size_t end = 0;
        std::string url;
        bool operator==(const Link&) const = default;
    };
    std::string text;
    std::vector<Link> links; // a later link overlapping an earlier one takes over the overlapping part
    // The link at a byte of the text: the last range covering it.
    std::optional<std::string> linkAt(std::size_t byteIndex) const;
};

struct ContextualResultAttributedTextBuilder {
    // The text with a link for every usable range: ranges outside the text, ranges whose ends split a character
    // and ranges whose text is not an http, https or mailto address are skipped.
    static ContextualResultAttributedText make(const std::string& text,
                                               const std::vector<RealtimeTranscriptSnapshot::LinkRange>& linkRanges);
};

class ContextualResultScene {
public:
    ContextualResultScene(std::optional<OverlayResultModel> model, std::optional<OverlayTranscriptLayout> layout,
                          bool isActive, std::function<void()> onCopyResult,
                          std::function<void(const std::string& url)> onOpenResultLink);

    double answerAreaHeight() const;
    bool isCopyEnabled() const { return isActive_ && model_.has_value(); }
    // "checkmark" while the copy is confirmed, else "doc.on.doc".
    std::string copySymbolName() const;
    drawing::Color copySymbolColor() const;

    OverlaySceneFrame body(drawing::Size size) const;

    static constexpr double defaultAnswerHeight = 28;
    static drawing::Color linkColor();
    // The copy button's symbol in a 22-point square: two pages, or a check mark once the copy is confirmed.
    static drawing::GroupNode copySymbol(drawing::Rect button, bool confirmed, drawing::Color color);

private:
    std::optional<OverlayResultModel> model_;
    std::optional<OverlayTranscriptLayout> layout_;
    bool isActive_;
    std::function<void()> onCopyResult_;
    std::function<void(const std::string& url)> onOpenResultLink_;
};

} // namespace kestrova
