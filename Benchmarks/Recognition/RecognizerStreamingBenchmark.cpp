// CPU time of our side of a recognition stream, per minute of audio: 40 ms packets of 1,280 bytes, each measured
// for its level and sent as one binary message over TLS to a loopback recogniser, as live dictation sends them.
// Capture is excluded. The server runs in a separate process, so the process CPU time counted here is the client's
// alone.
//
// Paced: the packets come one every 40 ms, as capture delivers them; a repetition streams a quarter of a minute
// (375 packets) and its figures are scaled to a minute. The thread that plays capture is counted (on its own CPU
// clock) only while it measures and hands over a packet, not for its sleeping between packets or its wait for the
// last completion: "handing_over_ms"; on an idle connection the handing over is the framing, encryption and write
// of the packet itself. The rest of the process, nearly all of it the network thread, is "network_thread_ms"; the
// two make "cpu_ms_per_audio_minute".
// Burst: a whole minute is handed over back to back (a capture backlog); packets queue where the socket is not
// ready for them.
// Each is repeated ten times; the figures are min, median, max and spread (max - min) of the repetitions.
//
// Beside each paced stretch, the same thread writes the same number of bytes per packet (one TLS record of one
// packet) to a plain TCP socket (Nagle's algorithm on, as on the client's) at the same pace, to a reader in a
// separate program, timed the same way: "bare_send_ms". That is what the kernel charges the sender for one write
// per packet on loopback, where the sender also runs the receiver's TCP path and wakes the reader;
// "above_bare_send_ms" is what the client costs beyond it and "ratio_to_bare_send" the client's CPU over it.
// That floor leaves out what the wire itself asks of any client: a masked frame per packet, encrypted as one TLS
// record. A second floor, "bare_tls_send_ms", does just that and no more, at the same pace and timed the same way:
// the same thread masks the same packet into a ready header with a fresh key and hands it to one SSL_write on an
// established TLS 1.3 connection (OpenSSL straight over the socket, Nagle on) to a TLS reader in a separate
// program; "ratio_to_bare_tls_send" is the client's CPU over it, so what is left above 1 is the client's own
// layers (framing, the streams, the handing over and its completion).
// The three run one after the other in each repetition, so the comparison is less swayed by the machine's load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ssl/context.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "KestrovaCore/Audio/VoiceAudioLevelMeter.h"
#include "KestrovaPlatform/Network/WebSocketClient.h"
#include "Support/LoopbackRecognizerServer.h"
#include "Support/LoopbackTLSCertificate.h"

extern char** environ;

namespace {

using kestrova::testing::LoopbackRecognizerServer;

constexpr int kFramesPerMinute = 1500;
constexpr int kPacedFrames = 375;
constexpr std::size_t kFrameBytes = 1280;
constexpr long kPacedIntervalNanoseconds = 40'000'000;
// One frame as it leaves over TLS 1.3: a masked client frame (2 + 2 length + 4 mask bytes) in one record
// (5-byte header, content type byte, 16-byte tag).
constexpr std::size_t kRecordBytes = kFrameBytes + 8 + 5 + 1 + 16;

double clockSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// This thread's CPU seconds spent in `work`. The thread's CPU clock is read by a system call, so it is read once
// more just before and the cost of one reading taken off. Wall time would be cheaper to read but would also count
// whatever runs on this CPU meanwhile, such as a network thread the work has just woken, which the machine's load
// makes more or less likely.
template <class Work>
double threadSecondsOf(Work&& work) {
    const double first = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double before = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    work();
    return clockSeconds(CLOCK_THREAD_CPUTIME_ID) - before - (before - first);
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
constexpr const char* kServeSinkArgument = "--serve-sink";
constexpr const char* kServeTLSSinkArgument = "--serve-tls-sink";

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

// The reader of the floors: takes one connection on loopback and reads it to its end, one blocking read at a time
// as the recogniser's connection thread does; with `tls`, through TLS with a fresh self-signed certificate. Writes
// its port and certificate (empty without TLS).
int serveSink(bool tls) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
    const std::string certificate = tls ? kestrova::testing::useSelfSignedLoopbackCertificate(context) : "";
    const std::uint16_t port = ntohs(address.sin_port);
    const std::uint64_t certificateLength = certificate.size();
    (void)!::write(STDOUT_FILENO, &port, sizeof port);
    (void)!::write(STDOUT_FILENO, &certificateLength, sizeof certificateLength);
    (void)!::write(STDOUT_FILENO, certificate.data(), certificate.size());
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 120'000) != 1) return 1;
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return 1;
    std::vector<char> buffer(1 << 16);
    if (!tls) {
        while (::read(connection, buffer.data(), buffer.size()) > 0) {
        }
        return 0;
    }
    SSL* ssl = SSL_new(context.native_handle());
    if (!ssl || SSL_set_fd(ssl, connection) != 1 || SSL_accept(ssl) != 1) return 1;
    while (SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size())) > 0) {
    }
    SSL_free(ssl);
    return 0;
}

// Starts the TLS recogniser (or the plain reader) as a separate program (this one, run again), so that its CPU
// time is not counted and no page of ours is shared with it copy-on-write; answers its port and certificate.
pid_t startServer(std::uint16_t& port, std::string& certificate, const char* serveArgument = kServeArgument) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // By its own path rather than /proc/self/exe, which a profiler running this program would not follow.
    std::error_code error;
    std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    std::string argument = serveArgument;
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

void sleepUntilNextFrame(timespec& due) {
    due.tv_nsec += kPacedIntervalNanoseconds;
    if (due.tv_nsec >= 1'000'000'000) {
        due.tv_nsec -= 1'000'000'000;
        ++due.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
    }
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

// The client's CPU seconds for one audio minute: the capture thread's measuring and handing over of frames, and
// the rest of the process (the network thread's encoding, encryption and writes, and its wake-ups).
struct MinuteCPU {
    double handingOver = 0;
    double rest = 0;
    std::string failure; // what went wrong, empty when nothing did
};

// `frames` packets over a fresh connection.
MinuteCPU streamFrames(int frames, bool paced) {
    static const std::vector<std::uint8_t> frame = toneFrame();
    std::uint16_t port = 0;
    std::string certificate;
    const pid_t server = startServer(port, certificate);
    if (server < 0) return {.failure = "the recogniser did not start"};
    MinuteCPU cpu;
    {
        kestrova::WebSocketClient client({.additionalTrustedCertificatesPEM = {certificate}});
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int sent = 0;
        std::optional<kestrova::WebSocketError> firstError;
        auto connection = client.makeConnection("wss://127.0.0.1:" + std::to_string(port) + "/asr/v2/1?x=1");
        const auto failed = [&](kestrova::WebSocketError error) {
            std::lock_guard lock(mutex);
            if (!firstError) firstError = std::move(error);
            changed.notify_all();
        };
        connection->resume({[&] {
                                std::lock_guard lock(mutex);
                                open = true;
                                changed.notify_all();
                            },
                            {},
                            [&](int code, std::string reason) {
                                failed({kestrova::WebSocketError::Kind::connectionLost,
                                        "the recogniser closed (" + std::to_string(code) + " " + reason + ")"});
                            },
                            failed});
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return open || firstError; });
            if (!open) cpu.failure = std::string("connecting: ") + kestrova::toString(firstError->kind) + ": " +
                                     firstError->message;
        }
        if (!cpu.failure.empty()) {
            connection->cancel(1000, {});
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
            return cpu;
        }
        const double processStart = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double threadStart = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
        // This thread's share: measuring and handing over frames, not its sleeping between them.
        double sendingSeconds = 0;
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        double levels = 0;
        for (int i = 0; i < frames; ++i) {
            if (paced) sleepUntilNextFrame(due);
            sendingSeconds += threadSecondsOf([&] {
                levels += kestrova::VoiceAudioLevelMeter::normalizedLevel(std::span<const std::uint8_t>(frame));
                connection->send(kestrova::WebSocketMessage::Kind::binary, std::span<const std::uint8_t>(frame),
                                 [&, i](std::optional<kestrova::WebSocketError> error) {
                                     std::lock_guard lock(mutex);
                                     ++sent;
                                     if (error && !firstError) {
                                         error->message += " (packet " + std::to_string(i + 1) + ")";
                                         firstError = std::move(error);
                                     }
                                     if (sent == frames) changed.notify_all();
                                 });
            });
        }
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return sent == frames; });
        }
        const double threadCPU = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart;
        cpu.rest = clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart - threadCPU;
        cpu.handingOver = sendingSeconds;
        benchmark::DoNotOptimize(levels);
        connection->cancel(1000, {});
        std::lock_guard lock(mutex);
        if (firstError) cpu.failure = std::string(kestrova::toString(firstError->kind)) + ": " + firstError->message;
    }
    int status = 0;
    ::waitpid(server, &status, 0);
    return cpu;
}

// A TCP connection to `port` on 127.0.0.1 (Nagle's algorithm on); -1, with errno set, when it failed.
int connectToLoopback(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return socket;
    const int error = errno;
    ::close(socket);
    errno = error;
    return -1;
}

// The floor beside a paced stretch: the seconds the sending thread spends in one plain TCP write of one record per
// packet, at the same pace, timed as the paced stretch times its sends; none, with `failure` set, when a step
// failed. (A single timing may come out below zero, the cost of a clock reading being taken off each: only the
// sum means anything, and its sign says nothing about the sends.)
std::optional<double> bareSendFrames(int frames, std::string& failure) {
    std::uint16_t port = 0;
    std::string unused;
    const pid_t sink = startServer(port, unused, kServeSinkArgument);
    if (sink < 0) {
        failure = "the reader did not start";
        return std::nullopt;
    }
    const int socket = connectToLoopback(port);
    std::optional<double> sendingSeconds;
    if (socket < 0) {
        failure = std::string("connecting: ") + std::strerror(errno);
    } else {
        const std::vector<char> record(kRecordBytes, 'r');
        double total = 0;
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        for (int i = 0; i < frames && failure.empty(); ++i) {
            sleepUntilNextFrame(due);
            ssize_t sent = 0;
            total += threadSecondsOf([&] { sent = ::send(socket, record.data(), record.size(), MSG_NOSIGNAL); });
            if (sent != static_cast<ssize_t>(record.size())) {
                failure = "packet " + std::to_string(i + 1) + ": " +
                          (sent < 0 ? std::strerror(errno) : std::to_string(sent) + " bytes of " +
                                                                 std::to_string(record.size()) + " sent");
            }
        }
        if (failure.empty()) sendingSeconds = total;
    }
    if (socket >= 0) ::close(socket);
    // A reader that never got the connection would wait for it a long time.
    if (!sendingSeconds) ::kill(sink, SIGKILL);
    ::waitpid(sink, nullptr, 0);
    return sendingSeconds;
}

// The TLS floor beside a paced stretch: per packet, the packet masked with a fresh key behind a ready header (as a
// client frame of a binary message must go) and written by one SSL_write, at the same pace and timed as the paced
// stretch times its sends; none, with `failure` set, when a step failed.
std::optional<double> bareTLSSendFrames(int frames, std::string& failure) {
    static const std::vector<std::uint8_t> payload = toneFrame();
    std::uint16_t port = 0;
    std::string certificate;
    const pid_t sink = startServer(port, certificate, kServeTLSSinkArgument);
    if (sink < 0) {
        failure = "the TLS reader did not start";
        return std::nullopt;
    }
    const int socket = connectToLoopback(port);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    std::optional<double> sendingSeconds;
    if (socket < 0) {
        failure = std::string("connecting: ") + std::strerror(errno);
    } else {
        BIO* bio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
        if (X509* trusted = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(SSL_CTX_get_cert_store(context), trusted);
            X509_free(trusted);
        }
        BIO_free(bio);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(context);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
        if (SSL_set_fd(ssl, socket) != 1 || SSL_connect(ssl) != 1) failure = "the TLS handshake failed";
    }
    if (failure.empty()) {
        // FIN and binary opcode; masked, 16-bit length; then the key and the masked payload.
        std::vector<std::uint8_t> frame = {0x82, 0x80 | 126, static_cast<std::uint8_t>(kFrameBytes >> 8),
                                           static_cast<std::uint8_t>(kFrameBytes & 0xFF), 0, 0, 0, 0};
        frame.resize(frame.size() + kFrameBytes);
        std::uint32_t keyState = 0x9E3779B9u;
        double total = 0;
        timespec due{};
        clock_gettime(CLOCK_MONOTONIC, &due);
        for (int i = 0; i < frames && failure.empty(); ++i) {
            sleepUntilNextFrame(due);
            int written = 0;
            total += threadSecondsOf([&] {
                keyState ^= keyState << 13;
                keyState ^= keyState >> 17;
                keyState ^= keyState << 5;
                std::uint8_t* key = frame.data() + 4;
                std::memcpy(key, &keyState, sizeof keyState);
                std::uint8_t* masked = key + 4;
                for (std::size_t b = 0; b < kFrameBytes; ++b) masked[b] = payload[b] ^ key[b % 4];
                written = SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
            });
            if (written != static_cast<int>(frame.size())) failure = "packet " + std::to_string(i + 1) + ": SSL_write";
        }
        if (failure.empty()) sendingSeconds = total;
    }
    if (ssl) SSL_free(ssl);
    SSL_CTX_free(context);
    if (socket >= 0) ::close(socket);
    if (!sendingSeconds) ::kill(sink, SIGKILL);
    ::waitpid(sink, nullptr, 0);
    return sendingSeconds;
}

void streamBenchmark(benchmark::State& state, bool paced) {
    const int frames = paced ? kPacedFrames : kFramesPerMinute;
    double handingOver = 0;
    double rest = 0;
    double floor = 0;
    double tlsFloor = 0;
    for (auto _ : state) {
        const MinuteCPU cpu = streamFrames(frames, paced);
        if (!cpu.failure.empty()) {
            state.SkipWithError(("the stream failed: " + cpu.failure).c_str());
            return;
        }
        std::string failure;
        const std::optional<double> bare = paced ? bareSendFrames(frames, failure) : 0.0;
        if (!bare) {
            state.SkipWithError(("the bare send failed: " + failure).c_str());
            return;
        }
        const std::optional<double> bareTLS = paced ? bareTLSSendFrames(frames, failure) : 0.0;
        if (!bareTLS) {
            state.SkipWithError(("the bare TLS send failed: " + failure).c_str());
            return;
        }
        handingOver += cpu.handingOver;
        rest += cpu.rest;
        floor += *bare;
        tlsFloor += *bareTLS;
    }
    const double minutes = static_cast<double>(frames) / kFramesPerMinute * static_cast<double>(state.iterations());
    const auto perMinute = [&](double seconds) { return benchmark::Counter(seconds * 1000.0 / minutes); };
    state.counters["cpu_ms_per_audio_minute"] = perMinute(handingOver + rest);
    state.counters["handing_over_ms"] = perMinute(handingOver);
    state.counters["network_thread_ms"] = perMinute(rest);
    if (paced) {
        state.counters["bare_send_ms"] = perMinute(floor);
        state.counters["above_bare_send_ms"] = perMinute(handingOver + rest - floor);
        state.counters["ratio_to_bare_send"] = (handingOver + rest) / floor;
        state.counters["bare_tls_send_ms"] = perMinute(tlsFloor);
        state.counters["ratio_to_bare_tls_send"] = (handingOver + rest) / tlsFloor;
    }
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
    if (argc == 2 && std::string(argv[1]) == kServeSinkArgument) return serveSink(false);
    if (argc == 2 && std::string(argv[1]) == kServeTLSSinkArgument) return serveSink(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
