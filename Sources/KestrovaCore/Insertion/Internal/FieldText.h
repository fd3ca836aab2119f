// The three forms in which field texts are compared (trimmed, line-normalised, space-collapsed), shared by the
// insertion policies so each decision names the form it uses.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::insertion {

// CR LF and lone CR become LF, then whitespace and line breaks are trimmed at both ends.
std::string lineNormalized(std::string_view text);
// Line-normalised, with every whitespace run (line breaks included) made one space before trimming.
std::string spaceCollapsed(std::string_view text);
// Every whitespace run becomes one space and the ends are trimmed; no line normalisation first.
std::string collapsingWhitespace(std::string_view text);

} // namespace kestrova::insertion
