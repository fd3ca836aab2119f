// The encrypted local store of per-session quality samples, as the session uses it: compaction under the
// retention, count and size limits at launch, and the upsert of a dictation's sample. Until the learning store is
// built nothing is encrypted or written: upserted samples are kept in memory for this run only; compacting, the
// summary and the export say the store is not available (the summary and the export by throwing).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "KestrovaHost/Session/FeatureNotAvailable.h"
#include "KestrovaHost/Session/Unavailable/VoiceQualitySampleRecord.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

// What the settings window shows of the stored samples.
struct VoiceQualitySampleSummary {
    std::int64_t sampleCount = 0;
    std::int64_t completedEditObservationCount = 0;
    std::int64_t encryptedBytes = 0;
    std::optional<WallTime> oldestSampleAt;
    std::optional<WallTime> newestSampleAt;
    bool operator==(const VoiceQualitySampleSummary&) const = default;
};

class VoiceQualitySampleStoreUnavailable : public std::runtime_error {
public:
    VoiceQualitySampleStoreUnavailable() : std::runtime_error("the quality sample store is not available yet") {}
};

class VoiceQualitySampleStore {
public:
    struct Limits {
        double retentionInterval = 2'592'000; // 30 days
        std::size_t maximumSampleCount = 1000;
        std::size_t maximumEncryptedBytes = 20'971'520;
        std::size_t maximumCharactersPerSample = 60'000;
    };

    VoiceQualitySampleStore(Limits limits, FeatureNotAvailableReporter report)
        : limits_(limits), report_(std::move(report)) {}

    virtual ~VoiceQualitySampleStore() = default;

    const Limits& limits() const { return limits_; }

    // Counts and dates of the stored samples; throws when they cannot be read.
    virtual Task<VoiceQualitySampleSummary> summary(WallTime) {
        if (report_) report_("quality sample store");
        throw VoiceQualitySampleStoreUnavailable();
        co_return VoiceQualitySampleSummary{};
    }
    // Writes every sample as readable JSON Lines to `destination` (atomically, 0600); answers how many.
    virtual Task<std::int64_t> exportPlaintext(std::filesystem::path, WallTime) {
        if (report_) report_("quality sample store");
        throw VoiceQualitySampleStoreUnavailable();
        co_return 0;
    }
    // Refuses every sample created up to now and deletes the sample file.
    virtual Task<void> clear(WallTime) {
        samples_.clear();
        co_return;
    }
    // The sample file; empty while the store keeps nothing on disk.
    virtual std::filesystem::path fileURL() const { return {}; }

    // Reloads the unexpired samples and writes them back within the limits.
    Task<void> compact(WallTime) {
        if (report_) report_("quality sample store");
        co_return;
    }

    // Inserts the sample, or replaces the one with the same id; beyond the count limit the earliest created goes.
    // Main thread.
    Task<void> upsert(VoiceQualitySampleRecord record, WallTime) {
        std::string id = record.id;
        samples_.insert_or_assign(std::move(id), std::move(record));
        while (samples_.size() > limits_.maximumSampleCount) {
            auto earliest = samples_.begin();
            for (auto sample = samples_.begin(); sample != samples_.end(); ++sample) {
                if (sample->second.createdAt < earliest->second.createdAt) earliest = sample;
            }
            samples_.erase(earliest);
        }
        co_return;
    }

    // The samples upserted in this run, by id.
    const std::map<std::string, VoiceQualitySampleRecord>& samples() const { return samples_; }

private:
    Limits limits_;
    std::map<std::string, VoiceQualitySampleRecord> samples_;
    FeatureNotAvailableReporter report_;
};

} // namespace kestrova
