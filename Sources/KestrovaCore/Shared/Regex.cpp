/*
 * Lets callers search and replace in UTF-8 while ICU's engine works on UTF-16. A subject holds the
 * same text in both forms; a search builds a fresh matcher over the UTF-16 form and translates
 * hits back into byte offsets of the UTF-8 form. The changing search state lives in that per-call
 * matcher, and the compiled pattern is only read, which is what allows one expression to serve
 * several threads. The overloads that take plain text wrap it in a temporary subject first.
 */
#include "KestrovaCore/Shared/Regex.h"

#include <unicode/regex.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace kestrova {

struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

// Both members hold the same text. Offsets are found by walking the UTF-8 form in step with
// indices into the UTF-16 form, so the two must change together.
struct RegexSubject::Impl {
    std::string text;
    icu::UnicodeString input;
};

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// A matcher over a subject's UTF-16 text, the form ICU's engine reads fastest (one contiguous chunk, no
// per-character UTF-8 decoding); its indices are mapped back to byte offsets of the subject's UTF-8 text.
struct SubjectMatcher {
    // ICU's matcher refers to the input without copying it, and the text member is a view, so the
    // subject must outlive this object.
    SubjectMatcher(const icu::RegexPattern& pattern, const RegexSubject& subject, const icu::UnicodeString& input)
        : text(subject.text()) {
        UErrorCode status = U_ZERO_ERROR;
        matcher.reset(pattern.matcher(input, status));
        if (U_FAILURE(status) || !matcher) throw RegexError("cannot create a matcher");
    }
    SubjectMatcher(const SubjectMatcher&) = delete;
    SubjectMatcher& operator=(const SubjectMatcher&) = delete;

    // The byte offset of a UTF-16 index on a code point boundary. Walks forward from the last answer, or from the
    // current match's start for a group that begins before it, so a scan of all matches stays linear.
    std::size_t byteOffset(int64_t index) {
        // The cursor may stand past the wanted index, for instance at the end of the match when
        // group 1 is asked for. Going back to the match's start is enough unless a look-behind
        // captured text before it; then the walk restarts at zero.
        if (index < cursorIndex) {
            cursorIndex = index >= anchorIndex ? anchorIndex : 0;
            cursorByte = index >= anchorIndex ? anchorByte : 0;
        }
        while (cursorIndex < index && cursorByte < text.size()) {
            // The text is valid UTF-8: the lead byte gives the length, and only four-byte scalars take two units.
            const auto lead = static_cast<unsigned char>(text[cursorByte]);
            // For "é😀", the first scalar takes 2 bytes and 1 unit, the second 4 bytes and 2 units,
            // so UTF-16 index 3 maps to byte 6.
            const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            cursorByte += bytes;
            cursorIndex += bytes == 4 ? 2 : 1;
        }
        return cursorByte;
    }

    RegexMatch current() {
        UErrorCode status = U_ZERO_ERROR;
        RegexMatch match;
        match.begin = byteOffset(matcher->start64(status));
        // Saved while the cursor still stands at the match's start; resolving the end moves it on,
        // and the groups below need the way back.
        anchorIndex = cursorIndex;
        anchorByte = cursorByte;
        match.end = byteOffset(matcher->end64(status));
        match.text = std::string(text.substr(match.begin, match.end - match.begin));
        for (int32_t group = 1; group <= matcher->groupCount(); ++group) {
            int64_t start = matcher->start64(group, status);
            int64_t end = matcher->end64(group, status);
            // A group that took no part in the match reports a start of -1. The status is reset
            // because ICU calls do nothing once it holds a failure, which would spoil the
            // remaining groups.
            if (U_FAILURE(status) || start < 0) {
                match.groups.emplace_back(std::nullopt);
                status = U_ZERO_ERROR;
            } else {
                const std::size_t groupBegin = byteOffset(start);
                const std::size_t groupEnd = byteOffset(end);
                match.groups.emplace_back(std::string(text.substr(groupBegin, groupEnd - groupBegin)));
            }
        }
        return match;
    }

    std::string_view text;
    std::unique_ptr<icu::RegexMatcher> matcher;
    // Each index and byte pair names one position in two units, so its halves must be updated
    // together. The cursor is the last position resolved, the anchor the start of the current
    // match.
    int64_t cursorIndex = 0;
    std::size_t cursorByte = 0;
    int64_t anchorIndex = 0;
    std::size_t anchorByte = 0;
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

RegexSubject::RegexSubject(std::string_view text) : impl_(std::make_unique<Impl>()) {
    // One pass converts and validates: the conversion replaces bad sequences exactly as text::sanitizedUTF8 does
    // and counts them, so only a text that had some is converted back.
    const auto length = static_cast<int32_t>(text.size());
    // A UTF-8 byte yields at most one UTF-16 unit, replacements included, so a capacity equal to
    // the byte length suffices. The minimum of 1 keeps the request positive for an empty text.
    char16_t* buffer = impl_->input.getBuffer(std::max<int32_t>(length, 1));
    int32_t written = 0;
    int32_t substitutions = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(buffer, impl_->input.getCapacity(), &written, text.data(), length, 0xFFFD, &substitutions,
                         &status);
    // The string is unusable between getBuffer and releaseBuffer, so the release comes before the
    // status check and sets length zero on failure.
    impl_->input.releaseBuffer(U_SUCCESS(status) ? written : 0);
    if (U_FAILURE(status)) throw RegexError("cannot convert the text");
    if (substitutions == 0) {
        impl_->text = std::string(text);
    } else {
        // A stray byte grows into the three bytes of U+FFFD, so offsets would not fit the caller's
        // text; the stored copy is rebuilt to agree with the UTF-16 form.
        impl_->input.toUTF8String(impl_->text);
    }
}

RegexSubject::~RegexSubject() = default;
RegexSubject::RegexSubject(RegexSubject&&) noexcept = default;
RegexSubject& RegexSubject::operator=(RegexSubject&&) noexcept = default;

std::string_view RegexSubject::text() const { return impl_->text; }

bool Regex::matches(std::string_view text) const { return matches(RegexSubject(text)); }

bool Regex::matches(const RegexSubject& subject) const {
    SubjectMatcher matcher(*impl_->pattern, subject, subject.impl_->input);
    UErrorCode status = U_ZERO_ERROR;
    // An engine error during the search is reported as no match, not as an exception.
    return matcher.matcher->find(status) && U_SUCCESS(status);
}

bool Regex::fullyMatches(std::string_view text) const {
    const RegexSubject subject(text);
    SubjectMatcher matcher(*impl_->pattern, subject, subject.impl_->input);
    UErrorCode status = U_ZERO_ERROR;
    // This is not the same as comparing the first hit with the whole text: a|ab finds "a" first in
    // "ab", yet here the engine goes on to the alternative that reaches the end.
    return matcher.matcher->matches(status) && U_SUCCESS(status);
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
    const RegexSubject subject(text);
    SubjectMatcher matcher(*impl_->pattern, subject, subject.impl_->input);
    UErrorCode status = U_ZERO_ERROR;
    if (!matcher.matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    // The match owns copies of its text and groups, so it outlives the local subject.
    return matcher.current();
}

std::vector<RegexMatch> Regex::allMatches(std::string_view text) const { return allMatches(RegexSubject(text)); }

std::vector<RegexMatch> Regex::allMatches(const RegexSubject& subject) const {
    SubjectMatcher matcher(*impl_->pattern, subject, subject.impl_->input);
    std::vector<RegexMatch> result;
    // Successive finds continue from the previous match and step past an empty one, so a pattern
    // such as x* still ends. An engine error stops the scan and keeps the matches collected so
    // far.
    UErrorCode status = U_ZERO_ERROR;
    while (matcher.matcher->find(status) && U_SUCCESS(status)) result.push_back(matcher.current());
    return result;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
    return replaceAll(RegexSubject(text), replacement);
}

std::string Regex::replaceAll(const RegexSubject& subject, std::string_view replacement) const {
    UErrorCode status = U_ZERO_ERROR;
    // ICU builds the whole result and no byte offsets are needed, so the matcher is used without
    // the mapping wrapper.
    std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(subject.impl_->input, status));
    if (U_FAILURE(status)) throw RegexError("cannot create a matcher");
    icu::UnicodeString result = matcher->replaceAll(unicode(replacement), status);
    // A reference to a group the pattern lacks ends up here, such as $3 with two groups.
    if (U_FAILURE(status)) throw RegexError("invalid replacement: " + std::string(replacement));
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string Regex::escapedPattern(std::string_view literal) {
    std::string result;
    for (char c : literal) {
        const auto byte = static_cast<unsigned char>(c);
        // Letters and digits stay bare because a backslash could give them a meaning, as in \d or
        // \b. Bytes from 0x80 up belong to multi-byte sequences, which an inserted backslash would
        // break.
        const bool plain = byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == ' ' || c == '_';
        if (!plain && byte >= 0x20) result.push_back('\\');
        if (byte < 0x20) {
            // Control characters as \x{..} so they survive any flag.
            static constexpr char digits[] = "0123456789ABCDEF";
            // A tab is byte 9: 9 >> 4 is 0 and 9 & 15 is 9, giving \x{09}.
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
        // These are the two characters ICU treats specially in a replacement: $5 would insert
        // group 5, while \$5 inserts the price as written.
        if (c == '\\' || c == '$') result.push_back('\\');
        result.push_back(c);
    }
    return result;
}

} // namespace kestrova
