// The ASR evaluation's manifest (decoded only) and its output rows (encoded only), plus what one streamed
// recognition of a stored recording returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalEntryContext.h"
#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {

struct KestrovaEvalASREntry {
    using Context = KestrovaEvalEntryContext;

    std::string id;
    std::string audio; // relative to the audio root
    std::optional<std::string> workflowIdentifier;
    bool humanReviewed = false;
    std::optional<Context> context;

    bool operator==(const KestrovaEvalASREntry&) const = default;

    // The recording's path under `audioRoot`, with links resolved. Throws KestrovaEvalCommandError
    // (invalidManifest) when `audio`, once normalised, is absolute or leaves the audio root, or when a link on
    // the way leads out of it: a manifest must not reach files outside its folder.
    std::filesystem::path resolvedAudioPath(const std::filesystem::path& audioRoot) const;
};

struct KestrovaEvalASRDataset {
    std::vector<KestrovaEvalASREntry> entries;

    // Throws KestrovaEvalDecodingError when the bytes are not JSON of the manifest's shape.
    static KestrovaEvalASRDataset decode(const std::string& bytes);
};

struct KestrovaEvalASRPrediction {
    std::string id;
    std::string audio;
    std::optional<std::string> transcript; // success only
    std::int64_t latencyMs = 0;
    std::optional<std::string> errorType; // failure only
    // Failure only: what went wrong, as the user is shown it, and the recogniser's own code when it answered with
    // an error (so a refused key is told apart from a bad recording or a lost connection).
    std::optional<std::string> errorMessage;
    std::optional<std::int64_t> errorCode;

    bool operator==(const KestrovaEvalASRPrediction&) const = default;
};

struct KestrovaEvalASRBoundarySegment {
    struct Word {
        std::string text;
        std::int64_t startTimeMs = 0;
        std::int64_t endTimeMs = 0;
        std::optional<std::int64_t> stableFlag;

        bool operator==(const Word&) const = default;
    };

    std::int64_t index = 0;
    std::int64_t startTimeMs = 0;
    std::int64_t endTimeMs = 0;
    std::string text;
    std::vector<Word> words;

    bool operator==(const KestrovaEvalASRBoundarySegment&) const = default;
};

struct KestrovaEvalASRBoundaryRow {
    std::string id;
    std::string audio;
    std::vector<KestrovaEvalASRBoundarySegment> segments;

    bool operator==(const KestrovaEvalASRBoundaryRow&) const = default;
};

struct KestrovaFrozenASRResult {
    std::string transcript;
    std::int64_t revisionCount = 0;
    std::vector<KestrovaEvalASRBoundarySegment> segments; // ascending by index
};

void to_json(json::JSON& out, const KestrovaEvalASRPrediction& row);
void to_json(json::JSON& out, const KestrovaEvalASRBoundarySegment::Word& word);
void to_json(json::JSON& out, const KestrovaEvalASRBoundarySegment& segment);
void to_json(json::JSON& out, const KestrovaEvalASRBoundaryRow& row);

} // namespace kestrova
