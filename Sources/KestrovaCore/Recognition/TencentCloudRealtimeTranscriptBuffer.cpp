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

const std::string& emptyText() {
    static const std::string empty;
    return empty;
}

} // namespace

// Appending can only move boundaries after the start of the last character, so the count is redone from there.
void TencentCloudRealtimeTranscriptBuffer::Count::append(const std::string& text) {
    if (text.empty()) return;
    if (characters == 0) {
        characters = text::graphemeCount(text);
        lastCharacter = text::graphemeSuffix(text, 1);
        return;
    }
    const std::string joined = lastCharacter + text;
    characters = characters - 1 + text::graphemeCount(joined);
    lastCharacter = text::graphemeSuffix(joined, 1);
}

const std::string& TencentCloudRealtimeTranscriptBuffer::unstableText() const {
    return latestUnstableSegment_ ? latestUnstableSegment_->second : emptyText();
}

bool TencentCloudRealtimeTranscriptBuffer::dropUnstable(std::int64_t index) {
    if (!latestUnstableSegment_ || latestUnstableSegment_->first != index) return false;
    const bool hadText = !latestUnstableSegment_->second.empty();
    latestUnstableSegment_.reset();
    return hadText;
}

void TencentCloudRealtimeTranscriptBuffer::rebuild() {
    committed_.clear();
    committedCount_ = {};
    lastSegmentOffset_ = 0;
    countBeforeLastSegment_ = {};
    for (const auto& [index, segment] : stableSegments_) {
        lastSegmentOffset_ = committed_.size();
        countBeforeLastSegment_ = committedCount_;
        committed_ += segment;
        committedCount_.append(segment);
    }
}

bool TencentCloudRealtimeTranscriptBuffer::apply(const TencentCloudRealtimeASRMessage& message) {
    if (!message.isSuccess() || !message.result) return false;
    const auto& result = *message.result;
    std::string trimmed = text::trimmed(result.voiceText);
    if (result.sliceType != TencentCloudRealtimeASRResult::SliceType::ended) {
        const bool changed = unstableText() != trimmed;
        latestUnstableSegment_ = std::make_pair(result.index, std::move(trimmed));
        return changed;
    }
    const auto existing = stableSegments_.find(result.index);
    if (existing != stableSegments_.end() && !mayReplace(existing->second, trimmed)) return false;
    const std::size_t replacedBytes = existing != stableSegments_.end() ? existing->second.size() : 0;
    const bool isNewSentence = existing == stableSegments_.end();
    if ((isNewSentence && stableSegments_.size() >= maximumSentenceCount) ||
        committed_.size() - replacedBytes + trimmed.size() > maximumCommittedBytes) {
        // Past the bound the sentence is not kept, and its unfinished form stops showing.
        return dropUnstable(result.index);
    }

    const bool isLast = stableSegments_.empty() || result.index >= stableSegments_.rbegin()->first;
    if (!isLast) {
        // A sentence before the last one: rare (the recogniser ends sentences in order), so rebuilt in full.
        const std::string before = bestAvailableText();
        stableSegments_[result.index] = std::move(trimmed);
        dropUnstable(result.index);
        rebuild();
        return bestAvailableText() != before;
    }

    // Only the text from the last sentence on can change: compare that tail, then update it in place.
    const std::size_t from = isNewSentence ? committed_.size() : lastSegmentOffset_;
    const std::string tailBefore = committed_.substr(from) + unstableText();
    if (isNewSentence) {
        lastSegmentOffset_ = committed_.size();
        countBeforeLastSegment_ = committedCount_;
    } else {
        committed_.resize(lastSegmentOffset_);
        committedCount_ = countBeforeLastSegment_;
    }
    committed_ += trimmed;
    committedCount_.append(trimmed);
    stableSegments_[result.index] = std::move(trimmed);
    dropUnstable(result.index);
    return committed_.substr(from) + unstableText() != tailBefore;
}

std::string TencentCloudRealtimeTranscriptBuffer::bestAvailableText() const { return committed_ + unstableText(); }

std::size_t TencentCloudRealtimeTranscriptBuffer::bestAvailableCharacterCount() const {
    Count count = committedCount_;
    count.append(unstableText());
    return count.characters;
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
