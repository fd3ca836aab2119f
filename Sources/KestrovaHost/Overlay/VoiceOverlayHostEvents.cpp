// Recogniser events and transcript snapshots turned into overlay state: the expanded live transcript, the waveform
// signal driven by audio levels, hiding on failures, and the palette of the session's output language.
#include <type_traits>

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaHost/Overlay/VoiceOverlayHostController.h"

namespace kestrova {

namespace {
using DisplayMode = RealtimeTranscriptSnapshot::DisplayMode;
// Turns recogniser events into changes of the store's state by two routes: apply handles the full
// overlay with text, applyWaveformOnly just the waveform. Text events pass through
// showExpandedTranscriptIfNeeded, which picks or builds a snapshot, skips it if it is already on
// screen, and otherwise updates state, layout and panel. latestTranscriptSnapshot_ links this path
// with syncRealtimeTranscript, so an event whose text matches the synced snapshot reuses its
// revision and links. The waveform helpers share the store's optional waveform and the current
// palette and style. Snapshots built or converted here get the line limit below.
constexpr std::int64_t preferredLinesForOverlaySnapshots = 5;
} // namespace

void VoiceOverlayHostController::apply(const VoiceRealtimeEvent& event) {
    std::visit(
        [this](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, VoiceRealtimeEvent::PartialTranscript> ||
                          std::is_same_v<T, VoiceRealtimeEvent::FinalTranscript>) {
                setWaveformIfChanged(updatedWaveformSignal(true));
                showExpandedTranscriptIfNeeded(payload.text, DisplayMode::liveTranscript);
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::PartialTranslation>) {
                setWaveformIfChanged(updatedWaveformSignal(true));
                // Until the first translated text arrives, the source text stands in for it. The
                // final translation has no such fallback.
                showExpandedTranscriptIfNeeded(payload.targetText.empty() ? payload.sourceText : payload.targetText,
                                               DisplayMode::resultText);
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::FinalTranslation>) {
                setWaveformIfChanged(updatedWaveformSignal(true));
                showExpandedTranscriptIfNeeded(payload.targetText, DisplayMode::resultText);
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::AudioLevelUpdated>) {
                updateWaveformLevel(payload.level);
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::TransportFailed> ||
                                 std::is_same_v<T, VoiceRealtimeEvent::Failed>) {
                hideImmediately(false, true);
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::SessionStarted>) {
                setWaveformIfChanged(newWaveformSignal(true));
                // Only a hidden overlay gets a capture scene; a scene already showing stays and
                // just receives the new waveform.
                if (store_->state().scene == OverlayScene::hidden) {
                    const auto scene = waveformPresentation_ == WaveformPresentationStyle::mini
                                           ? OverlayScene::compactCaptureMini
                                           : OverlayScene::compactCaptureStandard;
                    store_->updateState([scene](OverlayVisualState& state) { state.scene = scene; });
                }
            } else if constexpr (std::is_same_v<T, VoiceRealtimeEvent::SessionEnded>) {
                stopWaveform();
                // Only the compact capture scenes hide at the end of a session. An expanded
                // transcript stays up with its waveform stopped.
                if (isCompactCaptureScene(store_->state().scene)) scheduleHide(0);
            }
            // latencyUpdated changes nothing.
        },
        event.value);
}

// Transcript and translation events match no branch and are ignored, so no text appears in this
// mode. If both flags are set, followsMouse wins over mini.
void VoiceOverlayHostController::applyWaveformOnly(const VoiceRealtimeEvent& event, bool followsMouse, bool mini) {
    if (event.as<VoiceRealtimeEvent::TransportFailed>() || event.as<VoiceRealtimeEvent::Failed>()) {
        hideImmediately(false, true);
    } else if (const auto* level = event.as<VoiceRealtimeEvent::AudioLevelUpdated>()) {
        updateWaveformLevel(level->level);
    } else if (event.as<VoiceRealtimeEvent::SessionStarted>()) {
        // The copy keeps the anchor's value fixed through the show call, even if
        // currentAnchorRect_ is reassigned on the way.
        const auto anchor = currentAnchorRect_;
        if (followsMouse) {
            showMouseFollowingOverlay();
        } else if (mini) {
            showMiniOverlay(anchor);
        } else {
            showOverlay(anchor);
        }
    } else if (event.as<VoiceRealtimeEvent::SessionEnded>()) {
        // Unlike apply, this schedules no hide; the scene stays until something else hides it.
        stopWaveform();
    }
}

void VoiceOverlayHostController::stopWaveform() {
    const auto& waveform = store_->state().waveform;
    if (!waveform) return;
    // Working on a copy keeps the palette, style and session id, and lets setWaveformIfChanged
    // skip the write if the waveform had already stopped.
    auto stopped = *waveform;
    stopped.isActive = false;
    stopped.inputLevel = 0;
    stopped.motionInputLevel = 0;
    stopped.lastAudioLevelAt.reset();
    setWaveformIfChanged(stopped);
}

// Returns true if the transcript was put on screen, false if the same one was already there.
bool VoiceOverlayHostController::showExpandedTranscriptIfNeeded(const std::string& fallbackText,
                                                                DisplayMode displayMode) {
    // Read before the batch below sets the new scene; afterwards it would be too late to tell a
    // first showing from an update.
    const OverlayScene rememberedScene = store_->state().scene;
    RealtimeTranscriptSnapshot chosen;
    // Reusing the synced snapshot keeps its split into committed and unstable text, its links and
    // its revision, which the event's plain text lacks.
    if (latestTranscriptSnapshot_ && latestTranscriptSnapshot_->fullText() == fallbackText) {
        chosen = *latestTranscriptSnapshot_;
        // The same text in another mode keeps its revision but loses its links. The changed mode
        // makes it differ from the shown transcript, so it is not skipped below.
        if (chosen.displayMode != displayMode) {
            chosen.displayMode = displayMode;
            chosen.linkRanges.clear();
            chosen.preferredMaxLinesBeforeOverflow = preferredLinesForOverlaySnapshots;
        }
    } else {
        if (displayMode == DisplayMode::liveTranscript) {
            chosen.unstableText = fallbackText;
        } else {
            chosen.committedText = fallbackText;
        }
        // New text must get a new revision, because reportTranscriptRevisionVisible drops a
        // repeated one: after revision 7 it becomes 8, and with no earlier snapshot it starts at
        // 1.
        chosen.revision = latestTranscriptSnapshot_ ? latestTranscriptSnapshot_->revision + 1 : 1;
        chosen.isStreaming = true;
        chosen.displayMode = displayMode;
        chosen.preferredMaxLinesBeforeOverflow = preferredLinesForOverlaySnapshots;
    }
    // Stored before the skip test, so a repeat of this text finds the snapshot instead of raising
    // the revision again.
    latestTranscriptSnapshot_ = chosen;

    const auto& state = store_->state();
    // The skip also needs an existing layout; without one the transcript goes through the full
    // path to be measured.
    if (rememberedScene == OverlayScene::expandedLiveTranscript && state.transcript && *state.transcript == chosen &&
        state.transcriptLayout) {
        ++counters_.redundantPartialSkipCount;
        return false;
    }
    preparePassiveStage();
    store_->performBatch([&] {
        store_->updateState([&](OverlayVisualState& next) {
            next.transcript = chosen;
            next.scene = OverlayScene::expandedLiveTranscript;
            clearModelsExcept(next, OverlayScene::expandedLiveTranscript);
        });
        // The resize is forced only when the expanded scene is newly entered; later text follows
        // the usual resize schedule.
        refreshExpandedTranscriptLayout(chosen, rememberedScene != OverlayScene::expandedLiveTranscript);
    });
    showPanelIfNeeded();
    return true;
}

void VoiceOverlayHostController::syncRealtimeTranscript(const std::optional<RealtimeTranscriptSnapshot>& snapshot) {
    // Kept even when another scene shows, so the next text event can use it. A null snapshot
    // restarts the revisions at 1.
    latestTranscriptSnapshot_ = snapshot;
    if (store_->state().scene != OverlayScene::expandedLiveTranscript) return;
    store_->performBatch([&] {
        // Most events bring the transcript unchanged; copying the whole state to find that out is skipped.
        if (store_->state().transcript != snapshot) {
            store_->updateState([&](OverlayVisualState& state) { state.transcript = snapshot; });
        }
        refreshExpandedTranscriptLayout(snapshot, false);
    });
}

void VoiceOverlayHostController::updateWaveformLevel(double level) {
    // Without a waveform the level is dropped before it reaches the conditioner or the counter.
    if (!store_->state().waveform) return;
    ++counters_.waveformLevelUpdateCount;
    const auto output = waveformInputConditioner_.process(level, now());
    auto waveform = *store_->state().waveform;
    waveform.inputLevel = output.inputLevel;
    waveform.motionInputLevel = output.motionLevel;
    waveform.isSpeaking = output.isSpeaking;
    // A level arriving after stopWaveform makes the waveform active again.
    waveform.isActive = true;
    waveform.lastAudioLevelAt = output.lastAudioLevelAt;
    waveform.presentationStyle = waveformPresentation_;
    store_->updateState([&](OverlayVisualState& state) { state.waveform = waveform; });
}

WaveformSignalSnapshot VoiceOverlayHostController::newWaveformSignal(bool isActive) const {
    WaveformSignalSnapshot snapshot;
    snapshot.isActive = isActive;
    snapshot.palette = waveformPalette_;
    snapshot.presentationStyle = waveformPresentation_;
    // Fresh ids make each new signal differ from the last, so setWaveformIfChanged writes it even
    // if all else is equal.
    snapshot.sessionID = crypto::makeUUID();
    snapshot.paletteFlashToken = crypto::makeUUID();
    return snapshot;
}

WaveformSignalSnapshot VoiceOverlayHostController::updatedWaveformSignal(bool keepActive) const {
    const auto& current = store_->state().waveform;
    if (!current) return newWaveformSignal(keepActive);
    // Keeping the session id and flash token lets an unchanged signal compare equal, so a stream
    // of partial texts causes no needless state updates.
    auto updated = *current;
    updated.isActive = keepActive;
    updated.presentationStyle = waveformPresentation_;
    updated.palette = waveformPalette_;
    return updated;
}

bool VoiceOverlayHostController::setWaveformIfChanged(const std::optional<WaveformSignalSnapshot>& waveform) {
    if (store_->state().waveform == waveform) return false;
    store_->updateState([&](OverlayVisualState& state) { state.waveform = waveform; });
    return true;
}

void VoiceOverlayHostController::setSessionOutputLanguage(VoiceOutputLanguage language) {
    const auto palette = VoiceWaveformDisplayPolicy::palette(language);
    // An unchanged palette returns early, so the waveform gets no new flash token.
    if (palette == waveformPalette_) return;
    // Set even when no waveform exists, so the next signal starts with this palette.
    waveformPalette_ = palette;
    store_->performBatch([&] {
        store_->updateState([&](OverlayVisualState& state) {
            if (state.waveform) {
                state.waveform->palette = palette;
                state.waveform->paletteFlashToken = crypto::makeUUID();
            }
            state.palette = palette;
        });
    });
}

void VoiceOverlayHostController::setWaveformPaletteForNonVoiceInput() {
    setSessionOutputLanguage(VoiceOutputLanguage::simplifiedChinese);
}

} // namespace kestrova
