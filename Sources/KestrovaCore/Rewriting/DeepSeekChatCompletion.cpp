/*
 * Writes the chat-completion request as JSON and reads the answer back into plain structs.
 * Decoding is all or nothing: one malformed choice throws and discards the choices already read.
 */
#include "KestrovaCore/Rewriting/DeepSeekChatCompletion.h"

#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {

std::string DeepSeekChatCompletionRequest::encoded() const {
    // Checked before anything is built, so a NaN or infinite temperature throws instead of
    // reaching the body.
    if (!json::isEncodable(temperature)) throw std::invalid_argument("temperature is not a finite number");
    json::JSON body = json::JSON::object();
    body["model"] = model;
    json::JSON list = json::JSON::array();
    for (const auto& message : messages) list.push_back({{"role", message.role}, {"content", message.content}});
    body["messages"] = std::move(list);
    body["stream"] = stream;
    body["temperature"] = temperature;
    body["max_tokens"] = maxTokens;
    // The member is added only when set, so a request without it differs from one that sends an
    // explicit type.
    if (thinking) body["thinking"] = {{"type", thinking->type}};
    return json::compact(body);
}

DeepSeekChatCompletionResponse DeepSeekChatCompletionResponse::decode(std::string_view body) {
    const auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) throw DeepSeekChatCompletionDecodingError("the reply is no JSON object");
    const auto choices = parsed->find("choices");
    if (choices == parsed->end() || !choices->is_array()) {
        throw DeepSeekChatCompletionDecodingError("\"choices\" is missing or no array");
    }
    DeepSeekChatCompletionResponse response;
    // An empty array is accepted and gives a response without choices, so a caller must check
    // before taking the first one.
    for (const auto& item : *choices) {
        if (!item.is_object()) throw DeepSeekChatCompletionDecodingError("a choice is no object");
        const auto message = item.find("message");
        if (message == item.end() || !message->is_object()) {
            throw DeepSeekChatCompletionDecodingError("a choice has no \"message\" object");
        }
        auto content = json::stringMember(*message, "content");
        if (!content) throw DeepSeekChatCompletionDecodingError("a message has no \"content\" text");
        Choice choice{Message{std::move(*content)}, std::nullopt};
        const auto finish = item.find("finish_reason");
        // Null and absent both leave the finish reason empty; another type that is not text
        // throws.
        if (finish != item.end() && !finish->is_null()) {
            if (!finish->is_string()) throw DeepSeekChatCompletionDecodingError("\"finish_reason\" is no text");
            choice.finishReason = finish->get<std::string>();
        }
        response.choices.push_back(std::move(choice));
    }
    return response;
}

} // namespace kestrova
