// The record of the speculative-rewrite log ("SpeculativeRewrite.jsonl"): whether a rewrite made while the user was
// still speaking was adopted or discarded. Built only by SpeculativeRewriteDiagnosticsLogger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {

struct SpeculativeRewriteDiagnosticEvent {
    std::string timestamp;
    std::string event; // "adopt" or "discard"
    double similarity = 0;
    std::optional<std::int64_t> outputCharacters; // "adopt" only
    std::optional<std::string> discardReason;     // "discard" only

    // None when the similarity is not finite.
    std::optional<json::JSON> jsonObject() const;
};

} // namespace kestrova
