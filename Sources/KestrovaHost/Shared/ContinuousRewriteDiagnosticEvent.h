// The record of the continuous-rewrite log ("ContinuousRewrite.jsonl"): one step of putting a rewritten text into the
// focused field (the insertion decision, the insertion or its failure, the read-back). Builders stamp it with
// timestampText, fill the previews with the full texts and then call applyPlaintextRule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

struct ContinuousRewriteDiagnosticEvent {
    // Statistics of one text; written as the four keys "<prefix>Characters", "<prefix>NewlineCount",
    // "<prefix>BlankLineCount" and "<prefix>ContainsBlankLine", all four or none.
    struct TextStats {
        std::int64_t characters = 0;
        std::int64_t newlineCount = 0;
        std::int64_t blankLineCount = 0;
        bool containsBlankLine = false;
        bool operator==(const TextStats&) const = default;
    };

    std::string timestamp;
    std::string event; // "decision", "inserted", "insertion_failed", "post_insert_readback"
    std::optional<std::string> appName;
    std::optional<std::string> bundleIdentifier;
    bool hasEditableSelection = false;
    std::int64_t focusedDraftCharacters = 0;
    std::optional<bool> focusedDraftTrusted;
    std::int64_t newTranscriptCharacters = 0;
    std::string insertionMode; // "insertAtCursor", "replaceFocusedDraft", "replaceRecentInsertion"
    std::optional<std::string> draftReadMethod;
    std::optional<std::string> actualInsertionMethod;
    std::optional<std::string> focusedDraftPreview;
    std::optional<std::string> newTranscriptPreview;
    std::optional<TextStats> insertedText; // insertedTextCharacters ... insertedTextContainsBlankLine
    std::optional<bool> readbackAvailable;
    std::optional<std::string> readbackMethod;
    std::optional<TextStats> readback; // readbackCharacters ... readbackContainsBlankLine
    std::optional<bool> readbackMatchesInsertedText;
    std::optional<std::string> errorDescription;

    // Line breaks normalised, trimmed; characters, line feeds and matches of "\n[ \t]*\n" (non-overlapping).
    static TextStats textStats(std::string_view text);
    // Both sides normalised and trimmed as in textStats, then compared for canonical equivalence.
    static bool readbackMatches(std::string_view insertedText, std::string_view readbackText);
    // Without plain-text consent both previews are removed; with it each is normalised, trimmed and cut to 360
    // characters followed by "..." when longer. Call once, after filling the previews with the full texts.
    void applyPlaintextRule(bool plaintextAllowed);

    // The "timestamp" text of a record built at `date`: ISO 8601 in UTC with whole seconds.
    static std::string timestampText(WallTime date);

    std::optional<json::JSON> jsonObject() const;
};

} // namespace kestrova
