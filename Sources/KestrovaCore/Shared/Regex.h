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

// A text prepared once for several searches: bad UTF-8 replaced with U+FFFD (as everywhere) and converted to the
// form the engine reads, so a caller running many patterns over one text validates and converts it once.
class RegexSubject {
public:
    explicit RegexSubject(std::string_view text);
    ~RegexSubject();
    RegexSubject(RegexSubject&&) noexcept;
    RegexSubject& operator=(RegexSubject&&) noexcept;

    // The text searched, as UTF-8 with bad bytes replaced; match offsets are byte offsets into it.
    std::string_view text() const;

private:
    friend class Regex;
    struct Impl;
    std::unique_ptr<Impl> impl_;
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

    // The same over a prepared text.
    bool matches(const RegexSubject& subject) const;
    std::vector<RegexMatch> allMatches(const RegexSubject& subject) const;
    std::string replaceAll(const RegexSubject& subject, std::string_view replacement) const;

    // The pattern that matches `literal` exactly.
    static std::string escapedPattern(std::string_view literal);
    // The replacement text that inserts `literal` exactly.
    static std::string escapedReplacement(std::string_view literal);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrova
