// Regular expressions with ICU's engine and syntax (look-behind, \p{...}, case-insensitive Unicode matching).
// A Regex is immutable after construction and may be shared between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RegexMatch {
    // Byte offsets into the searched UTF-8 text.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
    // Capture groups 1...n; an unmatched group is none.
    std::vector<std::optional<std::string>> groups;
};

struct RegexOptions {
    bool caseInsensitive = false;
    bool multiline = false;
    bool dotMatchesLineSeparators = false;
};

class Regex {
public:
    using Options = RegexOptions;

    // Throws RegexError when the pattern does not compile.
    explicit Regex(std::string_view pattern, RegexOptions options = RegexOptions());
    Regex(std::string_view pattern, bool caseInsensitive) : Regex(pattern, RegexOptions{caseInsensitive, false, false}) {}
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    bool matches(std::string_view text) const;      // a match anywhere
    bool fullyMatches(std::string_view text) const; // the whole text
    std::optional<RegexMatch> firstMatch(std::string_view text) const;
    std::vector<RegexMatch> allMatches(std::string_view text) const;
    // ICU replacement syntax: $1 refers to a group, \$ is a literal dollar.
    std::string replaceAll(std::string_view text, std::string_view replacement) const;

    // The pattern that matches `literal` exactly.
    static std::string escapedPattern(std::string_view literal);
    // The replacement text that inserts `literal` exactly.
    static std::string escapedReplacement(std::string_view literal);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrova
