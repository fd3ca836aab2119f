/*
 * Checks how a displayed draft is compared with the known output texts and which language a swap
 * goes to next. Texts are first normalised, so differences in line breaks and invisible characters
 * do not count as edits. The read-back decision then sorts a field's text into empty, unreadable,
 * known output or user edit. The toggle window and the next target are pure functions of their
 * arguments, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Insertion/VoiceInsertedOutputLanguageSwapPolicy.h"

namespace kestrova {
namespace {

using SwapPolicy = VoiceInsertedOutputLanguageSwapPolicy;
using Decision = SwapPolicy::DraftReadbackDecision;
using Kind = Decision::Kind;

TEST(VoiceInsertedOutputLanguageSwapPolicy, NormalisesFieldTexts) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Whitespace runs of any listed kind collapse to one space, zero-width characters vanish
    // without leaving one, and the ends are trimmed: "wide", U+200B, "world" gives "wideworld".
    const Case cases[] = {
        {"line breaks, no-break and zero-width spaces", "\nhello\r\nbig\u00A0wide\u200Bworld \u200D", "hello big wideworld"},
        {"only spaces and line breaks", " \r\n \n\t", ""},
        {"ideographic space and runs", "你好\u3000\u3000世界  !", "你好 世界 !"},
        {"byte order mark inside", "a\uFEFFb", "ab"},
        {"decomposed accent", "cafe\u0301", "caf\u00e9"},
    };
    for (const Case& c : cases) EXPECT_EQ(SwapPolicy::normalizedDraft(c.input), c.expected) << c.name;
    EXPECT_TRUE(SwapPolicy::matchesDisplayedDraft("Hello\r\n world", "Hello world"));
    // Case is significant: a changed capital counts as a different draft.
    EXPECT_FALSE(SwapPolicy::matchesDisplayedDraft("Hello world", "hello world"));
}

TEST(VoiceInsertedOutputLanguageSwapPolicy, ClassifiesReadBacks) {
    std::map<VoiceOutputLanguage, std::string> known{{VoiceOutputLanguage::simplifiedChinese, "明天见"},
                                                     {VoiceOutputLanguage::english, "See you tomorrow"}};
    struct Case {
        const char* name;
        std::optional<std::string> readable;
        std::map<VoiceOutputLanguage, std::string> known;
        bool empty;
        bool fallback;
        Decision expected;
    };
    // The order of the checks matters: the empty flag is set beside an unreadable text and still
    // wins. The fallback flag only decides between the two unreadable outcomes; with readable text
    // it does not prevent userModified.
    const Case cases[] = {
        {"emptiness wins over unreadable", std::nullopt, known, true, true, Decision::of(Kind::explicitlyEmpty)},
        {"unreadable with fallback", std::nullopt, known, false, true, Decision::of(Kind::unreadableTrustedFallback)},
        {"unreadable without fallback", std::nullopt, known, false, false, Decision::of(Kind::unreadableRejected)},
        {"English text", " See you\ntomorrow ", known, false, false,
         Decision::matchesCanonicalOutput(VoiceOutputLanguage::english)},
        {"Chinese text", "明天见", known, false, false,
         Decision::matchesCanonicalOutput(VoiceOutputLanguage::simplifiedChinese)},
        {"user edit", "明天见!", known, false, false, Decision::of(Kind::userModified)},
        {"no known texts", "anything", {}, false, true, Decision::of(Kind::userModified)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SwapPolicy::decisionForDraft(c.readable, c.known, c.empty, c.fallback), c.expected) << c.name;
    }
}

TEST(VoiceInsertedOutputLanguageSwapPolicy, ToggleWindowAndNextTarget) {
    using namespace std::chrono;
    auto start = system_clock::time_point{} + hours(1000);
    // The limit is in seconds and inclusive: 5000 ms is inside, 5001 ms outside. A current time
    // before the start, as after a clock change, also counts as inside.
    EXPECT_TRUE(SwapPolicy::isWithinToggleWindow(start, start + milliseconds(5000), 5));
    EXPECT_FALSE(SwapPolicy::isWithinToggleWindow(start, start + milliseconds(5001), 5));
    EXPECT_TRUE(SwapPolicy::isWithinToggleWindow(start, start - seconds(30), 5));

    const auto zh = VoiceOutputLanguage::simplifiedChinese;
    const auto en = VoiceOutputLanguage::english;
    struct Case {
        const char* name;
        VoiceOutputLanguage displayed;
        std::optional<VoiceOutputLanguage> inFlight;
        std::optional<VoiceOutputLanguage> pending;
        VoiceOutputLanguage expected;
    };
    // The target is the opposite of the latest requested language: pending first, then in flight,
    // then displayed. With Chinese in flight and English pending, the next target is Chinese.
    const Case cases[] = {
        {"in flight English", zh, en, std::nullopt, zh},
        {"pending English", zh, zh, en, zh},
        {"nothing in flight", zh, std::nullopt, std::nullopt, en},
        {"displayed English", en, std::nullopt, std::nullopt, zh},
    };
    for (const Case& c : cases) EXPECT_EQ(SwapPolicy::nextTargetLanguage(c.displayed, c.inFlight, c.pending), c.expected) << c.name;
}

} // namespace
} // namespace kestrova
