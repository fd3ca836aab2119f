#include "KestrovaCore/Recognition/TencentCloudRealtimeTranscriptBuffer.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

// A later ended slice of the same sentence may replace the earlier one, but a much shorter revision is more
// likely a truncated resend than a correction.
bool mayReplace(const std::string& oldTrimmed, const std::string& newTrimmed) {
    if (newTrimmed.empty()) return oldTrimmed.empty();
    if (oldTrimmed.empty()) return true;
    const std::size_t oldLength = text::graphemeCount(oldTrimmed);
    const std::size_t newLength = text::graphemeCount(newTrimmed);
    if (oldLength > 7) return newLength >= oldLength / 2;
    return newLength >= 4;
}

} // namespace

void TencentCloudRealtimeTranscriptBuffer::apply(const TencentCloudRealtimeASRMessage& message) {
    if (!message.isSuccess() || !message.result) return;
    const auto& result = *message.result;
    if (result.sliceType != TencentCloudRealtimeASRResult::SliceType::ended) {
        latestUnstableSegment_ = std::make_pair(result.index, result.voiceText);
        return;
    }
    if (auto existing = stableSegments_.find(result.index); existing != stableSegments_.end()) {
        if (!mayReplace(text::trimmed(existing->second), text::trimmed(result.voiceText))) return;
    }
    stableSegments_[result.index] = result.voiceText;
    if (latestUnstableSegment_ && latestUnstableSegment_->first == result.index) latestUnstableSegment_.reset();
}

std::string TencentCloudRealtimeTranscriptBuffer::committedText() const {
    std::string committed;
    for (const auto& [index, segment] : stableSegments_) committed += text::trimmed(segment);
    return committed;
}

std::string TencentCloudRealtimeTranscriptBuffer::unstableText() const {
    return latestUnstableSegment_ ? text::trimmed(latestUnstableSegment_->second) : std::string();
}

std::string TencentCloudRealtimeTranscriptBuffer::bestAvailableText() const {
    return committedText() + unstableText();
}

RealtimeTranscriptSnapshot TencentCloudRealtimeTranscriptBuffer::snapshot(
    std::int64_t revision, bool isStreaming, RealtimeTranscriptSnapshot::DisplayMode displayMode,
    std::int64_t preferredMaxLinesBeforeOverflow) const {
    RealtimeTranscriptSnapshot snapshot;
    snapshot.committedText = committedText();
    snapshot.unstableText = unstableText();
    snapshot.revision = revision;
    snapshot.isStreaming = isStreaming;
    snapshot.displayMode = displayMode;
    snapshot.preferredMaxLinesBeforeOverflow = preferredMaxLinesBeforeOverflow;
    return snapshot;
}

} // namespace kestrova
