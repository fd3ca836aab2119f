// Stands in for the realtime recogniser until it is wired: always idle, so the menu stays usable; says once, when
// built, that dictation is not available yet.
#pragma once

#include "KestrovaHost/Session/FeatureNotAvailable.h"
#include "KestrovaHost/Session/RealtimeTranscriptionControlling.h"

namespace kestrova {

class UnavailableRealtimeTranscriptionService final : public RealtimeTranscriptionControlling {
public:
    explicit UnavailableRealtimeTranscriptionService(const FeatureNotAvailableReporter& report) {
        if (report) report("realtime transcription");
    }
    RealtimeTranscriptionState state() const override { return RealtimeTranscriptionState::idle; }
    void cancel() override {}
};

} // namespace kestrova
