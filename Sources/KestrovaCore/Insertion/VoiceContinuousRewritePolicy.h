// How finished dictation meets the draft already in the focused field: whether the new speech is rewritten together
// with the draft (a continuous rewrite that then replaces it) or alone (and inserted at the caret). Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

enum class VoiceContinuousRewriteInsertionMode {
    insertAtCursor,
    replaceFocusedDraft,
    replaceRecentInsertion,
};

template <>
struct RawValues<VoiceContinuousRewriteInsertionMode> {
    static constexpr std::array<RawValueCase<VoiceContinuousRewriteInsertionMode>, 3> cases{{
        {VoiceContinuousRewriteInsertionMode::insertAtCursor, "insertAtCursor"},
        {VoiceContinuousRewriteInsertionMode::replaceFocusedDraft, "replaceFocusedDraft"},
        {VoiceContinuousRewriteInsertionMode::replaceRecentInsertion, "replaceRecentInsertion"},
    }};
};

struct VoiceContinuousRewriteDecision {
    VoiceContinuousRewriteDecision(std::string rewriteSource, VoiceContinuousRewriteInsertionMode insertionMode,
                                   std::optional<std::string> focusedDraft)
        : rewriteSource(std::move(rewriteSource)), insertionMode(insertionMode), focusedDraft(std::move(focusedDraft)) {}

    std::string rewriteSource;
    // insertAtCursor or replaceFocusedDraft; never replaceRecentInsertion.
    VoiceContinuousRewriteInsertionMode insertionMode;
    // The trimmed draft the rewrite replaces; absent for insertAtCursor.
    std::optional<std::string> focusedDraft;

    bool operator==(const VoiceContinuousRewriteDecision&) const = default;
};

struct VoiceContinuousRewritePolicy {
    static constexpr long long defaultMaximumFocusedDraftCharacters = 2000;

    static VoiceContinuousRewriteDecision decision(const std::optional<std::string>& focusedDraft,
                                                   bool focusedDraftIsTrusted, std::string_view newTranscript,
                                                   bool hasEditableSelection,
                                                   long long maximumFocusedDraftCharacters);
    // Code fences, tags, links, paths, long tokens and directive lines: a draft holding any of them is never sent to
    // the model, which could alter them.
    static bool containsProtectedLiteralContent(std::string_view draft);
    // The source layout the rewrite prompts recognise as "merge this draft with the new speech".
    static std::string combinedSource(std::string_view trimmedDraft, std::string_view trimmedTranscript);
};

} // namespace kestrova
