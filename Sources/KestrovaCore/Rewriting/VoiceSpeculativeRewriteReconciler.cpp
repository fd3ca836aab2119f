/*
 * Scores how alike two texts are and uses that score to accept or reject a finished speculative
 * rewrite. Texts are split into composed characters, their edit distance is computed a column at a
 * time in machine words, and the distance is scaled by the longer length. The judgement compares
 * the two transcripts, not the rewrite itself, whose content matters here just for being present
 * and non-blank.
 */
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteReconciler.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Each character in its composed form, so canonically equivalent characters compare equal.
std::vector<std::string> comparableCharacters(std::string_view text) {
    std::vector<std::string> characters = text::graphemes(text);
    for (std::string& character : characters) {
        character = text::nfc(character);
    }
    return characters;
}

// Unit-cost edit distance, bit-parallel over 64-row blocks of the first text (Myers' algorithm in its block form):
// the output guard compares drafts of up to 2,000 characters just before a write, where a cell-by-cell table of
// string comparisons took several milliseconds.
std::size_t levenshteinDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Besides being the right answers, these returns guarantee m >= 1, which the (m - 1) shift and
    // the block indexing below rely on.
    if (a.empty()) {
        return b.size();
    }
    if (b.empty()) {
        return a.size();
    }
    // Characters of the first text become small numbers; characters only the second text has match nothing.
    std::unordered_map<std::string_view, std::uint32_t> symbols;
    std::vector<std::uint32_t> pattern;
    pattern.reserve(a.size());
    for (const std::string& character : a) {
        // The map's size before insertion is the next free number, so ids run 0, 1, 2 without
        // gaps. Keys are views into `a`, which outlives the map.
        auto [entry, inserted] = symbols.try_emplace(character, static_cast<std::uint32_t>(symbols.size()));
        pattern.push_back(entry->second);
    }
    const std::size_t m = pattern.size();
    // Rounds up: 70 characters give (70 + 63) / 64 = 2 blocks.
    const std::size_t blocks = (m + 63) / 64;
    // One row of blocks per symbol, with bit i set where the first text has that symbol at
    // position i. The extra last row stays zero and serves characters missing from the first text.
    std::vector<std::uint64_t> equal((symbols.size() + 1) * blocks, 0);
    for (std::size_t i = 0; i < m; ++i) {
        equal[pattern[i] * blocks + i / 64] |= std::uint64_t{1} << (i % 64);
    }
    const std::size_t noMatch = symbols.size() * blocks;
    // Bits mark where the distance rises (positive) or falls (negative) from one row to the next.
    // Against an empty second text every row is one more than the row above, hence all ones.
    std::vector<std::uint64_t> positive(blocks, ~std::uint64_t{0});
    std::vector<std::uint64_t> negative(blocks, 0);
    // Bit of the last real row in the final block: for m = 70 it is bit 5. Higher bits there are
    // padding and must not feed the score.
    const std::uint64_t lastHigh = std::uint64_t{1} << ((m - 1) % 64);
    // Tracks the bottom row's distance, which starts at m deletions and ends as the result.
    std::size_t score = m;
    for (const std::string& character : b) {
        auto found = symbols.find(character);
        const std::uint64_t* eqs = &equal[found == symbols.end() ? noMatch : found->second * blocks];
        int carry = 1; // the top row grows by one per column
        for (std::size_t block = 0; block < blocks; ++block) {
            const std::uint64_t high = block + 1 == blocks ? lastHigh : std::uint64_t{1} << 63;
            std::uint64_t pv = positive[block];
            std::uint64_t mv = negative[block];
            std::uint64_t eq = eqs[block];
            // Must be taken before the incoming carry is merged into `eq`; the vertical update
            // needs the unmodified match bits.
            const std::uint64_t xv = eq | mv;
            if (carry < 0) {
                eq |= 1;
            }
            const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
            std::uint64_t ph = mv | ~(xh | pv);
            std::uint64_t mh = pv & xh;
            // Read before the shifts, while the bit still belongs to this block's bottom row. The
            // change of +1, 0 or -1 enters the next block as its carry, so blocks have to run from
            // top to bottom.
            const int out = (ph & high) != 0 ? 1 : ((mh & high) != 0 ? -1 : 0);
            ph <<= 1;
            mh <<= 1;
            if (carry < 0) {
                mh |= 1;
            } else if (carry > 0) {
                ph |= 1;
            }
            positive[block] = mh | ~(xv | ph);
            negative[block] = ph & xv;
            carry = out;
        }
        // After the last block, the carry is the bottom row's change for this column.
        score = carry < 0 ? score - 1 : score + static_cast<std::size_t>(carry);
    }
    return score;
}

}  // namespace

double VoiceSpeculativeRewriteReconciler::normalizedLevenshteinSimilarity(std::string_view a, std::string_view b) {
    // Settling empty texts first keeps a zero length out of the division below.
    if (a.empty()) {
        return b.empty() ? 1.0 : 0.0;
    }
    if (b.empty()) {
        return 0.0;
    }
    const std::vector<std::string> left = comparableCharacters(a);
    const std::vector<std::string> right = comparableCharacters(b);
    const std::size_t longer = std::max(left.size(), right.size());
    // "kitten" and "sitting" differ by 3 edits over 7 characters, giving 1 - 3/7, about 0.57.
    return 1.0 - static_cast<double>(levenshteinDistance(left, right)) / static_cast<double>(longer);
}

VoiceSpeculativeRewriteReconciler::Decision VoiceSpeculativeRewriteReconciler::reconcile(
    std::string_view finalText, std::string_view partialAtRequest, const std::optional<std::string>& speculativeResult,
    double similarityThreshold) {
    // Computed before the missing check so that a speculativeMissing decision carries the
    // similarity too.
    const double similarity = normalizedLevenshteinSimilarity(text::trimmed(partialAtRequest), text::trimmed(finalText));
    if (!speculativeResult || text::isBlank(*speculativeResult)) {
        return Decision::discardSpeculative(DiscardReason::speculativeMissing, similarity);
    }
    if (similarity >= similarityThreshold) return Decision::adoptSpeculative(*speculativeResult, similarity);
    return Decision::discardSpeculative(DiscardReason::similarityBelowThreshold, similarity);
}

}  // namespace kestrova
