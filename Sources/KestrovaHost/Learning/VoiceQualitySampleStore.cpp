/*
 * Keeps quality samples in one file, each sealed and encoded as a line of its own, and rewrites
 * the whole file for a change. The three methods that add or alter a sample take the mutex, ask
 * for consent, take the file lock, load, edit the records in memory and pass them to write. There
 * the retention, count and size limits are applied. Lines that do not open are counted while
 * loading, and write copies the old file aside before it replaces or removes it. Clearing deletes
 * the file first and then has the key replaced.
 */
#include "KestrovaHost/Learning/VoiceQualitySampleStore.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Mode 0600, used for the encrypted file and for the plaintext export alike; the folder gets 0700.
constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto kPrivateFolder = fs::perms::owner_all;
constexpr std::size_t kMinimumSealedBoxBytes = 28; // 12-byte nonce + 16-byte tag

using Error = VoiceQualitySampleStoreError;

// The retention is in seconds and may have a fraction: 86400 gives the moment one day before now.
// A sample created exactly then is still kept, both on loading and on writing.
WallTime cutoff(WallTime now, double retention) {
    return now - std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(retention));
}

// Equal times keep their order.
void sortByCreation(std::vector<VoiceQualitySampleRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
}

// The platform's JSON writer escapes "/" in strings; the file keeps that form.
std::string envelopeLine(const std::string& sealedBox) {
    // Base64 text may contain "/", so "ab/c" is stored as "ab\/c"; a JSON parser reads both as the
    // same string.
    std::string line = json::compact(nlohmann::json{{"sealedBox", sealedBox}, {"version", 1}});
    return text::replacingAll(line, "/", "\\/");
}

// The sample of one line of the file, or none when the line is no version-1 envelope or its sealed box does not
// open under `key` (a damaged byte, or another key) into a sample.
std::optional<VoiceQualitySampleRecord> openLine(const std::string& line, const crypto::Bytes& key) {
    // With exceptions switched off, a syntax error yields a discarded value, which is no object
    // and so ends at the next test.
    const nlohmann::json envelope = nlohmann::json::parse(line, nullptr, false);
    if (!envelope.is_object()) return std::nullopt;
    const auto version = envelope.find("version");
    const auto sealedBox = envelope.find("sealedBox");
    // The version must be an integer: neither "1" in quotes nor 1.0 is accepted.
    if (version == envelope.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
        return std::nullopt;
    }
    if (sealedBox == envelope.end() || !sealedBox->is_string()) return std::nullopt;
    const auto combined = crypto::base64Decode(sealedBox->get<std::string>());
    // Nonce and tag alone make 28 bytes, the size of a sealed empty text; anything shorter cannot
    // be a sealed box.
    if (!combined || combined->size() < kMinimumSealedBoxBytes) return std::nullopt;
    const auto plaintext = crypto::aes256GCMOpen(key, *combined);
    if (!plaintext) return std::nullopt;
    try {
        return VoiceQualitySampleRecord::fromJSON(nlohmann::json::parse(*plaintext));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

VoiceQualitySampleStoreError::VoiceQualitySampleStoreError(Kind kind, std::int32_t status)
    : std::runtime_error(description(kind, status)), kind_(kind), status_(status) {}

std::string VoiceQualitySampleStoreError::description(Kind kind, std::int32_t status) {
    switch (kind) {
    case Kind::keychain: return "本地质量样本密钥不可用（" + std::to_string(status) + "）。";
    case Kind::randomKeyGeneration: return "无法生成本地质量样本密钥（" + std::to_string(status) + "）。";
    case Kind::invalidEncryptionEnvelope: return "本地质量样本文件损坏，未继续写入。";
    case Kind::sampleTooLarge: return "单条质量样本超过安全上限，已忽略。";
    case Kind::invalidSampleID: return "质量样本缺少有效会话 ID。";
    }
    // Reached only by a value outside the enumeration.
    return {};
}

namespace {

// The secret store replaces items instead of refusing duplicates: creators and replacers in this process take turns,
// so two of them never write different keys.
std::mutex& keyWriters() {
    static std::mutex mutex;
    return mutex;
}

// 32 bytes are the key length of AES-256. A generator failure is turned into the store's own error
// type.
crypto::Bytes newRandomKey() {
    try {
        return crypto::randomBytes(32);
    } catch (const crypto::CryptoError&) {
        throw Error(Error::Kind::randomKeyGeneration, -1);
    }
}

// The raw bytes are passed with their length, so a zero byte inside the key does not cut it short.
void storeKey(SecretStore& secrets, const crypto::Bytes& key) {
    const std::int32_t status = secrets.write(VoiceQualitySampleKeyStore::service, VoiceQualitySampleKeyStore::account,
                                              std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (status != secretStatus::success) throw Error(Error::Kind::keychain, status);
}

} // namespace

crypto::Bytes VoiceQualitySampleKeyStore::loadOrCreateKey(SecretStore& secrets) {
    // Held over both the read and the write. Otherwise two threads could each find no key, and
    // samples sealed under the one overwritten would no longer open.
    std::lock_guard lock(keyWriters());
    const SecretReadResult read = secrets.read(service, account);
    if (read.status == secretStatus::success) {
        // An item of the wrong size is reported, not overwritten here.
        if (!read.data || read.data->size() != 32) throw Error(Error::Kind::keychain, 0);
        return crypto::Bytes(read.data->begin(), read.data->end());
    }
    // Only a definite "not found" leads to a new key. After any other failure a key may still
    // exist, and replacing it would make the stored samples unreadable.
    if (read.status != secretStatus::itemNotFound) throw Error(Error::Kind::keychain, read.status);
    crypto::Bytes key = newRandomKey();
    // Stored before it is returned, so no caller seals a sample under a key that was not saved.
    storeKey(secrets, key);
    return key;
}

void VoiceQualitySampleKeyStore::replaceKey(SecretStore& secrets) {
    std::lock_guard lock(keyWriters());
    const SecretReadResult read = secrets.read(service, account);
    // Without a key there is nothing to replace; loadOrCreateKey makes one when it is next needed.
    // An existing item is replaced without a look at its size.
    if (read.status == secretStatus::itemNotFound) return;
    if (read.status != secretStatus::success) throw Error(Error::Kind::keychain, read.status);
    storeKey(secrets, newRandomKey());
}

fs::path VoiceQualitySampleStore::defaultFileURL(const Environment& environment) {
    return directories::applicationSupport(environment) / "Quality" / "samples.v1.encjsonl";
}

VoiceQualitySampleStore::VoiceQualitySampleStore(fs::path fileURL, double retentionInterval,
                                                 std::size_t maximumSampleCount, std::size_t maximumEncryptedBytes,
                                                 std::size_t maximumCharactersPerSample,
                                                 ConsentProvider consentProvider, KeyProvider keyProvider,
                                                 KeyReplacer keyReplacer)
    : fileURL_(std::move(fileURL)),
      retentionInterval_(retentionInterval),
      maximumSampleCount_(maximumSampleCount),
      maximumEncryptedBytes_(maximumEncryptedBytes),
      maximumCharactersPerSample_(maximumCharactersPerSample),
      consentProvider_(std::move(consentProvider)),
      keyProvider_(std::move(keyProvider)),
      keyReplacer_(std::move(keyReplacer)),
      queue_(std::make_shared<SerialQueue>("Kestrova.VoiceQualitySampleStore")) {}

// Adds up the texts of a sample in graphemes: 10 for the ASR text, 12 rewritten, 12 final and one
// candidate of 4 and 4 make 42. The other fields do not count towards the limit.
std::size_t VoiceQualitySampleStore::characterCount(const VoiceQualitySampleRecord& record) {
    std::size_t count = text::graphemeCount(record.asrText) + text::graphemeCount(record.rewrittenText);
    if (record.userFinalText) count += text::graphemeCount(*record.userFinalText);
    for (const auto& candidate : record.learningCandidates) {
        count += text::graphemeCount(candidate.observedText) + text::graphemeCount(candidate.targetText);
    }
    return count;
}

std::string VoiceQualitySampleStore::plaintextLine(const VoiceQualitySampleRecord& record) {
    return json::compact(record.toJSON());
}

// Returns the samples within the retention time along with two line counts. Expired samples are
// left out of the records but count as lines, not as unreadable ones.
VoiceQualitySampleStore::LoadedSamples VoiceQualitySampleStore::loadRecords(WallTime now) {
    // The read is bounded at twice the size limit plus 1 MiB: a limit of 5 MiB allows 11 MiB.
    const auto contents = filesystem::readWholeFile(fileURL_, maximumEncryptedBytes_ * 2 + 1024 * 1024);
    if (contents.status == filesystem::FileContents::Status::missing) return {};
    // Any failure other than a missing file is thrown. Treated as empty, an existing file would be
    // overwritten by the next write.
    if (!contents.isRead()) contents.throwFailure();
    // A missing or empty file returns before the key provider is asked, so reading nothing needs
    // no key.
    if (contents.bytes.empty()) return {};
    const crypto::Bytes key = keyProvider_();
    const WallTime oldest = cutoff(now, retentionInterval_);
    LoadedSamples loaded;
    for (const std::string& line : text::split(contents.bytes, "\n")) {
        if (line.empty()) continue;
        ++loaded.lineCount;
        // Each line is sealed on its own: one damaged line costs that sample only.
        std::optional<VoiceQualitySampleRecord> record = openLine(line, key);
        if (!record) {
            ++loaded.unreadableLineCount;
            continue;
        }
        if (record->createdAt >= oldest) loaded.records.push_back(std::move(*record));
    }
    return loaded;
}

// Seals all records again on each call, so every round of write's trimming loop costs a pass over
// the remaining samples.
std::string VoiceQualitySampleStore::encryptedData(const std::vector<VoiceQualitySampleRecord>& records,
                                                   const crypto::Bytes& key) const {
    std::string bytes;
    for (const auto& record : records) {
        bytes += envelopeLine(crypto::base64Encode(crypto::aes256GCMSeal(key, plaintextLine(record))));
        bytes += '\n';
    }
    return bytes;
}

// Applies the limits in order: age, count, then encrypted size. Of the loaded samples it uses only
// the line counts, which is why callers may move the records out of the same object.
void VoiceQualitySampleStore::write(std::vector<VoiceQualitySampleRecord> records, WallTime now,
                                    const LoadedSamples& loaded) {
    const WallTime oldest = cutoff(now, retentionInterval_);
    // Loading has already dropped expired samples, but the caller may have added or replaced one
    // since.
    std::erase_if(records, [&](const auto& record) { return record.createdAt < oldest; });
    sortByCreation(records);
    // Drops the oldest surplus: with 502 records and a limit of 500 the first two go.
    if (records.size() > maximumSampleCount_) {
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - maximumSampleCount_));
    }
    // No records means no file, rather than an empty one; this path needs no key.
    if (records.empty()) {
        keepUnreadableFileAside(loaded, now);
        removeFileIfPresent();
        return;
    }
    const crypto::Bytes key = keyProvider_();
    std::string bytes = encryptedData(records, key);
    // The limit applies to the encoded lines, not the plaintext. With a limit of 1000 bytes and
    // three lines of 400, the oldest goes and 800 bytes remain. The last sample is never dropped
    // here; if it is too large by itself, the check below throws.
    while (bytes.size() > maximumEncryptedBytes_ && records.size() >= 2) {
        records.erase(records.begin());
        bytes = encryptedData(records, key);
    }
    // Thrown before the samples file is touched, so the previous samples stay as they were.
    if (bytes.size() > maximumEncryptedBytes_) throw Error(Error::Kind::sampleTooLarge);
    filesystem::createDirectories(fileURL_.parent_path(), kPrivateFolder);
    // Comes after the size check, so a refused write leaves no copy behind, and before the
    // replacement, which would destroy the unreadable lines.
    keepUnreadableFileAside(loaded, now);
    filesystem::writeFileAtomically(fileURL_, bytes, kPrivateFile);
}

void VoiceQualitySampleStore::keepUnreadableFileAside(const LoadedSamples& loaded, WallTime now) {
    if (loaded.unreadableLineCount == 0) return;
    // A copy, not a move: the file stays in place until the write that follows replaces it.
    const fs::path aside = filesystem::keepUnreadableCopy(fileURL_, now);
    console()->writeErrorLine("[Kestrova Quality] quality_sample_unreadable_lines: " +
                              std::to_string(loaded.unreadableLineCount) + " of " + std::to_string(loaded.lineCount) +
                              " lines could not be opened and were left out; the file is kept as " + aside.string());
}

void VoiceQualitySampleStore::removeFileIfPresent() {
    std::error_code error;
    // remove returns false without an error when the file does not exist, so a missing file counts
    // as removed.
    if (!fs::remove(fileURL_, error) && error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot remove the quality samples", fileURL_, error);
    }
}

namespace {

// Load-modify-write under the file's advisory lock, so another process's rewrite is never lost.
template <typename Body>
auto underFileLock(const fs::path& file, Body body) {
    // The folder may not exist before the first sample. The lock is released when the body returns
    // or throws.
    filesystem::createDirectories(file.parent_path(), kPrivateFolder);
    filesystem::FileLock lock(file);
    return body();
}

} // namespace

// Returns false when the sample is not wanted, for lack of consent or because it was cleared, and
// throws when the sample itself is unfit.
bool VoiceQualitySampleStore::upsert(const VoiceQualitySampleRecord& record, WallTime now) {
    std::lock_guard guard(mutex_);
    if (!consentProvider_()) return false;
    const std::string id = text::trimmed(record.id);
    if (id.empty()) throw Error(Error::Kind::invalidSampleID);
    // Stops a late sample from bringing back cleared data: one created at 9:59 and delivered at
    // 10:01 is refused after a clear at 10:00. A sample created at the very moment of the clear is
    // refused as well.
    if (clearedThrough_ && !(record.createdAt > *clearedThrough_)) return false;
    if (characterCount(record) > maximumCharactersPerSample_) throw Error(Error::Kind::sampleTooLarge);
    return underFileLock(fileURL_, [&] {
        LoadedSamples loaded = loadRecords(now);
        auto& records = loaded.records;
        const auto existing = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
        // The new record replaces the old one whole; candidates and edit status stored earlier are
        // not merged in.
        if (existing != records.end()) {
            *existing = record;
        } else {
            records.push_back(record);
        }
        write(std::move(records), now, loaded);
        return true;
    });
}

bool VoiceQualitySampleStore::completeEditObservation(const std::string& sessionID,
                                                      const std::optional<std::string>& finalText,
                                                      VoiceQualitySampleEditStatus status,
                                                      const std::optional<VoiceQualitySampleLearningCandidate>& candidate,
                                                      WallTime now) {
    std::lock_guard guard(mutex_);
    if (!consentProvider_()) return false;
    return underFileLock(fileURL_, [&] {
        LoadedSamples loaded = loadRecords(now);
        auto& records = loaded.records;
        const auto sample =
            std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == sessionID; });
        // The sample may have been cleared, expired or trimmed since it was stored; that is an
        // ordinary false, not an error.
        if (sample == records.end()) return false;
        // Without a final text, one stored earlier is kept.
        if (finalText) {
            if (text::graphemeCount(*finalText) > maximumCharactersPerSample_) throw Error(Error::Kind::sampleTooLarge);
            sample->userFinalText = *finalText;
        }
        sample->editObservationStatus = status;
        sample->updatedAt = now;
        // An equal candidate is not added twice, so a repeated call leaves one entry.
        if (candidate && std::find(sample->learningCandidates.begin(), sample->learningCandidates.end(), *candidate) ==
                             sample->learningCandidates.end()) {
            sample->learningCandidates.push_back(*candidate);
        }
        // The final text and the candidate can together exceed a limit that each one meets. The
        // changes exist only in memory so far, so throwing leaves the file as it was.
        if (characterCount(*sample) > maximumCharactersPerSample_) throw Error(Error::Kind::sampleTooLarge);
        write(std::move(records), now, loaded);
        return true;
    });
}

bool VoiceQualitySampleStore::updateLearningCandidateDecision(const std::string& sessionID,
                                                              const std::string& observedText,
                                                              const std::string& targetText,
                                                              const VoiceLearningReview& review,
                                                              VoiceQualityKnowledgeState outcomeState, WallTime now) {
    std::lock_guard guard(mutex_);
    if (!consentProvider_()) return false;
    return underFileLock(fileURL_, [&] {
        LoadedSamples loaded = loadRecords(now);
        auto& records = loaded.records;
        const auto sample =
            std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == sessionID; });
        if (sample == records.end()) return false;
        // Both texts must match, ignoring case, because a sample can hold several candidates; the
        // first match is updated.
        const auto candidate =
            std::find_if(sample->learningCandidates.begin(), sample->learningCandidates.end(), [&](const auto& c) {
                return text::equalsIgnoringCase(c.observedText, observedText) &&
                       text::equalsIgnoringCase(c.targetText, targetText);
            });
        if (candidate == sample->learningCandidates.end()) return false;
        // Two separate facts: the first is the reviewer's verdict, the second whether the
        // knowledge entry became active. An approved candidate whose state is not active gets true
        // and false. None of the fields set here count in characterCount, so the sample's limit
        // needs no new check.
        candidate->predictedLearn = review.state == VoiceLearningReviewState::approved;
        candidate->autoActivated = outcomeState == VoiceQualityKnowledgeState::active;
        candidate->state = std::string(rawValue(outcomeState));
        candidate->decisionSource = "remoteJudge";
        candidate->remoteReviewState = review.state;
        candidate->remoteReviewConfidence = review.confidence;
        sample->updatedAt = now;
        write(std::move(records), now, loaded);
        return true;
    });
}

// Needs no consent, since it stores nothing. The counts leave out expired and unreadable samples,
// while the byte size is that of the file on disk and still includes them.
VoiceQualitySampleSummary VoiceQualitySampleStore::summary(WallTime now) {
    std::lock_guard guard(mutex_);
    const auto records = loadRecords(now).records;
    VoiceQualitySampleSummary summary;
    summary.sampleCount = static_cast<int>(records.size());
    for (const auto& record : records) {
        if (record.userFinalText) ++summary.completedEditObservationCount;
        if (!summary.oldestSampleAt || record.createdAt < *summary.oldestSampleAt) summary.oldestSampleAt = record.createdAt;
        if (!summary.newestSampleAt || record.createdAt > *summary.newestSampleAt) summary.newestSampleAt = record.createdAt;
    }
    std::error_code error;
    // The error-code form does not throw, so a missing file is reported as 0 bytes.
    const auto size = fs::file_size(fileURL_, error);
    summary.encryptedBytes = error ? 0 : static_cast<std::int64_t>(size);
    return summary;
}

// Writes the samples decrypted, one JSON line each and oldest first. Without samples it still
// writes an empty file and returns 0.
int VoiceQualitySampleStore::exportPlaintext(const fs::path& destination, WallTime now) {
    std::lock_guard guard(mutex_);
    auto records = loadRecords(now).records;
    sortByCreation(records);
    std::string bytes;
    for (const auto& record : records) bytes += plaintextLine(record) + "\n";
    filesystem::writeFileAtomically(destination, bytes, kPrivateFile);
    return static_cast<int>(records.size());
}

void VoiceQualitySampleStore::compact(WallTime now) {
    std::lock_guard guard(mutex_);
    std::error_code error;
    // Tested first because taking the file lock creates the folder, which would be pointless with
    // nothing to compact.
    if (!fs::exists(fileURL_, error)) return;
    underFileLock(fileURL_, [&] {
        LoadedSamples loaded = loadRecords(now);
        // Writing the loaded samples back unchanged is enough: loading and write apply the limits.
        // Consent is not asked, so old samples expire even after it is withdrawn.
        write(std::move(loaded.records), now, loaded);
        return true;
    });
}

VoiceQualitySampleStore::ClearResult VoiceQualitySampleStore::clear(WallTime now) {
    std::lock_guard guard(mutex_);
    // Set before the removal and only ever moved forward, so a call with an earlier time does not
    // readmit samples already cleared.
    if (!clearedThrough_ || now > *clearedThrough_) clearedThrough_ = now;
    // If the removal throws, the key is left alone, as the samples still on disk depend on it.
    removeFileIfPresent();
    ClearResult result;
    if (!keyReplacer_) return result;
    try {
        // Once a new key is stored, copies sealed under the old one, such as a file kept aside, no
        // longer open with the store's key.
        keyReplacer_();
    } catch (const std::exception& error) {
        // Reported in the result instead of thrown, because the samples are already deleted and
        // the caller should learn of both outcomes.
        result.keyReplacementFailure = error.what();
    }
    return result;
}

} // namespace kestrova
