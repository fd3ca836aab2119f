/*
 * Parses the output, requires an object, takes its "text" string and trims it; each failed step
 * throws the same invalidJSON, so callers cannot tell them apart.
 */
#include "KestrovaCore/Recognition/SenseVoiceTranscriptionOutput.h"

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

std::string SenseVoiceTranscriptionOutput::transcribedText(std::string_view standardOutput) {
    auto parsed = json::parse(standardOutput);
    if (!parsed || !parsed->is_object()) throw Error(Error::Kind::invalidJSON);
    auto text = json::stringMember(*parsed, "text");
    if (!text) throw Error(Error::Kind::invalidJSON);
    return text::trimmed(*text);
}

} // namespace kestrova
