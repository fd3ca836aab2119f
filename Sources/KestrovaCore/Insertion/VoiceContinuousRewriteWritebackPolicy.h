// Just before writing: whether the field still holds what the rewrite was based on, and so which write to use. Each
// answer carries a reason code for the diagnostics. Pure.
#pragma once

#include <optional>
#include <string>

namespace kestrova {

struct VoiceContinuousRewriteWritebackPolicy {
    struct Decision {
        enum class Kind { replaceFocusedDraft, replaceRecentInsertion, insertAtCursor };
        Kind kind = Kind::insertAtCursor;
        std::string reason;

        static Decision replaceFocusedDraft(std::string reason) { return {Kind::replaceFocusedDraft, std::move(reason)}; }
        static Decision replaceRecentInsertion(std::string reason) {
            return {Kind::replaceRecentInsertion, std::move(reason)};
        }
        static Decision insertAtCursor(std::string reason) { return {Kind::insertAtCursor, std::move(reason)}; }
        bool operator==(const Decision&) const = default;
    };

    // An absent readableCurrentDraft means the field cannot be read. Texts are compared line-normalised, exactly
    // otherwise (case and inner whitespace count).
    static Decision decision(const std::optional<std::string>& expectedDraft,
                             const std::optional<std::string>& readableCurrentDraft,
                             const std::optional<std::string>& trustedAccumulatedDraft,
                             bool sessionStartAccumulatorLeaseIsStillValid);
};

} // namespace kestrova
