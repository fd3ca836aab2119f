// A raw WebSocket peer on 127.0.0.1 for tests of what a well-behaved server never does: it answers one upgrade,
// writes the bytes it was given (any frames, valid or not), then keeps TCP open and reads whatever comes (recording
// the opcodes of the client's frames) until it is destroyed. Header-only; one thread.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>

namespace kestrova::testing {

// The test's thread and the serving thread meet in socket_, opcodes_, clientEnded_ and stopping_,
// all guarded by mutex_; changed_ is notified when an opcode is recorded or reading ends.
class RawWebSocketPeer {
public:
    static constexpr double waitSeconds = 30; // a bound for a loaded machine, never reached when things work

    // Port 0 lets the system pick a free one. The acceptor listens before the constructor returns,
    // so a client may connect to url() at once, even before the thread reaches accept.
    explicit RawWebSocketPeer(std::string bytesAfterUpgrade)
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), bytes_(std::move(bytesAfterUpgrade)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~RawWebSocketPeer() {
        boost::system::error_code ignored;
        {
            // Setting stopping_ and looking at socket_ under one lock leaves no gap: either
            // serve() has published its socket, which is shut down here and ends a blocked read,
            // or it will see stopping_ and return.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (socket_) socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        }
        // Unblocks an accept still waiting (closing the acceptor from another thread would not).
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        // The thread uses the members, so it must have ended before they are destroyed.
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }
    // Waits until the client sent a frame with this opcode (8: close).
    bool waitForClientOpcode(int opcode) {
        std::unique_lock lock(mutex_);
        // The condition is checked before waiting and opcodes are never removed, so a frame that
        // came before this call counts too.
        return changed_.wait_for(lock, std::chrono::duration<double>(waitSeconds), [&] {
            return std::find(opcodes_.begin(), opcodes_.end(), opcode) != opcodes_.end();
        });
    }
    // True once the read loop has ended. After a failed upgrade that loop never runs, so the wait
    // runs out and the answer is false.
    bool tcpClosedByClient() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(waitSeconds), [&] { return clientEnded_; });
    }

    // `first` is the whole first byte, written unchecked so that invalid frames can be built too:
    // 0x88 is the final-fragment bit with opcode 8. The payload may be at most 65535 bytes, as no
    // 64-bit length is written.
    static std::string frame(std::uint8_t first, const std::string& payload, bool masked = false) {
        std::string out(1, static_cast<char>(first));
        const std::uint8_t maskBit = masked ? 0x80 : 0;
        if (payload.size() < 126) {
            out += static_cast<char>(maskBit | payload.size());
        } else {
            // 126 announces a 16-bit big-endian length: 300 bytes are written as 126, 1, 44.
            out += static_cast<char>(maskBit | 126);
            out += static_cast<char>(payload.size() >> 8);
            out += static_cast<char>(payload.size() & 0xff);
        }
        if (!masked) return out + payload;
        const std::string key = "\x01\x02\x03\x04";
        out += key;
        // The four key bytes repeat over the payload: "Hi" (48 69) is sent as 49 6B.
        for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
        return out;
    }
    static std::string closeFrame(int code, const std::string& reason) {
        // The code goes first, high byte first: 1000 becomes 03 E8.
        return frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason);
    }

private:
    static std::string acceptKey(const std::string& key) {
        const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
        // Base64 turns each 3 bytes, or part of them, into 4 characters: SHA-1's 20 bytes give 28.
        // The extra one is for the terminating zero EVP_EncodeBlock writes, which the resize cuts
        // off.
        std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
        encoded.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length))));
        return encoded;
    }

    void serve() {
        boost::system::error_code error;
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
        acceptor_.accept(*socket, error);
        if (error) return;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // From here the destructor can reach the socket. The member also keeps TCP open when
            // this function returns early.
            socket_ = socket;
        }
        boost::asio::streambuf request;
        boost::asio::read_until(*socket, request, "\r\n\r\n", error);
        if (error) return;
        std::string head(boost::asio::buffers_begin(request.data()), boost::asio::buffers_end(request.data()));
        // read_until may take in more than the head; the rest is dropped, as a client sends no
        // frames before the upgrade is answered.
        request.consume(request.size());
        const std::string field = "Sec-WebSocket-Key: ";
        const auto start = head.find(field);
        if (start == std::string::npos) return;
        const auto end = head.find("\r\n", start);
        const std::string key = head.substr(start + field.size(), end - start - field.size());
        const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n";
        // The answer and the given bytes go out in one write, so the first frames can reach the
        // client together with the upgrade.
        boost::asio::write(*socket, boost::asio::buffer(response + bytes_), error);
        if (error) return;
        // Reads the client's frames (masked, as a client must) and never ends TCP itself.
        std::string pending;
        for (;;) {
            char chunk[4096];
            const std::size_t count = socket->read_some(boost::asio::buffer(chunk), error);
            if (error) break;
            pending.append(chunk, count);
            // One read may hold several frames or part of one, so whole frames are taken off the
            // front and the rest waits for more bytes.
            while (pending.size() >= 2) {
                std::size_t length = static_cast<std::uint8_t>(pending[1]) & 0x7f;
                std::size_t header = 2;
                if (length == 126) {
                    if (pending.size() < 4) break;
                    length = (static_cast<std::uint8_t>(pending[2]) << 8) | static_cast<std::uint8_t>(pending[3]);
                    header = 4;
                } else if (length == 127) {
                    if (pending.size() < 10) break;
                    length = 0;
                    for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(pending[i]);
                    header = 10;
                }
                // A masked frame carries a 4-byte key before its payload: a masked close with just
                // a code takes 2 + 4 + 2 = 8 bytes.
                if ((static_cast<std::uint8_t>(pending[1]) & 0x80) != 0) header += 4;
                if (pending.size() < header + length) break;
                std::lock_guard lock(mutex_);
                opcodes_.push_back(pending[0] & 0x0f);
                changed_.notify_all();
                pending.erase(0, header + length);
            }
        }
        std::lock_guard lock(mutex_);
        clientEnded_ = true;
        changed_.notify_all();
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::string bytes_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
    std::vector<int> opcodes_;
    bool clientEnded_ = false;
    bool stopping_ = false;
};


} // namespace kestrova::testing
