/*
 * Builds the comparison forms of field text on the shared text helpers, working on whole code
 * points where whitespace is collapsed.
 */
#include "KestrovaCore/Insertion/Internal/FieldText.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova::insertion {

std::string lineNormalized(std::string_view text) { return text::trimmed(text::normalizedLineBreaks(text)); }

std::string collapsingWhitespace(std::string_view text) {
    std::u32string scalars = text::codePoints(text);
    std::u32string out;
    out.reserve(scalars.size());
    bool pendingSpace = false;
    for (char32_t scalar : scalars) {
        if (text::isWhitespace(scalar)) {
            pendingSpace = true;
            continue;
        }
        // A space is written only once another visible scalar follows, which drops trailing
        // whitespace, and the check on out drops leading whitespace: "  a \n b " becomes "a b".
        if (pendingSpace && !out.empty()) out.push_back(U' ');
        pendingSpace = false;
        out.push_back(scalar);
    }
    return text::fromCodePoints(out);
}

std::string spaceCollapsed(std::string_view text) { return collapsingWhitespace(text::normalizedLineBreaks(text)); }

} // namespace kestrova::insertion
