// ASCII-only text helpers for the platform layer (URL schemes and hosts, stored Bool words), which cannot use the
// Unicode-aware helpers of the core.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::ascii {

// A–Z become a–z; every other byte stays.
inline std::string lowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

// Without leading and trailing spaces, tabs, carriage returns, line feeds, vertical tabs and form feeds.
inline std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(blanks);
    return std::string(text.substr(begin, end - begin + 1));
}

} // namespace kestrova::ascii
