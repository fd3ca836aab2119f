/*
 * Walks the text by code points, copying everything but whitespace as it stands and judging each
 * whitespace run as a whole. A run with a line break in it shrinks to one space: "a", space, CR,
 * LF, LF, "b" becomes "a b". Runs at the ends are treated alike, so a final line break leaves a
 * trailing space.
 */
#include "KestrovaCore/Insertion/VoiceSingleLineFieldPolicy.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// Asked only about scalars that text::isWhitespace has accepted, so a break added here has no
// effect unless it counts as whitespace there too.
bool isLineBreak(char32_t scalar) {
    return scalar == U'\n' || scalar == U'\r' || scalar == 0x0B || scalar == 0x0C || scalar == 0x85 ||
           scalar == 0x2028 || scalar == 0x2029;
}

} // namespace

std::string VoiceSingleLineFieldPolicy::insertionText(std::string_view text, bool fieldIsSingleLine) {
    if (!fieldIsSingleLine) return std::string(text);
    const std::u32string scalars = text::codePoints(text);
    std::u32string out;
    out.reserve(scalars.size());
    std::size_t index = 0;
    while (index < scalars.size()) {
        if (!text::isWhitespace(scalars[index])) {
            out.push_back(scalars[index++]);
            continue;
        }
        const std::size_t start = index;
        bool breaksLine = false;
        while (index < scalars.size() && text::isWhitespace(scalars[index])) breaksLine |= isLineBreak(scalars[index++]);
        // Spacing within a line (two spaces, a tab) is the writer's own; only runs that end a line are joined.
        if (breaksLine) {
            out.push_back(U' ');
        } else {
            out.append(scalars, start, index - start);
        }
    }
    return text::fromCodePoints(out);
}

} // namespace kestrova
