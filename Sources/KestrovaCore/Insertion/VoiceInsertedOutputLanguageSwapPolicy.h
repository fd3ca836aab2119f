// The pure rules of the post-insertion language swap: how field texts are normalised and compared, how a read-back
// is classified against the texts we know we wrote, the toggle window, and which language a further Shift tap asks
// for. Safe on any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"

namespace kestrova {

struct VoiceInsertedOutputLanguageSwapPolicy {
    struct DraftReadbackDecision {
        enum class Kind { matchesCanonicalOutput, userModified, explicitlyEmpty, unreadableTrustedFallback,
                          unreadableRejected };
        Kind kind = Kind::unreadableRejected;
        // Only for matchesCanonicalOutput.
        std::optional<VoiceOutputLanguage> language;

        static DraftReadbackDecision matchesCanonicalOutput(VoiceOutputLanguage language) {
            return {Kind::matchesCanonicalOutput, language};
        }
        static DraftReadbackDecision of(Kind kind) { return {kind, std::nullopt}; }
        bool operator==(const DraftReadbackDecision&) const = default;
    };

    // Line breaks unified, no-break spaces made spaces, zero-width characters removed, every whitespace run one
    // space, ends trimmed, canonical (NFC) form.
    static std::string normalizedDraft(std::string_view text);
    static bool matchesDisplayedDraft(std::string_view readableDraft, std::string_view displayedText);
    // Known texts are visited in the map's order (Chinese before English).
    static DraftReadbackDecision decisionForDraft(const std::optional<std::string>& readableDraft,
                                                  const std::map<VoiceOutputLanguage, std::string>& canonicalOutputs,
                                                  bool explicitlyEmpty, bool trustedFallbackAvailable);
    // A `now` before the last interaction counts as inside the window.
    static bool isWithinToggleWindow(std::chrono::system_clock::time_point lastInteractionAt,
                                     std::chrono::system_clock::time_point now, double timeoutSeconds);
    // The other language of the first present of pending, in-flight and displayed.
    static VoiceOutputLanguage nextTargetLanguage(VoiceOutputLanguage displayedLanguage,
                                                  std::optional<VoiceOutputLanguage> inFlightTargetLanguage,
                                                  std::optional<VoiceOutputLanguage> pendingTargetLanguage);
};

} // namespace kestrova
