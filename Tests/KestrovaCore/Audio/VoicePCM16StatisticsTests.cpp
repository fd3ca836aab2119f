/*
 * Checks two measurements of audio samples: the statistics gathered from 16-bit PCM, and the meter
 * level derived from RMS. Expected statistics are written out as formulas over the raw samples,
 * while the meter is tested through its sum-and-count, float and PCM inputs, which share one ramp.
 * Empty and malformed input has to give defined numbers instead of NaN.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaCore/Audio/VoiceAudioLevelMeter.h"
#include "KestrovaCore/Audio/VoicePCM16Statistics.h"
#include "Support/PCM16Bytes.h"

namespace kestrova {
namespace {

TEST(VoicePCM16Statistics, OnePassMeasurements) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::int64_t sampleCount;
        double rms;
        double peak;
        std::int64_t clipped;
    };
    // A sample counts as clipped from a magnitude of 32600 upward, so 32599 stays out and the
    // boundary case counts 2 of 3. Bytes are read low byte first: 0x10, 0x00 is 16, and the lone
    // 0xFF after it is no sample.
    const Case cases[] = {
        {"one byte", {0x01}, 0, 0, 0, 0},
        {"no bytes", {}, 0, 0, 0, 0},
        {"clipping boundary", testing::pcm16Bytes({32600, -32600, 32599}), 3,
         std::sqrt((2.0 * 32600 * 32600 + 32599.0 * 32599) / 3) / 32767, 32600.0 / 32767, 2},
        {"only -32768", testing::pcm16Bytes({-32768, -32768}), 2, 32768.0 / 32767, 32768.0 / 32767, 2},
        {"silence", testing::pcm16Bytes({0, 0, 0, 0}), 4, 0, 0, 0},
        {"odd last byte ignored", {0x10, 0x00, 0xFF}, 1, 16.0 / 32767, 16.0 / 32767, 0},
        {"negative peak", testing::pcm16Bytes({100, -300, 200}), 3,
         std::sqrt((100.0 * 100 + 300.0 * 300 + 200.0 * 200) / 3) / 32767, 300.0 / 32767, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto statistics = VoicePCM16Statistics::calculate(c.bytes);
        EXPECT_EQ(statistics.sampleCount, c.sampleCount);
        EXPECT_NEAR(statistics.rms, c.rms, 1e-12);
        EXPECT_DOUBLE_EQ(statistics.peak, c.peak);
        EXPECT_EQ(statistics.clippedSampleCount, c.clipped);
    }
}

TEST(VoicePCM16Statistics, ClippedSampleRatio) {
    EXPECT_DOUBLE_EQ(
        VoicePCM16Statistics::calculate(testing::pcm16Bytes({32600, -32600, 32599, 0})).clippedSampleRatio(), 0.5);
    // A count of zero or less yields 0 instead of a division, even when clipped samples are
    // recorded.
    EXPECT_EQ(VoicePCM16Statistics{}.clippedSampleRatio(), 0);
    EXPECT_EQ((VoicePCM16Statistics{.sampleCount = -1, .clippedSampleCount = 3}).clippedSampleRatio(), 0);
}

// Amplitude of a constant-magnitude signal whose RMS is `rms` of full scale, as float samples and as PCM.
std::vector<float> floatSamples(double rms, std::size_t count) {
    std::vector<float> samples(count);
    // Flipping the sign leaves the squares equal, so the RMS is the amplitude itself for a
    // non-empty signal. Rounding to float is why the meter test allows 1e-5 for these samples.
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 2 == 0 ? rms : -rms);
    return samples;
}

TEST(VoiceAudioLevelMeter, SmoothstepBetweenTheFloorAndTheCeiling) {
    struct Case {
        const char* name;
        double rms;
        double expected;
    };
    // The ramp spans 0.0012 to 0.034, a width of 0.0328, and follows t * t * (3 - 2t). A quarter
    // of the way up that is 0.0625 * 2.5 = 0.15625.
    const Case cases[] = {
        {"below the floor", 0.0005, 0},   {"at the floor", 0.0012, 0}, {"midpoint", 0.0176, 0.5},
        {"a quarter of the way", 0.0012 + 0.0328 / 4, 0.15625},     {"at the ceiling", 0.034, 1},
        {"above the ceiling", 0.5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This overload takes a sum of squares and a sample count, so the RMS is squared and
        // multiplied by 10 first.
        EXPECT_NEAR(VoiceAudioLevelMeter::normalizedLevel(c.rms * c.rms * 10, 10), c.expected, 1e-9);
        EXPECT_NEAR(VoiceAudioLevelMeter::normalizedLevel(floatSamples(c.rms, 64)), c.expected, 1e-5);
    }
}

TEST(VoiceAudioLevelMeter, DegenerateInputsGiveZero) {
    // A sum that is zero, negative or NaN, or a count of zero, gives 0. An infinite sum is the
    // exception and saturates at 1.
    EXPECT_EQ(VoiceAudioLevelMeter::normalizedLevel(1.0, 0), 0);
    EXPECT_EQ(VoiceAudioLevelMeter::normalizedLevel(0.0, 10), 0);
    EXPECT_EQ(VoiceAudioLevelMeter::normalizedLevel(-1.0, 10), 0);
    EXPECT_EQ(VoiceAudioLevelMeter::normalizedLevel(std::numeric_limits<double>::quiet_NaN(), 10), 0);
    EXPECT_EQ(VoiceAudioLevelMeter::normalizedLevel(std::numeric_limits<double>::infinity(), 10), 1);
    EXPECT_EQ(VoiceAudioLevelMeter::normalizedLevel(std::span<const float>()), 0);
    EXPECT_EQ(VoiceAudioLevelMeter::normalizedLevel(std::span<const std::uint8_t>()), 0);
    const std::vector<std::uint8_t> oneByte{0x7F};
    EXPECT_EQ(VoiceAudioLevelMeter::normalizedLevel(oneByte), 0);
}

TEST(VoiceAudioLevelMeter, PCMLevelUsesTheSamplesOverFullScale) {
    // 577 / 32767 is an RMS of about 0.0176: the middle of the ramp.
    EXPECT_NEAR(VoiceAudioLevelMeter::normalizedLevel(testing::pcm16Bytes({577, -577, 577, -577})), 0.5, 0.01);
    // 30 / 32767 is about 0.0009, under the floor of 0.0012; 2000 / 32767 is about 0.061, over the
    // ceiling of 0.034.
    EXPECT_EQ(VoiceAudioLevelMeter::normalizedLevel(testing::pcm16Bytes({30, -30})), 0);
    EXPECT_EQ(VoiceAudioLevelMeter::normalizedLevel(testing::pcm16Bytes({2000, -2000})), 1);
}

} // namespace
} // namespace kestrova
