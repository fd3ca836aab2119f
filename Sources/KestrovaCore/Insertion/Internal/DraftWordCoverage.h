// How much of a draft's wording an answer kept: the share of the draft's words that occur in the answer, so a
// rewrite that polished the draft keeps nearly all of them and one that dropped it keeps almost none.
#pragma once

#include <string_view>

namespace kestrova::insertion {

// Words are case-folded runs of letters, digits and marks; a Han, kana or other unspaced-script character is a word
// of its own, since those scripts do not mark word ends. Each occurrence in the answer covers one occurrence in the
// draft. A draft without any word (only punctuation, symbols or emoji) counts as kept exactly when the answer
// contains it. An empty draft is kept.
double draftWordCoverage(std::string_view draft, std::string_view answer);

} // namespace kestrova::insertion
