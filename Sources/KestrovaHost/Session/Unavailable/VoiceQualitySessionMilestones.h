// The milestones of the current quality session, as the dictation reports them. Until the quality knowledge store
// is built they are kept in memory only: the milestones of the session in progress, dropped when the next session
// begins; nothing is written to disk. Main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

struct VoiceQualitySessionMilestone {
    std::string sessionID;
    std::optional<std::string> applicationBundle;
    std::optional<std::string> browserDomain;
    std::optional<std::string> workflowID;
    std::string status;
    std::map<std::string, std::string> metadata;
    WallTime startedAt{};
    // Set when the milestone completes the session.
    std::optional<WallTime> completedAt;
    bool operator==(const VoiceQualitySessionMilestone&) const = default;
};

class VoiceQualitySessionMilestones {
public:
    // A milestone of another session than the kept one starts afresh.
    void record(VoiceQualitySessionMilestone milestone) {
        if (!milestones_.empty() && milestones_.front().sessionID != milestone.sessionID) milestones_.clear();
        milestones_.push_back(std::move(milestone));
    }

    // In the order they were recorded.
    const std::vector<VoiceQualitySessionMilestone>& currentSession() const { return milestones_; }

private:
    std::vector<VoiceQualitySessionMilestone> milestones_;
};

} // namespace kestrova
