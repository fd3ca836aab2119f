// The dictionary tab's text rules: how a hand-entered term is normalised and how a term's context or scope is
// named. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTerm.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeRecords.h"

namespace kestrova::settingsdictionary {

// Trimmed; with an apostrophe (' or ’) and a compact form (apostrophes and spaces removed) that is a plain Latin
// identifier of 2 to 64 characters, the compact form.
std::string normalizeManualTerm(std::string_view phrase);
// The heaviest context (ties: the smaller key), shown without its "bundle:"/"workflow:" prefix; "全局" for none.
std::string contextDisplay(const VoiceDictionaryContextWeights& weights);
// The value of the heaviest scope (stable among ties); "全局" for a global scope or none.
std::string qualityScopeDisplay(const std::vector<VoiceQualityScope>& scopes);

} // namespace kestrova::settingsdictionary
