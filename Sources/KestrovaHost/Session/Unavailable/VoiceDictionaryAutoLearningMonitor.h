// Learning from the user's edits after an insertion, as the session calls it. Until dictionary learning is built the
// monitor only remembers what it was asked to watch; it never reads the field or learns a term.
#pragma once

#include <optional>
#include <string>

#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaPlatform/Workspace/RunningApplication.h"

namespace kestrova {

class VoiceDictionaryAutoLearningMonitor {
public:
    struct Observation {
        std::string insertedText;
        std::string originalASRText;
        std::string rewrittenText;
        VoiceRewriteContext context;
        std::optional<RunningApplication> targetApplication;
    };

    // Replaces any earlier observation and returns at once.
    void observePossibleEdit(const std::string& insertedText, const std::string& originalASRText,
                             const std::string& rewrittenText, const VoiceRewriteContext& context,
                             const std::optional<RunningApplication>& targetApplication) {
        observation_ = Observation{insertedText, originalASRText, rewrittenText, context, targetApplication};
    }
    void cancelObservation() { observation_.reset(); }

    const std::optional<Observation>& observation() const { return observation_; }

private:
    std::optional<Observation> observation_;
};

} // namespace kestrova
