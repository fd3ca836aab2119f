// The read-only default terms delivered with the application: "DefaultDictionary.json" among the resources,
// {"_version": text, "terms": [{"phrase", "weight"?, "note"?}]}. Read afresh on every call; never fails.
#pragma once

#include <string>
#include <vector>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTerm.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

struct VoiceDefaultDictionary {
    struct Raw {
        // "_version" as written, "unknown" when the file has none, "missing" when no file decodes.
        std::string version;
        // Valid terms in file order (weight clamped to 1...11, 8 when absent); no cap.
        std::vector<VoicePersonalDictionaryTerm> terms;
    };

    // Looks in directories::resources(environment).
    static Raw loadRaw(const Environment& environment = processEnvironment());
    static std::vector<VoicePersonalDictionaryTerm> loadTerms(const Environment& environment = processEnvironment());
};

} // namespace kestrova
