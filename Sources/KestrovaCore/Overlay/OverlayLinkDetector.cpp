/*
 * Finds web and e-mail addresses in a text with one regular expression, and turns each match into
 * a UTF-16 range and a URL to open. Listing the ranges and looking up a range's URL both run this
 * detection afresh and keep nothing between calls, so a range has to be looked up in the text it
 * came from.
 */
#include "KestrovaCore/Overlay/OverlayLinkDetector.h"

#include <algorithm>

#include "KestrovaCore/Shared/Regex.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {
namespace {

struct DetectedLink {
    RealtimeTranscriptSnapshot::LinkRange range;
    std::string url;
};

// URL characters are ASCII only, so a link ends where CJK text or punctuation begins.
const Regex& linkPattern() {
    static const Regex pattern(
        R"((?:\b(?:https?://|www\.)[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]+)|(?:\b(?:mailto:)?[A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}))",
        RegexOptions{true, false, false});
    return pattern;
}

// Sentence punctuation after an address belongs to the sentence.
std::string trimmedTrailingPunctuation(std::string link) {
    while (!link.empty()) {
        const char last = link.back();
        if (last == '.' || last == ',' || last == ';' || last == ':' || last == '!' || last == '?' || last == '\'' ||
            last == ')' || last == ']') {
            // A closing bracket stays while it has an opening partner inside the link: "a_(b)"
            // counts one of each and stops here, while "a)" counts none against one and loses the
            // bracket.
            if (last == ')' && std::count(link.begin(), link.end(), '(') >= std::count(link.begin(), link.end(), ')')) break;
            link.pop_back();
        } else {
            break;
        }
    }
    return link;
}

std::vector<DetectedLink> detect(std::string_view text) {
    std::vector<DetectedLink> links;
    for (const auto& match : linkPattern().allMatches(text)) {
        std::string link = trimmedTrailingPunctuation(match.text);
        const std::string lower = text::lowercased(link);
        if (lower == "http://" || lower == "https://" || lower == "www.") continue;
        std::string url;
        if (text::startsWith(lower, "http://") || text::startsWith(lower, "https://") ||
            text::startsWith(lower, "mailto:")) {
            url = link;
        } else if (text::startsWith(lower, "www.")) {
            url = "http://" + link;
        } else {
            url = "mailto:" + link;
        }
        // The match begins at a byte offset but ranges count UTF-16 units, so the text before it
        // is converted and measured: after one Chinese character and a space, byte 4 becomes
        // location 2.
        const auto location = static_cast<std::int64_t>(text::toUTF16(text.substr(0, match.begin)).size());
        const auto length = static_cast<std::int64_t>(text::toUTF16(link).size());
        links.push_back({{location, length}, std::move(url)});
    }
    return links;
}

} // namespace

std::vector<RealtimeTranscriptSnapshot::LinkRange> OverlayLinkDetector::detectLinks(std::string_view text) {
    std::vector<RealtimeTranscriptSnapshot::LinkRange> ranges;
    for (const auto& link : detect(text)) ranges.push_back(link.range);
    return ranges;
}

std::optional<std::string> OverlayLinkDetector::linkURL(std::string_view text,
                                                        RealtimeTranscriptSnapshot::LinkRange range) {
    for (auto& link : detect(text)) {
        if (link.range == range) return std::move(link.url);
    }
    return std::nullopt;
}

bool OverlayLinkDetector::isOpenableURL(std::string_view url) {
    const std::string lower = text::lowercased(url);
    // No blanks or control characters inside a URL we hand on.
    for (const char c : url) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // be refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    }
    // The length tests ask for something after the scheme: "mailto:" alone has 7 characters and
    // fails.
    return (text::startsWith(lower, "http://") && lower.size() > 7) ||
           (text::startsWith(lower, "https://") && lower.size() > 8) ||
           (text::startsWith(lower, "mailto:") && lower.size() > 7);
}

} // namespace kestrova
