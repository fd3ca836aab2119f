// Folds the recogniser's messages of one session into the transcript: ended sentences kept by their index, plus
// the one sentence still being recognised. A plain value without a lock; its owner serialises access.
//
// Cost: folding in one message and reading its character count cost time in proportion to that message (and to
// the last sentence it may replace), not to the transcript so far; reading the whole text costs one copy of it.
#pragma once

#include <cstddef>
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
    // What one session keeps at most: ended sentences past either bound are dropped (the transcript keeps its
    // beginning). Hours of speech stay far below both.
    static constexpr std::size_t maximumCommittedBytes = 1 << 20;
    static constexpr std::size_t maximumSentenceCount = 20'000;

    // Never fails: error messages and messages without a result change nothing. Answers whether
    // bestAvailableText changed.
    bool apply(const TencentCloudRealtimeASRMessage& message);

    // The trimmed, non-empty ended sentences in ascending index order, joined without a separator.
    const std::string& committedText() const { return committed_; }
    // The trimmed text of the latest unfinished slice, or empty.
    const std::string& unstableText() const;
    // committedText immediately followed by unstableText.
    std::string bestAvailableText() const;
    // The number of characters (grapheme clusters) of bestAvailableText.
    std::size_t bestAvailableCharacterCount() const;

    RealtimeTranscriptSnapshot snapshot(std::int64_t revision, bool isStreaming,
                                        RealtimeTranscriptSnapshot::DisplayMode displayMode,
                                        std::int64_t preferredMaxLinesBeforeOverflow) const;

private:
    // A character count kept as text grows: the count and the last character, which the next text may still
    // join (a combining mark, a flag's second half).
    struct Count {
        std::size_t characters = 0;
        std::string lastCharacter;
        void append(const std::string& text);
    };

    void rebuild();
    bool dropUnstable(std::int64_t index);

    // Trimmed as received.
    std::map<std::int64_t, std::string> stableSegments_;
    std::optional<std::pair<std::int64_t, std::string>> latestUnstableSegment_;
    // committedText, kept as sentences arrive; the last sentence's offset and the count before it, so a revision of
    // the last sentence (the usual one) replaces only its own bytes.
    std::string committed_;
    Count committedCount_;
    std::size_t lastSegmentOffset_ = 0;
    Count countBeforeLastSegment_;
};

} // namespace kestrova
