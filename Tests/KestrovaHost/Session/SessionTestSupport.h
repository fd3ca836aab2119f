// What the dictation session's tests add to the shell fixture: an overlay that records every call it receives, an
// editor on the simulated desktop to write into, and a recogniser whose events the test delivers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaHost/Overlay/VoiceCaptionPanelControlling.h"
#include "ShellTestSupport.h"

namespace kestrova::testing {

// The process id of the editor the session fixtures put in front.
inline constexpr std::int32_t editorPID = 101;

// Records the overlay calls in order as short lines ("showOverlay", "showStatus <message> error=1 delay=1.4"), and
// keeps the arguments a test usually checks.
class RecordingCaptionPanel final : public VoiceCaptionPanelControlling {
public:
    // One entry for each of the three status calls. Plain statuses have an anchor but no action;
    // retry and action statuses have a title and a callback but no anchor.
    struct Status {
        std::string message;
        bool isError = false;
        double autoHideDelay = 0;
        std::optional<ScreenRect> anchorRect;
        std::optional<std::string> actionTitle;
        // Empty for a plain status, and calling an empty std::function throws; for the other two a
        // test can call it to stand for the user's click.
        std::function<void()> action;
    };

    // Both queries answer from flags that the show, hide and reset calls below change, so the
    // session sees a panel that reacts to it.
    bool isVisible() const override { return visible; }
    bool isPresentingLoading() const override { return presentingLoading; }
    // Stored without a line in calls. Nothing in this class runs the callback; a test can do so
    // through onHidden.
    void setOnContextualResultHidden(std::function<void()> callback) override { onHidden = std::move(callback); }
    void setDiagnosticSessionID(const std::optional<std::string>& sessionID) override {
        diagnosticSessionID = sessionID;
        // A missing value is logged as "none"; the field above keeps the real optional.
        calls.push_back("setDiagnosticSessionID " + sessionID.value_or("none"));
    }
    void setDiagnosticInteractionMode(const std::optional<std::string>& mode) override {
        diagnosticInteractionMode = mode;
        calls.push_back("setDiagnosticInteractionMode " + mode.value_or("none"));
    }
    void setPreferredScreenID(const std::optional<std::string>& screenID) override {
        calls.push_back("setPreferredScreenID " + screenID.value_or("none"));
    }
    void syncRealtimeTranscript(const std::optional<RealtimeTranscriptSnapshot>& snapshot) override {
        // Empty snapshots are kept too, so a test can see when the transcript was cleared.
        syncedTranscripts.push_back(snapshot);
    }
    void setSessionOutputLanguage(VoiceOutputLanguage language) override {
        sessionLanguages.push_back(language);
        calls.push_back(std::string("setSessionOutputLanguage ") + std::string(rawValue(language)));
    }
    void setWaveformPaletteForNonVoiceInput() override { calls.push_back("setWaveformPaletteForNonVoiceInput"); }
    void showOverlay(const std::optional<ScreenRect>& anchorRect) override {
        visible = true;
        presentingLoading = false;
        // The line tells only whether an anchor was given; its coordinates are not kept.
        calls.push_back(anchorRect ? "showOverlay anchored" : "showOverlay");
    }
    // Unlike showOverlay, this leaves the loading flag as it was.
    void showMiniOverlay(const std::optional<ScreenRect>& anchorRect) override {
        visible = true;
        calls.push_back(anchorRect ? "showMiniOverlay anchored" : "showMiniOverlay");
    }
    void showMouseFollowingOverlay() override {
        visible = true;
        calls.push_back("showMouseFollowingOverlay");
    }
    void showLoading(const std::string& message, const std::optional<ScreenRect>& anchorRect) override {
        visible = true;
        presentingLoading = true;
        loadingMessages.push_back(message);
        // The parentheses are needed because + binds tighter than the conditional operator; an
        // anchored call gives "showLoading <message> anchored".
        calls.push_back("showLoading " + message + (anchorRect ? " anchored" : ""));
    }
    void updateLoadingMessage(const std::string& message) override {
        // Shares its list with showLoading, so the list holds the loading texts in the order they
        // appeared. Neither flag changes.
        loadingMessages.push_back(message);
        calls.push_back("updateLoadingMessage " + message);
    }
    // Ends loading but does not touch visibility. The line in calls has only the message; the
    // error flag, delay and anchor are found in statuses.
    void showStatus(const std::string& message, bool isError, double autoHideDelay,
                    const std::optional<ScreenRect>& anchorRect) override {
        presentingLoading = false;
        statuses.push_back({message, isError, autoHideDelay, anchorRect, std::nullopt, {}});
        calls.push_back("showStatus " + message);
    }
    void showRetryStatus(const std::string& message, const std::string& actionTitle, double autoHideDelay,
                         std::function<void()> onRetry) override {
        presentingLoading = false;
        // A retry status is always stored as an error, while an action status is stored as none.
        statuses.push_back({message, true, autoHideDelay, std::nullopt, actionTitle, std::move(onRetry)});
        calls.push_back("showRetryStatus " + message);
    }
    void showActionStatus(const std::string& message, const std::string& actionTitle, double autoHideDelay,
                          std::function<void()> onAction) override {
        presentingLoading = false;
        statuses.push_back({message, false, autoHideDelay, std::nullopt, actionTitle, std::move(onAction)});
        calls.push_back("showActionStatus " + message);
    }
    // Realtime events go to their own lists and not to calls, so their order relative to other
    // overlay calls is not recorded.
    void apply(const VoiceRealtimeEvent& event) override { appliedEvents.push_back(event); }
    // The two flags are dropped; only the event is kept.
    void applyWaveformOnly(const VoiceRealtimeEvent& event, bool, bool) override { waveformOnlyEvents.push_back(event); }
    // Returns the flags to hidden and idle but keeps the recorded lists, so a test sees the
    // history across resets.
    void reset() override {
        visible = false;
        presentingLoading = false;
        ++resets;
        calls.push_back("reset");
    }
    void showPreparing(const std::optional<ScreenRect>&) override {
        visible = true;
        calls.push_back("showPreparing");
    }
    // Clears visibility only; a loading state set earlier stays on.
    void hideRecordingOverlay() override {
        visible = false;
        calls.push_back("hideRecordingOverlay");
    }
    void showInsertedText(const std::string& text) override {
        presentingLoading = false;
        insertedTexts.push_back(text);
        calls.push_back("showInsertedText " + text);
    }
    void showContextualResult(const std::string& text, const std::optional<ScreenRect>& anchorRect) override {
        presentingLoading = false;
        // Text comes first and anchor second, which is how the tests read the pair. The anchor is
        // stored as received, before any fallback a real panel might apply.
        contextualResults.push_back({text, anchorRect});
        calls.push_back("showContextualResult " + text);
    }
    void showPermissionNotice(const VoicePermissionGuidance&) override { calls.push_back("showPermissionNotice"); }

    bool visible = false;
    bool presentingLoading = false;
    // Counts resets, so a test can tell repeated ones from a single one without searching calls.
    int resets = 0;
    std::function<void()> onHidden;
    std::optional<std::string> diagnosticSessionID;
    std::optional<std::string> diagnosticInteractionMode;
    std::vector<std::optional<RealtimeTranscriptSnapshot>> syncedTranscripts;
    std::vector<VoiceOutputLanguage> sessionLanguages;
    std::vector<std::string> loadingMessages;
    std::vector<Status> statuses;
    std::vector<VoiceRealtimeEvent> appliedEvents;
    std::vector<VoiceRealtimeEvent> waveformOnlyEvents;
    std::vector<std::string> insertedTexts;
    std::vector<std::pair<std::string, std::optional<ScreenRect>>> contextualResults;
    // The one list that keeps order across different methods; use it to check sequence, and the
    // typed lists to check arguments.
    std::vector<std::string> calls;
};

} // namespace kestrova::testing
