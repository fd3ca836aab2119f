// Remembers the field text before and after an inserted segment, so the segment can be found again after the user
// edited around or inside it. Texts are kept in canonical (NFC) form; matching treats equivalent spellings as equal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

struct VoiceInsertedTextProjection {
    std::string prefix;
    std::string suffix;

    // The baseline is the whole field text after the insertion. None when the inserted text is empty, absent from
    // the baseline, or found more than once (the segment would be ambiguous).
    static std::optional<VoiceInsertedTextProjection> make(std::string_view baselineText, std::string_view insertedText);
    // The segment as the user has left it in a later reading of the whole field (possibly empty); none when the
    // reading no longer starts with the prefix and ends with the suffix, or they overlap.
    std::optional<std::string> projectedText(std::string_view fieldText) const;

    bool operator==(const VoiceInsertedTextProjection&) const = default;
};

} // namespace kestrova
