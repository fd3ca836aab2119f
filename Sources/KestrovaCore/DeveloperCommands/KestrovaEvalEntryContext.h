// The recorded situation of an evaluation entry (front application, browser domain, focused element), shared by
// the rewrite and ASR manifests: six optional texts.
#pragma once

#include <optional>
#include <string>

#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {

struct KestrovaEvalEntryContext {
    std::optional<std::string> sourceApplicationName;
    std::optional<std::string> sourceApplicationBundleIdentifier;
    std::optional<std::string> browserDomain;
    std::optional<std::string> focusedElementRole;
    std::optional<std::string> focusedElementDescription;
    std::optional<std::string> focusedTextPreview;

    bool operator==(const KestrovaEvalEntryContext&) const = default;

    // Decodes the object at `path`; keys absent or null are none, other types fail.
    static KestrovaEvalEntryContext decode(const json::JSON& object, const std::string& path);
};

} // namespace kestrova
