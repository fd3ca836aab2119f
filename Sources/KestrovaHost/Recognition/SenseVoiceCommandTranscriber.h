// Recognises a WAV file with the local SenseVoice model: runs the bundled script "SenseVoiceTranscriber.py" with the
// interpreter of the user's SenseVoice virtual environment as a child process and reads the text it prints.
// Immutable after construction; one instance may run any number of transcriptions at once, from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KestrovaCore/Recognition/LocalSenseVoiceTranscriptionConfiguration.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/FileManager.h"
#include "KestrovaPlatform/Process/ChildProcess.h"

namespace kestrova {

class SenseVoiceCommandTranscriber {
public:
    static constexpr const char* scriptFileName = "SenseVoiceTranscriber.py";

    class Error : public std::runtime_error {
    public:
        enum class Kind { missingPython, missingModel, processFailed, missingScript };

        static Error missingPython(std::string path);
        static Error missingModel(std::string path);
        static Error processFailed(std::int32_t exitStatus, std::string errorOutput);
        static Error missingScript();

        Kind kind() const { return kind_; }
        // The missing interpreter or model file; empty for the other cases.
        const std::string& path() const { return path_; }
        std::int32_t exitStatus() const { return exitStatus_; }
        const std::string& errorOutput() const { return errorOutput_; }
        // Without a language, the interface language stored at the moment of the call. what() is the English text.
        std::string errorDescription(std::optional<VoiceInterfaceLanguage> language = std::nullopt) const;

        friend bool operator==(const Error& a, const Error& b) {
            return a.kind_ == b.kind_ && a.path_ == b.path_ && a.exitStatus_ == b.exitStatus_ &&
                   a.errorOutput_ == b.errorOutput_;
        }

    private:
        Error(Kind kind, std::string path, std::int32_t exitStatus, std::string errorOutput);

        Kind kind_;
        std::string path_;
        std::int32_t exitStatus_;
        std::string errorOutput_;
    };

    // Where the script is looked for, in order: the installed resources; in developer builds only, also
    // "Resources" in the working directory and in the source tree the program was built from.
    static std::vector<std::filesystem::path> scriptCandidates(const Environment& environment, bool developerBuild,
                                                               const std::optional<std::filesystem::path>& sourceRoot,
                                                               const std::filesystem::path& workingDirectory);
    // The candidates of this build, for this process.
    static std::vector<std::filesystem::path> standardScriptCandidates();
    // The environment the script inherits: `environment` without the KESTROVA_* variables, which can carry keys.
    static Environment childEnvironment(const Environment& environment);

    // `environment` is what the child inherits (after childEnvironment); `fileManager` must outlive the object.
    explicit SenseVoiceCommandTranscriber(Environment environment = processEnvironment(),
                                          std::vector<std::filesystem::path> scriptLocations = standardScriptCandidates(),
                                          const FileManager& fileManager = FileManager::defaultManager());

    // The recognised text, trimmed (it may be empty). A relative `audioURL` (like a relative script location) is
    // taken from this process's working directory, not the child's. Throws Error,
    // SenseVoiceTranscriptionOutput::Error, or ChildProcessLaunchError when the child cannot be started.
    // Cancelling the awaiting task ends the wait at once (operation_aborted) and terminates the child. The
    // transcriber must outlive the call.
    boost::asio::awaitable<std::string> transcribe(std::filesystem::path audioURL,
                                                   LocalSenseVoiceTranscriptionConfiguration configuration) const;

    // The first script location holding a file, or none.
    std::optional<std::filesystem::path> findScript() const;
    // The child process of one transcription, after the checks (interpreter, script, model, tokens, in this
    // order); throws Error for the first that fails.
    ChildProcessRequest command(const std::filesystem::path& audioURL,
                                const LocalSenseVoiceTranscriptionConfiguration& configuration) const;
    // The text of a finished run: Error::processFailed for a status other than 0, else the output reader's answer.
    static std::string transcribedText(const ChildProcessResult& result);

private:
    Environment environment_;
    std::vector<std::filesystem::path> scriptLocations_;
    const FileManager* fileManager_;
};

} // namespace kestrova
