// Trimming inside one line: white space other than line breaks (tabs and space separators), as the line-based
// rewriting rules need.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::rewriting_internal {

bool isSpaceOtherThanLineBreak(char32_t scalar);
std::string trimmedOfSpaces(std::string_view line);

} // namespace kestrova::rewriting_internal
