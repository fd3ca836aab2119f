/*
 * Checks the path of captured audio from an input buffer to an outgoing frame: conversion to
 * 16-bit samples, gain, then measurement and the speech decision. The gain and the output capacity
 * are also tested alone, because their limits and odd inputs are hard to reach through a whole
 * buffer.
 */
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaHost/Audio/AudioCaptureFrameProcessor.h"
#include "Support/PCM16Bytes.h"

namespace kestrova {
namespace {

// Samples are clamped before they become integers, since converting an out-of-range double to a
// 16-bit integer is undefined in C++.
TEST(AudioCaptureFrameProcessor, GainClampsThenTruncatesTowardZero) {
    struct Case {
        const char* name;
        double gain;
        std::vector<std::int16_t> input;
        std::vector<std::int16_t> expected;
    };
    // With a gain of 1.5, 3 becomes 4.5 and then 4, and -3 becomes -4 and not -5. The sample 21845
    // gives 32767.5 and is clamped to 32767. An infinite gain times 0 is NaN, which has to end as
    // 0 like every other NaN.
    const Case cases[] = {
        {"doubling clips at both ends", 2.0, {20000, -20000, 100}, {32767, -32768, 200}},
        {"halving truncates toward zero", 0.5, {3, -3, 1, -1}, {1, -1, 0, 0}},
        {"exactly 1 leaves samples as they are", 1.0, {-32768, 32767, 5}, {-32768, 32767, 5}},
        {"fractional gain truncates", 1.5, {3, -3, 21845}, {4, -4, 32767}},
        {"infinite gain saturates", std::numeric_limits<double>::infinity(), {1, -1, 0}, {32767, -32768, 0}},
        {"NaN gain gives silence", std::numeric_limits<double>::quiet_NaN(), {1000, -1000}, {0, 0}},
        {"no samples", 2.0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The gain is applied in place, so each case works on a copy.
        auto samples = c.input;
        AudioCaptureFrameProcessor::applyGain(samples, c.gain);
        EXPECT_EQ(samples, c.expected);
    }
}

TEST(AudioCaptureFrameProcessor, OutputCapacity) {
    struct Case {
        const char* name;
        std::size_t frames;
        double inputRate;
        double outputRate;
        std::size_t expected;
    };
    // 160 frames from 16 to 48 kHz make 480, plus one spare. Going from 48 to 16 kHz would need
    // only about 160, yet the result does not drop below the input count of 480. Without frames or
    // a usable rate it is 1, never 0.
    const Case cases[] = {
        {"downsampling keeps the input count", 480, 48000, 16000, 480},
        {"upsampling scales and adds one", 160, 16000, 48000, 481},
        {"44.1 kHz to 48 kHz rounds up", 441, 44100, 48000, 481},
        {"no frames", 0, 48000, 16000, 1},
        {"no input rate", 480, 0, 16000, 1},
        {"NaN output rate", 480, 48000, std::numeric_limits<double>::quiet_NaN(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioCaptureFrameProcessor::outputCapacity(c.frames, c.inputRate, c.outputRate), c.expected);
    }
}

// The gain of 2.0 turns 20000 into 40000, beyond the 16-bit range, so both samples clip. A clipped
// count of 2 shows that the measurement follows the gain, as the converted input alone stays
// within range.
TEST(AudioCaptureFrameProcessor, FrameCarriesTheConfiguredFormatAndMeasurementsAfterGain) {
    const AudioCaptureConfiguration configuration{16000, 1, 40, false, true, 0.0035, 400, 2.0};
    auto converter = AudioConverter::make({AudioSampleFormat::float32, 16000, 1}, {AudioSampleFormat::int16, 16000, 1});
    ASSERT_NE(converter, nullptr);
    AudioCaptureFrameProcessor processor(configuration, std::move(converter));
    // Dividing by 32768 expresses the samples as floats, so they convert to exactly 20000 and
    // -20000.
    const AudioPCMBuffer loud{{AudioSampleFormat::float32, 16000, 1}, 2, {20000.0f / 32768, -20000.0f / 32768}};
    const auto output = processor.process(loud);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->frame, AudioPCMFrame(testing::pcm16Bytes({32767, -32768}), 16000, 1));
    EXPECT_EQ(output->statistics.clippedSampleCount, 2);
    EXPECT_EQ(output->decision, VoiceActivityDetector::FrameDecision::speechStart);

    // The rate differs from the 16000 the converter was made for, so there is no output instead of
    // a frame at the wrong speed. A buffer without frames gives none either.
    const AudioPCMBuffer wrongFormat{{AudioSampleFormat::float32, 48000, 1}, 2, {0.1f, 0.1f}};
    EXPECT_FALSE(processor.process(wrongFormat).has_value());
    const AudioPCMBuffer empty{{AudioSampleFormat::float32, 16000, 1}, 0, {}};
    EXPECT_FALSE(processor.process(empty).has_value());
}

} // namespace
} // namespace kestrova
