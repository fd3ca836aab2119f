/*
 * Checks the reveal that turns one text into another through flickering braille cells. A session
 * is built from both texts, a start time, a seed and a configuration; a frame is then asked for by
 * absolute time, in any order, and is a list of text and cell tokens. Characters of the shared
 * prefix stay text, the positions after it start one by one in the reveal order, and the last
 * frame is the plain target. Most tests sample times before, during and after the reveal and
 * compare the rendered string or single tokens.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "KestrovaCore/Overlay/TranscriptScrambleSession.h"

namespace kestrova {
namespace {

using Config = TranscriptScrambleConfiguration;

// Text tokens as themselves, braille cells as [e:pattern] (2 x 3) or [c:pattern] (3 x 3).
std::string render(const TranscriptScrambleFrame& frame) {
    std::string out;
    for (const auto& token : frame.tokens) {
        if (token.isText()) {
            out += token.character();
        } else {
            // A 2 x 3 cell with pattern 8 renders as [e:8]. Cells thus take several bytes, so the
            // tests that cut a rendered string by length do so only within its leading plain
            // letters.
            out += std::string("[") + (token.grid() == TranscriptScrambleGrid::chinese3x3 ? "c:" : "e:") +
                   std::to_string(*token.pattern()) + "]";
        }
    }
    return out;
}

Config configuration(Config::From from, std::string cursor = "", bool overrideCharacters = false,
                     double duration = 0.5, double delay = 0, double perturbation = 0) {
    // The constructor takes the perturbation before the duration and delay, while this helper
    // takes it last. The closing 0, 50, 0.25 and 30 are the reveal delay, reveal rate, settle
    // duration and settle rate; a duration of 0 makes the session compute its length from such
    // values.
    return Config(from, false, Config::Ease::linear, Config::GlyphSet::braille, std::move(cursor), overrideCharacters,
                  perturbation, duration, delay, 0, 50, 0.25, 30);
}

TEST(TranscriptScrambleSession, GoldenFramesForAFixedSeed) {
    // Starts lie 0.5 / 7 of the 0.5 s reveal apart, about 0.036 s. At 10.1 positions 3, 4 and 5
    // have started (at 0, 0.036 and 0.071 s), while position 6 waits until 0.107 s and still shows
    // its old "w". The bracketed numbers belong to seed 42, so a change in how patterns are drawn
    // fails here even if the timing holds.
    const TranscriptScrambleSession session("hello wor", "help world", 10.0, 42);
    struct Case {
        double time;
        const char* expected;
    };
    // Positions 3...9 animate; each starts 0.5 / 7 of the reveal after the previous.
    const std::vector<Case> cases{
        {9.99, "hello wor"},
        {10.0, "hello wor"},                      // nothing has started at the very start
        {10.1, "hel[e:8] wwor"},                  // a vanished "o" flickers as a blank, a blank as its "w"
        {10.2, "hel[e:9] w[e:47][e:22][e:17]"},
        {10.3, "help w[e:63][e:2][e:59][e:45]"},  // new "d" flickers where nothing was
        {10.4, "help wor[e:16][e:58]"},
        {10.49, "help world"},                    // every end falls on a 1/15 step before the reveal's end
        {10.5, "help world"},
        {20.0, "help world"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(session.frame(c.time, false)), c.expected) << "t=" << c.time;
    }
}

TEST(TranscriptScrambleSession, FramesAreAFunctionOfTheInputs) {
    const TranscriptScrambleSession a("abc def", "abX dXf", 0, 7);
    const TranscriptScrambleSession b("abc def", "abX dXf", 0, 7);
    const TranscriptScrambleSession other("abc def", "abX dXf", 0, 8);
    bool seedMatters = false;
    for (double t = -0.1; t < 0.7; t += 0.01) {
        EXPECT_EQ(a.frame(t, false), a.frame(t, false)) << t;
        EXPECT_EQ(a.frame(t, false), b.frame(t, false)) << t;
        // Both seeds give the same plain text before the start and after the end, so the frames
        // need to differ at just one sampled time, not at each.
        seedMatters = seedMatters || !(a.frame(t, false) == other.frame(t, false));
    }
    EXPECT_TRUE(seedMatters);
}

// A view keeps one frame and has each frame written over it: what it holds must be the frame itself, whatever the
// kept frame held before (a longer text, another session, the plain ends).
TEST(TranscriptScrambleSession, AFrameWrittenOverAKeptOneIsTheFrame) {
    const TranscriptScrambleSession longer("hello world, again", "help world, again and again", 0, 3);
    const TranscriptScrambleSession shorter("abc def", "abX dXf", 0, 7);
    TranscriptScrambleFrame kept;
    for (double t = -0.1; t < 0.8; t += 0.01) {
        // Mid-reveal, the shorter session's first write lands on the longer one's 27-character
        // target left by reduce motion, so the 20 tokens past its own 7 have to go.
        for (const TranscriptScrambleSession* session : {&longer, &shorter}) {
            for (const bool reduceMotion : {false, true}) {
                session->frame(t, reduceMotion, kept);
                EXPECT_EQ(kept, session->frame(t, reduceMotion)) << t;
            }
        }
    }
}

TEST(TranscriptScrambleSession, RevealOrders) {
    struct Case {
        const char* name;
        std::string previous;
        std::string target;
        Config configuration;
        std::vector<std::size_t> expected;
    };
    auto reversed = configuration(Config::From::left);
    reversed.reversed = true;
    const std::vector<Case> cases{
        {"left", "abcY", "abcX", configuration(Config::From::left), {3}},
        {"equal texts", "same", "same", configuration(Config::From::left), {}},
        {"center of four", "", "wxyz", configuration(Config::From::center), {1, 2, 0, 3}},
        {"right", "", "wxyz", configuration(Config::From::right), {3, 2, 1, 0}},
        {"auto on a shorter target", "abcdef", "abc", configuration(Config::From::automatic), {5, 4, 3}},
        {"auto on a longer target", "abc", "abcdef", configuration(Config::From::automatic), {3, 4, 5}},
        {"reversed", "", "wxyz", reversed, {3, 2, 1, 0}},
    };
    // Orders list positions, not characters, and cover the longer of the two texts: "abcdef" to
    // "abc" animates the vanishing 3, 4 and 5, from the right end when automatic. For four
    // characters the centre is 1.5, so 1 and 2 tie at distance 0.5 and 0 and 3 at 1.5; the lower
    // position goes first in a tie.
    for (const auto& c : cases) {
        const TranscriptScrambleSession session(c.previous, c.target, 0, 1, c.configuration);
        EXPECT_EQ(session.revealOrder(), c.expected) << c.name;
    }
    // A random order is a permutation of the animated positions, fixed by the seed.
    const TranscriptScrambleSession random("", "abcdefgh", 0, 99, configuration(Config::From::random));
    // This is a copy, so sorting it leaves the session's own order intact for the comparison
    // below.
    auto sorted = random.revealOrder();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(random.revealOrder(),
              TranscriptScrambleSession("", "abcdefgh", 0, 99, configuration(Config::From::random)).revealOrder());
}

TEST(TranscriptScrambleSession, EndsOnThePlainTargetAndKeepsTheSharedPrefix) {
    const TranscriptScrambleSession session("abcY", "abcX", 5, 3);
    // Only position 3 differs, so it alone may flicker, and it has to hold a token in each sampled
    // frame for the count to stay at 4.
    for (double t = 5; t < 5.5; t += 0.02) {
        const auto frame = session.frame(t, false);
        ASSERT_EQ(frame.tokens.size(), 4u) << t;
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(frame.tokens[i].isText()) << t;
        EXPECT_EQ(render(frame).substr(0, 3), "abc") << t;
    }
    EXPECT_EQ(render(session.frame(5 + session.animationDuration(), false)), "abcX");
    EXPECT_EQ(render(session.frame(5.1, true)), "abcX"); // reduce motion
    // Jitter that pushes an end past the reveal still finishes on the target.
    const TranscriptScrambleSession jittery("0000000000", "1111111111", 0, 11,
                                           configuration(Config::From::left, "", false, 0.5, 0, 1));
    EXPECT_EQ(render(jittery.frame(jittery.animationDuration(), false)), "1111111111");
}

TEST(TranscriptScrambleSession, AppearingAndVanishingCharacters) {
    const TranscriptScrambleSession longer("ab", "abcd", 0, 5);
    EXPECT_EQ(render(longer.frame(0, false)), "ab");           // not started: nothing for new positions
    EXPECT_EQ(render(longer.frame(0.49, false)).substr(0, 2), "ab");
    EXPECT_EQ(render(longer.frame(0.5, false)), "abcd");
    // Left order starts position 2 at once, so it is already a cell at 0.2 s. The vanishing
    // positions keep their tokens until the reveal ends, then the frame drops to the two target
    // characters.
    const TranscriptScrambleSession shorter("abcd", "ab", 0, 5, configuration(Config::From::left));
    EXPECT_EQ(render(shorter.frame(-1, false)), "abcd");       // before the start: the previous text
    const auto flickering = shorter.frame(0.2, false);
    EXPECT_EQ(flickering.tokens.size(), 4u);
    EXPECT_FALSE(flickering.tokens[2].isText());
    EXPECT_EQ(flickering.tokens[2].sourceCharacter(), "c");    // a vanishing cell stands for the old character
    EXPECT_EQ(render(shorter.frame(0.5, false)), "ab");
}

TEST(TranscriptScrambleSession, WhitespaceNeverBecomesACell) {
    // Positions 1 and 3 are blank in both texts, the others are letters in both, so the sweep
    // meets old and new whitespace alike.
    const TranscriptScrambleSession session("a b\tc", "x\ny z", 0, 9,
                                            configuration(Config::From::left, "", true));
    for (double t = -0.1; t < 0.6; t += 0.01) {
        const auto frame = session.frame(t, false);
        for (const auto& token : frame.tokens) {
            if (!token.isText()) {
                const auto source = token.sourceCharacter().value_or("");
                EXPECT_TRUE(source != " " && source != "\n" && source != "\t") << t;
            }
        }
    }
    // With override, the initial frame shows old letters as resting cells and keeps the blanks.
    const auto initial = session.frame(-1, false);
    ASSERT_EQ(initial.tokens.size(), 5u);
    EXPECT_FALSE(initial.tokens[0].isText());
    EXPECT_EQ(initial.tokens[1].character(), " ");
    EXPECT_EQ(initial.tokens[3].character(), "\t");
}

TEST(TranscriptScrambleSession, GridsFollowTheCharacter) {
    const TranscriptScrambleSession session("", "你a你a你a你a", 0, 17);
    // The checks on cells sit inside a loop that would pass without meeting one; these flags prove
    // that both grids appeared. The limits are one bit per dot: 9 dots give at most 511, 6 dots at
    // most 63.
    bool sawChinese = false;
    bool sawLatin = false;
    for (double t = 0; t < 0.5; t += 0.005) {
        for (const auto& token : session.frame(t, false).tokens) {
            if (token.isText()) continue;
            if (*token.sourceCharacter() == "你") {
                EXPECT_EQ(token.grid(), TranscriptScrambleGrid::chinese3x3);
                EXPECT_LE(*token.pattern(), 511);
                sawChinese = true;
            } else {
                EXPECT_EQ(token.grid(), TranscriptScrambleGrid::english2x3);
                EXPECT_LE(*token.pattern(), 63);
                sawLatin = true;
            }
        }
    }
    EXPECT_TRUE(sawChinese && sawLatin);
    // The first character lies outside the basic plane and takes four bytes; the second is also
    // East Asian but not an ideograph, so neither byte length nor region decides.
    EXPECT_TRUE(TranscriptScrambleSession::isChineseCharacter("\xF0\xA0\x80\x80")); // U+20000
    EXPECT_FALSE(TranscriptScrambleSession::isChineseCharacter("\xE3\x81\x82"));   // hiragana
}

TEST(TranscriptScrambleSession, CursorShowsBeforeTheCells) {
    const TranscriptScrambleSession session("", "abcd", 0, 1, configuration(Config::From::left, "_|"));
    // Position 0 starts at 0; the spacing is 0.5 / 4, so the cursor's last character shows first.
    EXPECT_EQ(session.frame(0.01, false).tokens.at(0).character(), "|");
    EXPECT_EQ(session.frame(0.07, false).tokens.at(0).character(), "_");
    EXPECT_FALSE(session.frame(0.2, false).tokens.at(0).isText());
}

TEST(TranscriptScrambleConfiguration, LimitsAndComputedDuration) {
    // Settings out of range are limited; non-finite ones count as zero first, so a reveal always ends.
    const double inf = INFINITY;
    struct Case {
        const char* name;
        Config config;
        double perturbation;
    };
    const std::vector<Case> cases = {
        {"negative and out of range",
         Config(Config::From::left, false, Config::Ease::linear, Config::GlyphSet::braille, "", false, 3, -1, -2, -3, 0,
                -4, -5),
         1},
        {"infinite",
         Config(Config::From::left, false, Config::Ease::linear, Config::GlyphSet::braille, "", false, inf, inf, inf,
                inf, inf, inf, inf),
         0},
    };
    // The infinite row shows the order of the two steps: infinity turns into 0 first, so the
    // perturbation ends at 0, where limiting alone would give 1. Rates stop at 0.001 rather than 0
    // because time is divided by them; the gap between two starts is then at most 1000 s, long but
    // finite.
    for (const auto& c : cases) {
        EXPECT_EQ(c.config.perturbation, c.perturbation) << c.name;
        EXPECT_EQ(c.config.duration, 0) << c.name;
        EXPECT_EQ(c.config.delay, 0) << c.name;
        EXPECT_EQ(c.config.revealDelay, 0) << c.name;
        EXPECT_EQ(c.config.revealRate, 0.001) << c.name;
        EXPECT_EQ(c.config.settleDuration, 0) << c.name;
        EXPECT_EQ(c.config.settleRate, 0.001) << c.name;
    }
    // The infinite duration counts as 0 and so selects the computed length, here 0.25 + 2 / 50 =
    // 0.29 s for three positions.
    const Config endless(Config::From::left, false, Config::Ease::linear, Config::GlyphSet::braille, "", false, 0,
                         inf, 0, 0, 50, 0.25, 30);
    const TranscriptScrambleSession endlessSession("abc", "xyz", 0, 1, endless);
    EXPECT_TRUE(std::isfinite(endlessSession.animationDuration()));
    EXPECT_EQ(render(endlessSession.frame(endlessSession.animationDuration(), false)), "xyz");
    const Config& reference = Config::brailleReference();
    EXPECT_EQ(reference.duration, 0.5);
    EXPECT_EQ(reference.settleRate, 30);

    auto computed = configuration(Config::From::left, "", false, 0);
    // Eleven positions have ten gaps of 1 / 50 s, and the last one still needs 0.25 s to settle:
    // 0.45 s in all.
    const TranscriptScrambleSession eleven("", "abcdefghijk", 0, 1, computed);
    EXPECT_NEAR(eleven.animationDuration(), 0.25 + 10.0 / 50, 1e-12);
    auto delayed = configuration(Config::From::left, "", false, 0.5, 0.2);
    // The delay is part of the animation's length, 0.2 + 0.5 s. With a start at 1 nothing moves
    // before 1.2, so 1.19 still shows the old text.
    const TranscriptScrambleSession waiting("old", "new", 1, 1, delayed);
    EXPECT_NEAR(waiting.animationDuration(), 0.7, 1e-12);
    EXPECT_EQ(render(waiting.frame(1.19, false)), "old");
}

} // namespace
} // namespace kestrova
