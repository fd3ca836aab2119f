// The encrypted local quality samples: one sample per dictation, each sealed on its own line of
// "samples.v1.encjsonl" with AES-256-GCM under a key kept in the secret store (never beside the samples). The store
// keeps the file within a retention window, a sample count and a byte size, summarises it, exports it as plain
// JSON Lines and clears it. Writing operations do nothing without the user's consent; reading, exporting,
// compacting and clearing do not ask.
//
// Every operation is thread-safe and runs one at a time with the others; `queue()` runs them for a main-thread
// task. Each change rewrites the whole file atomically (a temporary file created 0600, then renamed, in a 0700
// folder) under the file's advisory lock, so a crash keeps the previous file and a second process never loses a
// sample to a concurrent rewrite. A line that cannot be opened (damaged on disk, or sealed under another key) is
// left out and counted; the next change keeps the readable samples and first moves the damaged file aside whole,
// with one console line, so its bytes survive. Failures are thrown: VoiceQualitySampleStoreError and file-system
// errors unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KestrovaCore/Learning/VoiceQualitySampleRecord.h"
#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"

namespace kestrova {

struct VoiceQualitySampleSummary {
    int sampleCount = 0;
    int completedEditObservationCount = 0;
    std::int64_t encryptedBytes = 0;
    std::optional<WallTime> oldestSampleAt;
    std::optional<WallTime> newestSampleAt;
    bool operator==(const VoiceQualitySampleSummary&) const = default;
};

class VoiceQualitySampleStoreError : public std::runtime_error {
public:
    enum class Kind { keychain, randomKeyGeneration, invalidEncryptionEnvelope, sampleTooLarge, invalidSampleID };
    explicit VoiceQualitySampleStoreError(Kind kind, std::int32_t status = 0);
    Kind kind() const { return kind_; }
    std::int32_t status() const { return status_; }
    static std::string description(Kind kind, std::int32_t status);

private:
    Kind kind_;
    std::int32_t status_;
};

// The samples' 256-bit key in the secret store (service "com.kestrova.mac.quality-samples", account
// "aes-gcm-v1"), created from the secure random generator when missing. Never cached.
struct VoiceQualitySampleKeyStore {
    static constexpr const char* service = "com.kestrova.mac.quality-samples";
    static constexpr const char* account = "aes-gcm-v1";
    static crypto::Bytes loadOrCreateKey(SecretStore& secrets);
    // Puts a new random key in place of the stored one, so that no copy of samples sealed before can be opened any
    // more; nothing when no key is stored. Throws like loadOrCreateKey.
    static void replaceKey(SecretStore& secrets);
};

class VoiceQualitySampleStore {
public:
    using ConsentProvider = std::function<bool()>;
    using KeyProvider = std::function<crypto::Bytes()>;
    // Replaces the key when the samples are cleared; throws like the key provider.
    using KeyReplacer = std::function<void()>;

    static constexpr double defaultRetentionInterval = 2'592'000; // 30 days
    static constexpr std::size_t defaultMaximumSampleCount = 1000;
    static constexpr std::size_t defaultMaximumEncryptedBytes = 20'971'520;
    static constexpr std::size_t defaultMaximumCharactersPerSample = 60'000;

    // <application support>/Quality/samples.v1.encjsonl.
    static std::filesystem::path defaultFileURL(const Environment& environment = processEnvironment());

    VoiceQualitySampleStore(std::filesystem::path fileURL, double retentionInterval, std::size_t maximumSampleCount,
                            std::size_t maximumEncryptedBytes, std::size_t maximumCharactersPerSample,
                            ConsentProvider consentProvider, KeyProvider keyProvider, KeyReplacer keyReplacer = {});

    const std::filesystem::path& fileURL() const { return fileURL_; }
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

    // Adds the sample or replaces the one with the same (trimmed) id. False without consent or for a sample created
    // at or before the last clear.
    bool upsert(const VoiceQualitySampleRecord& record, WallTime now);
    // Records the edit observation's outcome in the session's sample; false when there is none (or no consent).
    bool completeEditObservation(const std::string& sessionID, const std::optional<std::string>& finalText,
                                 VoiceQualitySampleEditStatus status,
                                 const std::optional<VoiceQualitySampleLearningCandidate>& candidate, WallTime now);
    // Records a remote review and its resulting knowledge state on the matching candidate (texts compared ignoring
    // case); false when the sample or candidate is missing (or no consent).
    bool updateLearningCandidateDecision(const std::string& sessionID, const std::string& observedText,
                                         const std::string& targetText, const VoiceLearningReview& review,
                                         VoiceQualityKnowledgeState outcomeState, WallTime now);
    VoiceQualitySampleSummary summary(WallTime now);
    // Writes the unexpired samples as plain JSON Lines (0600 from creation); the number written.
    int exportPlaintext(const std::filesystem::path& destination, WallTime now);
    // Rewrites the file within the limits; deletes it when nothing is left.
    void compact(WallTime now);
    // What a clear did besides deleting the file.
    struct ClearResult {
        // Why the key could not be replaced; none when it was replaced or there was none. With the old key in place,
        // copies the file left behind may still be opened by whoever can read the key.
        std::optional<std::string> keyReplacementFailure;
        bool keyReplaced() const { return !keyReplacementFailure; }
    };
    // Refuses every sample created up to `now` from then on, deletes the file and replaces the key, so that copies
    // the file left behind (a temporary file of a killed write, a file moved aside) cannot be opened either. Needs
    // no consent. A file that cannot be deleted throws (the key is kept); a key that cannot be replaced does not
    // undo the deletion and is told in the result.
    ClearResult clear(WallTime now);

    // User-perceived characters of the texts of a sample.
    static std::size_t characterCount(const VoiceQualitySampleRecord& record);
    // The record JSON of a sample, one line.
    static std::string plaintextLine(const VoiceQualitySampleRecord& record);

private:
    struct LoadedSamples {
        std::vector<VoiceQualitySampleRecord> records;
        std::size_t lineCount = 0;
        std::size_t unreadableLineCount = 0;
    };
    LoadedSamples loadRecords(WallTime now);
    // `loaded` tells whether the file on disk holds lines that could not be read: they are kept aside first.
    void write(std::vector<VoiceQualitySampleRecord> records, WallTime now, const LoadedSamples& loaded);
    void keepUnreadableFileAside(const LoadedSamples& loaded, WallTime now);
    std::string encryptedData(const std::vector<VoiceQualitySampleRecord>& records, const crypto::Bytes& key) const;
    void removeFileIfPresent();

    std::filesystem::path fileURL_;
    double retentionInterval_;
    std::size_t maximumSampleCount_;
    std::size_t maximumEncryptedBytes_;
    std::size_t maximumCharactersPerSample_;
    ConsentProvider consentProvider_;
    KeyProvider keyProvider_;
    KeyReplacer keyReplacer_;
    std::optional<WallTime> clearedThrough_;
    std::mutex mutex_;
    std::shared_ptr<SerialQueue> queue_;
};

} // namespace kestrova
