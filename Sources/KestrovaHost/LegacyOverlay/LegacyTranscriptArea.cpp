// The live transcript area: the text update with its resize decisions, the braille scramble, scrolling to the
// newest line, the top fade of an overflowing text, the clearing used by the message rows, and the recogniser
// events that feed the area and the waveform.
#include <cmath>

#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/LegacyOverlay/LegacyVoiceCaptionPanelController.h"

namespace kestrova {

namespace {
using Curve = OverlayAnimationCurve;
constexpr double panelWidthWithText = 420;
constexpr double textContentWidth = 388;
constexpr double textLayoutWidth = 376;
// Both maximums are compared with the text height plus its 12 points of vertical inset, not with
// the bare text. A live transcript shares the panel with the waveform and gets less room than a
// result.
constexpr double liveMaximumTextHeight = 106;
constexpr double resultMaximumTextHeight = 238;
constexpr double tolerance = 0.5;
constexpr double resizeDuration = 0.28;
constexpr double scrambleFrameInterval = 1.0 / 60;
constexpr double fadeRevealDuration = 0.28;
constexpr double fadeRevealInterval = 0.016;
constexpr double scrollDuration = 0.22;
constexpr TextFont transcriptFont{13, TextFontWeight::medium};
constexpr double transcriptLineSpacing = 2;
} // namespace

// Without a snapshot the revision is 0, which then also serves as the seed of the scramble.
std::int64_t LegacyVoiceCaptionPanelController::snapshotRevision() const {
    return latestRealtimeTranscriptSnapshot_ ? latestRealtimeTranscriptSnapshot_->revision : 0;
}

// Takes the new text through measuring, overflow and scrolling, and then picks one of three ways
// to resize the panel and reveal the text. An empty text takes its own path, which shrinks the
// panel back to the waveform capsule.
void LegacyVoiceCaptionPanelController::setTranscriptText(const std::string& text) {
    const std::string trimmed = text::trimmed(text);
    // A loading row is not disturbed by late transcript text. An empty text still passes, so the
    // area can be cleared during loading.
    if (!trimmed.empty() && isLoadingPresentationActive_) return;
    // A repeated text changes nothing, unless it now shows in the other form (a result equal to the live text).
    if (!trimmed.empty() && trimmed == lastTranscriptText_ &&
        lastTranscriptShowedWaveform_ == showsWaveformInTextPanel_) {
        ++counters_.redundantPartialSkipCount;
        return;
    }
    // The old text is kept before it is overwritten: the scramble starts from it, and whether it
    // was empty decides between a fade-in and a plain update.
    const std::string previous = lastTranscriptText_;
    const bool previousWasEmpty = lastTranscriptText_.empty();
    lastTranscriptText_ = trimmed;
    lastTranscriptShowedWaveform_ = showsWaveformInTextPanel_;

    if (trimmed.empty()) {
        cancelTranscriptScramble();
        deferredTranscriptAnimation_ = nullptr;
        views_.textContent.clear();
        views_.textLinks.clear();
        views_.scrambleFrame.reset();
        views_.textInsetVertical = 6;
        setTextHeight(0);
        views_.transcriptScroll.alpha.set(0);
        views_.transcriptScroll.hidden = true;
        overlayDiagnosticTranscriptOverflow_ = false;
        updateTranscriptTopFadeOverlay(false, false);
        applyStackContentLayout(false);
        const ScreenSize capsule = waveformPresentation_ == WaveformPresentation::mini
                                       ? VoiceWaveformDisplayPolicy::miniPanelSize
                                       : VoiceWaveformDisplayPolicy::compactPanelSize;
        // updateWaveformWidth is given the capsule's width because currentPanelSize_ may still
        // hold the expanded size at this point.
        updateWaveformWidth(capsule.width);
        applyWaveformPresentation(waveformPresentation_);
        updatePanelSize(capsule, true);
        return;
    }

    // The first text starts transparent so that revealTranscriptContainerIfNeeded can fade it in.
    // A replaced text stays opaque.
    views_.transcriptScroll.alpha.set(previousWasEmpty ? 0 : 1);
    views_.transcriptScroll.hidden = false;
    views_.stackSpacing = 20;
    views_.stackInsetTop = views_.stackInsetLeft = views_.stackInsetBottom = views_.stackInsetRight = 16;
    views_.transcriptContainerWidth = textContentWidth;

    const double h = textMeasurer_->wrapped(trimmed, textLayoutWidth, transcriptFont, transcriptLineSpacing).usedHeight;
    // A used height of 31.2 becomes 32 and the content 44, which fits the live limit of 106. A
    // used height of 120 gives a content of 132, of which 106 points are visible, so the text
    // overflows.
    const double measured = std::ceil(std::max(finiteOrZero(h), 0.0));
    const double contentHeight = measured + 12;
    const double maximum = showsWaveformInTextPanel_ ? liveMaximumTextHeight : resultMaximumTextHeight;
    const double visibleHeight = std::min(maximum, contentHeight);
    const bool overflows = contentHeight > maximum + tolerance;
    overlayDiagnosticTranscriptOverflow_ = overflows;
    // Must be read before updateTranscriptTopFadeOverlay, which overwrites
    // transcriptContentOverflows_ with the new state.
    const bool newlyOverflows = overflows && !transcriptContentOverflows_;
    views_.textInsetVertical = overflows ? 6 : std::max(std::floor((visibleHeight - measured) / 2), 6.0);
    // The full and the visible height are both stored before the scroll call below, which works
    // out its target from their difference.
    views_.textViewHeight = contentHeight;
    transcriptVisibleHeight_ = visibleHeight;
    updateTranscriptTopFadeOverlay(overflows, newlyOverflows);
    // The first overflow jumps to the end, and later updates of an overflowing text glide there.
    scrollTranscriptVerticallyToEnd(overflows && !newlyOverflows);

    const double targetHeight = showsWaveformInTextPanel_
                                     ? VoiceWaveformDisplayPolicy::expandedPanelHeight(contentHeight)
                                     : VoiceWaveformDisplayPolicy::resultPanelHeight(contentHeight);
    const ScreenSize target{panelWidthWithText, targetHeight};
    // A resize counts as running only when its record exists too. That is what lets the lines
    // below read activePanelResize_ without another check.
    const bool resizeRunning =
        (panelResizeFrameTimer_.isValid() || isCoreAnimationPanelResizeInFlight_) && activePanelResize_.has_value();
    const bool runningTargetsSize = resizeRunning && std::abs(activePanelResize_->toSize.width - target.width) < 0.5 &&
                                    std::abs(activePanelResize_->toSize.height - target.height) < 0.5;
    // May be called only when runningTargetsSize is true, since it reads activePanelResize_
    // directly. It corrects the text height of a resize that already heads for the right panel
    // size, so that resize need not start again.
    const auto retargetTextHeightIfNeeded = [&] {
        if (activePanelResize_->textHeightTo && std::abs(*activePanelResize_->textHeightTo - visibleHeight) > 0.5) {
            retargetPanelResize(std::nullopt, visibleHeight);
        }
    };

    if (!previousWasEmpty && !overflows) {
        // A changed text that fits: the scramble, the panel and the text height move together,
        // each from what is on screen now. This also replaces a resize that is still running.
        startTranscriptScramble(trimmed, previous);
        const double textHeightNow = views_.textHeight;
        animatePanelSize(visualPanelSize(), target, resizeDuration, false, PanelResizeEasing::aggressiveOut,
                         textHeightNow, visibleHeight, nullptr, true);
        revealTranscriptContainerIfNeeded(false);
    } else if (showsWaveformInTextPanel_ && previousWasEmpty &&
               ((resizeRunning && activePanelResize_->easing == PanelResizeEasing::stateTransition) ||
                (currentPanelSize_.width < panelWidthWithText - tolerance && !newlyOverflows))) {
        const auto weak = weakSelf();
        // First live text while the panel is still capsule-sized or in a state transition. The
        // scramble is held back so that it plays in the expanded panel and not during its growth.
        deferredTranscriptAnimation_ = [weak, trimmed, previous] {
            if (const auto self = weak.lock()) self->startTranscriptScramble(trimmed, previous);
        };
        setTextHeight(visibleHeight);
        // The held scramble stays in the member when a running resize already has the right
        // target. The completion below reads it from there and not from a capture, so it runs
        // whichever scramble is the latest.
        if (runningTargetsSize) {
            retargetTextHeightIfNeeded();
        } else {
            auto completion = [weak] {
                const auto self = weak.lock();
                if (!self) return;
                // The closure is moved out before it runs, because startTranscriptScramble cancels
                // the previous scramble and so clears this very member. If the text was cleared in
                // the meantime the member is null and nothing is played.
                auto deferred = std::move(self->deferredTranscriptAnimation_);
                self->deferredTranscriptAnimation_ = nullptr;
                if (deferred) deferred();
                self->revealTranscriptContainerIfNeeded(true);
            };
            animatePanelSize(visualPanelSize(), target, resizeDuration, false, PanelResizeEasing::stateTransition,
                             std::nullopt, std::nullopt, std::move(completion), true);
        }
    } else {
        // The remaining cases, such as an overflowing text or the first text of a result, start
        // the scramble at once and set the text height directly, without animating it.
        startTranscriptScramble(trimmed, previous);
        setTextHeight(visibleHeight);
        if (runningTargetsSize) {
            retargetTextHeightIfNeeded();
        } else {
            updatePanelSize(target, false, false, resizeDuration);
        }
        revealTranscriptContainerIfNeeded(previousWasEmpty);
    }

    overlayDiagnosticSceneName_ = showsWaveformInTextPanel_ ? "expandedLiveTranscript" : "contextualResult";
    ++counters_.transcriptLayoutUpdateCount;
    logOverlayDiagnostic("transcriptLayoutUpdated", std::nullopt,
                         std::string("overflow=") + (overflows ? "true" : "false") +
                             " revision=" + std::to_string(snapshotRevision()));
    // Logged once in each diagnostic session, with the time since the session began. Starting or
    // attaching a session clears the flag.
    if (showsWaveformInTextPanel_ && !didLogFirstExpandedTranscript_) {
        didLogFirstExpandedTranscript_ = true;
        std::string mode = "legacy";
        if (latestRealtimeTranscriptSnapshot_) {
            mode = latestRealtimeTranscriptSnapshot_->displayMode == RealtimeTranscriptSnapshot::DisplayMode::resultText
                       ? "resultText"
                       : "liveTranscript";
        }
        logOverlayDiagnostic("first_expanded_live_transcript",
                             OverlayDiagnosticRecord::latencyMs(overlayDiagnosticStartedAt_, now()),
                             "displayMode=" + mode);
    }
}

// Plays the change from the old text to the new one as timed frames and ends by rendering the
// plain text. Any scramble that is running or held back is dropped first.
void LegacyVoiceCaptionPanelController::startTranscriptScramble(const std::string& text,
                                                                const std::string& previousText) {
    cancelTranscriptScramble();
    // Raising a negative revision to 0 keeps the conversion to unsigned from wrapping round to a
    // huge seed.
    const std::uint64_t seed = static_cast<std::uint64_t>(std::max<std::int64_t>(snapshotRevision(), 0));
    transcriptScrambleSession_.emplace(previousText, text, now(), seed,
                                       TranscriptScrambleConfiguration::brailleReference());
    // On a hidden panel, or when motion is to be reduced, the final text appears at once and no
    // repeating task is started.
    if (!isVisible() || reduceMotion()) {
        renderTranscript(text);
        return;
    }
    // The task works on its own copy of the session, since the member can be reset while the task
    // still exists. The first frame is drawn now, so the old text does not stay until the first
    // tick.
    const TranscriptScrambleSession session = *transcriptScrambleSession_;
    renderTranscriptFrame(session.frame(session.startTime(), false));
    const auto weak = weakSelf();
    transcriptScrambleTask_ = mainQueue_.scheduleRepeating(scrambleFrameInterval, [weak, session] {
        const auto self = weak.lock();
        if (!self) return;
        const double t = self->now();
        // The frame follows from the elapsed time and not from a count of ticks, so late ticks
        // skip ahead and do not lengthen the animation.
        if (t - session.startTime() < session.animationDuration()) {
            self->renderTranscriptFrame(session.frame(t, false));
            return;
        }
        self->transcriptScrambleTask_.cancel();
        self->transcriptScrambleTask_ = WorkItem();
        self->transcriptScrambleSession_.reset();
        // The reveal ends with the plain text, so no braille cell stays and links become live.
        self->renderTranscript(session.targetText());
    });
}

// Exactly one of the scramble frame and the plain text is set at a time, so this clears the text
// and its links, and renderTranscript clears the frame.
void LegacyVoiceCaptionPanelController::renderTranscriptFrame(const TranscriptScrambleFrame& frame) {
    views_.scrambleFrame = frame;
    views_.textContent.clear();
    views_.textLinks.clear();
    noteSnapshotRevisionVisible();
}

void LegacyVoiceCaptionPanelController::renderTranscript(const std::string& text) {
    views_.scrambleFrame.reset();
    views_.textContent = text;
    applyDetectedLinks(text);
    noteSnapshotRevisionVisible();
}

void LegacyVoiceCaptionPanelController::noteSnapshotRevisionVisible() {
    if (latestRealtimeTranscriptSnapshot_) noteTranscriptRevisionVisible(latestRealtimeTranscriptSnapshot_->revision);
}

// Also drops a scramble that waits for a resize, so an outdated text cannot start playing when
// that resize ends.
void LegacyVoiceCaptionPanelController::cancelTranscriptScramble() {
    transcriptScrambleTask_.cancel();
    transcriptScrambleTask_ = WorkItem();
    transcriptScrambleSession_.reset();
    deferredTranscriptAnimation_ = nullptr;
}

// Reached on each scramble frame, so the last logged revision is remembered and a revision is
// written once and not at every tick. Negative revisions are not logged.
void LegacyVoiceCaptionPanelController::noteTranscriptRevisionVisible(std::int64_t revision) {
    if (revision < 0 || lastLoggedVisibleTranscriptRevision_ == revision) return;
    lastLoggedVisibleTranscriptRevision_ = revision;
    logOverlayDiagnostic("transcript_visible", std::nullopt, "revision=" + std::to_string(revision));
}

// Only the first text on a visible panel fades in; otherwise the container becomes opaque at once.
// An empty text returns early, because a resize may complete after the transcript was cleared.
void LegacyVoiceCaptionPanelController::revealTranscriptContainerIfNeeded(bool wasEmpty) {
    if (lastTranscriptText_.empty()) return;
    if (isVisible() && wasEmpty && !reduceMotion()) {
        views_.transcriptScroll.alpha.animate(1, now(), VoiceWaveformDisplayPolicy::contentCrossfadeDuration,
                                              Curve::Kind::panelFade);
        return;
    }
    views_.transcriptScroll.alpha.set(1);
}

// With a content of 132 and 106 visible points the offset is 26; a text that fits gives 0. Only a
// move further down by more than half a point is animated, and a shorter text jumps back.
void LegacyVoiceCaptionPanelController::scrollTranscriptVerticallyToEnd(bool animated) {
    const double target = std::max(views_.textViewHeight - transcriptVisibleHeight_, 0.0);
    const double t = now();
    if (animated && !reduceMotion() && target > views_.scrollOffset.value(t) + 0.5) {
        views_.scrollOffset.animate(target, t, scrollDuration, Curve::Kind::panelFade);
        return;
    }
    views_.scrollOffset.set(target);
}

// Any running reveal is cancelled first, so its next step cannot overwrite the opacity set here.
// The fade is animated only on the change from fitting to overflowing.
void LegacyVoiceCaptionPanelController::updateTranscriptTopFadeOverlay(bool contentOverflows, bool animated) {
    const bool wasOverflowing = transcriptContentOverflows_;
    transcriptContentOverflows_ = contentOverflows;
    transcriptFadeRevealTimer_.cancel();
    transcriptFadeRevealTimer_ = WorkItem();
    if (!contentOverflows) {
        views_.topFade.alpha.set(0);
        views_.topFade.hidden = true;
        return;
    }
    views_.topFade.hidden = false;
    if (animated && !wasOverflowing && !reduceMotion()) {
        views_.topFade.alpha.set(0);
        animateTranscriptTopFadeOverlayReveal();
        return;
    }
    views_.topFade.alpha.set(1);
}

void LegacyVoiceCaptionPanelController::animateTranscriptTopFadeOverlayReveal() {
    const double start = now();
    const auto weak = weakSelf();
    const auto step = [weak, start] {
        const auto self = weak.lock();
        // The step is also posted once by itself and can run after the timer was cancelled, so it
        // checks the timer before touching the opacity.
        if (!self || !self->transcriptFadeRevealTimer_.isValid() || self->transcriptFadeRevealTimer_.isCancelled()) {
            return;
        }
        // 0.07 seconds after the start the progress is 0.07 / 0.28 = 0.25. The clamp makes a late
        // step end exactly at 1, which stops the timer.
        const double progress = std::clamp((self->now() - start) / fadeRevealDuration, 0.0, 1.0);
        self->views_.topFade.alpha.set(Curve::value(Curve::Kind::aggressiveOut, progress));
        if (progress >= 1) {
            self->transcriptFadeRevealTimer_.cancel();
            self->transcriptFadeRevealTimer_ = WorkItem();
            self->views_.topFade.alpha.set(1);
        }
    };
    // The timer has to be stored before the first step is posted, because a step without a valid
    // timer does nothing. The extra post begins the fade without waiting for the first interval.
    transcriptFadeRevealTimer_ = mainQueue_.scheduleRepeating(fadeRevealInterval, step);
    mainQueue_.post(step);
}

// Forgetting the last text matters as much as hiding it: otherwise the same text arriving after
// the message would be skipped as a repeat and stay invisible.
void LegacyVoiceCaptionPanelController::clearTranscriptVisualForLoading() {
    cancelTranscriptScramble();
    lastTranscriptText_.clear();
    views_.textContent.clear();
    views_.textLinks.clear();
    views_.scrambleFrame.reset();
    views_.transcriptScroll.alpha.set(0);
    views_.transcriptScroll.hidden = true;
    transcriptContentOverflows_ = false;
    views_.topFade.alpha.set(0);
    views_.topFade.hidden = true;
}

void LegacyVoiceCaptionPanelController::resetTranscriptLayoutForLoading() {
    clearTranscriptVisualForLoading();
    setTextHeight(0);
    applyStackContentLayout(false);
}

// Does nothing while a loading row is up or a message waits for its automatic hide, so a session
// that starts then does not push the message off the panel.
void LegacyVoiceCaptionPanelController::showActiveWaveform() {
    if (isLoadingPresentationActive_ || hideWorkItem_.isValid()) return;
    configurePassivePanel(contextualAnchorRect_, WaveformPresentation::standard);
    showRecordingContent();
    waveformView_->setActive(true);
    showWaveformPanelEntranceIfNeeded();
}

// Routes an event to the text area and the waveform. Both kinds of failure hide the panel at once,
// and event types without a branch are ignored.
void LegacyVoiceCaptionPanelController::apply(const VoiceRealtimeEvent& event) {
    std::visit(
        [this](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, VoiceRealtimeEvent::PartialTranscript> ||
                          std::is_same_v<T, VoiceRealtimeEvent::FinalTranscript>) {
                setTranscriptText(value.text);
                waveformView_->setActive(true);
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::AudioLevelUpdated>) {
                waveformView_->setActive(true);
                ++counters_.waveformLevelUpdateCount;
                waveformView_->setAmplitude(value.level);
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::TransportFailed> ||
                                 std::is_same_v<T, VoiceRealtimeEvent::Failed>) {
                hideImmediately();
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::SessionStarted>) {
                if (isLoadingPresentationActive_) return;
                // The old text is cleared before the waveform is shown, so a new session does not
                // open with the transcript of the last one.
                setTranscriptText("");
                showActiveWaveform();
            }
        },
        event.value);
}

// As apply, but the words of a transcript event are not shown; the event only keeps the waveform
// active. When a session starts, following the mouse takes precedence over the mini form.
void LegacyVoiceCaptionPanelController::applyWaveformOnly(const VoiceRealtimeEvent& event, bool followsMouse,
                                                          bool mini) {
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, VoiceRealtimeEvent::PartialTranscript> ||
                          std::is_same_v<T, VoiceRealtimeEvent::FinalTranscript>) {
                waveformView_->setActive(true);
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::AudioLevelUpdated>) {
                waveformView_->setActive(true);
                ++counters_.waveformLevelUpdateCount;
                waveformView_->setAmplitude(value.level);
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::TransportFailed> ||
                                 std::is_same_v<T, VoiceRealtimeEvent::Failed>) {
                hideImmediately();
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::SessionStarted>) {
                if (isLoadingPresentationActive_) return;
                setTranscriptText("");
                if (followsMouse) {
                    showMouseFollowingOverlay();
                } else if (mini) {
                    showMiniOverlay(contextualAnchorRect_);
                } else {
                    showOverlay(contextualAnchorRect_);
                }
            }
        },
        event.value);
}

} // namespace kestrova
