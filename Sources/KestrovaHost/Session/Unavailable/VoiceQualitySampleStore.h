// The encrypted local store of per-session quality samples, as launch uses it: compaction under the retention,
// count and size limits. Until the learning store is built there are no samples; compacting says so.
#pragma once

#include <chrono>
#include <cstddef>

#include "KestrovaHost/Session/FeatureNotAvailable.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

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

    const Limits& limits() const { return limits_; }

    // Reloads the unexpired samples and writes them back within the limits.
    Task<void> compact(WallTime) {
        if (report_) report_("quality sample store");
        co_return;
    }

private:
    Limits limits_;
    FeatureNotAvailableReporter report_;
};

} // namespace kestrova
