// The cloud recogniser answered with an error code of its own: the code and the recogniser's message are kept, so
// a wrong key ("4002 authentication failed") is told apart from a bad manifest or a lost connection.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrova {

class KestrovaFrozenASRServerError : public std::runtime_error {
public:
    // `serverMessage` is the reply's "message" as received; it is made valid UTF-8, trimmed and shortened for the
    // description.
    KestrovaFrozenASRServerError(std::int64_t code, const std::string& serverMessage);

    std::int64_t code() const { return code_; }
    const std::string& serverMessage() const { return serverMessage_; }

    // The longest part of the recogniser's message that is kept, in characters.
    static constexpr std::size_t maximumMessageCharacters = 300;

private:
    std::int64_t code_;
    std::string serverMessage_;
};

} // namespace kestrova
