// The display record of a live transcript: what the overlay shows while the recogniser is still revising text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

struct RealtimeTranscriptSnapshot {
    enum class DisplayMode { liveTranscript, resultText };

    // A range of text positions shown as a link.
    struct LinkRange {
        std::int64_t location = 0;
        std::int64_t length = 0;
        friend bool operator==(const LinkRange&, const LinkRange&) = default;
    };

    std::string committedText;  // will not change any more
    std::string unstableText;   // still being recognised
    std::int64_t revision = 0;  // the producer's count of transcript changes
    bool isStreaming = false;
    DisplayMode displayMode = DisplayMode::liveTranscript;
    std::vector<LinkRange> linkRanges;
    std::int64_t preferredMaxLinesBeforeOverflow = 0;

    std::string fullText() const { return committedText + unstableText; }
    bool isEmpty() const { return committedText.empty() && unstableText.empty(); }

    friend bool operator==(const RealtimeTranscriptSnapshot&, const RealtimeTranscriptSnapshot&) = default;
};

template <>
struct RawValues<RealtimeTranscriptSnapshot::DisplayMode> {
    static constexpr std::array<RawValueCase<RealtimeTranscriptSnapshot::DisplayMode>, 2> cases{{
        {RealtimeTranscriptSnapshot::DisplayMode::liveTranscript, "liveTranscript"},
        {RealtimeTranscriptSnapshot::DisplayMode::resultText, "resultText"},
    }};
};
static_assert(rawValuesFollowDeclarationOrder<RealtimeTranscriptSnapshot::DisplayMode>());

} // namespace kestrova
