/*
 * Builds the analytics events, crash-state fields and shortcut diagnostic records of a voice
 * session from the session state and injected dependencies. Events and crash fields go through the
 * same lookups for version, workflow, language and mode, so both describe a given state alike. An
 * event is captured during the call, whereas a shortcut record is queued as a closure and built
 * later. The posted main-queue tasks and the explicit flush draw on the same pending queue, and
 * whichever comes first builds the record.
 */
#include "KestrovaHost/Session/VoiceSessionAnalytics.h"

#include <array>

#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/RawValues.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Analytics/KestrovaAnalytics.h"

namespace kestrova {

namespace {

// Answers the fallback when the info is not an object, the key is absent or its value is not a
// string. A numeric 42 is not converted: it yields the fallback too.
std::string infoText(const nlohmann::json& info, const char* key, const char* fallback) {
    if (info.is_object()) {
        const auto found = info.find(key);
        if (found != info.end() && found->is_string()) return found->get<std::string>();
    }
    return fallback;
}

std::string flag(bool value) { return value ? "true" : "false"; }

} // namespace

VoiceSessionAnalytics::VoiceSessionAnalytics(const VoiceSessionState& state, Dependencies dependencies)
    : state_(state), dependencies_(std::move(dependencies)) {}

VoiceSessionAnalytics::~VoiceSessionAnalytics() = default;

std::string VoiceSessionAnalytics::appVersion() const {
    return infoText(dependencies_.bundleInfo, "CFBundleShortVersionString", "0.0.0");
}

std::string VoiceSessionAnalytics::appBuild() const {
    return infoText(dependencies_.bundleInfo, "CFBundleVersion", "0");
}

// An explicitly passed context wins over the session's. The result is a reference to the argument
// or to the session state, not a copy, so it must not be kept beyond the life of either; it is
// empty when both are.
const std::optional<VoiceRewriteContext>& VoiceSessionAnalytics::effectiveContext(
    const std::optional<VoiceRewriteContext>& context) const {
    return context ? context : state_.rewriteContextForCurrentSession;
}

std::string VoiceSessionAnalytics::workflowIdentifier(const std::optional<VoiceRewriteContext>& context) const {
    const std::optional<VoiceRewriteContext>& effective = effectiveContext(context);
    if (!effective) return "unknown";
    // The installed resolver (manual and learned assignments) first, then the keyword rules.
    return VoiceAppWorkflowPolicy::resolvedWorkflow(*effective).identifier;
}

// The session's own language comes first; the selected one counts only while the session has none.
std::string VoiceSessionAnalytics::outputLanguageValue() const {
    return std::string(rawValue(state_.outputLanguageForCurrentSession.value_or(state_.selectedOutputLanguage)));
}

// Answers the text "none" instead of leaving the value out, so the property is present in every
// event and crash state.
std::string VoiceSessionAnalytics::interactionModeValue() const {
    const auto& mode = state_.contextCaptureInteractionModeForCurrentSession;
    return mode ? std::string(rawValue(*mode)) : "none";
}

void VoiceSessionAnalytics::captureAnalyticsEvent(const std::string& name, const Properties& properties,
                                                  const std::optional<VoiceRewriteContext>& context,
                                                  std::optional<VoiceRewriteStyle> rewriteStyle) {
    Properties merged{
        {"app_version", appVersion()},
        {"app_build", appBuild()},
        {"workflow", workflowIdentifier(context)},
        {"rewrite_style", std::string(rawValue(rewriteStyle.value_or(state_.selectedRewriteStyle)))},
        {"output_language", outputLanguageValue()},
        {"interaction_mode", interactionModeValue()},
    };
    // Merged last so that the caller's values win: a "workflow" passed in properties replaces the
    // one derived from the context, while keys the caller leaves out keep their defaults.
    for (const auto& [key, value] : properties) merged[key] = value;
    KestrovaAnalytics::capture(name, merged, dependencies_.defaults, dependencies_.analyticsQueueFile,
                               dependencies_.clock.now());
    // Comes after the capture, so the new event has already been handed over when an upload is
    // requested. The callback is optional; without it the event is captured and no upload is
    // requested from here.
    if (dependencies_.scheduleAnalyticsUpload) dependencies_.scheduleAnalyticsUpload();
}

// All values are strings, so the yes/no fields read "true" or "false". With no effective context
// the workflow is "unknown" and selected_text_mode is "false".
VoiceSessionAnalytics::CrashState VoiceSessionAnalytics::crashStateSnapshot(
    const std::optional<VoiceRewriteContext>& context, std::optional<VoiceRewriteStyle> rewriteStyle) const {
    const std::optional<VoiceRewriteContext>& effective = effectiveContext(context);
    return {
        {"bundle_id", infoText(dependencies_.bundleInfo, "CFBundleIdentifier", "unknown")},
        {"app_version", appVersion()},
        {"app_build", appBuild()},
        {"workflow", workflowIdentifier(context)},
        {"rewrite_style", std::string(rawValue(rewriteStyle.value_or(state_.selectedRewriteStyle)))},
        {"output_language", outputLanguageValue()},
        {"interaction_mode", interactionModeValue()},
        {"selected_text_mode", flag(effective && effective->selectedTextMode())},
        {"screen_reply_session", flag(state_.isScreenReplyInstructionSession)},
        {"quick_shortcut_session", flag(state_.isQuickShortcutCommandSession)},
    };
}

// Event and action must both match the same row. "single_trigger_routed" with "begin" gives
// "single_click_rewrite", but with "beginScreenReply" it gives none. The unnamed middle argument
// has no influence on the result.
std::optional<std::string> VoiceSessionAnalytics::analyticsFeatureName(const std::string& shortcutEvent,
                                                                       const std::optional<std::string>&,
                                                                       const std::optional<std::string>& routeAction) {
    struct Route {
        const char* event;
        const char* action;
        const char* feature;
    };
    static constexpr std::array<Route, 4> routes{{
        {"single_trigger_routed", "begin", "single_click_rewrite"},
        {"long_press_routed", "beginScreenReply", "long_press_reply"},
        {"double_trigger_routed", "beginQuickShortcutCommand", "double_click_quick_command"},
        {"double_hold_routed", "beginContextQuestion", "double_hold_context_qa"},
    }};
    if (!routeAction) return std::nullopt;
    for (const Route& route : routes) {
        if (shortcutEvent == route.event && *routeAction == route.action) return std::string(route.feature);
    }
    return std::nullopt;
}

// The two session flags are tested before the capture mode, so a screen reply session is named
// "long_press_reply" whatever mode is set. Without flags or mode the name is the single-click one.
std::string VoiceSessionAnalytics::currentAnalyticsFeatureName() const {
    if (state_.isScreenReplyInstructionSession) return "long_press_reply";
    if (state_.isQuickShortcutCommandSession) return "double_click_quick_command";
    const auto& mode = state_.contextCaptureInteractionModeForCurrentSession;
    if (!mode) return "single_click_rewrite";
    // There is no default case, so compilers that warn about unhandled enumerators can point out a
    // new mode; until it gets a case, the return after the switch names it a single-click rewrite.
    switch (*mode) {
    case ContextCaptureInteractionMode::focusedInputScreenReply: return "long_press_reply";
    case ContextCaptureInteractionMode::mouseContextQuestion: return "mouse_context_qa";
    case ContextCaptureInteractionMode::selectedTextQuestion: return "selected_text_qa";
    case ContextCaptureInteractionMode::heldContextQuestion: return "double_hold_context_qa";
    case ContextCaptureInteractionMode::quickShortcutCommand: return "double_click_quick_command";
    }
    return "single_click_rewrite";
}

// Queues the record instead of building it here, then posts a main-queue task that builds it
// unless a flush gets there first. Session state, settings, pointer position and timestamp
// therefore describe the moment of building, not of the call.
void VoiceSessionAnalytics::logShortcutRoute(const std::string& event, ShortcutRouteDetails details) {
    // The application is the one of the moment of the call; everything else is read when the task runs.
    std::optional<RunningApplicationInfo> application;
    if (const auto& target = state_.targetApplicationForCurrentSession) {
        application = RunningApplicationInfo{target->localizedName, target->bundleIdentifier};
    } else {
        // Without a session target the frontmost application stands in. It is looked up now
        // because another one may be in front by the time the record is built.
        application = dependencies_.desktop.frontmostApplication();
    }
    auto pending = std::make_shared<std::function<void()>>();
    // After this method returns, the pending queue is the lasting owner of the closure; the posted
    // task holds only a weak pointer, which is how it notices that the record was already built.
    pendingRoutes_.push_back(pending);
    *pending = [this, event, details = std::move(details), application = std::move(application)] {
        ShortcutDiagnosticEvent record;
        record.timestamp = ShortcutDiagnosticEvent::timestampText(dependencies_.clock.now());
        record.event = event;
        record.shortcut = state_.voiceShortcut.displayTitle(
            resolvedLanguage(VoiceInterfaceLocaleStore::loadPreference(*dependencies_.defaults), dependencies_.locale));
        record.triggerKind = details.triggerKind;
        record.routeAction = details.routeAction;
        const RealtimeTranscriptionState recognizer =
            dependencies_.transcriptionState ? dependencies_.transcriptionState() : RealtimeTranscriptionState::idle;
        record.transcriptionState = std::string(transcriptionStateName(recognizer));
        record.interactionMode = details.interactionMode;
        // The mode given in the details wins; the session's current mode only fills the gap.
        if (!record.interactionMode && state_.contextCaptureInteractionModeForCurrentSession) {
            record.interactionMode = std::string(rawValue(*state_.contextCaptureInteractionModeForCurrentSession));
        }
        if (application) {
            record.appName = application->localizedName;
            record.bundleIdentifier = application->bundleIdentifier;
        }
        const ScreenPoint pointer = dependencies_.desktop.mouseLocation();
        record.mouseLocation = ShortcutDiagnosticPoint{pointer.x, pointer.y};
        record.selectedTextDetectionDurationMs = details.selectedTextDetectionDurationMs;
        record.selectedTextDetectionSource = details.selectedTextDetectionSource;
        record.selectedTextDetectionFound = details.selectedTextDetectionFound;
        record.selectedTextCharacters = details.selectedTextCharacters;
        record.selectedTextFocusedChainCount = details.selectedTextFocusedChainCount;
        record.selectedTextSearchRootCount = details.selectedTextSearchRootCount;
        record.selectedTextScannedNodeCount = details.selectedTextScannedNodeCount;
        record.selectedTextDidUseRecursiveScan = details.selectedTextDidUseRecursiveScan;
        record.selectedTextDidSeeAXSelectionSignal = details.selectedTextDidSeeAXSelectionSignal;
        record.selectedTextShouldFallbackToMouseContext = details.selectedTextShouldFallbackToMouseContext;
        record.selectedTextClipboardDurationMs = details.selectedTextClipboardDurationMs;
        record.selectedTextClipboardDidChange = details.selectedTextClipboardDidChange;
        record.selectedTextClipboardTextCharacters = details.selectedTextClipboardTextCharacters;
        record.selectedTextClipboardRestoreSucceeded = details.selectedTextClipboardRestoreSucceeded;
        // The message is recorded only while the plaintext diagnostics setting is enabled;
        // otherwise the field stays unset. Cutting by graphemes keeps a combined character from
        // being split at the limit.
        if (details.errorMessage &&
            VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::plaintextDiagnostics,
                                                   *dependencies_.defaults, dependencies_.environment)) {
            record.errorMessage = text::graphemePrefix(*details.errorMessage, routeErrorMessageCharacterLimit);
        }
        dependencies_.shortcutLogger.log(std::move(record));
    };
    // The posted task may run after this object is gone. It tests this weak token first and leaves
    // before touching any member.
    std::weak_ptr<int> alive = lifetime_;
    std::weak_ptr<std::function<void()>> weakPending = pending;
    dependencies_.mainQueue.post([this, alive, weakPending] {
        if (alive.expired()) return;
        // Gone when a flush already built it.
        if (auto route = weakPending.lock()) runPendingRoutesThrough(route.get());
    });
}

// A null marker equals no queued closure, so the loop runs until the queue is empty.
void VoiceSessionAnalytics::flushPendingShortcutRoutes() { runPendingRoutesThrough(nullptr); }

// Runs pending closures from the front up to and including `last`. With A, B and C queued, a call
// for B runs A, then B, and leaves C; the task posted for A later finds its weak pointer expired
// and does nothing.
void VoiceSessionAnalytics::runPendingRoutesThrough(const std::function<void()>* last) {
    // Records reach the log in the order they were logged: a task runs every earlier record still pending first.
    while (!pendingRoutes_.empty()) {
        // Taken out of the queue before it runs, so a nested call cannot run the same closure
        // twice. The local pointer keeps the closure alive while it executes.
        std::shared_ptr<std::function<void()>> route = std::move(pendingRoutes_.front());
        pendingRoutes_.pop_front();
        (*route)();
        if (route.get() == last) return;
    }
}

} // namespace kestrova
