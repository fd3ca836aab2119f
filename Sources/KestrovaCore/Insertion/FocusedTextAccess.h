// Records of reading and writing the focused field of another application: how a text was read or written, the
// draft read from the field, the dictation-start snapshot and the answer of a verified write.
#pragma once

#include <optional>
#include <string>

#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

enum class FocusedTextAccessMethod {
    axValue,
    axStringForRange,
    axSetValue,
    keyboardInsert,
    sessionAccumulator,
};

template <>
struct RawValues<FocusedTextAccessMethod> {
    static constexpr std::array<RawValueCase<FocusedTextAccessMethod>, 5> cases{{
        {FocusedTextAccessMethod::axValue, "axValue"},
        {FocusedTextAccessMethod::axStringForRange, "axStringForRange"},
        {FocusedTextAccessMethod::axSetValue, "axSetValue"},
        {FocusedTextAccessMethod::keyboardInsert, "keyboardInsert"},
        {FocusedTextAccessMethod::sessionAccumulator, "sessionAccumulator"},
    }};
};

// The field's text as read (not trimmed). An empty text means the field is known to be empty or to show only its
// placeholder. requiresTrustValidation: the text may be our own earlier output and counts as the user's draft only
// when it matches the draft we remember writing. isSingleLine: the field the text came from holds one line only,
// so nothing written into it may carry line breaks.
struct FocusedDraftSnapshot {
    std::string text;
    FocusedTextAccessMethod method = FocusedTextAccessMethod::axValue;
    bool requiresTrustValidation = false;
    bool isSingleLine = false;
    bool operator==(const FocusedDraftSnapshot&) const = default;
};

struct TranscriptionSessionAXSnapshot {
    bool hasEditableSelection = false;
    std::optional<FocusedDraftSnapshot> focusedDraft;
    VoiceRewriteContext rewriteContext;
};

// The answer of a verified replacement: the field read back holds the text, cannot be read, or does not hold it.
enum class FocusedDraftWriteVerification {
    matched,
    unavailable,
    mismatched,
};

template <>
struct RawValues<FocusedDraftWriteVerification> {
    static constexpr std::array<RawValueCase<FocusedDraftWriteVerification>, 3> cases{{
        {FocusedDraftWriteVerification::matched, "matched"},
        {FocusedDraftWriteVerification::unavailable, "unavailable"},
        {FocusedDraftWriteVerification::mismatched, "mismatched"},
    }};
};

} // namespace kestrova
