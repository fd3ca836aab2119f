/*
 * Two policies are checked here through tables of inputs and expected results. The first scores
 * how doubtful a transcript is from its text, the audio duration, optional level and clipping
 * values and the number of partial revisions; the second picks between a primary and a secondary
 * transcript. The second takes its high-risk flag as a plain boolean, so its rows do not depend on
 * the scoring. Scores, reason codes and chosen texts are written out as literals, so a changed
 * limit or code has to be matched by its rows.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Recognition/VoiceASRReconciliationPolicy.h"
#include "KestrovaCore/Recognition/VoiceASRRiskPolicy.h"

namespace kestrova {
namespace {

using Strings = std::vector<std::string>;

// Scores add up per reason and stop at 1.0: a very short text (0.55) with a low level (0.3) gives
// 0.85, while the last row's 0.3 + 0.35 + 0.25 + 0.3 = 1.2 is reported as 1.0. Reasons are
// compared as a vector, so their order matters too.
TEST(VoiceASRRiskPolicy, ReasonsScoresAndThreshold) {
    struct Case {
        const char* name;
        std::string transcript;
        double duration;
        std::optional<double> rms;
        std::optional<double> clipping;
        std::int64_t revisions;
        double score;
        Strings reasons;
    };
    // Lengths count characters as a reader sees them, not bytes: "好" takes three UTF-8 bytes and
    // is still very short, and four thumbs with skin tones plus "ok" are a run of four in six. The
    // revision limit grows with the text: three characters are flagged at 8 but not 7, ten at 20
    // but not 19, six at 12.
    const Case cases[] = {
        {"short silence", "", 0.5, std::nullopt, std::nullopt, 0, 0, {}},
        {"no text with audio", "", 1.0, std::nullopt, std::nullopt, 0, 1.0, {"no_transcript_with_audio"}},
        {"whitespace is no text", " \n ", 0.8, std::nullopt, std::nullopt, 0, 1.0, {"no_transcript_with_audio"}},
        {"capped at one", "", 1.0, std::nullopt, 0.02, 0, 1.0, {"no_transcript_with_audio", "audio_clipping"}},
        {"empty after long audio is not also very short", "", 3.0, std::nullopt, std::nullopt, 0, 1.0,
         {"no_transcript_with_audio"}},
        {"one character after 3 s", "好", 3.0, std::nullopt, std::nullopt, 0, 0.55, {"very_short_transcript"}},
        {"two characters at 2.5 s", "好的", 2.5, std::nullopt, std::nullopt, 0, 0.55, {"very_short_transcript"}},
        {"three characters", "好的呀", 3.0, std::nullopt, std::nullopt, 0, 0, {}},
        {"short with low level", "好", 3.0, 0.001, std::nullopt, 0, 0.85,
         {"very_short_transcript", "very_low_audio_level"}},
        {"zero RMS adds nothing", "hello there", 1.0, 0.0, std::nullopt, 0, 0, {}},
        {"RMS at the limit adds nothing", "hello there", 1.0, 0.0015, std::nullopt, 0, 0, {}},
        {"clipping exactly 0.01", "hello there", 1.0, std::nullopt, 0.01, 0, 0.35, {"audio_clipping"}},
        {"clipping just below", "hello there", 1.0, std::nullopt, 0.0099, 0, 0, {}},
        {"three characters, 8 revisions", "abc", 1.0, std::nullopt, std::nullopt, 8, 0.25,
         {"unstable_partial_revisions"}},
        {"three characters, 7 revisions", "abc", 1.0, std::nullopt, std::nullopt, 7, 0, {}},
        {"ten characters need 20", "abcdefghij", 1.0, std::nullopt, std::nullopt, 19, 0, {}},
        {"ten characters, 20 revisions", "abcdefghij", 1.0, std::nullopt, std::nullopt, 20, 0.25,
         {"unstable_partial_revisions"}},
        {"four alike alone", "啊啊啊啊", 1.0, std::nullopt, std::nullopt, 0, 0, {}},
        {"four alike in six", "啊啊啊啊好的", 1.0, std::nullopt, std::nullopt, 0, 0.3, {"suspicious_repetition"}},
        {"runs of three", "aaabbb", 1.0, std::nullopt, std::nullopt, 0, 0, {}},
        {"emoji run", "👍🏽👍🏽👍🏽👍🏽ok", 1.0, std::nullopt, std::nullopt, 0, 0.3, {"suspicious_repetition"}},
        {"every rule in order", "嗯嗯嗯嗯嗯嗯", 1.0, 0.001, 0.5, 12, 1.0,
         {"very_low_audio_level", "audio_clipping", "unstable_partial_revisions", "suspicious_repetition"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto assessment = VoiceASRRiskPolicy::assess(c.transcript, c.duration, c.rms, c.clipping, c.revisions);
        // Sums such as 0.55 + 0.3 can miss the literal by a rounding step, so the score is
        // compared with a tolerance of a few units in the last place.
        EXPECT_DOUBLE_EQ(assessment.score, c.score);
        EXPECT_EQ(assessment.reasons, c.reasons);
        EXPECT_EQ(assessment.shouldRunSecondPass(), c.score >= 0.6);
    }
}

// No row above lands on the limit; the nearest scores are 0.55 and 0.85. Here 0.3 + 0.3 is an
// exact doubling, so the sum equals the literal 0.6 and has to pass an inclusive comparison.
TEST(VoiceASRRiskPolicy, SecondPassStartsAtExactlySixTenths) {
    const auto twoRules = VoiceASRRiskPolicy::assess("好好好好的的", 1.0, 0.001, std::nullopt, 0);
    EXPECT_EQ(twoRules.reasons, (Strings{"very_low_audio_level", "suspicious_repetition"}));
    EXPECT_TRUE(twoRules.shouldRunSecondPass());
    EXPECT_FALSE(VoiceASRRiskPolicy::assess("好", 3.0, std::nullopt, std::nullopt, 0).shouldRunSecondPass());
}

TEST(VoiceASRReconciliationPolicy, FiveOutcomes) {
    struct Case {
        const char* name;
        std::string primary;
        std::string secondary;
        Strings hotwords;
        bool highRisk;
        VoiceASRReconciliationDecision expected;
    };
    // "x" is listed to show that a one-character hotword is ignored; if it counted, "xbc" would
    // win over "abc".
    const Strings hotwords = {"Kestrova", "腾讯云", "x"};
    // Two empty texts report secondary_empty, so that check comes before primary_empty. To win a
    // disagreement, the secondary needs the high-risk flag, more hotword hits and a length ratio
    // within bounds, spaces included: 22 / 10 = 2.2 and 9 / 20 = 0.45 pass, 25 / 10 = 2.5 and 3 /
    // 26 do not. A hotword repeated in one text counts once, so "腾讯云腾讯云" ties 1 to 1 with "腾讯 abc"
    // and the primary stays.
    const Case cases[] = {
        {"secondary blank", " cloud text ", "  \n", hotwords, true, {"cloud text", "primary", "secondary_empty"}},
        {"both empty", "", "", hotwords, true, {"", "primary", "secondary_empty"}},
        {"primary empty", " ", " local text ", hotwords, true, {"local text", "secondary", "primary_empty"}},
        {"case, spaces and punctuation only", " Hello, World! ", "hello world", hotwords, true,
         {"Hello, World!", "primary", "engines_agree"}},
        {"full-width punctuation", "你好，世界。", "你好世界", hotwords, true, {"你好，世界。", "primary", "engines_agree"}},
        {"digits and symbols matter", "cost 5$", "cost 6$", hotwords, true,
         {"cost 5$", "primary", "disagreement_kept_primary"}},
        {"hotword recovered", "kestrel ova", "Kestrova ok", hotwords, true,
         {"Kestrova ok", "secondary", "active_hotword_recovered"}},
        {"recovered, ratio 2.2", "abcdefghij", "kestrova 1234567890123", hotwords, true,
         {"kestrova 1234567890123", "secondary", "active_hotword_recovered"}},
        {"recovered, ratio 0.45", "abcdefghijklmnopqrst", "kestrova1", hotwords, true,
         {"kestrova1", "secondary", "active_hotword_recovered"}},
        {"ratio 2.5 keeps primary", "abcdefghij", "kestrova 1234567890123456", hotwords, true,
         {"abcdefghij", "primary", "disagreement_kept_primary"}},
        {"ratio below 0.45 keeps primary", "abcdefghijklmnopqrstuvwxyz", "腾讯云", hotwords, true,
         {"abcdefghijklmnopqrstuvwxyz", "primary", "disagreement_kept_primary"}},
        {"not high risk", "kestrel ova", "Kestrova ok", hotwords, false,
         {"kestrel ova", "primary", "disagreement_kept_primary"}},
        {"equal hits", "Kestrova a", "Kestrova b", hotwords, true,
         {"Kestrova a", "primary", "disagreement_kept_primary"}},
        {"one-character hotword never counts", "abc", "xbc", hotwords, true,
         {"abc", "primary", "disagreement_kept_primary"}},
        {"a hotword counts once per text", "腾讯 abc", "腾讯云腾讯云", {"腾讯云", "abc"}, true,
         {"腾讯 abc", "primary", "disagreement_kept_primary"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The decision is compared as a whole: text, source and reason. The chosen text has to
        // come back without its outer spaces but with its own case and punctuation.
        EXPECT_EQ(VoiceASRReconciliationPolicy::reconcile(c.primary, c.secondary, c.hotwords, c.highRisk), c.expected);
    }
}

} // namespace
} // namespace kestrova
