/*
 * Turns PCM audio into trimmed text by writing it to a temporary WAV file and running a command
 * transcriber on it under a time limit. The coroutine prepares a private folder, sweeps out old
 * recordings, writes the file and then races the transcriber against a timer. The folder check
 * must come first, because the sweep and the new file both rely on it. The file belongs to the
 * coroutine, so it is deleted on success, failure and timeout alike. A blocking variant runs the
 * same coroutine on the calling thread, and failures reach the caller as exceptions.
 */
#include "KestrovaHost/Recognition/VoiceRiskSecondPassASRService.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "KestrovaCore/Audio/AudioWaveFileWriter.h"
#include "KestrovaCore/Recognition/LocalWhisperTranscriptionError.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {
namespace asio = boost::asio;

namespace {

[[noreturn]] void throwErrno(int errorNumber, const std::string& what) {
    throw std::system_error(errorNumber, std::generic_category(), what);
}

// The folder holds recordings of the user's speech: it must be a real folder of this user that nobody else can
// enter. An existing one is narrowed to 0700; one that is a link or belongs to someone else is refused.
void preparePrivateFolder(const std::filesystem::path& folder) {
    filesystem::createDirectories(folder, std::filesystem::perms(0700));
    struct stat status {};
    // lstat looks at the entry itself. stat would follow a link and report its target, and the
    // link check below could never match.
    if (::lstat(folder.c_str(), &status) != 0) throwErrno(errno, "cannot inspect " + folder.string());
    if (S_ISLNK(status.st_mode)) throwErrno(ELOOP, folder.string() + " is a link, not a private folder");
    if (!S_ISDIR(status.st_mode)) throwErrno(ENOTDIR, folder.string() + " is not a folder");
    if (status.st_uid != ::geteuid()) throwErrno(EACCES, folder.string() + " belongs to another user");
    // The mask includes the set-ID and sticky bits, so 0755 and 02700 are both reset, while a
    // folder already at exactly 0700 is not touched.
    if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        throwErrno(errno, "cannot make " + folder.string() + " private");
    }
}

// One WAV file, created exclusively with mode 0600 and deleted when the object goes away, whatever the outcome.
class PrivateAudioFile {
public:
    PrivateAudioFile(std::filesystem::path path, const std::vector<std::uint8_t>& bytes) : path_(std::move(path)) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throwErrno(errno, "cannot create " + path_.string());
        // Set only after open succeeded: when the name already exists, the file belongs to someone
        // else and must not be deleted.
        created_ = true;
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            // write may take only part of the data. If 400 of 1000 bytes go out, the next round
            // continues at offset 400; an interrupted call is simply repeated.
            ssize_t written = ::write(fd, bytes.data() + offset, bytes.size() - offset);
            if (written < 0) {
                if (errno == EINTR) continue;
                int error = errno;
                ::close(fd);
                // The destructor does not run when a constructor throws, so the partial file is
                // removed here. The error number was saved first because close and unlink can
                // overwrite errno.
                remove();
                throwErrno(error, "cannot write " + path_.string());
            }
            offset += static_cast<std::size_t>(written);
        }
        // Some file systems report a failed write only at close, so an error here also means the
        // recording may be incomplete.
        if (::close(fd) != 0) {
            int error = errno;
            remove();
            throwErrno(error, "cannot write " + path_.string());
        }
    }
    ~PrivateAudioFile() { remove(); }
    PrivateAudioFile(const PrivateAudioFile&) = delete;
    PrivateAudioFile& operator=(const PrivateAudioFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    void remove() {
        if (created_) ::unlink(path_.c_str());
        created_ = false;
    }

    std::filesystem::path path_;
    bool created_ = false;
};

// A recording left behind by a process that died mid-call (a crash, a kill) is removed by a later call once it is
// far older than any call can last; younger files may belong to a call still running in another process.
void removeStaleRecordings(const std::filesystem::path& folder, double timeLimitSeconds) {
    // The age limit is at least an hour: a time limit of 60 s gives 3600 s, one of 2400 s gives
    // 4800 s.
    const auto maximumAge = std::chrono::duration<double>(std::max(3600.0, 2 * timeLimitSeconds));
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code entryError;
        if (entry.path().extension() != ".wav" || !entry.is_regular_file(entryError)) continue;
        const auto modified = entry.last_write_time(entryError);
        // A file whose time cannot be read is left in place, and a failed deletion is ignored, so
        // neither stops the call that is about to start.
        if (!entryError && now - modified > maximumAge) ::unlink(entry.path().c_str());
    }
}

Task<void> timeLimit(double seconds) { co_await sleepFor(seconds); }

} // namespace

VoiceRiskSecondPassASRService::VoiceRiskSecondPassASRService(
    LocalSenseVoiceTranscriptionConfiguration configuration,
    std::shared_ptr<const SenseVoiceCommandTranscriber> transcriber, double timeoutSeconds, Environment environment)
    : configuration_(std::move(configuration)),
      transcriber_(std::move(transcriber)),
      timeoutSeconds_(timeoutSeconds),
      temporaryRoot_(directories::temporary(environment)) {
    // NaN would pass through the later std::max(timeoutSeconds_, 1.0) unchanged and infinity would
    // never expire. Zero and negative limits are accepted and wait 1 second.
    if (!std::isfinite(timeoutSeconds_)) throw std::invalid_argument("the second-pass time limit must be finite");
    if (!transcriber_) throw std::invalid_argument("the second pass needs a transcriber");
}

VoiceRiskSecondPassASRService VoiceRiskSecondPassASRService::applicationDefault(const Environment& environment) {
    LocalSenseVoiceTranscriptionConfiguration configuration(
        SpeechRecognitionLanguage::simplifiedChinese,
        LocalSenseVoiceTranscriptionConfiguration::defaultBaseDirectory(environment), true, 4);
    return VoiceRiskSecondPassASRService(std::move(configuration),
                                         std::make_shared<SenseVoiceCommandTranscriber>(environment),
                                         applicationTimeoutSeconds, environment);
}

bool VoiceRiskSecondPassASRService::isAvailable(const LocalSenseVoiceTranscriptionConfiguration& configuration,
                                                const FileManager& fileManager) {
    // Checks only that the interpreter is executable and that the model and token files exist;
    // nothing is started or loaded.
    return fileManager.isExecutableFile(configuration.pythonExecutableURL()) &&
           fileManager.fileExists(configuration.modelURL()) && fileManager.fileExists(configuration.tokensURL());
}

std::filesystem::path VoiceRiskSecondPassASRService::temporaryFolder() const {
    return temporaryRoot_ / temporaryFolderName;
}

asio::awaitable<std::string> VoiceRiskSecondPassASRService::transcribe(std::vector<std::uint8_t> pcm16LittleEndian,
                                                                       std::int64_t sampleRate,
                                                                       std::int64_t channelCount) const {
    const auto wav = AudioWaveFileWriter::wavData(pcm16LittleEndian, sampleRate, channelCount);
    // The samples now live in the WAV bytes. Clearing alone would keep the capacity, so the memory
    // is asked back before the long wait.
    pcm16LittleEndian.clear();
    pcm16LittleEndian.shrink_to_fit();
    const auto folder = temporaryFolder();
    preparePrivateFolder(folder);
    removeStaleRecordings(folder, std::max(timeoutSeconds_, 1.0));
    // The random name keeps simultaneous calls apart in the shared folder.
    PrivateAudioFile file(folder / (crypto::makeUUID() + ".wav"), wav);

    // Both children are bound to named locals before awaiting (g++ 12 mishandles temporaries there).
    auto transcriber = transcriber_;
    auto executor = co_await asio::this_coro::executor;
    // Deferred means that neither child runs yet; the group starts both when it is awaited.
    auto transcription = asio::co_spawn(executor, transcriber->transcribe(file.path(), configuration_), asio::deferred);
    auto timer = asio::co_spawn(executor, timeLimit(std::max(timeoutSeconds_, 1.0)), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(transcription), std::move(timer));
    // The first child to finish cancels the other, and the wait ends only when both have stopped.
    // The transcriber is therefore done with the file before it is deleted.
    auto [order, transcriptionFailure, text, timerFailure] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    // order[0] is the index of the child that finished first: 0 for the transcription, 1 for the
    // timer. If the timer wins, any text that still arrived is discarded.
    if (order[0] == 0) {
        if (transcriptionFailure) std::rethrow_exception(transcriptionFailure);
        co_return text::trimmed(text);
    }
    // The timer ends early only when the awaiting task itself was cancelled.
    if (timerFailure) std::rethrow_exception(timerFailure);
    throw LocalWhisperTranscriptionError::transcriptionTimedOut(timeoutSeconds_);
}

std::string VoiceRiskSecondPassASRService::transcribeAndWait(std::vector<std::uint8_t> pcm16LittleEndian,
                                                             std::int64_t sampleRate, std::int64_t channelCount) const {
    asio::io_context context;
    // The coroutine is only queued here and makes no progress until run() is called.
    auto future = asio::co_spawn(context, transcribe(std::move(pcm16LittleEndian), sampleRate, channelCount),
                                 asio::use_future);
    // Blocks the calling thread until the coroutine has ended, so the future is ready afterwards
    // and get() returns the text or rethrows the failure.
    context.run();
    return future.get();
}

} // namespace kestrova
