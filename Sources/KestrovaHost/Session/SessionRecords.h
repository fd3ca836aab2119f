// Records the dictation session keeps between its steps: the trusted draft (what a field held right after this
// application last wrote into it), the kept request of a failed recognition for the Retry action, and the Shift
// language swap's candidate, seed and prefetch. Main queue only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "KestrovaCore/Insertion/VoiceContinuousRewritePolicy.h"
#include "KestrovaCore/Insertion/VoiceInsertedTextProjection.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Runtime/Task.h"
#include "KestrovaPlatform/Workspace/RunningApplication.h"

namespace kestrova {

// What the focused field held right after this application last wrote into it.
struct TrustedFocusedDraftRecord {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::int32_t> processIdentifier;
    // Line-normalised and never empty.
    std::string text;
    WallTime recordedAt{};
    std::optional<std::string> focusedWindowTitle;
    std::optional<std::string> focusedElementSignature;
    std::uint64_t mutationGeneration = 0;
    bool operator==(const TrustedFocusedDraftRecord&) const = default;
};

// What the freshness checks of that record compare with the target now, read in one go off the main thread. Each is
// none where it was not asked for or cannot be read (which counts as no change).
struct FocusedTargetFacts {
    std::optional<std::string> focusedWindowTitle;
    std::optional<std::string> focusedElementSignature;
    std::optional<bool> editableIsEmpty;
};

// The last recognised text of a failed recognition, kept while the overlay offers Retry.
struct FailedTranscriptionRetry {
    // Trimmed, never empty.
    std::string originalText;
    VoiceRewriteContext rewriteContext;
    std::optional<RunningApplication> targetApplication;
};

// How an inserted text was produced; it travels with the swap candidate unchanged.
struct PostInsertionLanguageSwapGenerationInput {
    struct Rewrite {
        std::string sourceText;
        bool operator==(const Rewrite&) const = default;
    };
    struct ScreenReply {
        std::string visibleText;
        std::vector<std::string> structuredMessages;
        std::string voiceInstruction;
        bool operator==(const ScreenReply&) const = default;
    };
    std::variant<Rewrite, ScreenReply> value;

    static PostInsertionLanguageSwapGenerationInput rewrite(std::string sourceText) {
        return {Rewrite{std::move(sourceText)}};
    }
    static PostInsertionLanguageSwapGenerationInput screenReply(std::string visibleText,
                                                                std::vector<std::string> structuredMessages,
                                                                std::string voiceInstruction) {
        return {ScreenReply{std::move(visibleText), std::move(structuredMessages), std::move(voiceInstruction)}};
    }
    bool operator==(const PostInsertionLanguageSwapGenerationInput&) const = default;
};

// Handed in with an inserted text by whoever produced it.
struct PostInsertionLanguageSwapSeed {
    PostInsertionLanguageSwapGenerationInput generationInput;
    VoiceOutputLanguage outputLanguage = VoiceOutputLanguage::simplifiedChinese;
    VoiceRewriteStyle rewriteStyle = VoiceRewriteStyle::standard;
    bool allowsTrustedDraftFallback = false;
    // Texts already known for each language; may be empty.
    std::map<VoiceOutputLanguage, std::string> canonicalOutputs;
};

// The one candidate for a Shift swap of the last inserted text.
struct PostInsertionLanguageSwapState {
    std::string sourceGeneration; // upper-case UUID, fixed
    std::string requestID;        // the same UUID, fixed; every asynchronous step compares it
    PostInsertionLanguageSwapGenerationInput generationInput;
    VoiceRewriteContext rewriteContext;
    VoiceRewriteStyle rewriteStyle = VoiceRewriteStyle::standard;
    std::optional<RunningApplication> targetApplication;
    bool allowsTrustedDraftFallback = false;
    VoiceContinuousRewriteInsertionMode insertionMode = VoiceContinuousRewriteInsertionMode::insertAtCursor;
    std::uint64_t mutationGeneration = 0;
    std::optional<VoiceInsertedTextProjection> textProjection;
    VoiceOutputLanguage displayedLanguage = VoiceOutputLanguage::simplifiedChinese;
    std::string displayedText;
    std::map<VoiceOutputLanguage, std::string> canonicalOutputs;
    WallTime initialWriteReadyAt{};
    WallTime lastInteractionAt{};
    std::optional<WallTime> lastSuccessfulToggleAt;
    std::optional<VoiceOutputLanguage> pendingTargetLanguage;
    std::optional<WallTime> pendingToggleRequestedAt;
    std::optional<VoiceOutputLanguage> inFlightTargetLanguage;
};

// How much of the field a validated swap may replace.
struct PostInsertionLanguageSwapWriteScope {
    struct ProjectedSegment {
        VoiceInsertedTextProjection projection;
        std::string currentFullText;
        bool operator==(const ProjectedSegment&) const = default;
    };
    struct WholeDraft {
        bool operator==(const WholeDraft&) const = default;
    };
    struct RecentInsertion {
        bool operator==(const RecentInsertion&) const = default;
    };
    std::variant<ProjectedSegment, WholeDraft, RecentInsertion> value;
    bool operator==(const PostInsertionLanguageSwapWriteScope&) const = default;
};

struct PostInsertionLanguageSwapValidationResult {
    struct Allowed {
        std::optional<RunningApplication> application;
        std::string reason;
        std::optional<VoiceOutputLanguage> matchedLanguage;
        PostInsertionLanguageSwapWriteScope writeScope;
    };
    struct Rejected {
        std::string reason;
    };
    std::variant<Allowed, Rejected> value;
};

// The outcome of a prefetch translation, awaited by whoever needs it (the prefetch's own follow-up and a toggle
// that arrives while it runs). Defined with the language swap.
class PostInsertionLanguageSwapTranslation;

// The one running translation started ahead of a toggle.
struct PostInsertionLanguageSwapPrefetch {
    std::string requestID;
    VoiceOutputLanguage language = VoiceOutputLanguage::english;
    // Cancels the translation.
    TaskHandle task;
    std::shared_ptr<PostInsertionLanguageSwapTranslation> translation;
};

} // namespace kestrova
