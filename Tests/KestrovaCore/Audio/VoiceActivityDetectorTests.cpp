/*
 * Drives a detector that sorts audio frames by loudness into start, speech, tail, end and silence
 * decisions. Levels go through evaluate in order, because a decision depends on what earlier
 * frames left behind: whether speech was under way and how much of the tail budget remains. The
 * budget and threshold are passed straight in or worked out from a capture configuration, and both
 * routes clamp bad values. The static helpers that measure PCM and classify decisions need no
 * detector state.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaCore/Audio/VoiceActivityDetector.h"
#include "KestrovaCore/Audio/VoiceAudioPipelinePolicy.h"
#include "Support/PCM16Bytes.h"

namespace kestrova {
namespace {

using D = VoiceActivityDetector::FrameDecision;
// Both levels lie far from the 0.0035 threshold used in the sequence tests, so results there turn
// on frame order rather than on rounding.
constexpr double kLoud = 0.5;
constexpr double kQuiet = 0.001;

std::string describe(const std::vector<D>& decisions) {
    std::string text;
    for (const D d : decisions) text += std::string(toString(d)) + " ";
    return text;
}

TEST(VoiceActivityDetector, DecisionSequences) {
    struct Case {
        const char* name;
        std::int64_t budget;
        std::vector<double> rms;
        std::vector<D> expected;
    };
    // The budget counts the closing frame too: with 2, the first quiet frame is hangover and the
    // second speechEnd; with 1, the first quiet frame is already speechEnd. With 0 there is no
    // tail and so no speechEnd to wait for. A loud frame refills the budget.
    const Case cases[] = {
        {"budget 2: tail of two, then silence", 2, {kLoud, kLoud, kQuiet, kQuiet, kQuiet},
         {D::speechStart, D::speech, D::hangover, D::speechEnd, D::silence}},
        {"speech returning during hangover is not a new start", 2, {kLoud, kQuiet, kLoud},
         {D::speechStart, D::hangover, D::speech}},
        {"budget 0: first quiet frame is silence and no speechEnd", 0, {kLoud, kQuiet, kLoud},
         {D::speechStart, D::silence, D::speechStart}},
        {"budget 1: the single tail frame is the end", 1, {kLoud, kQuiet, kQuiet},
         {D::speechStart, D::speechEnd, D::silence}},
        {"quiet from the start", 3, {kQuiet, kQuiet}, {D::silence, D::silence}},
        {"hangover restarts after every loud frame", 2, {kLoud, kQuiet, kLoud, kQuiet, kQuiet, kQuiet},
         {D::speechStart, D::hangover, D::speech, D::hangover, D::speechEnd, D::silence}},
        {"threshold is inclusive", 1, {0.0035, 0.0034999}, {D::speechStart, D::speechEnd}},
        {"NaN counts as quiet", 1, {kLoud, std::numeric_limits<double>::quiet_NaN()}, {D::speechStart, D::speechEnd}},
        {"after speechEnd a loud frame starts anew", 1, {kLoud, kQuiet, kLoud}, {D::speechStart, D::speechEnd,
                                                                                  D::speechStart}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceActivityDetector detector(0.0035, c.budget);
        std::vector<D> decisions;
        for (const double rms : c.rms) decisions.push_back(detector.evaluate(rms));
        EXPECT_EQ(decisions, c.expected) << describe(decisions);
    }
}

TEST(VoiceActivityDetector, TenFramesOfTailAtTheSessionConfiguration) {
    VoiceActivityDetector detector(VoiceAudioPipelinePolicy::configuration(40, false));
    EXPECT_EQ(detector.hangoverFrameBudget(), 10);
    EXPECT_EQ(detector.evaluate(kLoud), D::speechStart);
    std::vector<D> tail;
    // Eleven quiet frames against a budget of 10: nine are hangover, the tenth is speechEnd, and
    // one more shows that silence follows.
    for (int i = 0; i < 11; ++i) tail.push_back(detector.evaluate(kQuiet));
    std::vector<D> expected(9, D::hangover);
    expected.push_back(D::speechEnd);
    expected.push_back(D::silence);
    EXPECT_EQ(tail, expected) << describe(tail);
}

TEST(VoiceActivityDetector, BudgetAndThresholdFromConfiguration) {
    struct Case {
        const char* name;
        std::int64_t hangover;
        std::int64_t frame;
        double threshold;
        std::int64_t budget;
        double expectedThreshold;
    };
    // The budget is hangover over frame duration, rounded up so the tail is not cut short: 400 /
    // 30 = 13.33 gives 14. Raising the frame duration to at least 1 ms also rules out a division
    // by zero.
    const Case cases[] = {
        {"400 ms over 40 ms", 400, 40, 0.0035, 10, 0.0035},
        {"400 ms over 30 ms rounds up", 400, 30, 0.0035, 14, 0.0035},
        {"zero frame duration counts as 1 ms", 400, 0, 0.0035, 400, 0.0035},
        {"negative frame duration counts as 1 ms", 5, -20, 0.0035, 5, 0.0035},
        {"negative hangover gives no tail", -100, 40, 0.0035, 0, 0.0035},
        {"negative threshold becomes 0", 0, 40, -0.5, 0, 0},
        {"NaN threshold becomes 0", 0, 40, std::numeric_limits<double>::quiet_NaN(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AudioCaptureConfiguration configuration{16000, 1, c.frame, false, true, c.threshold, c.hangover, 1};
        const VoiceActivityDetector detector(configuration);
        EXPECT_EQ(detector.hangoverFrameBudget(), c.budget);
        EXPECT_EQ(detector.rmsThreshold(), c.expectedThreshold);
    }
    const VoiceActivityDetector direct(-1, -3);
    EXPECT_EQ(direct.rmsThreshold(), 0);
    EXPECT_EQ(direct.hangoverFrameBudget(), 0);
}

TEST(VoiceActivityDetector, ZeroThresholdMakesEveryFrameSpeechEvenAnEmptyOne) {
    // The comparison is inclusive, so RMS 0 reaches a threshold of 0. An empty span measures as 0
    // and opens speech, which makes the silent samples after it a continuation.
    VoiceActivityDetector detector(0, 0);
    EXPECT_EQ(detector.evaluate(std::span<const std::uint8_t>()), D::speechStart);
    EXPECT_EQ(detector.evaluate(testing::pcm16Bytes({0, 0})), D::speech);
}

TEST(VoiceActivityDetector, ResetForgetsSpeechAndTail) {
    VoiceActivityDetector detector(0.0035, 5);
    detector.evaluate(kLoud);
    // Without the reset the next quiet frame would be hangover from the budget of 5, and the loud
    // one after it speech instead of speechStart.
    detector.reset();
    EXPECT_FALSE(detector.wasSpeech());
    EXPECT_EQ(detector.remainingHangoverFrames(), 0);
    EXPECT_EQ(detector.evaluate(kQuiet), D::silence);
    EXPECT_EQ(detector.evaluate(kLoud), D::speechStart);
}

TEST(VoiceActivityDetector, DecisionProperties) {
    struct Case {
        D decision;
        bool isSpeech;
        bool forwards;
    };
    // Forwarding is wider than speech: hangover and speechEnd are passed on although they are
    // quiet. Of the five decisions listed, silence alone is held back.
    const Case cases[] = {{D::silence, false, false},
                          {D::speechStart, true, true},
                          {D::speech, true, true},
                          {D::hangover, false, true},
                          {D::speechEnd, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.decision));
        EXPECT_EQ(VoiceActivityDetector::isSpeech(c.decision), c.isSpeech);
        EXPECT_EQ(VoiceActivityDetector::shouldForward(c.decision), c.forwards);
    }
}

TEST(VoiceActivityDetector, RMSOfPCM) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        double expected;
    };
    // Samples are divided by 32767, so -32768 lands just above 1 and callers cannot assume a range
    // of 0 to 1. For {16384, 0} the mean square is half of 16384 squared, which gives about
    // 0.3536.
    const Case cases[] = {
        {"no bytes", {}, 0},
        {"one byte", {0x7F}, 0},
        {"full scale", testing::pcm16Bytes({32767, -32767}), 1},
        {"odd last byte ignored", [] { auto b = testing::pcm16Bytes({32767}); b.push_back(0x55); return b; }(), 1},
        {"half of full scale and silence", testing::pcm16Bytes({16384, 0}), std::sqrt(0.5) * 16384 / 32767},
        {"-32768 is slightly above 1", testing::pcm16Bytes({-32768}), 32768.0 / 32767.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(VoiceActivityDetector::rms(c.bytes), c.expected);
    }
}

} // namespace
} // namespace kestrova
