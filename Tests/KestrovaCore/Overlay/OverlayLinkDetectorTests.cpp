/*
 * Checks which parts of a transcript become links and which URLs may be opened. detectLinks gives
 * ranges of start and length, and linkURL turns such a range of the same text back into a URL,
 * adding a scheme where the text has none. isOpenableURL judges a URL string on its own.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Overlay/OverlayLinkDetector.h"

namespace kestrova {
namespace {

using Range = RealtimeTranscriptSnapshot::LinkRange;

TEST(OverlayLinkDetector, DetectsWebAndMailLinksInUTF16Units) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Range> ranges;
        std::vector<std::string> urls;
    };
    // Offsets count UTF-16 units, not UTF-8 bytes. In the emoji case the link starts at 1 + 1 + 2
    // + 1 = 5, where bytes would give 11, and the full-width comma ends it after 11 units. A
    // sentence's final full stop stays outside the link.
    const std::vector<Case> cases{
        {"one address", "See https://example.com/a?b=1 for more", {{4, 25}}, {"https://example.com/a?b=1"}},
        {"no links", "plain words, no address", {}, {}},
        {"sentence punctuation", "Go to www.example.org.", {{6, 15}}, {"http://www.example.org"}},
        // Han characters are one UTF-16 unit each; an emoji is two.
        {"after CJK and emoji", "请看\xF0\x9F\x91\x8D http://a.cn，谢谢", {{5, 11}}, {"http://a.cn"}},
        {"mail", "write to ann@example.com today", {{9, 15}}, {"mailto:ann@example.com"}},
        {"two links in order", "a http://x.io b mailto:b@c.de", {{2, 11}, {16, 13}}, {"http://x.io", "mailto:b@c.de"}},
        {"other schemes stay text", "run javascript:alert(1) or file:///etc/passwd or ftp://x.org", {}, {}},
    };
    for (const auto& c : cases) {
        const auto ranges = OverlayLinkDetector::detectLinks(c.text);
        EXPECT_EQ(ranges, c.ranges) << c.name;
        std::vector<std::string> urls;
        // A range without a URL becomes "?", so it shows up as a mismatch in the list instead of
        // throwing.
        for (const auto& range : ranges) urls.push_back(OverlayLinkDetector::linkURL(c.text, range).value_or("?"));
        EXPECT_EQ(urls, c.urls) << c.name;
    }
    // A range that covers ordinary text has no URL.
    EXPECT_FALSE(OverlayLinkDetector::linkURL("no link", {0, 2}));
}

TEST(OverlayLinkDetector, OnlyWebAndMailURLsOpen) {
    struct Case {
        const char* url;
        bool openable;
    };
    // The scheme is matched without regard to case. A web address also needs a host, and one with
    // a space in it is refused.
    const std::vector<Case> cases{{"https://example.com", true}, {"HTTP://EXAMPLE.COM", true},
                                  {"mailto:a@b.c", true},        {"javascript:alert(1)", false},
                                  {"file:///etc/passwd", false}, {"https://", false},
                                  {"https://a b", false},        {"x-apple.systempreferences:foo", false},
                                  {"", false}};
    for (const auto& c : cases) EXPECT_EQ(OverlayLinkDetector::isOpenableURL(c.url), c.openable) << c.url;
}

} // namespace
} // namespace kestrova
