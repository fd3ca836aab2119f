// CPU time of our side of a recognition stream: one minute of 40 ms frames (1,500 frames of 1,280 bytes), each
// measured for its level and sent as one binary message over TLS to a loopback recogniser. Capture is excluded.
// The server runs in a forked child, so the process CPU time counted here is the client's alone.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>

#include <benchmark/benchmark.h>

#include "KestrovaCore/Audio/VoiceAudioLevelMeter.h"
#include "KestrovaPlatform/Network/WebSocketClient.h"
#include "Support/LoopbackRecognizerServer.h"

namespace {

using kestrova::testing::LoopbackRecognizerServer;

double processCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool readAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Starts the TLS recogniser in a child; answers its port and certificate.
pid_t startServer(std::uint16_t& port, std::string& certificate) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        {
            LoopbackRecognizerServer server({.tls = true});
            const std::uint16_t serverPort = server.port();
            const std::uint64_t length = server.certificatePEM().size();
            (void)!::write(fds[1], &serverPort, sizeof serverPort);
            (void)!::write(fds[1], &length, sizeof length);
            (void)!::write(fds[1], server.certificatePEM().data(), length);
            server.waitForConnections(1, 120);
            server.waitFor(0, [](const auto& received) { return received.finished; }, 300);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::uint64_t length = 0;
    readAll(fds[0], &port, sizeof port);
    readAll(fds[0], &length, sizeof length);
    certificate.resize(length);
    readAll(fds[0], certificate.data(), length);
    ::close(fds[0]);
    return pid;
}

void BM_StreamOneAudioMinuteOverTLS(benchmark::State& state) {
    constexpr int kFrames = 1500;
    // A 440 Hz tone at a speaking level, as PCM16.
    std::vector<std::uint8_t> frame(1280);
    for (std::size_t i = 0; i < 640; ++i) {
        const auto sample = static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
        frame[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF);
        frame[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8);
    }
    double totalCPU = 0;
    for (auto _ : state) {
        std::uint16_t port = 0;
        std::string certificate;
        const pid_t server = startServer(port, certificate);
        if (server < 0) {
            state.SkipWithError("cannot fork the server");
            return;
        }
        {
            kestrova::WebSocketClient client({.additionalTrustedCertificatesPEM = {certificate}});
            std::mutex mutex;
            std::condition_variable changed;
            bool open = false;
            int sent = 0;
            auto connection = client.makeConnection("wss://127.0.0.1:" + std::to_string(port) + "/asr/v2/1?x=1");
            connection->resume({[&] {
                                    std::lock_guard lock(mutex);
                                    open = true;
                                    changed.notify_all();
                                },
                                {}, {}, {}});
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return open; });
            }
            const double start = processCPUSeconds();
            double levels = 0;
            for (int i = 0; i < kFrames; ++i) {
                levels += kestrova::VoiceAudioLevelMeter::normalizedLevel(std::span<const std::uint8_t>(frame));
                connection->send(kestrova::WebSocketMessage::binary(std::string(frame.begin(), frame.end())),
                                 [&](std::optional<kestrova::WebSocketError>) {
                                     std::lock_guard lock(mutex);
                                     ++sent;
                                     changed.notify_all();
                                 });
            }
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return sent == kFrames; });
            }
            totalCPU += processCPUSeconds() - start;
            benchmark::DoNotOptimize(levels);
            connection->cancel(1000, {});
        }
        int status = 0;
        ::waitpid(server, &status, 0);
    }
    state.counters["cpu_ms_per_audio_minute"] =
        benchmark::Counter(totalCPU * 1000.0 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_StreamOneAudioMinuteOverTLS)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
