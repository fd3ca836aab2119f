/*
 * Plays the recogniser's side of a WebSocket session from a script and records what the client
 * sends. The accept thread pairs each connection with a script, a Received entry and a thread;
 * that thread reads the upgrade request, notes whether its signature matches, accepts, and then
 * alternates between running due steps and reading messages. One mutex guards the shared state,
 * and one condition variable serves both directions: it tells tests that a record changed, and
 * tells stalled connections that reading resumed or the server is stopping.
 */
#include "Support/LoopbackRecognizerServer.h"
#include "Support/LoopbackStream.h"
#include "Support/LoopbackTLSCertificate.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kestrova::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::string percentDecoded(const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%2F" becomes the byte 0x2F, '/'; the extra i += 2 skips the digits. A '%' with fewer
        // than two characters after it is copied as it stands, and so is '+', which does not
        // become a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            result.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

std::string hmacSHA1Base64(const std::string& message, const std::string& key) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &length);
    // SHA-1 gives 20 bytes: 4 * ((20 + 2) / 3) is 28 characters, plus one for the NUL that
    // EVP_EncodeBlock writes; the resize to its returned 28 drops that NUL.
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), mac, static_cast<int>(length));
    encoded.resize(static_cast<std::size_t>(written));
    return encoded;
}

// The recogniser's rule, recomputed here on its own: host + path + "?" + the decoded items but "signature",
// sorted by key and joined raw; HMAC-SHA1 with the secret key, Base64.
bool signatureMatches(const std::string& target, const std::string& signedHost, const std::string& secretKey) {
    const auto question = target.find('?');
    if (question == std::string::npos) return false;
    const std::string path = target.substr(0, question);
    std::map<std::string, std::string> items;
    std::optional<std::string> signature;
    std::size_t start = question + 1;
    // The last item ends at target.size(), which makes start one more and ends the loop. For
    // "/v?b=2&a=1&signature=x" the map holds a=1 and b=2, so raw becomes "a=1&b=2" whatever order
    // the client sent.
    while (start <= target.size()) {
        const auto end = std::min(target.find('&', start), target.size());
        const std::string item = target.substr(start, end - start);
        const auto equals = item.find('=');
        if (equals != std::string::npos) {
            const auto key = percentDecoded(item.substr(0, equals));
            const auto value = percentDecoded(item.substr(equals + 1));
            if (key == "signature") {
                signature = value;
            } else {
                items[key] = value;
            }
        }
        start = end + 1;
    }
    if (!signature) return false;
    std::string raw;
    for (const auto& [key, value] : items) raw += (raw.empty() ? "" : "&") + key + "=" + value;
    return hmacSHA1Base64(signedHost + path + "?" + raw, secretKey) == *signature;
}

// The "voice_id" item of the query, decoded; empty when there is none.
std::string queryVoiceID(const std::string& target) {
    const auto question = target.find('?');
    if (question == std::string::npos) return {};
    std::size_t start = question + 1;
    while (start <= target.size()) {
        const auto end = std::min(target.find('&', start), target.size());
        const std::string item = target.substr(start, end - start);
        // Searching back from position 0 makes this a prefix test, so "my_voice_id=" does not
        // match; 9 is the length of "voice_id=".
        if (item.rfind("voice_id=", 0) == 0) return percentDecoded(item.substr(9));
        start = end + 1;
    }
    return {};
}

// A scripted reply as this connection sends it: the placeholder tag becomes the connection's own stream id.
std::string taggedFor(const std::string& reply, const std::string& voiceID) {
    // Parsed without exceptions, so a script can also send text that is no JSON object; it goes
    // out unchanged.
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (!parsed.is_object() || parsed.value("voice_id", std::string()) != LoopbackRecognizerServer::connectionVoiceID)
        return reply;
    parsed["voice_id"] = voiceID;
    return parsed.dump();
}

} // namespace

// Times follow from the index, so slices do not overlap: index 2 runs from 2000 to 2800. With
// final, the end marker travels in the same message as the slice.
std::string LoopbackRecognizerServer::sliceReply(int sliceType, std::int64_t index, const std::string& text,
                                                 bool final, const std::string& voiceID) {
    nlohmann::json reply = {{"code", 0},
                            {"message", "success"},
                            {"voice_id", voiceID},
                            {"message_id", "loopback_" + std::to_string(index)},
                            {"result",
                             {{"slice_type", sliceType},
                              {"index", index},
                              {"start_time", index * 1000},
                              {"end_time", index * 1000 + 800},
                              {"voice_text_str", text},
                              {"word_size", 0},
                              {"word_list", nlohmann::json::array()}}}};
    if (final) reply["final"] = 1;
    return reply.dump();
}

std::string LoopbackRecognizerServer::finalReply(const std::string& voiceID) {
    return nlohmann::json{{"code", 0}, {"message", "success"}, {"voice_id", voiceID}, {"final", 1}}.dump();
}

std::string LoopbackRecognizerServer::errorReply(int code, const std::string& message, const std::string& voiceID) {
    return nlohmann::json{{"code", code}, {"message", message}, {"voice_id", voiceID}}.dump();
}

struct LoopbackRecognizerServer::Impl {
    Options options;
    asio::io_context context;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::string certificatePEM;
    tcp::acceptor acceptor{context};
    std::thread acceptThread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    bool readingResumed = false;
    Script defaultScript;
    std::deque<Script> queued;
    // Grows in step with sockets, so one index finds both; entries are reached by index under the
    // mutex because growth can move them.
    std::vector<Received> received;
    std::vector<int> sockets; // native handles, to unblock reads at shutdown
    std::vector<std::thread> threads;

    void update(std::size_t index, const std::function<void(Received&)>& change) {
        std::lock_guard lock(mutex);
        change(received[index]);
        changed.notify_all();
    }

    // Called before the connection's socket is closed, so shutdown never touches a descriptor reused since.
    void forget(std::size_t index) {
        std::lock_guard lock(mutex);
        sockets[index] = -1;
    }

    void acceptLoop() {
        for (;;) {
            boost::system::error_code error;
            tcp::socket socket(context);
            acceptor.accept(socket, error);
            std::lock_guard lock(mutex);
            if (error || stopping) return;
            // Chosen when the TCP connection is accepted, so a connection whose handshake later
            // fails has still used up its queued script. The thread gets its own copy, and later
            // setDefaultScript calls do not reach it.
            Script script = defaultScript;
            if (!queued.empty()) {
                script = std::move(queued.front());
                queued.pop_front();
            }
            const std::size_t index = received.size();
            received.emplace_back();
            sockets.push_back(socket.native_handle());
            changed.notify_all();
            threads.emplace_back([this, index, script = std::move(script), socket = std::move(socket)]() mutable {
                serve(index, script, std::move(socket));
            });
        }
    }

    void serve(std::size_t index, const Script& script, tcp::socket socket) {
        // The client's TCP connection opens, but its bytes are not read and nothing is answered
        // until the server is destroyed. The inner block frees the lock before forget takes it
        // again.
        if (script.stallBeforeHandshake) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping; });
            }
            forget(index);
        } else {
            websocket::stream<LoopbackStream> ws(std::move(socket), options.tls ? &tls : nullptr);
            boost::system::error_code error;
            ws.next_layer().handshake(error);
            if (!error) {
                play(index, script, ws);
            } else {
                forget(index);
            }
        }
        update(index, [](Received& r) { r.finished = true; });
    }

    void play(std::size_t index, const Script& script, websocket::stream<LoopbackStream>& ws) {
        // Clears the socket entry on every return from play, while serve still owns the stream;
        // after a step that has already called forget, -1 is just written again.
        struct Forget {
            Impl* impl;
            std::size_t index;
            ~Forget() { impl->forget(index); }
        } forgetAtEnd{this, index};
        boost::system::error_code error;
        // Read by hand rather than inside ws.accept, because the target holds the signed query and
        // the voice id; accept then finishes the handshake from this request.
        beast::http::request<beast::http::string_body> request;
        beast::flat_buffer buffer;
        beast::http::read(ws.next_layer(), buffer, request, error);
        if (error) return;
        const std::string target(request.target());
        const std::string voiceID = queryVoiceID(target);
        // Recorded before accept answers, so the entry is filled by the time the client sees the
        // connection open. A wrong signature is only noted; the handshake goes on.
        update(index, [&](Received& r) {
            r.target = target;
            r.signatureValid = signatureMatches(target, options.signedHost, options.secretKey);
        });
        ws.accept(request, error);
        if (error) return;
        // Beast calls this from within a read, so a pong that arrives during a step's delay is
        // recorded after it. The payload is copied because the view ends with the call.
        ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong)
                update(index, [&](Received& r) { r.pongs.emplace_back(payload.data(), payload.size()); });
        });

        std::vector<bool> done(script.steps.size(), false);
        std::size_t audioFrames = 0;
        bool ended = false;
        // Plays every due step in order; false when the connection is over.
        auto runDue = [&]() -> bool {
            // The scan passes over steps that are not due: with an onEnd step first and an
            // afterAudioFrames step of 2 second, the second plays after two frames and the first
            // waits for the end. Each step plays at most once.
            for (std::size_t i = 0; i < script.steps.size(); ++i) {
                const Step& step = script.steps[i];
                if (done[i]) continue;
                const bool due = step.trigger == Step::Trigger::onOpen ||
                                 (step.trigger == Step::Trigger::afterAudioFrames && audioFrames >= step.audioFrames) ||
                                 (step.trigger == Step::Trigger::onEnd && ended);
                if (!due) continue;
                done[i] = true;
                // Sleeps on the connection's only thread, so nothing is read from the client and
                // no other step plays meanwhile.
                if (step.delaySeconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(step.delaySeconds));
                boost::system::error_code stepError;
                switch (step.action) {
                case Step::Action::sendText: {
                    const std::string reply = taggedFor(step.text, voiceID);
                    ws.text(true);
                    ws.write(asio::buffer(reply), stepError);
                    if (stepError) return false;
                    break;
                }
                case Step::Action::close:
                    // Forgotten first, because close ends in closing the socket, whose descriptor
                    // the system may then reuse.
                    forget(index);
                    ws.close(websocket::close_reason(static_cast<websocket::close_code>(step.closeCode), step.closeReason),
                             stepError);
                    return false;
                case Step::Action::drop:
                    forget(index);
                    ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, stepError);
                    ws.next_layer().socket().close(stepError);
                    return false;
                case Step::Action::ping:
                    ws.ping(websocket::ping_data(step.text.c_str()), stepError);
                    if (stepError) return false;
                    break;
                case Step::Action::stopReading: {
                    std::unique_lock lock(mutex);
                    // While this waits, unread data fills the receive buffer and in the end stalls
                    // the client's writes; a small receiveBufferBytes makes that come sooner. The
                    // wait releases the mutex, so other connections go on. Once reading has been
                    // resumed, later stopReading steps pass straight through.
                    changed.wait(lock, [&] { return stopping || readingResumed; });
                    if (stopping) return false;
                    break;
                }
                }
            }
            return true;
        };
        if (!runDue()) return;
        for (;;) {
            beast::flat_buffer message;
            ws.read(message, error);
            // Only a close frame from the client leads here and gives a code; a connection that
            // breaks off leaves through the plain error check below.
            if (error == websocket::error::closed) {
                const int code = ws.reason().code;
                update(index, [&](Received& r) { r.clientCloseCode = code; });
                return;
            }
            if (error) return;
            std::string data = beast::buffers_to_string(message.data());
            if (ws.got_text()) {
                // An exact match: the same JSON with a space in it is recorded but does not set
                // ended.
                if (data == R"({"type":"end"})") ended = true;
                const auto now = std::chrono::steady_clock::now();
                update(index, [&](Received& r) {
                    if (ended && !r.endReceivedAt) r.endReceivedAt = now;
                    r.texts.push_back(data);
                });
            } else {
                ++audioFrames;
                const auto now = std::chrono::steady_clock::now();
                update(index, [&](Received& r) {
                    r.audioFrames.push_back(std::move(data));
                    r.audioFrameTimes.push_back(now);
                });
            }
            // Runs after the message is recorded, so a test that sees the reply also finds the
            // message that triggered it.
            if (!runDue()) return;
        }
    }
};

LoopbackRecognizerServer::LoopbackRecognizerServer() : LoopbackRecognizerServer(Options{}) {}

LoopbackRecognizerServer::LoopbackRecognizerServer(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.tls) impl_->certificatePEM = useSelfSignedLoopbackCertificate(impl_->tls);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Set before listen, so accepted sockets inherit it and their window is small from the start.
    if (impl_->options.receiveBufferBytes)
        impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(*impl_->options.receiveBufferBytes));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Started last, since options and the TLS context are read without the lock from here on.
    impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

LoopbackRecognizerServer::~LoopbackRecognizerServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        // Wakes stalled connections and stopReading steps, which wait on this condition and not on
        // a socket, so that their threads can end.
        impl_->changed.notify_all();
    }
    stopServing(impl_->mutex, impl_->sockets, impl_->acceptor, impl_->acceptThread, impl_->threads);
}

std::uint16_t LoopbackRecognizerServer::port() const { return impl_->acceptor.local_endpoint().port(); }

const std::string& LoopbackRecognizerServer::certificatePEM() const { return impl_->certificatePEM; }

void LoopbackRecognizerServer::setDefaultScript(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->defaultScript = std::move(script);
}

void LoopbackRecognizerServer::enqueueScript(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued.push_back(std::move(script));
}

void LoopbackRecognizerServer::resumeReading() {
    std::lock_guard lock(impl_->mutex);
    impl_->readingResumed = true;
    impl_->changed.notify_all();
}

std::size_t LoopbackRecognizerServer::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received.size();
}

LoopbackRecognizerServer::Received LoopbackRecognizerServer::connection(std::size_t index) const {
    std::lock_guard lock(impl_->mutex);
    // A copy, so the caller can read it while the connection goes on; an unknown index gives a
    // default entry.
    return index < impl_->received.size() ? impl_->received[index] : Received{};
}

bool LoopbackRecognizerServer::waitFor(std::size_t index, const std::function<bool(const Received&)>& predicate,
                                       double timeoutSeconds) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate runs under the mutex, so it must not call back into the server. An index not
    // yet accepted counts as not met, so a test can start waiting before the client connects.
    return impl_->changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] {
        return index < impl_->received.size() && predicate(impl_->received[index]);
    });
}

// Counts accepted TCP connections, including those whose handshake is pending or has failed.
bool LoopbackRecognizerServer::waitForConnections(std::size_t count, double timeoutSeconds) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                   [&] { return impl_->received.size() >= count; });
}

} // namespace kestrova::testing
