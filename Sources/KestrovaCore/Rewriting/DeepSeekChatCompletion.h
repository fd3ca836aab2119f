// The two bodies of the chat-completion protocol: the request we encode and the answer we decode. Decoding is
// strict where the reply matters (choices, message, content) and ignores every other key.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct DeepSeekChatCompletionRequest {
    struct Message {
        std::string role;
        std::string content;
    };
    struct Thinking {
        std::string type;
    };

    std::string model;
    std::vector<Message> messages;
    bool stream = false;
    double temperature = 0;
    std::int64_t maxTokens = 0;
    std::optional<Thinking> thinking;

    // Compact JSON; "thinking" is left out when absent. Throws std::invalid_argument for a temperature that is not
    // a finite number (JSON has no such numbers); text that is not valid UTF-8 is replaced, never refused.
    std::string encoded() const;
};

// A reply body that is not a chat-completion answer.
class DeepSeekChatCompletionDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DeepSeekChatCompletionResponse {
    struct Message {
        std::string content;
    };
    struct Choice {
        Message message;
        std::optional<std::string> finishReason;
    };

    std::vector<Choice> choices;

    // Throws DeepSeekChatCompletionDecodingError when the body is no JSON, "choices" is missing, null or no array, a
    // choice has no message object, a content is missing or no string, or a finish reason is neither string nor null.
    static DeepSeekChatCompletionResponse decode(std::string_view body);
};

} // namespace kestrova
