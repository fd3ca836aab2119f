// A chat-completion endpoint on 127.0.0.1 for tests of the rewrite client: each request is answered by the next
// scripted reply (content and finish reason, or an HTTP error, a malformed body, a delay, a held answer, a dropped
// connection, blank keep-alive lines before the body), else by the handler, else by a plain "ok" answer. Every
// request is recorded with its headers and JSON body. A gateway is the same server behind a bearer token.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/LoopbackHTTPServer.h"

namespace kestrova::testing {

struct ChatReply {
    std::string content = "ok";
    std::optional<std::string> finishReason = "stop";
    int status = 200;
    // The whole body instead of a chat answer (an error body, malformed JSON).
    std::optional<std::string> rawBody;
    double delaySeconds = 0;
    bool hold = false;
    bool dropConnection = false;
    // Blank lines some servers send to keep a slow answer alive, before the JSON.
    int keepAliveLines = 0;

    static ChatReply text(std::string content, std::optional<std::string> finishReason = "stop") {
        ChatReply reply;
        reply.content = std::move(content);
        reply.finishReason = std::move(finishReason);
        return reply;
    }
    static ChatReply error(int status, std::string body) {
        ChatReply reply;
        reply.status = status;
        reply.rawBody = std::move(body);
        return reply;
    }
    static ChatReply malformed() {
        ChatReply reply;
        reply.rawBody = "{\"choices\": [ {\"message\": ";
        return reply;
    }
    static ChatReply dropped() {
        ChatReply reply;
        reply.dropConnection = true;
        return reply;
    }
};

struct RecordedChatRequest {
    RecordedRequest http;
    // The parsed body; null when it was no JSON.
    nlohmann::json body;

    std::optional<std::string> header(const std::string& name) const { return http.header(name); }
    std::string systemPrompt() const;
    std::string userPrompt() const;
};

class LoopbackChatCompletionServer {
public:
    using Handler = std::function<ChatReply(const RecordedChatRequest&)>;

    // With `bearerToken`, a request whose Authorization is not "Bearer <token>" gets 401 (a gateway's stand-in).
    explicit LoopbackChatCompletionServer(std::optional<std::string> bearerToken = std::nullopt);

    // "http://127.0.0.1:<port>" followed by `path` (e.g. "/v1").
    std::string baseURL(const std::string& path = "") const;

    void enqueue(ChatReply reply);
    void setHandler(Handler handler);
    void releaseHeldReplies() { server_.releaseHeldResponses(); }

    std::vector<RecordedChatRequest> requests() const;
    std::size_t requestCount() const { return server_.requestCount(); }
    bool waitForRequests(std::size_t count, double timeoutSeconds = 10.0) const {
        return server_.waitForRequests(count, timeoutSeconds);
    }
    // Requests whose client hung up before the answer went out (a cancelled request).
    bool waitForAbandonedRequests(std::size_t count, double timeoutSeconds = 10.0) const {
        return server_.waitForAbandonedRequests(count, timeoutSeconds);
    }
    std::size_t abandonedRequestCount() const { return server_.abandonedRequestCount(); }

    static ScriptedResponse response(const ChatReply& reply);

private:
    std::shared_ptr<struct ChatScript> script_;
    LoopbackHTTPServer server_;
};

} // namespace kestrova::testing
