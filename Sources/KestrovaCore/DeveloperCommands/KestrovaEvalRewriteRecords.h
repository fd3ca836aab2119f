// The rewrite evaluation's manifest (decoded, then checked before anything is sent), its prediction rows and the
// mapping of target variant names onto rewrite styles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalEntryContext.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {

struct KestrovaEvalRewriteEntry {
    using Context = KestrovaEvalEntryContext;

    std::string id;
    std::string sourceText;
    std::map<std::string, std::string> targets; // variant name → expected text (only the names are used)
    std::string workflowIdentifier;
    std::string outputLanguage; // checked by validate()
    std::optional<Context> context;
    std::optional<std::vector<std::string>> dictionaryTerms;
    bool humanReviewed = false;

    bool operator==(const KestrovaEvalRewriteEntry&) const = default;
};

struct KestrovaEvalRewriteDataset {
    std::vector<KestrovaEvalRewriteEntry> entries;

    // Throws KestrovaEvalDecodingError when the bytes are not JSON of the manifest's shape.
    static KestrovaEvalRewriteDataset decode(const std::string& bytes);

    // The content checks made before any request, in this order: empty manifest, repeated id, then per entry
    // (review, texts, targets), output language, variant names. Throws KestrovaEvalCommandError::invalidManifest.
    void validate() const;
};

struct KestrovaEvalRewritePrediction {
    std::string id;
    std::string variant;
    std::optional<std::string> prediction; // success only
    std::int64_t latencyMs = 0;
    std::optional<std::string> errorType; // failure only
    // True only when the prediction is the protected fallback, not the model's answer; absent otherwise.
    std::optional<bool> fallbackUsed;

    bool operator==(const KestrovaEvalRewritePrediction&) const = default;
};

void to_json(json::JSON& out, const KestrovaEvalRewritePrediction& row);

namespace KestrovaEvalRewriteVariants {
// Variant name to style; throws KestrovaEvalCommandError::invalidManifest "不支持的 Rewrite variant：<name>".
VoiceRewriteStyle rewriteStyle(const std::string& variant);
// "simplifiedChinese" or "english"; throws invalidManifest "不支持的 outputLanguage：<value>".
VoiceOutputLanguage outputLanguage(const std::string& value);
// The entry's recorded situation: session id = the entry's id, its six context texts, its dictionary terms
// (weight 8 each, no note, aliases or context weights), selected-text mode off.
VoiceRewriteContext rewriteContext(const KestrovaEvalRewriteEntry& entry);
} // namespace KestrovaEvalRewriteVariants

} // namespace kestrova
