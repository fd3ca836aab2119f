// A scriptable HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests of network code. Each request is answered
// by the next queued response, else by the handler, else by the default response; a response can be delayed, held
// until the test releases it, or replaced by a dropped connection. Every request is recorded. Runs one thread per
// connection; handlers run on those threads, one at a time, and should not block; never binds another address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::testing {

struct RecordedRequest {
    std::string method;
    std::string target; // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const; // ASCII case-insensitive
};

struct ScriptedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Seconds to wait before answering (or dropping).
    double delaySeconds = 0;
    // Close the connection instead of answering.
    bool dropConnection = false;
    // Announce the whole body but send only this many bytes of it, then close: a download cut off midway.
    std::optional<std::size_t> truncateBodyAt;
    // Wait (after the delay) until the test calls releaseHeldResponses(); lets a test act while a request is open.
    bool holdUntilReleased = false;

    static ScriptedResponse json(int status, std::string body) {
        return ScriptedResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
    }
    static ScriptedResponse held(ScriptedResponse response) {
        response.holdUntilReleased = true;
        return response;
    }
    static ScriptedResponse dropped(double delay = 0) {
        ScriptedResponse response;
        response.dropConnection = true;
        response.delaySeconds = delay;
        return response;
    }
};

class LoopbackHTTPServer {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    // With `tls`, the server speaks HTTPS with a freshly made self-signed certificate that no client trusts.
    explicit LoopbackHTTPServer(bool tls = false);
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" ("https://" with TLS)
    std::string baseURL() const;
    // The server's certificate as PEM (empty without TLS), for a client told to trust it.
    const std::string& certificatePEM() const;

    // Responses used once each, in order, before the handler.
    void enqueue(ScriptedResponse response);
    void setHandler(Handler handler);
    // Used when nothing is queued and no handler is set; 404 with an empty body unless changed.
    void setDefaultResponse(ScriptedResponse response);

    // Lets every held response, now and later, go out.
    void releaseHeldResponses();

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits (up to `timeoutSeconds`) until at least `count` requests have arrived; false on timeout.
    bool waitForRequests(std::size_t count, double timeoutSeconds = 10.0) const;

    // Requests whose client closed the connection while the answer was delayed or held (plain HTTP only).
    std::size_t abandonedRequestCount() const;
    bool waitForAbandonedRequests(std::size_t count, double timeoutSeconds = 10.0) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace kestrova::testing
