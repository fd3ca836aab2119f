// The user's preferences as the application holds them and the state of the one active dictation or contextual
// action. Owned by the application delegate and touched only on the main queue; the shell's classes (menu,
// analytics, schedules) read and write it through a reference.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "KestrovaCore/Insertion/FocusedTextAccess.h"
#include "KestrovaCore/Insertion/SelectedTextQuestionDetection.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteManager.h"
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocalePreference.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaCore/Shortcut/VoiceShortcut.h"
#include "KestrovaCore/Shortcut/VoiceShortcutQuickCommand.h"
#include "KestrovaHost/Session/ContextCaptureInteractionMode.h"
#include "KestrovaHost/Session/SessionRecords.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCapturedContext.h"
#include "KestrovaHost/SettingsWindow/SettingsWindowControlling.h"
#include "KestrovaPlatform/Display/ScreenGeometry.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Keyboard/DesktopContext.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

struct VoiceSessionState {
    // Preferences: construction defaults until launch restores the stored values.
    VoiceInterfaceLocalePreference selectedInterfaceLocalePreference = VoiceInterfaceLocalePreference::followSystem;
    VoiceOutputLanguage selectedOutputLanguage = VoiceOutputLanguage::simplifiedChinese;
    VoiceRewriteStyle selectedRewriteStyle = VoiceRewriteStyle::standard;
    VoiceShortcut voiceShortcut = VoiceShortcut::defaultShortcut();
    VoiceShortcutQuickCommand voiceShortcutQuickCommand = VoiceShortcutQuickCommand::quickTranslate;

    // Settings window.
    bool isSettingsShortcutRecording = false;

    // The session.
    std::optional<VoiceOutputLanguage> outputLanguageForCurrentSession;
    std::optional<RunningApplication> targetApplicationForCurrentSession;
    std::optional<SelectedTextContext> selectedTextContextForCurrentSession;
    std::optional<FocusedTextAccessMethod> focusedDraftReadMethodForCurrentSession;
    std::optional<ScreenReplyCapturedContext> screenReplyCapturedContextForCurrentSession;
    std::optional<ScreenRect> contextQuestionAnchorRectForCurrentSession;
    std::optional<ScreenRect> heldContextQuestionManualOCRRegion;
    std::optional<FailedTranscriptionRetry> pendingFailedTranscriptionRetry;
    std::optional<VoiceRewriteContext> rewriteContextForCurrentSession;
    std::optional<std::string> focusedDraftForCurrentSession;
    bool focusedDraftIsTrustedForCurrentSession = false;
    std::optional<std::uint64_t> focusedDraftMutationGenerationForCurrentSession;
    // The field as the session's start read it, with what told, when the read began, whether the field could change
    // afterwards: the user's input (the draft-mutation generation) and our own writes (the end of their suppression
    // window, which every write of ours moves, and which must have passed before the read began).
    struct FieldReading {
        FocusedDraftSnapshot snapshot;
        std::uint64_t mutationGeneration = 0;
        WallTime ownWritesSuppressedUntil = WallTime::min();
    };
    std::optional<FieldReading> fieldReadingForCurrentSession;
    std::uint64_t draftMutationGeneration = 0;
    WallTime draftMutationInvalidationSuppressedUntil = WallTime::min();
    std::optional<TrustedFocusedDraftRecord> latestTrustedFocusedDraftRecord;
    bool hasEditableSelectionForCurrentSession = false;
    std::optional<std::string> pendingScreenReplyVoiceInstruction;
    std::optional<std::string> contextQuestionCaptureIDForCurrentSession;
    std::optional<WallTime> contextQuestionStartedAt;
    bool didInsertCurrentSession = false;
    bool isCurrentSessionCancelled = false;
    std::optional<std::string> insertedTextPreview;
    std::optional<std::string> latestRecoverableASRText;
    bool isRetryingASRConnection = false;
    // The recogniser start (or Reconnect restart) still running off the main thread; Escape sets it, and the start
    // then leaves nothing running and reports nothing.
    std::shared_ptr<std::atomic<bool>> pendingTranscriptionStartCancellation;
    std::optional<VoiceOutputLanguage> pendingOutputLanguageToggleTarget;
    std::optional<WallTime> pendingOutputLanguageToggleRequestedAt;
    std::optional<PostInsertionLanguageSwapState> postInsertionLanguageSwapState;
    std::optional<PostInsertionLanguageSwapPrefetch> postInsertionLanguageSwapPrefetch;
    bool isRewritingCurrentSession = false;
    bool isQuickShortcutCommandSession = false;
    bool isScreenReplyInstructionSession = false;
    std::optional<ContextCaptureInteractionMode> contextCaptureInteractionModeForCurrentSession;
    bool didReleaseHeldContextQuestion = false;
    bool didFinalizeHeldContextQuestion = false;
    bool didDetectScreenReplyVoiceInstruction = false;
    std::optional<int> overlayAutomationPreferredScreenIndex;
    std::set<std::string> speculativeAvailableProviderIDs;
    std::shared_ptr<VoiceSpeculativeRewriteManager> speculativeRewriteManager;
    std::optional<RecentWorkflowRecognition> recentWorkflowRecognition;
    std::optional<TaskHandle> beginSessionTask;
    std::optional<TaskHandle> rewriteTask;
    std::optional<TaskHandle> contextCaptureTask;
    std::optional<WorkItem> permissionRefreshWorkItem;
    int activeDictionaryLearningTasks = 0;
    std::optional<WorkItem> dictionaryLearningResetWorkItem;
    std::set<std::string> pendingWorkflowLearningBundles;
    std::optional<WallTime> activeVoiceSessionStartedAt;
    std::optional<std::string> activeVoiceSessionFeatureName;
    bool activeVoiceSessionMetricsCaptured = false;
    std::optional<std::string> qualitySessionIDForCurrentSession;
    std::optional<WallTime> qualitySessionStartedAtForCurrentSession;
    std::optional<int> qualityASRLatencyMsForCurrentSession;
    std::optional<WallTime> qualityRewriteStartedAtForCurrentSession;

    // Fields each area of the session adds, in its own block.
    // ---- routing

    // ---- start
    // Advanced by each begin; a start task changes the start guard only while it is still the latest one.
    std::uint64_t beginSessionGeneration = 0;

    // ---- final

    // ---- insertion
    // The read-back of the latest insertion; a newer insertion cancels the older one.
    std::optional<TaskHandle> postInsertionReadbackTask;

    // ---- swap

    // Resets the session's endings share, each a group of fields that is only ever cleared together.
    // The focused field's draft as read when the session began.
    void forgetFocusedDraft() {
        fieldReadingForCurrentSession.reset();
        focusedDraftForCurrentSession.reset();
        focusedDraftReadMethodForCurrentSession.reset();
        focusedDraftIsTrustedForCurrentSession = false;
    }
    // What the session read of the focused field: its draft, whether it had a selection, the rewrite's context.
    void forgetFocusedFieldContext() {
        rewriteContextForCurrentSession.reset();
        forgetFocusedDraft();
        hasEditableSelectionForCurrentSession = false;
    }
    // The contextual question's capture: its interaction mode, capture ID, anchor and start.
    void forgetContextQuestion() {
        contextCaptureInteractionModeForCurrentSession.reset();
        contextQuestionCaptureIDForCurrentSession.reset();
        contextQuestionAnchorRectForCurrentSession.reset();
        contextQuestionStartedAt.reset();
    }
    // The held question's gesture: its release, its finalisation and the region the user marked for OCR.
    void forgetHeldContextQuestion() {
        didReleaseHeldContextQuestion = false;
        didFinalizeHeldContextQuestion = false;
        heldContextQuestionManualOCRRegion.reset();
    }
    // The running voice session's metric window.
    void forgetActiveVoiceSession() {
        activeVoiceSessionStartedAt.reset();
        activeVoiceSessionFeatureName.reset();
        activeVoiceSessionMetricsCaptured = false;
    }
};

} // namespace kestrova
