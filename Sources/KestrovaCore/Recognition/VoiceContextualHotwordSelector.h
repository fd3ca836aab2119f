// Chooses the recogniser's hotwords for the current dictation: phrases that are unsafe to send are dropped, terms
// scoped to other contexts are left out, terms scoped to this context go first, and the list is cut to a maximum.
// Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTerm.h"

namespace kestrova {

class VoicePersonalDictionary;
class VoiceRewriteContext;

struct VoiceContextualHotwordSelection {
    std::vector<VoicePersonalDictionaryTerm> terms;  // in hotword order
    // "phrase|weight" per selected term joined by ","; none when nothing was selected.
    std::optional<std::string> hotwordList;
    // Safe terms left out because they are scoped to other contexts.
    std::int64_t excludedScopedTermCount = 0;
    // Terms left out because their phrase is not a safe hotword.
    std::int64_t rejectedUnsafeTermCount = 0;

    friend bool operator==(const VoiceContextualHotwordSelection&, const VoiceContextualHotwordSelection&) = default;
};

struct VoiceContextualHotwordSelector {
    static constexpr std::int64_t defaultMaximumTermCount = 64;

    // `localeIdentifier` orders phrases of equal rank and weight (case-insensitive collation).
    static VoiceContextualHotwordSelection select(const VoicePersonalDictionary& dictionary,
                                                  const VoiceRewriteContext* context,
                                                  std::int64_t maximumTermCount = defaultMaximumTermCount,
                                                  const std::string& localeIdentifier = currentLocaleIdentifier());

    // 2 to 64 characters after trimming, no "|", ",", line feed or carriage return, and at least one letter or mark,
    // so that no phrase can break the hotword parameter's syntax.
    static bool isSafeASRHotword(std::string_view phrase);

    static std::string currentLocaleIdentifier();
};

} // namespace kestrova
