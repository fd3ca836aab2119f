/*
 * Builds the recogniser's server error from its code and message, with the message repaired,
 * trimmed and cut to a maximum length before use.
 */
#include "KestrovaHost/DeveloperCommands/KestrovaFrozenASRServerError.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {
namespace {

std::string cleaned(const std::string& message) {
    return text::truncated(text::trimmed(text::sanitizedUTF8(message)), KestrovaFrozenASRServerError::maximumMessageCharacters, "…");
}

std::string describe(std::int64_t code, const std::string& message) {
    std::string description = "腾讯云 ASR 返回错误码 " + std::to_string(code);
    if (!message.empty()) description += "：" + message;
    return description;
}

} // namespace

// The base class is initialised before serverMessage_, so the message is cleaned separately for
// each; if nothing remains, the description ends after the code.
KestrovaFrozenASRServerError::KestrovaFrozenASRServerError(std::int64_t code, const std::string& serverMessage)
    : std::runtime_error(describe(code, cleaned(serverMessage))), code_(code), serverMessage_(cleaned(serverMessage)) {}

} // namespace kestrova
