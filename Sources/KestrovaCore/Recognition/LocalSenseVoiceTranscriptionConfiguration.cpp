/*
 * Everything the recogniser's Python process needs is derived here from one base directory:
 * interpreter, model and token paths, and the argument list that combines them with the stored
 * options. The paths are only composed, never checked for existence, so a missing installation
 * doesn't show up here.
 */
#include "KestrovaCore/Recognition/LocalSenseVoiceTranscriptionConfiguration.h"

#include <algorithm>

#include "KestrovaPlatform/Base/Directories.h"

namespace kestrova {

// A thread count of zero or less becomes 1, so the script is never handed an unusable number.
LocalSenseVoiceTranscriptionConfiguration::LocalSenseVoiceTranscriptionConfiguration(
    SpeechRecognitionLanguage language_, std::filesystem::path baseDirectory_, bool useInverseTextNormalization_,
    int numThreads_)
    : language(language_),
      baseDirectory(std::move(baseDirectory_)),
      useInverseTextNormalization(useInverseTextNormalization_),
      numThreads(std::max(numThreads_, 1)) {}

std::filesystem::path LocalSenseVoiceTranscriptionConfiguration::defaultBaseDirectory(const Environment& environment) {
    return directories::applicationSupport(environment) / "SenseVoice";
}

std::filesystem::path LocalSenseVoiceTranscriptionConfiguration::pythonExecutableURL() const {
    return baseDirectory / ".venv" / "bin" / "python";
}

std::filesystem::path LocalSenseVoiceTranscriptionConfiguration::modelDirectoryURL() const {
    return baseDirectory / modelDirectoryName;
}

std::filesystem::path LocalSenseVoiceTranscriptionConfiguration::modelURL() const {
    return modelDirectoryURL() / "model.int8.onnx";
}

std::filesystem::path LocalSenseVoiceTranscriptionConfiguration::tokensURL() const {
    return modelDirectoryURL() / "tokens.txt";
}

// The namespace qualifier is required: inside the class, this member hides the free function of
// the same name, and an unqualified call wouldn't compile.
std::string LocalSenseVoiceTranscriptionConfiguration::senseVoiceLanguageCode() const {
    return kestrova::senseVoiceLanguageCode(language);
}

std::vector<std::string> LocalSenseVoiceTranscriptionConfiguration::pythonArguments(
    const std::filesystem::path& scriptURL, const std::filesystem::path& audioURL) const {
    // The script comes first, as the interpreter expects, and the interpreter's own path isn't
    // included. Flags and values are separate elements, so a path with spaces stays whole if each
    // element is passed as one argument.
    return {
        scriptURL.string(),
        "--model", modelURL().string(),
        "--tokens", tokensURL().string(),
        "--wave", audioURL.string(),
        "--language", senseVoiceLanguageCode(),
        "--use-itn", useInverseTextNormalization ? "1" : "0",
        "--num-threads", std::to_string(numThreads),
    };
}

} // namespace kestrova
