// Speed of the capture pipeline: 48 kHz stereo float buffers of 10 ms -> 16 kHz mono PCM16 frames with gain,
// statistics and voice-activity detection. "realtime_factor" is seconds of audio processed per second of CPU time
// on one core; the target is at least 2000.
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "KestrovaCore/Audio/VoiceAudioPipelinePolicy.h"
#include "KestrovaHost/Audio/AudioCaptureFrameProcessor.h"
#include "KestrovaHost/Audio/AudioCaptureService.h"
#include "KestrovaPlatform/Audio/SimulatedAudioEngine.h"

namespace {

using namespace kestrova;

constexpr double kInputRate = 48000;
constexpr std::uint32_t kBufferFrames = 480;

// One second of speech-like input: a voiced burst (harmonics with noise), then quiet room noise, so the detector
// sees speech, hangover and silence.
std::vector<AudioPCMBuffer> oneSecondOfBuffers() {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const AudioStreamFormat format{AudioSampleFormat::float32, kInputRate, 2};
    std::vector<AudioPCMBuffer> buffers;
    for (std::uint32_t b = 0; b < kInputRate / kBufferFrames; ++b) {
        AudioPCMBuffer buffer{format, kBufferFrames, {}};
        buffer.samples.reserve(kBufferFrames * 2);
        for (std::uint32_t i = 0; i < kBufferFrames; ++i) {
            const double t = (b * kBufferFrames + i) / kInputRate;
            const bool voiced = t < 0.6;
            double value = 0.0005 * noise(random);
            if (voiced) {
                for (int harmonic = 1; harmonic <= 5; ++harmonic) {
                    value += 0.08 / harmonic * std::sin(2 * std::numbers::pi * 180 * harmonic * t);
                }
                value += 0.01 * noise(random);
            }
            buffer.samples.push_back(static_cast<float>(value));
            buffer.samples.push_back(static_cast<float>(value * 0.9));
        }
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

void CapturePipeline48kStereoTo16kMono(benchmark::State& state) {
    const auto buffers = oneSecondOfBuffers();
    auto configuration = VoiceAudioPipelinePolicy::configuration(40, false);
    configuration.postProcessingGain = 1.25; // exercise the gain step too
    AudioCaptureFrameProcessor processor(
        configuration, AudioConverter::make(buffers[0].format, {AudioSampleFormat::int16, 16000, 1}));
    std::size_t index = 0;
    std::int64_t forwarded = 0;
    for (auto _ : state) {
        auto output = processor.process(buffers[index]);
        forwarded += output && VoiceActivityDetector::shouldForward(output->decision);
        benchmark::DoNotOptimize(output);
        index = (index + 1) % buffers.size();
    }
    const double audioSeconds = static_cast<double>(state.iterations()) * kBufferFrames / kInputRate;
    state.counters["realtime_factor"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["forwarded_share"] = static_cast<double>(forwarded) / static_cast<double>(state.iterations());
}
BENCHMARK(CapturePipeline48kStereoTo16kMono);

// The same through the whole service: simulated device thread -> tap -> frames queue -> callbacks. Measured in
// wall time, since the work spans threads.
void CaptureServiceEndToEnd(benchmark::State& state) {
    const auto buffers = oneSecondOfBuffers();
    std::vector<float> samples;
    for (int second = 0; second < 10; ++second) {
        for (const auto& buffer : buffers) samples.insert(samples.end(), buffer.samples.begin(), buffer.samples.end());
    }
    auto hardware = std::make_shared<SimulatedAudioHardware>();
    auto device = SimulatedAudioDevice::playing(
        1, "bench", "Bench", std::make_shared<const SimulatedAudioSignal>(kInputRate, 2, std::move(samples)));
    device.bufferFrameCount = kBufferFrames;
    hardware->addDevice(device);
    hardware->setDefaultInputDevice(1);
    auto engine = std::make_shared<SimulatedAudioEngine>(hardware);
    auto queue = std::make_shared<SerialQueue>(AudioCaptureService::kFramesQueueLabel);
    AudioCaptureService service(engine, queue, hardware, std::make_shared<InMemoryUserDefaults>(),
                                std::make_shared<CapturingConsole>());
    std::atomic<std::int64_t> frames{0};
    for (auto _ : state) {
        service.start(VoiceAudioPipelinePolicy::configuration(40, false), [&](const AudioPCMFrame&) { ++frames; });
        engine->waitUntilSignalDelivered(600);
        service.stop();
        queue->waitUntilIdle();
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(CaptureServiceEndToEnd)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
