/*
 * Decides what goes to the rewrite and where its result belongs. The draft must pass a series of
 * gates, and the first one it fails sends the trimmed transcript on alone, for insertion at the
 * caret. A draft that passes them all is joined with the transcript into one source, and the
 * decision carries the trimmed draft along as the text to be replaced.
 */
#include "KestrovaCore/Insertion/VoiceContinuousRewritePolicy.h"

#include <array>

#include "KestrovaCore/Shared/Regex.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Built on the first call and shared from then on. A match anywhere in the draft is enough: the
// slash pattern takes a path such as src/main, but also a plain "and/or". In the last pattern (?m)
// lets ^ match at each line start, not just at the start of the draft.
const std::array<Regex, 7>& protectedLiteralPatterns() {
    static const std::array<Regex, 7> patterns{
        Regex("```"),
        Regex(R"(<\/?[A-Za-z][A-Za-z0-9:_-]*(?:\s+[^<>]*)?>)"),
        Regex(R"(https?:\/\/\S+)"),
        Regex(R"(app:\/\/\S+)"),
        Regex(R"(\b[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+\b)"),
        Regex(R"(\b[A-Za-z]{2,}_[A-Za-z0-9_-]{12,}\b)"),
        Regex(R"((?m)^\s*::[A-Za-z][A-Za-z0-9_-]*\{)"),
    };
    return patterns;
}

} // namespace

bool VoiceContinuousRewritePolicy::containsProtectedLiteralContent(std::string_view draft) {
    for (const Regex& pattern : protectedLiteralPatterns()) {
        if (pattern.matches(draft)) return true;
    }
    return false;
}

// Inserts both parts as given, so trimming is the caller's task. The headings belong to the layout
// the prompts look for and can't be reworded here alone.
std::string VoiceContinuousRewritePolicy::combinedSource(std::string_view trimmedDraft,
                                                         std::string_view trimmedTranscript) {
    std::string source = "连续改写输入：\n\n已有输入框草稿：\n";
    source += trimmedDraft;
    source += "\n\n本轮新增语音：\n";
    source += trimmedTranscript;
    return source;
}

VoiceContinuousRewriteDecision VoiceContinuousRewritePolicy::decision(const std::optional<std::string>& focusedDraft,
                                                                      bool focusedDraftIsTrusted,
                                                                      std::string_view newTranscript,
                                                                      bool hasEditableSelection,
                                                                      long long maximumFocusedDraftCharacters) {
    std::string transcript = text::trimmed(newTranscript);
    auto atCursor = [&] {
        return VoiceContinuousRewriteDecision(transcript, VoiceContinuousRewriteInsertionMode::insertAtCursor,
                                              std::nullopt);
    };
    if (!focusedDraft || !focusedDraftIsTrusted) return atCursor();
    std::string draft = text::trimmed(*focusedDraft);
    if (draft.empty() || hasEditableSelection) return atCursor();
    // The limit itself is allowed: with 2000, a trimmed draft of 2000 characters goes on and one
    // of 2001 does not.
    if (static_cast<long long>(text::graphemeCount(draft)) > maximumFocusedDraftCharacters) return atCursor();
    if (containsProtectedLiteralContent(draft)) return atCursor();
    return VoiceContinuousRewriteDecision(combinedSource(draft, transcript),
                                          VoiceContinuousRewriteInsertionMode::replaceFocusedDraft, draft);
}

} // namespace kestrova
