/*
 * Turns a recording into text in three steps: command() checks the files and builds the request,
 * asyncRunChildProcess runs it, and transcribedText() turns the result into text or an Error. The
 * environment is filtered once, at construction, while the files are checked again for each
 * transcription. The messages of Error come from describe(), which serves both the fixed English
 * what() and the description in a chosen language.
 */
#include "KestrovaHost/Recognition/SenseVoiceCommandTranscriber.h"

#include <boost/asio/use_awaitable.hpp>

#include <system_error>

#include "KestrovaCore/Recognition/SenseVoiceTranscriptionOutput.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Process/ChildProcessAwait.h"

namespace kestrova {

namespace {

// The path matters only for a missing interpreter or model file, the status and error output only
// for a failed process; the other arguments are ignored for each kind.
std::string describe(SenseVoiceCommandTranscriber::Error::Kind kind, const std::string& path, std::int32_t status,
                     const std::string& errorOutput, std::optional<VoiceInterfaceLanguage> language) {
    using Kind = SenseVoiceCommandTranscriber::Error::Kind;
    switch (kind) {
    case Kind::missingPython:
        return VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorSenseVoiceMissingPython, language, path);
    case Kind::missingModel:
        return VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorSenseVoiceMissingModel, language, path);
    case Kind::processFailed: {
        std::string shown = text::trimmed(errorOutput);
        // Keeps the message from having an empty gap when the child wrote nothing but white space,
        // or when transcribedText() dropped output that was not UTF-8.
        if (shown.empty()) shown = "-";
        return VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorSenseVoiceProcessFailed, language, status,
                                           shown);
    }
    case Kind::missingScript:
        return VoiceInterfaceStrings::text(VoiceInterfaceStringKey::errorSenseVoiceMissingScript, language);
    }
    return {};
}

// Makes the path absolute without asking whether it exists. If that fails, the path stays as
// given, and the child would read a relative one from its own working directory.
std::filesystem::path resolvedHere(const std::filesystem::path& path) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute;
}

} // namespace

// The base class is initialised before the members, so describe() still sees the path and the
// error output before they are moved away.
SenseVoiceCommandTranscriber::Error::Error(Kind kind, std::string path, std::int32_t exitStatus,
                                           std::string errorOutput)
    : std::runtime_error(describe(kind, path, exitStatus, errorOutput, VoiceInterfaceLanguage::english)),
      kind_(kind),
      path_(std::move(path)),
      exitStatus_(exitStatus),
      errorOutput_(std::move(errorOutput)) {}

SenseVoiceCommandTranscriber::Error SenseVoiceCommandTranscriber::Error::missingPython(std::string path) {
    return Error(Kind::missingPython, std::move(path), 0, {});
}

SenseVoiceCommandTranscriber::Error SenseVoiceCommandTranscriber::Error::missingModel(std::string path) {
    return Error(Kind::missingModel, std::move(path), 0, {});
}

SenseVoiceCommandTranscriber::Error SenseVoiceCommandTranscriber::Error::processFailed(std::int32_t exitStatus,
                                                                                       std::string errorOutput) {
    return Error(Kind::processFailed, {}, exitStatus, std::move(errorOutput));
}

SenseVoiceCommandTranscriber::Error SenseVoiceCommandTranscriber::Error::missingScript() {
    return Error(Kind::missingScript, {}, 0, {});
}

// Built anew from the stored parts on each call, so an error caught earlier can still be shown in
// another language.
std::string SenseVoiceCommandTranscriber::Error::errorDescription(std::optional<VoiceInterfaceLanguage> language) const {
    return describe(kind_, path_, exitStatus_, errorOutput_, language);
}

std::vector<std::filesystem::path> SenseVoiceCommandTranscriber::scriptCandidates(
    const Environment& environment, bool developerBuild, const std::optional<std::filesystem::path>& sourceRoot,
    const std::filesystem::path& workingDirectory) {
    // First in the list, so findScript() prefers the installed script even in a developer build.
    std::vector<std::filesystem::path> candidates{directories::resources(environment) / scriptFileName};
    // A release build runs only the script it was installed with: a working directory or a source tree could
    // hand it someone else's code.
    if (developerBuild) {
        // An empty working directory would give the relative path "Resources/...", so it adds no
        // candidate.
        if (!workingDirectory.empty()) candidates.push_back(workingDirectory / "Resources" / scriptFileName);
        if (sourceRoot && !sourceRoot->empty()) candidates.push_back(*sourceRoot / "Resources" / scriptFileName);
    }
    return candidates;
}

std::vector<std::filesystem::path> SenseVoiceCommandTranscriber::standardScriptCandidates() {
    std::error_code error;
    // The overload with an error code does not throw; on failure the path is empty, and
    // scriptCandidates() skips it.
    auto workingDirectory = std::filesystem::current_path(error);
#ifdef KESTROVA_DEVELOPER_SOURCE_ROOT
    return scriptCandidates(processEnvironment(), true, std::filesystem::path(KESTROVA_DEVELOPER_SOURCE_ROOT),
                            workingDirectory);
#else
    return scriptCandidates(processEnvironment(), false, std::nullopt, workingDirectory);
#endif
}

Environment SenseVoiceCommandTranscriber::childEnvironment(const Environment& environment) {
    Environment inherited;
    for (const auto& [name, value] : environment) {
        // Only the start of the name counts: KESTROVA_X is dropped, while PATH and MY_KESTROVA_X
        // are kept.
        if (!text::startsWith(name, "KESTROVA_")) inherited.emplace(name, value);
    }
    return inherited;
}

SenseVoiceCommandTranscriber::SenseVoiceCommandTranscriber(Environment environment,
                                                           std::vector<std::filesystem::path> scriptLocations,
                                                           const FileManager& fileManager)
    : environment_(childEnvironment(environment)),
      scriptLocations_(std::move(scriptLocations)),
      fileManager_(&fileManager) {}

std::optional<std::filesystem::path> SenseVoiceCommandTranscriber::findScript() const {
    for (const auto& candidate : scriptLocations_) {
        if (fileManager_->fileExists(candidate)) return candidate;
    }
    return std::nullopt;
}

ChildProcessRequest SenseVoiceCommandTranscriber::command(
    const std::filesystem::path& audioURL, const LocalSenseVoiceTranscriptionConfiguration& configuration) const {
    const auto python = configuration.pythonExecutableURL();
    // Checked at each call, so an interpreter installed after construction is found without a new
    // transcriber.
    if (!fileManager_->isExecutableFile(python)) throw Error::missingPython(python.string());
    auto script = findScript();
    if (!script) throw Error::missingScript();
    if (!fileManager_->fileExists(configuration.modelURL())) throw Error::missingModel(configuration.modelURL().string());
    // A missing token file is reported with the same kind as a missing model; only the path in the
    // error tells them apart.
    if (!fileManager_->fileExists(configuration.tokensURL())) {
        throw Error::missingModel(configuration.tokensURL().string());
    }
    ChildProcessRequest request;
    request.executable = python;
    // The child works in the SenseVoice folder: relative paths are resolved here first, so it opens the same
    // script and recording that were checked and asked for.
    request.arguments = configuration.pythonArguments(resolvedHere(*script), resolvedHere(audioURL));
    request.environment = environment_;
    request.workingDirectory = configuration.baseDirectory;
    request.standardInput = ChildProcessRequest::Input::inherit;
    return request;
}

std::string SenseVoiceCommandTranscriber::transcribedText(const ChildProcessResult& result) {
    // For example, a child killed by signal 9 is reported as 137, and one that exits with 2 as 2.
    if (!result.succeeded()) {
        // A child ended by a signal reports the shell's status for it, 128 + the signal number; one that exited,
        // even after being asked to stop, reports its own status.
        const std::int32_t status = result.signal != 0 ? 128 + result.signal : result.exitStatus;
        // Invalid UTF-8 is replaced whole by an empty string, so the message shows "-" and the
        // status alone tells of the failure.
        std::string errorOutput = text::isValidUTF8(result.standardError) ? result.standardError : std::string();
        throw Error::processFailed(status, std::move(errorOutput));
    }
    return SenseVoiceTranscriptionOutput::transcribedText(result.standardOutput);
}

// The parameters are taken by value because the coroutine can outlive the caller's arguments. It
// starts only when awaited, so the errors of command() also appear at the co_await and not at the
// call.
boost::asio::awaitable<std::string> SenseVoiceCommandTranscriber::transcribe(
    std::filesystem::path audioURL, LocalSenseVoiceTranscriptionConfiguration configuration) const {
    ChildProcessRequest request = command(audioURL, configuration);
    ChildProcessResult result = co_await asyncRunChildProcess(std::move(request));
    co_return transcribedText(result);
}

} // namespace kestrova
