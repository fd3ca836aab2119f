// CPU time of our side of a recognition stream: one minute of 40 ms frames (1,500 frames of 1,280 bytes), each
// measured for its level and sent as one binary message over TLS to a loopback recogniser. Capture is excluded.
// The server runs in a separate process, so the process CPU time counted here is the client's alone.
//
// Paced: the frames come one at a time as capture delivers them (every 2 ms instead of every 40 ms, so a minute
// takes 3 s; either way the network thread is idle between frames and wakes once per frame). The thread that plays
// capture is counted only while it measures and sends a frame, not for its sleeping between frames or its wait for
// the last completion.
// Burst: the whole minute is handed over at once (a capture backlog), so frames queue behind the socket.
// Each is repeated ten times; the figures are min, median, max and spread (max - min) of the repetitions.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "KestrovaCore/Audio/VoiceAudioLevelMeter.h"
#include "KestrovaPlatform/Network/WebSocketClient.h"
#include "Support/LoopbackRecognizerServer.h"

extern char** environ;

namespace {

using kestrova::testing::LoopbackRecognizerServer;

constexpr int kFrames = 1500;
constexpr std::size_t kFrameBytes = 1280;
constexpr long kPacedIntervalNanoseconds = 2'000'000;

double clockSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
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

constexpr const char* kServeArgument = "--serve-recogniser";

// The server side: a TLS recogniser that takes one connection and ends with it. Writes its port and certificate to
// standard output.
int serveOneConnection() {
    LoopbackRecognizerServer server({.tls = true});
    const std::uint16_t port = server.port();
    const std::uint64_t length = server.certificatePEM().size();
    (void)!::write(STDOUT_FILENO, &port, sizeof port);
    (void)!::write(STDOUT_FILENO, &length, sizeof length);
    (void)!::write(STDOUT_FILENO, server.certificatePEM().data(), length);
    server.waitForConnections(1, 120);
    server.waitFor(0, [](const auto& received) { return received.finished; }, 300);
    return 0;
}

// Starts the TLS recogniser as a separate program (this one, run again), so that its CPU time is not counted and
// no page of ours is shared with it copy-on-write; answers its port and certificate.
pid_t startServer(std::uint16_t& port, std::string& certificate) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // By its own path rather than /proc/self/exe, which a profiler running this program would not follow.
    std::error_code error;
    std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    std::string argument = kServeArgument;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int spawned = program.empty() ? ENOENT : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return -1;
    }
    std::uint64_t length = 0;
    const bool read = readAll(fds[0], &port, sizeof port) && readAll(fds[0], &length, sizeof length) &&
                      length < (1u << 20) && (certificate.resize(length), readAll(fds[0], certificate.data(), length));
    ::close(fds[0]);
    if (!read) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// A 440 Hz tone at a speaking level, as PCM16.
std::vector<std::uint8_t> toneFrame() {
    std::vector<std::uint8_t> frame(kFrameBytes);
    for (std::size_t i = 0; i < kFrameBytes / 2; ++i) {
        const auto sample = static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
        frame[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF);
        frame[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8);
    }
    return frame;
}

// One audio minute over a fresh connection; answers the client's CPU seconds, or a negative value on failure.
double streamOneMinute(bool paced) {
    static const std::vector<std::uint8_t> frame = toneFrame();
    std::uint16_t port = 0;
    std::string certificate;
    const pid_t server = startServer(port, certificate);
    if (server < 0) return -1;
    double cpu = 0;
    {
        kestrova::WebSocketClient client({.additionalTrustedCertificatesPEM = {certificate}});
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int sent = 0;
        int failed = 0;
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
        const double processStart = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double threadStart = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        // This thread's share: the time it spends measuring and handing over frames, which do not block. Timed on
        // the monotonic clock, which costs no system call (reading a thread's CPU clock twice a frame would).
        double sendingSeconds = 0;
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        double levels = 0;
        for (int i = 0; i < kFrames; ++i) {
            if (paced) {
                due.tv_nsec += kPacedIntervalNanoseconds;
                if (due.tv_nsec >= 1'000'000'000) {
                    due.tv_nsec -= 1'000'000'000;
                    ++due.tv_sec;
                }
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
                }
            }
            const double before = clockSeconds(CLOCK_MONOTONIC);
            levels += kestrova::VoiceAudioLevelMeter::normalizedLevel(std::span<const std::uint8_t>(frame));
            connection->send(kestrova::WebSocketMessage::binary(std::string(frame.begin(), frame.end())),
                             [&](std::optional<kestrova::WebSocketError> error) {
                                 std::lock_guard lock(mutex);
                                 ++sent;
                                 if (error) ++failed;
                                 if (sent == kFrames) changed.notify_all();
                             });
            sendingSeconds += clockSeconds(CLOCK_MONOTONIC) - before;
        }
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return sent == kFrames; });
        }
        const double threadCPU = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart;
        cpu = clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
        cpu += sendingSeconds - threadCPU;
        benchmark::DoNotOptimize(levels);
        connection->cancel(1000, {});
        if (failed > 0) cpu = -1;
    }
    int status = 0;
    ::waitpid(server, &status, 0);
    return cpu;
}

void streamBenchmark(benchmark::State& state, bool paced) {
    double totalCPU = 0;
    for (auto _ : state) {
        const double cpu = streamOneMinute(paced);
        if (cpu < 0) {
            state.SkipWithError("the stream failed");
            return;
        }
        totalCPU += cpu;
    }
    state.counters["cpu_ms_per_audio_minute"] =
        benchmark::Counter(totalCPU * 1000.0 / static_cast<double>(state.iterations()));
}

void BM_StreamOneAudioMinuteOverTLS(benchmark::State& state) { streamBenchmark(state, true); }
void BM_StreamOneAudioMinuteOverTLSBurst(benchmark::State& state) { streamBenchmark(state, false); }

double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double maximum(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }
double spread(const std::vector<double>& values) { return maximum(values) - minimum(values); }

BENCHMARK(BM_StreamOneAudioMinuteOverTLS)
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum)
    ->ComputeStatistics("spread", spread)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamOneAudioMinuteOverTLSBurst)
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum)
    ->ComputeStatistics("spread", spread)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == kServeArgument) return serveOneConnection();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
