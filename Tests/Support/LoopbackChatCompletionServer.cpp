/*
 * Answers chat-completion requests over an HTTP server by turning scripted replies into raw HTTP
 * responses. The constructor installs one handler on that server; it checks the bearer token, then
 * answers from the shared ChatScript: the queue first, then the test's handler, then a default
 * reply. Tests may fill the script while server threads empty it, so both take its mutex.
 */
#include "Support/LoopbackChatCompletionServer.h"

#include <deque>
#include <memory>
#include <mutex>

namespace kestrova::testing {

namespace {

std::string messageContent(const nlohmann::json& body, const char* role) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
    for (const auto& message : body["messages"]) {
        if (message.value("role", "") == role) return message.value("content", "");
    }
    return {};
}

RecordedChatRequest parse(const RecordedRequest& request) {
    RecordedChatRequest recorded{request, nlohmann::json()};
    recorded.body = nlohmann::json::parse(request.body, nullptr, false);
    // A failed parse yields a discarded value; turning it into null makes messageContent return an
    // empty string instead of failing.
    if (recorded.body.is_discarded()) recorded.body = nullptr;
    return recorded;
}

} // namespace

std::string RecordedChatRequest::systemPrompt() const { return messageContent(body, "system"); }
std::string RecordedChatRequest::userPrompt() const { return messageContent(body, "user"); }

ScriptedResponse LoopbackChatCompletionServer::response(const ChatReply& reply) {
    std::string body;
    if (reply.rawBody) {
        body = *reply.rawBody;
    } else {
        nlohmann::json choice = {{"index", 0}, {"message", {{"role", "assistant"}, {"content", reply.content}}}};
        choice["finish_reason"] = reply.finishReason ? nlohmann::json(*reply.finishReason) : nlohmann::json(nullptr);
        body = nlohmann::json{{"id", "chatcmpl-test"}, {"object", "chat.completion"}, {"choices", {choice}}}.dump();
    }
    // JSON allows whitespace before a value, so a chat answer still parses; the lines go out with
    // the body, after any delay, and count towards its length.
    body.insert(0, std::string(std::size_t(reply.keepAliveLines), '\n'));
    ScriptedResponse scripted = ScriptedResponse::json(reply.status, std::move(body));
    scripted.delaySeconds = reply.delaySeconds;
    scripted.holdUntilReleased = reply.hold;
    scripted.dropConnection = reply.dropConnection;
    return scripted;
}

struct ChatScript {
    std::mutex mutex;
    std::deque<ChatReply> queued;
    LoopbackChatCompletionServer::Handler handler;
};

LoopbackChatCompletionServer::LoopbackChatCompletionServer(std::optional<std::string> bearerToken) {
    auto script = std::make_shared<ChatScript>();
    script_ = script;
    server_.setHandler([script, bearerToken](const RecordedRequest& request) {
        // A missing header is nullopt, which also differs from the expected string. The refusal
        // comes before the script is touched, so a refused request uses up no queued reply, though
        // the HTTP server has already recorded it.
        if (bearerToken && request.header("Authorization") != "Bearer " + *bearerToken) {
            return ScriptedResponse::json(401, R"({"error":"unauthorized"})");
        }
        const RecordedChatRequest recorded = parse(request);
        std::unique_lock lock(script->mutex);
        if (!script->queued.empty()) {
            ChatReply next = script->queued.front();
            script->queued.pop_front();
            return response(next);
        }
        if (script->handler) {
            // Copied and called without the lock, so the handler can itself call enqueue or
            // setHandler without deadlock on this non-recursive mutex.
            auto handler = script->handler;
            lock.unlock();
            return response(handler(recorded));
        }
        return response(ChatReply{});
    });
}

std::string LoopbackChatCompletionServer::baseURL(const std::string& path) const { return server_.baseURL() + path; }

void LoopbackChatCompletionServer::enqueue(ChatReply reply) {
    std::lock_guard lock(script_->mutex);
    script_->queued.push_back(std::move(reply));
}

void LoopbackChatCompletionServer::setHandler(Handler handler) {
    std::lock_guard lock(script_->mutex);
    script_->handler = std::move(handler);
}

std::vector<RecordedChatRequest> LoopbackChatCompletionServer::requests() const {
    std::vector<RecordedChatRequest> result;
    for (const auto& request : server_.requests()) result.push_back(parse(request));
    return result;
}

} // namespace kestrova::testing
