// Feeds arbitrary bytes, as the local SenseVoice script's standard output, to the transcript reader. It either
// rejects the output with its own error or returns the trimmed "text" member, which written back in the script's
// form reads as itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "KestrovaCore/Recognition/SenseVoiceTranscriptionOutput.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova;
    using fuzz::check;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> transcript;
    try {
        transcript = SenseVoiceTranscriptionOutput::transcribedText(input);
    } catch (const SenseVoiceTranscriptionOutput::Error& error) {
        check(error.kind() == SenseVoiceTranscriptionOutput::Error::Kind::invalidJSON);
    }
    const auto parsed = json::parse(input);
    const auto member = parsed && parsed->is_object() ? json::stringMember(*parsed, "text") : std::nullopt;
    check(transcript.has_value() == member.has_value());
    if (!transcript) return 0;
    check(*transcript == text::trimmed(*member));
    check(SenseVoiceTranscriptionOutput::transcribedText(json::compact(json::JSON{{"text", *transcript}})) == *transcript);
    return 0;
}
