// A SenseVoice installation in a temporary folder whose "python" is a small shell script chosen by the test, so
// the transcriber's command line, working folder, environment and exit handling can be watched from outside.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KestrovaCore/Recognition/LocalSenseVoiceTranscriptionConfiguration.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

// Binary mode keeps the bytes as they are. A file that is missing or cannot be opened gives an
// empty string, not an error, so a caller that has to tell the two apart must check for the file
// itself.
inline std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// Line ends are dropped, and a newline at the end of the file adds no empty last entry: "a\nb\n"
// gives two lines. A missing file gives an empty list.
inline std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::ifstream stream(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// A stand-in "sherpa_onnx" module for the bundled recogniser script: it records what the script hands the model
// (to $STANDIN_RECORD) and answers $STANDIN_TEXT.
inline constexpr const char* senseVoiceStandInModule = R"(import json
import os


class _Result:
    def __init__(self, text):
        self.text = text


class _Stream:
    def __init__(self):
        self.result = _Result("")
        self.rate = None
        self.samples = []

    def accept_waveform(self, sample_rate, samples):
        self.rate = sample_rate
        self.samples = list(samples)


class OfflineRecognizer:
    @classmethod
    def from_sense_voice(cls, **kwargs):
        recognizer = cls()
        recognizer.kwargs = kwargs
        return recognizer

    def create_stream(self):
        return _Stream()

    def decode_stream(self, stream):
        with open(os.environ["STANDIN_RECORD"], "w") as record:
            json.dump({"kwargs": self.kwargs, "rate": stream.rate, "count": len(stream.samples),
                       "first": stream.samples[:2]}, record)
        stream.result = _Result(os.environ.get("STANDIN_TEXT", ""))
)";

// Which parts of the installation exist.
struct SenseVoiceTestParts {
    bool python = true;
    // Matters only together with python: when that is false there is no file whose mode could be
    // changed.
    bool pythonExecutable = true;
    bool script = true;
    bool model = true;
    bool tokens = true;
};

// The constructor builds the whole layout at once, and a test then swaps the interpreter with
// setPython() or useRealPython(). Both may be called repeatedly and in either order, since each
// removes what the other left.
class SenseVoiceTestInstallation {
public:
    using Parts = SenseVoiceTestParts;

    SenseVoiceTestInstallation() : SenseVoiceTestInstallation(Parts{}) {}
    explicit SenseVoiceTestInstallation(Parts parts) {
        // The folders are created whatever parts are asked for, so an installation without, say,
        // the model differs from a complete one by that single file.
        std::filesystem::create_directories(base());
        std::filesystem::create_directories(configuration().modelDirectoryURL());
        std::filesystem::create_directories(folder_ / "bundle");
        if (parts.python) {
            // The default interpreter ignores its arguments and prints {"text":"ok"}, so a test
            // that does not care about the recogniser gets a valid answer.
            setPython("#!/bin/sh\necho '{\"text\":\"ok\"}'\n");
            // setPython() has just set mode 0755. Going back to 0644 leaves a file that exists but
            // cannot be executed, a different case from a missing one.
            if (!parts.pythonExecutable) ::chmod(configuration().pythonExecutableURL().c_str(), 0644);
        }
        // The script lies in "bundle", beside the installation's base folder and not inside it.
        if (parts.script) std::ofstream(scriptPath()) << "# stand-in script\n";
        if (parts.model) std::ofstream(configuration().modelURL()) << "model";
        if (parts.tokens) std::ofstream(configuration().tokensURL()) << "tokens";
    }

    const std::filesystem::path& root() const { return folder_.path(); }
    std::filesystem::path base() const { return folder_ / "SenseVoice"; }
    std::filesystem::path scriptPath() const { return folder_ / "bundle" / "SenseVoiceTranscriber.py"; }
    std::filesystem::path record(const std::string& name) const { return folder_ / name; }

    // Made anew on each call from base(). The methods of this class call it with the default
    // arguments just to learn the paths.
    LocalSenseVoiceTranscriptionConfiguration configuration(
        SpeechRecognitionLanguage language = SpeechRecognitionLanguage::simplifiedChinese, bool itn = true,
        int threads = 4) const {
        return LocalSenseVoiceTranscriptionConfiguration(language, base(), itn, threads);
    }

    // Replaces the interpreter with `body` (a shell script, executable).
    void setPython(const std::string& body) const {
        const auto python = configuration().pythonExecutableURL();
        std::filesystem::create_directories(python.parent_path());
        // Removing first is essential after useRealPython(): opening the path for writing would
        // follow the symbolic link and aim at the system's own /usr/bin/python3.
        std::filesystem::remove(python);
        std::ofstream(python) << body;
        ::chmod(python.c_str(), 0755);
    }

    // Links the interpreter to the system's real Python.
    void useRealPython() const {
        const auto python = configuration().pythonExecutableURL();
        std::filesystem::create_directories(python.parent_path());
        // create_symlink fails when the name is already taken, and the constructor normally leaves
        // a shell script there.
        std::filesystem::remove(python);
        std::filesystem::create_symlink("/usr/bin/python3", python);
    }

private:
    TemporaryDirectory folder_;
};

} // namespace kestrova::testing
