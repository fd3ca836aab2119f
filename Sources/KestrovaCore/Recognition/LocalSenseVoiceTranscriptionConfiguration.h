// Where the local SenseVoice installation lives and the command line its script gets. The interpreter, script and
// model files are installed by the user; nothing here starts a process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "KestrovaCore/Recognition/SpeechRecognitionLanguage.h"
#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

struct LocalSenseVoiceTranscriptionConfiguration {
    static constexpr const char* modelDirectoryName = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";

    SpeechRecognitionLanguage language = SpeechRecognitionLanguage::simplifiedChinese;
    std::filesystem::path baseDirectory;
    bool useInverseTextNormalization = true;
    int numThreads = 1;

    // A thread count below 2 is stored as 1.
    LocalSenseVoiceTranscriptionConfiguration(SpeechRecognitionLanguage language, std::filesystem::path baseDirectory,
                                              bool useInverseTextNormalization, int numThreads);

    // <application-support folder>/SenseVoice.
    static std::filesystem::path defaultBaseDirectory(const Environment& environment = processEnvironment());

    std::filesystem::path pythonExecutableURL() const;  // base/.venv/bin/python
    std::filesystem::path modelDirectoryURL() const;    // base/<modelDirectoryName>
    std::filesystem::path modelURL() const;             // model folder/model.int8.onnx
    std::filesystem::path tokensURL() const;            // model folder/tokens.txt
    std::string senseVoiceLanguageCode() const;

    // The 13 arguments after the interpreter: the script, then --model, --tokens, --wave, --language, --use-itn
    // and --num-threads with their values. Each path is one argument; the list is meant for an argument vector,
    // never for a shell.
    std::vector<std::string> pythonArguments(const std::filesystem::path& scriptURL,
                                             const std::filesystem::path& audioURL) const;

    friend bool operator==(const LocalSenseVoiceTranscriptionConfiguration&,
                           const LocalSenseVoiceTranscriptionConfiguration&) = default;
};

} // namespace kestrova
