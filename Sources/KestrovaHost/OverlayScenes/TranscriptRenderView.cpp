/*
 * Turns transcript snapshots into a drawable text block, scrolled to its end and revealed by a
 * timed scramble. Each new revision passes through the planner, which either starts a scramble
 * session or drops to plain text; drawing then takes its text from the session while one exists
 * and from the current snapshot otherwise. Drawing also feeds back: body() measures the text, and
 * a changed height posts scroll requests whose result later frames pick up. The owner calls
 * appear() once before update(), because planning compares against the snapshot recorded there.
 */
#include "KestrovaHost/OverlayScenes/TranscriptRenderView.h"

#include <algorithm>
#include <cmath>

#include "KestrovaCore/Overlay/TranscriptAnimationPlanner.h"
#include "KestrovaHost/OverlayScenes/BrailleScrambleText.h"

namespace kestrova {

using namespace drawing;

// self_ is the one lasting owner of the shared pointer, so it expires with the view. Posted blocks
// hold it weakly and do nothing once lock() fails, which is why pending scrolls need no cancelling
// in the destructor.
TranscriptRenderView::TranscriptRenderView(MainQueue& mainQueue, RevisionVisible onRevisionVisible)
    : mainQueue_(mainQueue),
      onRevisionVisible_(std::move(onRevisionVisible)),
      self_(std::make_shared<TranscriptRenderView*>(this)) {}

TranscriptRenderView::~TranscriptRenderView() {
    revealEndTask_.cancel();
}

std::string TranscriptRenderView::displayedText(const RealtimeTranscriptSnapshot& snapshot) {
    return snapshot.committedText + snapshot.unstableText;
}

// A first text is revealed from an empty string without asking the planner, as there is no earlier
// snapshot to compare. Recording previousSnapshot_ here makes the next revision animate from this
// text.
void TranscriptRenderView::appear(Inputs inputs) {
    inputs_ = std::move(inputs);
    previousSnapshot_ = inputs_.snapshot;
    const std::string text = displayedText(inputs_.snapshot);
    if (!text.empty() && !motionOff()) startReveal("", text);
    reportVisibleRevisionIfNeeded(inputs_.snapshot.revision);
    scheduleScrollToBottom();
}

void TranscriptRenderView::update(Inputs inputs) {
    // Both comparisons must run before the inputs are moved in, since they need the old values.
    // The move in turn must precede planning, because motionOff() reads the new inputs_.
    const bool revisionChanged = inputs.snapshot.revision != inputs_.snapshot.revision;
    const bool layoutChanged = inputs.layout != inputs_.layout;
    inputs_ = std::move(inputs);
    if (revisionChanged) {
        const std::optional<RealtimeTranscriptSnapshot> earlier = previousSnapshot_;
        const TranscriptAnimationPlan plan = TranscriptAnimationPlanner::plan(earlier, inputs_.snapshot, motionOff());
        previousSnapshot_ = inputs_.snapshot;
        if (plan.shouldAnimate) {
            // The reveal starts from the earlier revision's full text, even if that revision's own
            // scramble was still running on screen.
            startReveal(earlier ? displayedText(*earlier) : std::string(), displayedText(inputs_.snapshot));
        } else {
            // Dropping the session also ends a running scramble from an older revision, which
            // would otherwise keep drawing its outdated target text.
            setSession(std::nullopt);
        }
        reportVisibleRevisionIfNeeded(inputs_.snapshot.revision);
        scheduleScrollToBottom();
    }
    if (layoutChanged) scheduleScrollToBottom();
}

void TranscriptRenderView::startReveal(std::string previousText, std::string targetText) {
    const std::int64_t revision = inputs_.snapshot.revision;
    // The seed is unsigned, so a negative revision becomes 0 instead of wrapping to a huge number;
    // revision 7 gives seed 7.
    const std::uint64_t seed = revision < 0 ? 0 : static_cast<std::uint64_t>(revision);
    setSession(TranscriptScrambleSession(std::move(previousText), std::move(targetText), mainQueue_.uptime(), seed,
                                         TranscriptScrambleConfiguration::brailleReference()));
}

// Sessions are told apart by id. With an unchanged id, or none before and after, the pending end
// task stays and no scroll is asked for. Otherwise the old end task is replaced and a scroll
// follows, also when the session ends and the plain text takes over.
void TranscriptRenderView::setSession(std::optional<TranscriptScrambleSession> session) {
    const std::optional<std::string> oldID =
        scrambleSession_ ? std::optional<std::string>(scrambleSession_->id()) : std::nullopt;
    const std::optional<std::string> newID = session ? std::optional<std::string>(session->id()) : std::nullopt;
    scrambleSession_ = std::move(session);
    if (oldID == newID) return;

    // A new session cancels the previous session's end; the end leaves a newer session alone.
    revealEndTask_.cancel();
    revealEndTask_ = WorkItem();
    if (scrambleSession_) {
        // Counts from the session's own start time, so time already passed shortens the wait; a
        // reveal that is already over gives a negative remainder, clamped to 0.
        const double remaining =
            scrambleSession_->animationDuration() - (mainQueue_.uptime() - scrambleSession_->startTime());
        std::weak_ptr<TranscriptRenderView*> weak = self_;
        const std::string id = scrambleSession_->id();
        revealEndTask_ = mainQueue_.postAfter(std::max(remaining, 0.0), [weak, id] {
            const auto view = weak.lock();
            if (!view) return;
            TranscriptRenderView& self = **view;
            if (self.scrambleSession_ && self.scrambleSession_->id() == id) self.setSession(std::nullopt);
        });
    }
    scheduleScrollToBottom();
}

void TranscriptRenderView::reportVisibleRevisionIfNeeded(std::int64_t revision) {
    if (lastReportedVisibleRevision_ == revision) return;
    // Stored before the callback runs, so a callback that leads back here with the same revision
    // is not called twice. Only the last value is compared: 5, 6, 5 reports three times.
    lastReportedVisibleRevision_ = revision;
    if (onRevisionVisible_) onRevisionVisible_(revision);
}

void TranscriptRenderView::scheduleScrollToBottom() {
    const std::uint64_t generation = ++scrollGeneration_;
    std::weak_ptr<TranscriptRenderView*> weak = self_;
    // Three attempts, so a scroll lands even when the content settles a moment later; a newer request silences
    // the older ones at their next check.
    for (const double delay : scrollAttemptDelays) {
        mainQueue_.postAfter(delay, [weak, generation] {
            const auto view = weak.lock();
            if (!view || (*view)->scrollGeneration_ != generation) return;
            (*view)->scrollToBottom();
        });
    }
}

void TranscriptRenderView::scrollToBottom() {
    // With 100 of content and 60 visible the offset is 40. Without a layout the visible height is
    // at least the content height, so the offset is 0.
    scrollOffset_ = std::max(transcriptContentHeight_ - visibleHeight(transcriptContentHeight_), 0.0);
    ++scrollCount_;
}

void TranscriptRenderView::contentHeightChanged(double height) {
    // The difference is taken from the last accepted height, so small changes add up: after 100, a
    // height of 100.4 is ignored but 100.6 is taken. The negated test also turns away NaN, which
    // would otherwise be stored and fail every later comparison.
    if (!(std::abs(transcriptContentHeight_ - height) > contentHeightTolerance)) return;
    transcriptContentHeight_ = height;
    scheduleScrollToBottom();
}

double TranscriptRenderView::visibleHeight(double contentHeight) const {
    if (inputs_.layout) return std::max(drawing::finiteOrZero(inputs_.layout->visibleHeight), 0.0);
    return std::max(contentHeight, minimumHeightWithoutLayout);
}

// Passes motionOff() on at each evaluation, so a motion setting changed during a reveal reaches
// the running session. The frame is written into the mutable scrambleFrame_, which lets this const
// method reuse its storage.
TextNode TranscriptRenderView::textNode(double width) const {
    if (scrambleSession_) {
        scrambleSession_->frame(mainQueue_.uptime(), motionOff(), scrambleFrame_);
        return BrailleScrambleTextRepresentable::body(scrambleFrame_, 13, {0, verticalPadding}, width);
    }
    return textView(displayedText(inputs_.snapshot), width);
}

TextNode TranscriptRenderView::textView(const std::string& text, double width) {
    return TextNode{text, transcriptTextStyle(), {0, verticalPadding, width, 0}, {}, {}};
}

double TranscriptRenderView::height(double width) const {
    // With a layout the argument is ignored, so 0 stands in and the text is not measured.
    if (inputs_.layout) return visibleHeight(0);
    const TextNode node = textNode(width);
    // Padding and anchor add 2 * 6 + 1 = 13: text 20 high gives 33, while text 10 high gives 23
    // and is raised to 28.
    return visibleHeight(measureTextNode(node).height + 2 * verticalPadding + bottomAnchorHeight);
}

double TranscriptRenderView::topFadeHeight(const std::optional<OverlayTranscriptLayout>& layout) {
    if (!layout || !layout->isOverflowing) return 0;
    // The fade never exceeds the visible area: a visible height of 40 gives 40, and 200 gives 56.
    return std::min(std::max(drawing::finiteOrZero(layout->visibleHeight), 0.0), maximumTopFadeHeight);
}

LinearGradient TranscriptRenderView::topFadeGradient(double height) {
    return {{0, 0},
            {0, height},
            {{0, Color::black()},
             {0.28, Color::black(0.82)},
             {0.56, Color::black(0.42)},
             {0.82, Color::black(0.12)},
             {1.0, Color::black(0)}}};
}

double TranscriptRenderView::measuredTextHeight(const TextNode& node) {
    // One entry is enough because a frame measures one text. Anything that alters the layout must
    // make laysOutAlike() false, or a stale height would drive the scroll and the clip.
    if (!lastMeasured_ || !laysOutAlike(lastMeasured_->first, node)) {
        lastMeasured_.emplace(node, measureTextNode(node).height);
    }
    return lastMeasured_->second;
}

Node TranscriptRenderView::body(double width) {
    width = std::max(drawing::finiteOrZero(width), 1.0);
    TextNode text = textNode(width);
    const double textHeight = text.text.empty() ? 0 : measuredTextHeight(text);
    const double contentHeight = TranscriptContentHeightPreferenceKey::reduce(
        TranscriptContentHeightPreferenceKey::defaultValue, textHeight + 2 * verticalPadding + bottomAnchorHeight);
    // Runs on every frame, so the tolerance inside keeps an unchanged text from posting new
    // scrolls each time. The scroll it may ask for goes through the queue.
    contentHeightChanged(contentHeight);
    const double visible = visibleHeight(contentHeight);

    GroupNode content;
    // The stored offset can be older than the content, so it is clamped to this frame's range.
    // With offset 40, content shrunk to 80 and 60 visible, it uses 20 and leaves no gap below the
    // text. The sign is negative because y runs down.
    content.offset = {0, -std::min(scrollOffset_, std::max(contentHeight - visible, 0.0))};
    content.children.push_back(std::move(text));

    GroupNode view;
    view.clip = Shape::rectangle({0, 0, width, visible});
    view.children.push_back(std::move(content));
    if (const double fade = topFadeHeight(inputs_.layout); fade > 0) {
        // Added after the content, so the gradient paints over the text and darkens lines towards
        // the upper edge.
        view.children.push_back(FillNode{Shape::rectangle({0, 0, width, fade}), topFadeGradient(fade)});
    }
    return view;
}

} // namespace kestrova
