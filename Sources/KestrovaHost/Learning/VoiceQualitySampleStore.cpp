#include "KestrovaHost/Learning/VoiceQualitySampleStore.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto kPrivateFolder = fs::perms::owner_all;
constexpr std::size_t kMinimumSealedBoxBytes = 28; // 12-byte nonce + 16-byte tag

using Error = VoiceQualitySampleStoreError;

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
    std::string line = json::compact(nlohmann::json{{"sealedBox", sealedBox}, {"version", 1}});
    return text::replacingAll(line, "/", "\\/");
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
    return {};
}

crypto::Bytes VoiceQualitySampleKeyStore::loadOrCreateKey(SecretStore& secrets) {
    // The secret store replaces items instead of refusing duplicates: creators in this process take turns, so two
    // of them never write different keys.
    static std::mutex creation;
    std::lock_guard lock(creation);
    const SecretReadResult read = secrets.read(service, account);
    if (read.status == secretStatus::success) {
        if (!read.data || read.data->size() != 32) throw Error(Error::Kind::keychain, 0);
        return crypto::Bytes(read.data->begin(), read.data->end());
    }
    if (read.status != secretStatus::itemNotFound) throw Error(Error::Kind::keychain, read.status);
    crypto::Bytes key;
    try {
        key = crypto::randomBytes(32);
    } catch (const crypto::CryptoError&) {
        throw Error(Error::Kind::randomKeyGeneration, -1);
    }
    const std::int32_t status =
        secrets.write(service, account, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (status != secretStatus::success) throw Error(Error::Kind::keychain, status);
    return key;
}

fs::path VoiceQualitySampleStore::defaultFileURL(const Environment& environment) {
    return directories::applicationSupport(environment) / "Quality" / "samples.v1.encjsonl";
}

VoiceQualitySampleStore::VoiceQualitySampleStore(fs::path fileURL, double retentionInterval,
                                                 std::size_t maximumSampleCount, std::size_t maximumEncryptedBytes,
                                                 std::size_t maximumCharactersPerSample,
                                                 ConsentProvider consentProvider, KeyProvider keyProvider)
    : fileURL_(std::move(fileURL)),
      retentionInterval_(retentionInterval),
      maximumSampleCount_(maximumSampleCount),
      maximumEncryptedBytes_(maximumEncryptedBytes),
      maximumCharactersPerSample_(maximumCharactersPerSample),
      consentProvider_(std::move(consentProvider)),
      keyProvider_(std::move(keyProvider)),
      queue_(std::make_shared<SerialQueue>("Kestrova.VoiceQualitySampleStore")) {}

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

std::vector<VoiceQualitySampleRecord> VoiceQualitySampleStore::loadRecords(WallTime now) {
    const auto contents = filesystem::readWholeFile(fileURL_, maximumEncryptedBytes_ * 2 + 1024 * 1024);
    if (contents.status == filesystem::FileContents::Status::missing) return {};
    if (!contents.isRead()) contents.throwFailure();
    if (contents.bytes.empty()) return {};
    const crypto::Bytes key = keyProvider_();
    const WallTime oldest = cutoff(now, retentionInterval_);
    std::vector<VoiceQualitySampleRecord> records;
    for (const std::string& line : text::split(contents.bytes, "\n")) {
        if (line.empty()) continue;
        // Not an envelope at all: the decoding error itself.
        const nlohmann::json envelope = nlohmann::json::parse(line);
        const nlohmann::json& version = envelope.at("version");
        const std::string sealedBox = envelope.at("sealedBox").get<std::string>();
        if (!version.is_number_integer() || version.get<std::int64_t>() != 1) {
            throw Error(Error::Kind::invalidEncryptionEnvelope);
        }
        const auto combined = crypto::base64Decode(sealedBox);
        if (!combined || combined->size() < kMinimumSealedBoxBytes) throw Error(Error::Kind::invalidEncryptionEnvelope);
        const auto plaintext = crypto::aes256GCMOpen(key, *combined);
        if (!plaintext) throw Error(Error::Kind::invalidEncryptionEnvelope);
        VoiceQualitySampleRecord record;
        try {
            record = VoiceQualitySampleRecord::fromJSON(nlohmann::json::parse(*plaintext));
        } catch (const std::exception&) {
            throw Error(Error::Kind::invalidEncryptionEnvelope);
        }
        if (record.createdAt >= oldest) records.push_back(std::move(record));
    }
    return records;
}

std::string VoiceQualitySampleStore::encryptedData(const std::vector<VoiceQualitySampleRecord>& records,
                                                   const crypto::Bytes& key) const {
    std::string bytes;
    for (const auto& record : records) {
        bytes += envelopeLine(crypto::base64Encode(crypto::aes256GCMSeal(key, plaintextLine(record))));
        bytes += '\n';
    }
    return bytes;
}

void VoiceQualitySampleStore::write(std::vector<VoiceQualitySampleRecord> records, WallTime now) {
    const WallTime oldest = cutoff(now, retentionInterval_);
    std::erase_if(records, [&](const auto& record) { return record.createdAt < oldest; });
    sortByCreation(records);
    if (records.size() > maximumSampleCount_) {
        records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(records.size() - maximumSampleCount_));
    }
    if (records.empty()) {
        removeFileIfPresent();
        return;
    }
    const crypto::Bytes key = keyProvider_();
    std::string bytes = encryptedData(records, key);
    while (bytes.size() > maximumEncryptedBytes_ && records.size() >= 2) {
        records.erase(records.begin());
        bytes = encryptedData(records, key);
    }
    if (bytes.size() > maximumEncryptedBytes_) throw Error(Error::Kind::sampleTooLarge);
    filesystem::createDirectories(fileURL_.parent_path(), kPrivateFolder);
    filesystem::writeFileAtomically(fileURL_, bytes, kPrivateFile);
}

void VoiceQualitySampleStore::removeFileIfPresent() {
    std::error_code error;
    if (!fs::remove(fileURL_, error) && error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("cannot remove the quality samples", fileURL_, error);
    }
}

namespace {

// Load-modify-write under the file's advisory lock, so another process's rewrite is never lost.
template <typename Body>
auto underFileLock(const fs::path& file, Body body) {
    filesystem::createDirectories(file.parent_path(), kPrivateFolder);
    filesystem::FileLock lock(file);
    return body();
}

} // namespace

bool VoiceQualitySampleStore::upsert(const VoiceQualitySampleRecord& record, WallTime now) {
    std::lock_guard guard(mutex_);
    if (!consentProvider_()) return false;
    const std::string id = text::trimmed(record.id);
    if (id.empty()) throw Error(Error::Kind::invalidSampleID);
    if (clearedThrough_ && !(record.createdAt > *clearedThrough_)) return false;
    if (characterCount(record) > maximumCharactersPerSample_) throw Error(Error::Kind::sampleTooLarge);
    return underFileLock(fileURL_, [&] {
        auto records = loadRecords(now);
        const auto existing = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
        if (existing != records.end()) {
            *existing = record;
        } else {
            records.push_back(record);
        }
        write(std::move(records), now);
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
        auto records = loadRecords(now);
        const auto sample =
            std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == sessionID; });
        if (sample == records.end()) return false;
        if (finalText) {
            if (text::graphemeCount(*finalText) > maximumCharactersPerSample_) throw Error(Error::Kind::sampleTooLarge);
            sample->userFinalText = *finalText;
        }
        sample->editObservationStatus = status;
        sample->updatedAt = now;
        if (candidate && std::find(sample->learningCandidates.begin(), sample->learningCandidates.end(), *candidate) ==
                             sample->learningCandidates.end()) {
            sample->learningCandidates.push_back(*candidate);
        }
        if (characterCount(*sample) > maximumCharactersPerSample_) throw Error(Error::Kind::sampleTooLarge);
        write(std::move(records), now);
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
        auto records = loadRecords(now);
        const auto sample =
            std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == sessionID; });
        if (sample == records.end()) return false;
        const auto candidate =
            std::find_if(sample->learningCandidates.begin(), sample->learningCandidates.end(), [&](const auto& c) {
                return text::equalsIgnoringCase(c.observedText, observedText) &&
                       text::equalsIgnoringCase(c.targetText, targetText);
            });
        if (candidate == sample->learningCandidates.end()) return false;
        candidate->predictedLearn = review.state == VoiceLearningReviewState::approved;
        candidate->autoActivated = outcomeState == VoiceQualityKnowledgeState::active;
        candidate->state = std::string(rawValue(outcomeState));
        candidate->decisionSource = "remoteJudge";
        candidate->remoteReviewState = review.state;
        candidate->remoteReviewConfidence = review.confidence;
        sample->updatedAt = now;
        write(std::move(records), now);
        return true;
    });
}

VoiceQualitySampleSummary VoiceQualitySampleStore::summary(WallTime now) {
    std::lock_guard guard(mutex_);
    const auto records = loadRecords(now);
    VoiceQualitySampleSummary summary;
    summary.sampleCount = static_cast<int>(records.size());
    for (const auto& record : records) {
        if (record.userFinalText) ++summary.completedEditObservationCount;
        if (!summary.oldestSampleAt || record.createdAt < *summary.oldestSampleAt) summary.oldestSampleAt = record.createdAt;
        if (!summary.newestSampleAt || record.createdAt > *summary.newestSampleAt) summary.newestSampleAt = record.createdAt;
    }
    std::error_code error;
    const auto size = fs::file_size(fileURL_, error);
    summary.encryptedBytes = error ? 0 : static_cast<std::int64_t>(size);
    return summary;
}

int VoiceQualitySampleStore::exportPlaintext(const fs::path& destination, WallTime now) {
    std::lock_guard guard(mutex_);
    auto records = loadRecords(now);
    sortByCreation(records);
    std::string bytes;
    for (const auto& record : records) bytes += plaintextLine(record) + "\n";
    filesystem::writeFileAtomically(destination, bytes, kPrivateFile);
    return static_cast<int>(records.size());
}

void VoiceQualitySampleStore::compact(WallTime now) {
    std::lock_guard guard(mutex_);
    std::error_code error;
    if (!fs::exists(fileURL_, error)) return;
    underFileLock(fileURL_, [&] {
        write(loadRecords(now), now);
        return true;
    });
}

void VoiceQualitySampleStore::clear(WallTime now) {
    std::lock_guard guard(mutex_);
    if (!clearedThrough_ || now > *clearedThrough_) clearedThrough_ = now;
    removeFileIfPresent();
}

} // namespace kestrova
