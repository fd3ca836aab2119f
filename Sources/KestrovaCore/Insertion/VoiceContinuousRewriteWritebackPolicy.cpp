/*
 * Picks the write by comparing the expected draft with what is known of the field now. A readable
 * field settles the matter alone; the accumulated text and then the lease are asked only when it
 * can't be read. Where nothing confirms the expected draft, the answer is the caret.
 */
#include "KestrovaCore/Insertion/VoiceContinuousRewriteWritebackPolicy.h"

#include "KestrovaCore/Insertion/Internal/FieldText.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

VoiceContinuousRewriteWritebackPolicy::Decision VoiceContinuousRewriteWritebackPolicy::decision(
    const std::optional<std::string>& expectedDraft, const std::optional<std::string>& readableCurrentDraft,
    const std::optional<std::string>& trustedAccumulatedDraft, bool sessionStartAccumulatorLeaseIsStillValid) {
    std::string expected = insertion::lineNormalized(expectedDraft.value_or(""));
    if (expected.empty()) return Decision::insertAtCursor("expected_draft_missing");
    if (readableCurrentDraft) {
        std::string current = insertion::lineNormalized(*readableCurrentDraft);
        // The expected text is not empty here, so an empty reading could not match; it is split
        // off only to give its own reason.
        if (current.empty()) return Decision::insertAtCursor("readable_draft_empty");
        if (text::canonicallyEqual(current, expected)) return Decision::replaceFocusedDraft("readable_draft_matches");
        return Decision::insertAtCursor("readable_draft_changed");
    }
    std::string accumulated = insertion::lineNormalized(trustedAccumulatedDraft.value_or(""));
    if (!accumulated.empty() && text::canonicallyEqual(accumulated, expected)) {
        return Decision::replaceRecentInsertion("trusted_accumulator_matches");
    }
    // The lease is enough by itself, even when the accumulated text is absent or differs.
    if (sessionStartAccumulatorLeaseIsStillValid) return Decision::replaceRecentInsertion("session_start_lease_matches");
    return Decision::insertAtCursor("unreadable_without_matching_lease");
}

} // namespace kestrova
