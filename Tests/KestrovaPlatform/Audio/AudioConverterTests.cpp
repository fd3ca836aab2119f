/*
 * Feeds generated sine tones through the converter from float input to 16-bit output and measures
 * what comes out: frame counts, level, zero crossings and exact sample values. The tone helpers
 * build consecutive buffers of one continuous signal, because the converter keeps state from one
 * call to the next and a break in phase would look like a converter error. Each test therefore
 * makes its own converter, and a stream has to be fed to it in order. The remaining tests cover
 * refused formats, rounding, saturation and input held back for lack of room.
 */
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaPlatform/Audio/AudioConverter.h"

namespace kestrova {
namespace {

AudioStreamFormat floatFormat(double rate, std::uint32_t channels) {
    return {AudioSampleFormat::float32, rate, channels};
}
AudioStreamFormat int16Format(double rate, std::uint32_t channels) {
    return {AudioSampleFormat::int16, rate, channels};
}

// A sine on every channel (scaled per channel), `frames` long, starting at frame `offset` of a continuous tone.
AudioPCMBuffer sineBuffer(const AudioStreamFormat& format, std::size_t offset, std::size_t frames, double frequency,
                          std::vector<float> channelScale) {
    AudioPCMBuffer buffer{format, static_cast<std::uint32_t>(frames), {}};
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // Time counts from the start of the whole tone, not of this buffer, so the buffer at
        // offset 480 continues the phase where the one at offset 0 ended.
        const double t = static_cast<double>(offset + frame) / format.sampleRate;
        const auto value = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * t));
        for (std::uint32_t channel = 0; channel < format.channelCount; ++channel) {
            // Samples are interleaved, frame by frame; channelScale needs one entry for each
            // channel of the format.
            buffer.samples.push_back(value * channelScale[channel]);
        }
    }
    return buffer;
}

// Converts consecutive buffers of `chunk` frames and returns everything produced.
std::vector<std::int16_t> convertInChunks(AudioConverter& converter, std::size_t totalFrames, std::size_t chunk,
                                          double frequency, std::vector<float> scale, std::vector<std::size_t>* sizes) {
    std::vector<std::int16_t> all;
    const auto& in = converter.inputFormat();
    const auto& out = converter.outputFormat();
    for (std::size_t offset = 0; offset < totalFrames; offset += chunk) {
        // The last buffer is shorter when totalFrames is not a multiple of chunk.
        const std::size_t frames = std::min(chunk, totalFrames - offset);
        // Rounds the expected output up and adds a spare frame: 480 frames from 48 kHz to 16 kHz
        // give 160 + 1 = 161. The buffer below is then made at least as long as the input, here
        // 480 frames.
        const auto capacity = static_cast<std::size_t>(std::ceil(frames * out.sampleRate / in.sampleRate)) + 1;
        std::vector<std::int16_t> output(std::max(capacity, frames) * out.channelCount);
        const auto produced = converter.convert(sineBuffer(in, offset, frames, frequency, scale), output);
        EXPECT_TRUE(produced.has_value());
        if (!produced) break;
        if (sizes) sizes->push_back(*produced);
        // The converter reports frames, not samples, so the count is multiplied by the channels;
        // the unused tail of the output is dropped.
        all.insert(all.end(), output.begin(),
                   output.begin() + static_cast<std::ptrdiff_t>(*produced * out.channelCount));
    }
    return all;
}

// Returns the level on the float scale, where full scale is 1.0. The first `skip` samples are left
// out so that the filter's start does not count; there must be more samples than that, or the
// division is by zero.
double rms(const std::vector<std::int16_t>& samples, std::size_t skip) {
    double sum = 0;
    for (std::size_t i = skip; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(samples.size() - skip)) / 32768.0;
}

TEST(AudioConverter, RefusesConversionsItCannotDo) {
    struct Case {
        const char* name;
        AudioStreamFormat input;
        AudioStreamFormat output;
        bool supported;
    };
    // In these rows the channel counts must be equal or one side must be mono, so 4 to 4 passes
    // and 3 to 2 does not. The rate 5e9 is above 4294967295, the largest 32-bit value.
    const Case cases[] = {
        {"48 kHz stereo to 16 kHz mono", floatFormat(48000, 2), int16Format(16000, 1), true},
        {"44.1 kHz mono to 16 kHz mono", floatFormat(44100, 1), int16Format(16000, 1), true},
        {"mono spread to stereo", floatFormat(16000, 1), int16Format(16000, 2), true},
        {"same channels", floatFormat(48000, 4), int16Format(16000, 4), true},
        {"three channels to two", floatFormat(48000, 3), int16Format(16000, 2), false},
        {"integer input", int16Format(48000, 1), int16Format(16000, 1), false},
        {"float output", floatFormat(48000, 1), floatFormat(16000, 1), false},
        {"fractional target rate", floatFormat(48000, 1), int16Format(16000.5, 1), false},
        {"target rate beyond 32 bits", floatFormat(48000, 1), int16Format(5e9, 1), false},
        {"zero input rate", floatFormat(0, 1), int16Format(16000, 1), false},
        {"no input channels", floatFormat(48000, 0), int16Format(16000, 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioConverter::make(c.input, c.output) != nullptr, c.supported);
    }
}

TEST(AudioConverter, DownsamplesStereoToMonoKeepingToneAndLevel) {
    auto converter = AudioConverter::make(floatFormat(48000, 2), int16Format(16000, 1));
    ASSERT_NE(converter, nullptr);
    std::vector<std::size_t> sizes;
    // One second in 480-frame buffers makes 100 calls, each giving 480 / 3 = 160 frames, 16000 in
    // total.
    const auto output = convertInChunks(*converter, 48000, 480, 440, {1.0f, 1.0f}, &sizes);
    // Each 10 ms buffer gives 10 ms of output.
    for (const auto size : sizes) EXPECT_EQ(size, 160u);
    ASSERT_EQ(output.size(), 16000u);
    // A 0.5 amplitude sine has an RMS of 0.354; the filter passes 440 Hz unchanged.
    EXPECT_NEAR(rms(output, 200), 0.5 / std::sqrt(2.0), 0.01);
    // 440 Hz over the last 0.9 s crosses zero about 792 times upward and downward.
    int crossings = 0;
    // Starts after 0.1 s (1600 samples) and counts sign changes, with zero taken as positive: 0.9
    // s x 440 Hz x 2 = 792.
    for (std::size_t i = 1601; i < output.size(); ++i) crossings += (output[i - 1] < 0) != (output[i] < 0);
    EXPECT_NEAR(crossings, 792, 4);
}

TEST(AudioConverter, MixesChannelsByAveraging) {
    struct Case {
        const char* name;
        std::vector<float> scale;
        double expectedRMS;
    };
    // Averaging gives (v - v) / 2 = 0 for the first row and (v + 0) / 2 for the second, which
    // turns the 0.5 amplitude into 0.25.
    const Case cases[] = {
        {"opposite channels cancel", {1.0f, -1.0f}, 0},
        {"one silent channel halves the level", {1.0f, 0.0f}, 0.25 / std::sqrt(2.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new converter for each case, so no filter state from the previous tone leaks into the
        // measurement.
        auto converter = AudioConverter::make(floatFormat(48000, 2), int16Format(16000, 1));
        ASSERT_NE(converter, nullptr);
        const auto output = convertInChunks(*converter, 9600, 480, 440, c.scale, nullptr);
        EXPECT_NEAR(rms(output, 200), c.expectedRMS, 0.005);
    }
}

TEST(AudioConverter, FilterStateCarriesAcrossBuffers) {
    // Converting in 480-frame buffers must give the same signal as converting it all at once: a converter that
    // restarted its filter per buffer would put a transient at every buffer edge.
    auto chunked = AudioConverter::make(floatFormat(48000, 1), int16Format(16000, 1));
    auto whole = AudioConverter::make(floatFormat(48000, 1), int16Format(16000, 1));
    const auto a = convertInChunks(*chunked, 9600, 480, 1000, {1.0f}, nullptr);
    const auto b = convertInChunks(*whole, 9600, 9600, 1000, {1.0f}, nullptr);
    ASSERT_EQ(a.size(), b.size());
    int largestDifference = 0;
    // The difference is computed as int, so two 16-bit extremes cannot overflow it. One step is
    // allowed for rounding.
    for (std::size_t i = 0; i < a.size(); ++i) largestDifference = std::max(largestDifference, std::abs(a[i] - b[i]));
    EXPECT_LE(largestDifference, 1);
}

TEST(AudioConverter, Converts44100HzBuffersToWholeRunsOf16kHz) {
    auto converter = AudioConverter::make(floatFormat(44100, 1), int16Format(16000, 1));
    ASSERT_NE(converter, nullptr);
    std::vector<std::size_t> sizes;
    // 441 frames at 44.1 kHz last exactly 10 ms, which is 160 frames at 16 kHz, so no call may
    // give 159 or 161 even though the ratio 160/441 is not a simple one.
    convertInChunks(*converter, 44100, 441, 300, {1.0f}, &sizes);
    for (const auto size : sizes) EXPECT_EQ(size, 160u);
}

TEST(AudioConverter, EqualRatesQuantiseExactly) {
    auto converter = AudioConverter::make(floatFormat(16000, 1), int16Format(16000, 1));
    ASSERT_NE(converter, nullptr);
    // Full scale is 32768; halves round away from zero; out-of-range values saturate; NaN becomes silence.
    AudioPCMBuffer buffer{floatFormat(16000, 1),
                          9,
                          {20000.0f / 32768, -20000.0f / 32768, 1.0f, -1.0f, 2.5f, std::nanf(""), 0.5f / 32768,
                           -0.5f / 32768, 0.49f / 32768}};
    std::vector<std::int16_t> output(9);
    ASSERT_EQ(converter->convert(buffer, output), 9u);
    // 1.0 would be 32768, one more than a 16-bit sample can hold, so it becomes 32767, while -1.0
    // fits exactly. Half a step rounds to 1 or -1 and 0.49 of a step to 0.
    EXPECT_EQ(output, (std::vector<std::int16_t>{20000, -20000, 32767, -32768, 32767, 0, 1, -1, 0}));
}

TEST(AudioConverter, InputThatDoesNotFitComesOutNextTime) {
    auto converter = AudioConverter::make(floatFormat(16000, 1), int16Format(16000, 1));
    ASSERT_NE(converter, nullptr);
    AudioPCMBuffer first{floatFormat(16000, 1), 4, {0.1f, 0.2f, 0.3f, 0.4f}};
    AudioPCMBuffer second{floatFormat(16000, 1), 1, {0.5f}};
    std::vector<std::int16_t> small(3);
    // There is room for three of the four frames; the converter has to keep 0.4 for the next call.
    ASSERT_EQ(converter->convert(first, small), 3u);
    std::vector<std::int16_t> rest(4);
    // One new frame goes in and two come out, the held one first, so the order of the signal is
    // kept. The count tells how much of the larger output is valid.
    ASSERT_EQ(converter->convert(second, rest), 2u);
    EXPECT_EQ(rest[0], static_cast<std::int16_t>(std::lrint(0.4f * 32768)));
    EXPECT_EQ(rest[1], static_cast<std::int16_t>(std::lrint(0.5f * 32768)));
}

TEST(AudioConverter, RejectsBuffersInAnotherFormat) {
    auto converter = AudioConverter::make(floatFormat(48000, 2), int16Format(16000, 1));
    ASSERT_NE(converter, nullptr);
    std::vector<std::int16_t> output(400);
    AudioPCMBuffer mono{floatFormat(48000, 1), 2, {0.1f, 0.2f}};
    EXPECT_EQ(converter->convert(mono, output), std::nullopt);
    // Four stereo frames need eight samples and only two are present; the declared frame length
    // must be backed by data.
    AudioPCMBuffer shortOfSamples{floatFormat(48000, 2), 4, {0.1f, 0.2f}};
    EXPECT_EQ(converter->convert(shortOfSamples, output), std::nullopt);
}

} // namespace
} // namespace kestrova
