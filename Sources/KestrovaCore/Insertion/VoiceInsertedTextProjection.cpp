/*
 * Locates an inserted segment by the text around it instead of by a stored position. make cuts the
 * field text at the segment and keeps both sides; projectedText later checks that both sides are
 * still in place and returns whatever lies between them. Both normalise first, because the
 * comparisons and offsets are only meaningful between texts in the same form.
 */
#include "KestrovaCore/Insertion/VoiceInsertedTextProjection.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

std::optional<VoiceInsertedTextProjection> VoiceInsertedTextProjection::make(std::string_view baselineText,
                                                                             std::string_view insertedText) {
    if (insertedText.empty()) return std::nullopt;
    std::string baseline = text::nfc(baselineText);
    std::string inserted = text::nfc(insertedText);
    std::size_t first = baseline.find(inserted);
    if (first == std::string::npos) return std::nullopt;
    std::size_t end = first + inserted.size();
    if (baseline.find(inserted, end) != std::string::npos) return std::nullopt;
    return VoiceInsertedTextProjection{baseline.substr(0, first), baseline.substr(end)};
}

std::optional<std::string> VoiceInsertedTextProjection::projectedText(std::string_view fieldText) const {
    std::string reading = text::nfc(fieldText);
    if (!text::startsWith(reading, prefix) || !text::endsWith(reading, suffix)) return std::nullopt;
    std::size_t prefixCharacters = text::graphemeCount(prefix);
    std::size_t suffixCharacters = text::graphemeCount(suffix);
    std::size_t readingCharacters = text::graphemeCount(reading);
    // The two checks above can both succeed on the same characters: with prefix "ab" and suffix
    // "b", the reading "ab" passes both, yet 2 is less than 3. Without this line the unsigned
    // subtraction below would wrap around.
    if (readingCharacters < prefixCharacters + suffixCharacters) return std::nullopt;
    return text::graphemeSubstring(reading, prefixCharacters, readingCharacters - prefixCharacters - suffixCharacters);
}

} // namespace kestrova
