// Repairs model output with the personal dictionary: every correction's observed text becomes its target term, then
// every term gets its canonical spelling. Matching ignores case; patterns holding a letter or digit match only where
// no ASCII letter, digit or underscore touches them. Pure; callers use it from any thread.
#pragma once

#include <string>
#include <string_view>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"

namespace kestrova {

struct VoicePersonalDictionaryTextProtector {
    // The result equals applying, pass by pass (corrections in order, then terms in order), a case-insensitive
    // regular-expression replacement of the literal pattern with the literal replacement; patterns of fewer than two
    // characters are skipped. Passes whose pattern cannot occur in the current text are skipped without running.
    static std::string protect(std::string_view text, const VoicePersonalDictionary& dictionary);
};

} // namespace kestrova
