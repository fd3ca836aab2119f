// Folds the recogniser's messages of one session into the transcript: ended sentences kept by their index, plus
// the one sentence still being recognised. A plain value without a lock; its owner serialises access.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "KestrovaCore/Recognition/RealtimeTranscriptSnapshot.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRMessage.h"

namespace kestrova {

class TencentCloudRealtimeTranscriptBuffer {
public:
    // Never fails: error messages and messages without a result change nothing.
    void apply(const TencentCloudRealtimeASRMessage& message);

    // The trimmed, non-empty ended sentences in ascending index order, joined without a separator.
    std::string committedText() const;
    // The trimmed text of the latest unfinished slice, or empty.
    std::string unstableText() const;
    // committedText immediately followed by unstableText.
    std::string bestAvailableText() const;

    RealtimeTranscriptSnapshot snapshot(std::int64_t revision, bool isStreaming,
                                        RealtimeTranscriptSnapshot::DisplayMode displayMode,
                                        std::int64_t preferredMaxLinesBeforeOverflow) const;

private:
    // Texts are kept exactly as received; every reader trims.
    std::map<std::int64_t, std::string> stableSegments_;
    std::optional<std::pair<std::int64_t, std::string>> latestUnstableSegment_;
};

} // namespace kestrova
