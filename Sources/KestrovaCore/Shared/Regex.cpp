#include "KestrovaCore/Shared/Regex.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// A matcher reading the UTF-8 text in place: its indices are byte offsets into `text`.
struct UTF8Matcher {
    UTF8Matcher(const icu::RegexPattern& pattern, std::string_view source) : text(text::sanitizedUTF8(source)) {
        UErrorCode status = U_ZERO_ERROR;
        utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        matcher.reset(pattern.matcher(status));
        if (U_FAILURE(status) || !matcher) throw RegexError("cannot create a matcher");
        matcher->reset(utext);
    }
    ~UTF8Matcher() {
        matcher.reset();
        utext_close(utext);
    }
    UTF8Matcher(const UTF8Matcher&) = delete;
    UTF8Matcher& operator=(const UTF8Matcher&) = delete;

    RegexMatch current() {
        UErrorCode status = U_ZERO_ERROR;
        RegexMatch match;
        match.begin = static_cast<std::size_t>(matcher->start64(status));
        match.end = static_cast<std::size_t>(matcher->end64(status));
        match.text = text.substr(match.begin, match.end - match.begin);
        for (int32_t group = 1; group <= matcher->groupCount(); ++group) {
            int64_t start = matcher->start64(group, status);
            int64_t end = matcher->end64(group, status);
            if (U_FAILURE(status) || start < 0) {
                match.groups.emplace_back(std::nullopt);
                status = U_ZERO_ERROR;
            } else {
                match.groups.emplace_back(
                    text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
            }
        }
        return match;
    }

    std::string text;
    UText* utext = nullptr;
    std::unique_ptr<icu::RegexMatcher> matcher;
};

} // namespace

Regex::Regex(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.multiline) flags |= UREGEX_MULTILINE;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    impl_->pattern.reset(icu::RegexPattern::compile(unicode(pattern), flags, parseError, status));
    if (U_FAILURE(status) || !impl_->pattern) {
        throw RegexError("invalid regular expression (" + std::string(u_errorName(status)) + "): " +
                         std::string(pattern));
    }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::matches(std::string_view text) const {
    UTF8Matcher matcher(*impl_->pattern, text);
    UErrorCode status = U_ZERO_ERROR;
    return matcher.matcher->find(status) && U_SUCCESS(status);
}

bool Regex::fullyMatches(std::string_view text) const {
    UTF8Matcher matcher(*impl_->pattern, text);
    UErrorCode status = U_ZERO_ERROR;
    return matcher.matcher->matches(status) && U_SUCCESS(status);
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
    UTF8Matcher matcher(*impl_->pattern, text);
    UErrorCode status = U_ZERO_ERROR;
    if (!matcher.matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    return matcher.current();
}

std::vector<RegexMatch> Regex::allMatches(std::string_view text) const {
    UTF8Matcher matcher(*impl_->pattern, text);
    std::vector<RegexMatch> result;
    UErrorCode status = U_ZERO_ERROR;
    while (matcher.matcher->find(status) && U_SUCCESS(status)) result.push_back(matcher.current());
    return result;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
    UErrorCode status = U_ZERO_ERROR;
    auto input = unicode(text);
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
    if (U_FAILURE(status)) throw RegexError("cannot create a matcher");
    icu::UnicodeString result = matcher->replaceAll(unicode(replacement), status);
    if (U_FAILURE(status)) throw RegexError("invalid replacement: " + std::string(replacement));
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string Regex::escapedPattern(std::string_view literal) {
    std::string result;
    for (char c : literal) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == ' ' || c == '_';
        if (!plain && byte >= 0x20) result.push_back('\\');
        if (byte < 0x20) {
            // Control characters as \x{..} so they survive any flag.
            static constexpr char digits[] = "0123456789ABCDEF";
            result += "\\x{";
            result.push_back(digits[byte >> 4]);
            result.push_back(digits[byte & 15]);
            result.push_back('}');
            continue;
        }
        result.push_back(c);
    }
    return result;
}

std::string Regex::escapedReplacement(std::string_view literal) {
    std::string result;
    for (char c : literal) {
        if (c == '\\' || c == '$') result.push_back('\\');
        result.push_back(c);
    }
    return result;
}

} // namespace kestrova
