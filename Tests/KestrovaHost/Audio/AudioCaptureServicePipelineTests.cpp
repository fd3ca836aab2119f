#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaCore/Audio/VoiceAudioPipelinePolicy.h"
#include "KestrovaCore/Audio/VoicePCM16Statistics.h"
#include "Support/PCM16Bytes.h"
#include "AudioCaptureServiceTestSupport.h"

namespace kestrova {
namespace {

using testing::Decision;
using Segment = SimulatedAudioSignal::Segment;

class AudioCaptureServicePipelineTest : public testing::AudioCaptureServiceFixture {};

// Speech-like bursts in silence: 0.3 s quiet, 0.2 s tone, 0.5 s quiet, 0.1 s tone, 0.2 s quiet.
std::shared_ptr<const SimulatedAudioSignal> burstsAndSilence(double rate, std::uint32_t channels) {
    return SimulatedAudioSignal::generated(
        rate, channels, {{0.3, 0, 0}, {0.2, 440, 0.3}, {0.5, 0, 0}, {0.1, 440, 0.3}, {0.2, 0, 0}});
}

TEST_F(AudioCaptureServicePipelineTest, StereoWAVBecomes16kHzMonoFramesWithDetectionAndHangover) {
    addDevice(1, "builtin", throughWAVFile(*burstsAndSilence(48000, 2)));
    captureAll(VoiceAudioPipelinePolicy::configuration(40, false));

    const auto metrics = recorder.metrics();
    // One metrics record per delivered 10 ms buffer, each 160 mono samples: sizes follow the device, not the
    // 40 ms (1,920 frames of the 48 kHz input) the tap asked for.
    ASSERT_EQ(metrics.size(), 130u);
    EXPECT_EQ(engine->requestedTapBufferSize(), 1920u);
    for (const auto& m : metrics) EXPECT_EQ(m.sampleCount, 160);

    // Leading silence is measured but not forwarded; each burst is speech (one buffer longer at most, for the
    // resampler's delay), then exactly 9 hangover frames and one speechEnd keep the tail; then silence.
    const auto decisionRuns = testing::runs(metrics);
    SCOPED_TRACE(testing::describe(decisionRuns));
    ASSERT_EQ(decisionRuns.size(), 11u);
    const std::vector<Decision> shape = {Decision::silence,     Decision::speechStart, Decision::speech,
                                         Decision::hangover,    Decision::speechEnd,   Decision::silence,
                                         Decision::speechStart, Decision::speech,      Decision::hangover,
                                         Decision::speechEnd,   Decision::silence};
    for (std::size_t i = 0; i < shape.size(); ++i) EXPECT_EQ(decisionRuns[i].first, shape[i]) << i;
    EXPECT_EQ(decisionRuns[0].second, 30u);
    EXPECT_EQ(decisionRuns[1].second, 1u);
    EXPECT_GE(decisionRuns[2].second, 19u);
    EXPECT_LE(decisionRuns[2].second, 20u);
    EXPECT_EQ(decisionRuns[3].second, 9u);
    EXPECT_EQ(decisionRuns[4].second, 1u);
    EXPECT_GE(decisionRuns[7].second, 9u);
    EXPECT_LE(decisionRuns[7].second, 10u);
    EXPECT_EQ(decisionRuns[8].second, 9u);
    EXPECT_EQ(decisionRuns[9].second, 1u);
    // Each burst starts being speech in the buffer where the signal has it: at 0.3 s and at 1.0 s.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < metrics.size(); ++i) {
        if (metrics[i].vadDecision == Decision::speechStart) starts.push_back(i);
    }
    EXPECT_EQ(starts, (std::vector<std::size_t>{30, 100}));
    for (const auto& m : metrics) EXPECT_EQ(m.isSpeech, VoiceActivityDetector::isSpeech(m.vadDecision));

    // Tails are the quiet frames the detector still forwards; speech frames carry the tone at its level.
    std::size_t fullToneFrames = 0;
    for (const auto& m : metrics) {
        if (m.vadDecision == Decision::hangover || m.vadDecision == Decision::speechEnd) {
            EXPECT_LT(m.rms, 0.0035);
        }
        fullToneFrames += m.isSpeech && std::abs(m.rms - 0.3 / std::sqrt(2.0)) < 0.01;
    }
    EXPECT_GE(fullToneFrames, 28u); // 30 buffers of tone, less the two that only partly hold it

    // Metrics always come first; a frame follows exactly the metrics that did not say silence.
    const auto events = recorder.events();
    std::size_t frames = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_TRUE(events[i].onCallbackQueue);
        if (!events[i].isFrame) {
            const bool forwarded = i + 1 < events.size() && events[i + 1].isFrame;
            EXPECT_EQ(forwarded, events[i].metrics.vadDecision != Decision::silence) << i;
            continue;
        }
        ++frames;
        ASSERT_GT(i, 0u);
        ASSERT_FALSE(events[i - 1].isFrame);
        const auto& frame = events[i].frame;
        EXPECT_EQ(frame.sampleRate, 16000);
        EXPECT_EQ(frame.channelCount, 1);
        EXPECT_EQ(static_cast<std::int64_t>(frame.pcm16LittleEndian.size()), 2 * events[i - 1].metrics.sampleCount);
        EXPECT_EQ(VoicePCM16Statistics::calculate(frame.pcm16LittleEndian).rms, events[i - 1].metrics.rms);
    }
    std::size_t forwardedDecisions = 0;
    for (const auto& m : metrics) forwardedDecisions += m.vadDecision != Decision::silence;
    EXPECT_EQ(frames, forwardedDecisions);
}

TEST_F(AudioCaptureServicePipelineTest, RawPCMProfileForwardsEveryFrameAsSpeech) {
    addDevice(1, "builtin", burstsAndSilence(48000, 2));
    captureAll(VoiceAudioPipelinePolicy::configuration(40, true));
    const auto metrics = recorder.metrics();
    ASSERT_EQ(metrics.size(), 130u);
    for (const auto& m : metrics) {
        EXPECT_TRUE(m.isSpeech);
        EXPECT_EQ(m.vadDecision, Decision::speech);
    }
    EXPECT_EQ(recorder.frameCount(), 130u);
}

TEST_F(AudioCaptureServicePipelineTest, FrameSizesFollowWhateverTheDeviceDelivers) {
    struct Case {
        const char* name;
        double rate;
        std::uint32_t channels;
        std::uint32_t bufferFrames;
        double seconds;
        std::vector<std::int64_t> expectedSampleCounts;
    };
    const Case cases[] = {
        {"44.1 kHz mono in 441-frame buffers", 44100, 1, 441, 0.03, {160, 160, 160}},
        {"48 kHz stereo in 960-frame buffers", 48000, 2, 960, 0.04, {320, 320}},
        {"16 kHz mono in 1024-frame buffers", 16000, 1, 1024, 0.128, {1024, 1024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addDevice(1, "device", SimulatedAudioSignal::generated(c.rate, c.channels, {{c.seconds, 300, 0.2}}),
                  c.bufferFrames);
        recorder.clear();
        captureAll(VoiceAudioPipelinePolicy::configuration(40, true));
        service->stop();
        std::vector<std::int64_t> counts;
        for (const auto& m : recorder.metrics()) counts.push_back(m.sampleCount);
        EXPECT_EQ(counts, c.expectedSampleCounts);
    }
}

// A device without a buffer size of its own delivers what the tap asks for, as the sound server does: the tap asks
// for the configured 40 ms in frames of the input's own rate, so every frame lasts 40 ms whatever the input's rate.
TEST_F(AudioCaptureServicePipelineTest, TheTapAsksForTheConfiguredDurationAtTheInputsRate) {
    struct Case {
        const char* name;
        double rate;
        std::uint32_t channels;
        std::uint32_t expectedRequest;
    };
    const Case cases[] = {
        {"48 kHz stereo", 48000, 2, 1920},
        {"44.1 kHz mono", 44100, 1, 1764},
        {"16 kHz mono", 16000, 1, 640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addDevice(1, "device", SimulatedAudioSignal::generated(c.rate, c.channels, {{0.12, 300, 0.2}}), 0);
        recorder.clear();
        captureAll(VoiceAudioPipelinePolicy::configuration(40, true));
        EXPECT_EQ(engine->requestedTapBufferSize(), c.expectedRequest);
        service->stop();
        std::vector<std::int64_t> counts;
        for (const auto& m : recorder.metrics()) counts.push_back(m.sampleCount);
        EXPECT_EQ(counts, (std::vector<std::int64_t>{640, 640, 640}));
    }
}

// The hangover is counted in frames and means 400 ms of 40 ms frames: a pause between two words shorter than that
// reaches the recogniser whole, whatever rate the input runs at.
TEST_F(AudioCaptureServicePipelineTest, APauseShorterThanTheHangoverIsForwardedWhole) {
    // 0.2 s quiet, 0.4 s speech, a 0.3 s pause, 0.4 s speech, 0.6 s quiet, from a 48 kHz stereo input.
    addDevice(1, "device",
              SimulatedAudioSignal::generated(48000, 2, {{0.2, 0, 0}, {0.4, 440, 0.3}, {0.3, 0, 0}, {0.4, 440, 0.3},
                                                         {0.6, 0, 0}}),
              0);
    captureAll(VoiceAudioPipelinePolicy::configuration(40, false));
    const auto metrics = recorder.metrics();
    const auto decisionRuns = testing::runs(metrics);
    SCOPED_TRACE(testing::describe(decisionRuns));
    // Quiet, then one stretch of forwarded frames from the first word to the second's hangover, then quiet.
    ASSERT_EQ(decisionRuns.size(), 8u);
    const std::vector<Decision> shape = {Decision::silence,  Decision::speechStart, Decision::speech,
                                         Decision::hangover, Decision::speech,      Decision::hangover,
                                         Decision::speechEnd, Decision::silence};
    for (std::size_t i = 0; i < shape.size(); ++i) EXPECT_EQ(decisionRuns[i].first, shape[i]) << i;
    // Every sample of the pause went out: the forwarded audio spans both words and the pause between them.
    std::int64_t forwardedSamples = 0;
    for (const auto& frame : recorder.frames()) forwardedSamples += frame.pcm16LittleEndian.size() / 2;
    EXPECT_GE(forwardedSamples, static_cast<std::int64_t>((0.4 + 0.3 + 0.4) * 16000));
}

TEST_F(AudioCaptureServicePipelineTest, GainAppliesBeforeMeasurement) {
    // At 16 kHz mono nothing is resampled, so the samples reach the gain exactly.
    const std::vector<float> samples = {20000.0f / 32768, -20000.0f / 32768, 3.0f / 32768, -3.0f / 32768};
    struct Case {
        const char* name;
        double gain;
        std::vector<std::int16_t> expected;
        std::int64_t clipped;
    };
    const Case cases[] = {
        {"gain 2 clips", 2.0, {32767, -32768, 6, -6}, 2},
        {"gain 0.5 truncates toward zero", 0.5, {10000, -10000, 1, -1}, 0},
        {"gain 1 leaves samples alone", 1.0, {20000, -20000, 3, -3}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addDevice(1, "device", std::make_shared<const SimulatedAudioSignal>(16000, 1, samples), 4);
        recorder.clear();
        auto configuration = VoiceAudioPipelinePolicy::configuration(40, true);
        configuration.postProcessingGain = c.gain;
        captureAll(configuration);
        service->stop();
        const auto frames = recorder.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(testing::pcm16Samples(frames[0].pcm16LittleEndian), c.expected);
        EXPECT_EQ(recorder.metrics()[0].clippedSampleCount, c.clipped);
    }
}

TEST_F(AudioCaptureServicePipelineTest, SilentFrameIsMeasuredButNotForwarded) {
    addDevice(1, "device", SimulatedAudioSignal::generated(16000, 1, {{0.04, 0, 0}}), 640);
    captureAll(VoiceAudioPipelinePolicy::configuration(40, false));
    const auto metrics = recorder.metrics();
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0], (AudioCaptureService::FrameMetrics{640, 0, 0, 0, false, Decision::silence}));
    EXPECT_EQ(recorder.frameCount(), 0u);
}

TEST_F(AudioCaptureServicePipelineTest, EachRunStartsWithAFreshDetector) {
    // The signal ends in speech; without a fresh detector the next run's first quiet frame would be a hangover.
    addDevice(1, "device", SimulatedAudioSignal::generated(16000, 1, {{0.04, 440, 0.3}}), 640);
    captureAll(VoiceAudioPipelinePolicy::configuration(40, false));
    service->stop();
    addDevice(1, "device", SimulatedAudioSignal::generated(16000, 1, {{0.04, 0, 0}}), 640);
    recorder.clear();
    captureAll(VoiceAudioPipelinePolicy::configuration(40, false));
    ASSERT_EQ(recorder.metrics().size(), 1u);
    EXPECT_EQ(recorder.metrics()[0].vadDecision, Decision::silence);
}

} // namespace
} // namespace kestrova
