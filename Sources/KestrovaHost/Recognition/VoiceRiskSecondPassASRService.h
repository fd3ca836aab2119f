// The local second recognition of a risky cloud session: the session's PCM goes into a private temporary WAV file,
// the local SenseVoice transcriber recognises it under a time limit, and the file is deleted again.
// Immutable after construction; calls are independent and may overlap, each with its own file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "KestrovaCore/Recognition/LocalSenseVoiceTranscriptionConfiguration.h"
#include "KestrovaHost/Recognition/SenseVoiceCommandTranscriber.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/FileManager.h"

namespace kestrova {

class VoiceRiskSecondPassASRService {
public:
    static constexpr const char* temporaryFolderName = "KestrovaRiskSecondPass";
    static constexpr double applicationTimeoutSeconds = 20.0;

    // `timeoutSeconds` must be finite (std::invalid_argument otherwise); a limit below 1 s waits 1 s. `environment`
    // locates the user's temporary folder.
    VoiceRiskSecondPassASRService(LocalSenseVoiceTranscriptionConfiguration configuration,
                                  std::shared_ptr<const SenseVoiceCommandTranscriber> transcriber,
                                  double timeoutSeconds, Environment environment = processEnvironment());

    // What the application and the evaluation command use: Simplified Chinese (script language "auto"), the
    // default base folder, inverse text normalisation on, 4 threads, a new transcriber, 20 s.
    static VoiceRiskSecondPassASRService applicationDefault(const Environment& environment = processEnvironment());

    // True when the interpreter is an executable file and the model and token files exist. The script is not
    // looked for: a missing script shows up as the transcriber's missingScript.
    static bool isAvailable(const LocalSenseVoiceTranscriptionConfiguration& configuration,
                            const FileManager& fileManager = FileManager::defaultManager());

    // The recognised text of the given 16-bit little-endian PCM (interleaved when several channels), trimmed; it
    // may be empty. Throws AudioWaveFileWriter::Exception (no audio, bad format) before any file is written,
    // std::system_error when the private folder or file cannot be made, the transcriber's errors unchanged, and
    // LocalWhisperTranscriptionError::transcriptionTimedOut(timeoutSeconds) when the limit passes first; the
    // child is then terminated and reaped in the background, and the caller is released at once. Cancelling the
    // awaiting task terminates the child too. Runs on the awaiting coroutine's executor, which needs timers; the
    // service must outlive the call.
    boost::asio::awaitable<std::string> transcribe(std::vector<std::uint8_t> pcm16LittleEndian,
                                                   std::int64_t sampleRate, std::int64_t channelCount) const;

    // The same for a thread that may block (it runs its own event loop until the call ends).
    std::string transcribeAndWait(std::vector<std::uint8_t> pcm16LittleEndian, std::int64_t sampleRate,
                                  std::int64_t channelCount) const;

    const LocalSenseVoiceTranscriptionConfiguration& configuration() const { return configuration_; }
    const std::shared_ptr<const SenseVoiceCommandTranscriber>& transcriber() const { return transcriber_; }
    double timeoutSeconds() const { return timeoutSeconds_; }
    // <temporary folder>/KestrovaRiskSecondPass, private to the user (0700). Each call deletes its own file; a
    // recording left there by a process that died mid-call is deleted by a later call once over an hour old.
    std::filesystem::path temporaryFolder() const;

private:
    LocalSenseVoiceTranscriptionConfiguration configuration_;
    std::shared_ptr<const SenseVoiceCommandTranscriber> transcriber_;
    double timeoutSeconds_;
    std::filesystem::path temporaryRoot_;
};

} // namespace kestrova
