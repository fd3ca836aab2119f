// The running transcript inside the expanded overlay: one block of white text in a scroll area that keeps the
// newest line in sight, a braille scramble reveal whenever a revision brings new or changed characters, a top
// fade once the host reports that the text overflows, and a report of each revision it has taken in. Its state
// lives as long as its place in the overlay; times are the main queue's. Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "KestrovaCore/Overlay/OverlayVisualState.h"
#include "KestrovaCore/Overlay/TranscriptScrambleSession.h"
#include "KestrovaCore/Recognition/RealtimeTranscriptSnapshot.h"
#include "KestrovaPlatform/Drawing/DrawingNode.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

// The measured height of the transcript's padded content; where several values meet, the larger one holds.
struct TranscriptContentHeightPreferenceKey {
    static constexpr double defaultValue = 0;
    static double reduce(double value, double next) { return std::max(value, next); }
};

class TranscriptRenderView {
public:
    using RevisionVisible = std::function<void(std::int64_t revision)>;

    struct Inputs {
        RealtimeTranscriptSnapshot snapshot;
        std::optional<OverlayTranscriptLayout> layout;
        bool animationsEnabled = true;
        bool reduceMotion = false;
    };

    static constexpr double minimumHeightWithoutLayout = 28;
    static constexpr double maximumTopFadeHeight = 56;
    static constexpr double verticalPadding = 6;
    static constexpr double bottomAnchorHeight = 1;
    static constexpr double contentHeightTolerance = 0.5;
    static constexpr double scrollAttemptDelays[3] = {0, 0.001, 0.016};

    TranscriptRenderView(MainQueue& mainQueue, RevisionVisible onRevisionVisible);
    ~TranscriptRenderView();
    TranscriptRenderView(const TranscriptRenderView&) = delete;
    TranscriptRenderView& operator=(const TranscriptRenderView&) = delete;

    // The view comes on screen with these inputs.
    void appear(Inputs inputs);
    // New inputs from the embedding scene: a new revision plans a reveal, a new layout scrolls again.
    void update(Inputs inputs);

    // The height the view takes in a given width: the layout's visible height, else the text's (at least 28).
    double height(double width) const;
    // The frame at the queue's current time, at the origin, `width` wide. Evaluating it takes in the content
    // height, which may ask for a scroll.
    drawing::Node body(double width);

    // The displayed text: committed immediately followed by unstable.
    static std::string displayedText(const RealtimeTranscriptSnapshot& snapshot);
    // The plain text in the transcript style, wrapped in `width`, its top `verticalPadding` below the origin.
    static drawing::TextNode textView(const std::string& text, double width);
    static double topFadeHeight(const std::optional<OverlayTranscriptLayout>& layout);
    static drawing::LinearGradient topFadeGradient(double height);

    const std::optional<TranscriptScrambleSession>& scrambleSession() const { return scrambleSession_; }
    std::optional<std::int64_t> lastReportedVisibleRevision() const { return lastReportedVisibleRevision_; }
    double transcriptContentHeight() const { return transcriptContentHeight_; }
    std::uint64_t scrollGeneration() const { return scrollGeneration_; }
    double scrollOffset() const { return scrollOffset_; }
    int scrollCount() const { return scrollCount_; }
    const Inputs& inputs() const { return inputs_; }

    // What a change of the measured content height does (exposed for the tests of the tolerance).
    void contentHeightChanged(double height);

private:
    bool motionOff() const { return inputs_.reduceMotion || !inputs_.animationsEnabled; }
    void startReveal(std::string previousText, std::string targetText);
    void setSession(std::optional<TranscriptScrambleSession> session);
    void reportVisibleRevisionIfNeeded(std::int64_t revision);
    void scheduleScrollToBottom();
    void scrollToBottom();
    double visibleHeight(double contentHeight) const;
    drawing::TextNode textNode(double width) const;
    double measuredTextHeight(const drawing::TextNode& node);

    MainQueue& mainQueue_;
    RevisionVisible onRevisionVisible_;
    Inputs inputs_;
    std::optional<RealtimeTranscriptSnapshot> previousSnapshot_;
    std::optional<TranscriptScrambleSession> scrambleSession_;
    std::optional<std::int64_t> lastReportedVisibleRevision_;
    double transcriptContentHeight_ = 0;
    std::uint64_t scrollGeneration_ = 0;
    double scrollOffset_ = 0;
    int scrollCount_ = 0;
    WorkItem revealEndTask_;
    // The last text measured and its height: while the text stays, every frame would lay it out again.
    std::optional<std::pair<drawing::TextNode, double>> lastMeasured_;
    // The scramble's frame, written over at every frame so its storage is reused.
    mutable TranscriptScrambleFrame scrambleFrame_;
    std::shared_ptr<TranscriptRenderView*> self_;
};

} // namespace kestrova
