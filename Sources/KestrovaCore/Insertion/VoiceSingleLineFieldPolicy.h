// Text written into a field that holds one line only (an entry): every line break, with the whitespace around it,
// becomes one space, so parts that a fallback or a model joined with blank lines (a draft and new speech, a model's
// paragraphs) read as one line instead of showing stray line-break glyphs. A multi-line field gets the text as it is.
// Pure.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

struct VoiceSingleLineFieldPolicy {
    static std::string insertionText(std::string_view text, bool fieldIsSingleLine);
};

} // namespace kestrova
