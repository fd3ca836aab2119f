// The one error of every evaluation and smoke-test task: a kind and the text the user is shown (what() is exactly
// that text, with nothing added).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrova {

class KestrovaEvalCommandError : public std::runtime_error {
public:
    enum class Kind {
        invalidArguments, // a command line a task cannot use, or a task's usage text for --help
        invalidManifest,  // refused input and failures met while a task runs
        metadataFailed,   // the run record could not be made
    };

    KestrovaEvalCommandError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    static KestrovaEvalCommandError invalidArguments(const std::string& message) {
        return {Kind::invalidArguments, message};
    }
    static KestrovaEvalCommandError invalidManifest(const std::string& message) {
        return {Kind::invalidManifest, message};
    }
    static KestrovaEvalCommandError metadataFailed(const std::string& message) {
        return {Kind::metadataFailed, message};
    }
    // The cloud recogniser answered with an error code: the text names the code only ("腾讯云 ASR 返回错误码 4002");
    // the recogniser's own message is kept beside it, for whoever debugs the failure.
    static KestrovaEvalCommandError recognizerErrorCode(std::int64_t code, const std::string& serverMessage) {
        KestrovaEvalCommandError error(Kind::invalidManifest, "腾讯云 ASR 返回错误码 " + std::to_string(code));
        error.recognizerErrorCode_ = code;
        error.serverMessage_ = serverMessage;
        return error;
    }

    Kind kind() const { return kind_; }
    std::string localizedDescription() const { return what(); }
    // Set only for a recogniser's error code.
    std::optional<std::int64_t> recognizerErrorCode() const { return recognizerErrorCode_; }
    const std::optional<std::string>& serverMessage() const { return serverMessage_; }

private:
    Kind kind_;
    std::optional<std::int64_t> recognizerErrorCode_;
    std::optional<std::string> serverMessage_;
};

// A manifest whose JSON does not have the shape its records need (missing required key, wrong type, bad syntax).
// The message names the path of the offending value, e.g. "entries[2].humanReviewed: expected a boolean".
class KestrovaEvalDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace kestrova
