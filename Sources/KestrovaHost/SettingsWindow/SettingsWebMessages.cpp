// The page's messages: validation, the input-settings gate, each type's action and answer, shortcut recording from
// the keyboard, and permission requests.
#include <boost/asio/io_context.hpp>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaHost/Audio/AudioInputDeviceStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shortcut/VoiceShortcutRecordingPolicy.h"
#include "KestrovaHost/SettingsWindow/VoiceWebSettingsWindowController.h"

namespace kestrova {

namespace {

// Time left between a permission request and the state push that reports its outcome, because the
// request callback returns nothing that the page could be told at once.
constexpr double permissionAnswerDelay = 0.6;

// A missing key and a value of another type both give nullopt, so callers cannot tell them apart.
// An empty string counts as a value and is returned.
std::optional<std::string> stringArgument(const nlohmann::json& message, const char* key) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Fails in two ways with the same nullopt: no string under the key, or a string that is no raw
// value of Enum. Callers return on either, before they change a member or call a closure.
template <typename Enum>
std::optional<Enum> enumArgument(const nlohmann::json& message, const char* key) {
    const std::optional<std::string> text = stringArgument(message, key);
    if (!text) return std::nullopt;
    return fromRawValue<Enum>(*text);
}

// Accepts only JSON true and false. A 1 or the string "true" gives nullopt, so a privacy switch is
// not changed by a loosely typed value.
std::optional<bool> boolArgument(const nlohmann::json& message, const char* key) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

} // namespace

// Runs the one branch whose name equals the type; an unknown type matches none and has no effect.
// Branches check their arguments before they change anything, so a rejected message leaves the
// state as it was and gets no answer. Where a member holds the setting, it is assigned before the
// closure runs, so a closure that reads the controller back finds the new value.
void VoiceWebSettingsWindowController::handleScriptMessage(const nlohmann::json& body) {
    if (!body.is_object()) return;
    const std::optional<std::string> typeText = stringArgument(body, "type");
    if (!typeText) return;
    const std::string& type = *typeText;
    // Without a closure, changes are allowed. The question is put again for each gated message, so
    // the answer may differ between two of them. Cancelling does not ask it, so a recording that
    // has begun can still be ended after the gate has closed.
    const auto gateAllows = [this] { return !closures_.canChangeInputSettings || closures_.canChangeInputSettings(); };

    if (type == "ready") {
        // Set first, so that whatever is scheduled or refreshed below already finds the page
        // marked as ready.
        webViewReady_ = true;
        hideLoadingView(0);
        scheduleStateUpdate(true);
        refreshQualityKnowledgeTermsIfEnabled();
    } else if (type == "selectTab") {
        const auto tab = enumArgument<Tab>(body, "tab");
        if (!tab) return;
        selectedTab = *tab;
        scheduleStateUpdate(false);
    } else if (type == "beginShortcutRecording") {
        if (!gateAllows()) return;
        beginShortcutRecording();
        sendState();
    } else if (type == "cancelShortcutRecording") {
        // The true argument makes the stop push the state itself, so no sendState follows here.
        stopShortcutRecording(true);
    } else if (type == "resetShortcut") {
        shortcut = VoiceShortcut::defaultShortcut();
        if (closures_.onShortcutChanged) closures_.onShortcutChanged(shortcut);
        // Also ends a recording in progress; otherwise the next key press could replace the
        // default just restored. It passes false because the push comes on the next line.
        stopShortcutRecording(false);
        sendState();
    } else if (type == "setOutputLanguage") {
        if (!gateAllows()) return;
        const auto language = enumArgument<VoiceOutputLanguage>(body, "language");
        if (!language) return;
        outputLanguage = *language;
        if (closures_.onOutputLanguageChanged) closures_.onOutputLanguageChanged(*language);
        sendState();
    } else if (type == "setInterfaceLocale") {
        if (!gateAllows()) return;
        const auto locale = enumArgument<VoiceInterfaceLocalePreference>(body, "locale");
        if (!locale) return;
        interfaceLocalePreference = *locale;
        // The window title is native and not part of the state object, so a redraw of the page
        // would not change it.
        window_->setTitle(
            VoiceInterfaceStrings::text(VoiceInterfaceStringKey::settingsWindowTitle, resolvedInterfaceLanguage()));
        if (closures_.onInterfaceLanguageChanged) closures_.onInterfaceLanguageChanged(*locale);
        sendState();
    } else if (type == "setInputDevice") {
        if (!gateAllows()) return;
        const auto uid = stringArgument(body, "uid");
        if (!uid) return;
        chooseInputDevice(*uid);
        // Sent even when the uid matched no device: the page then redraws with the choice that is
        // still stored.
        sendState();
    } else if (type == "setModel") {
        if (!gateAllows()) return;
        const auto model = stringArgument(body, "model");
        if (!model) return;
        // No member keeps the model. The push below takes it from rewriteModelStateProvider, so
        // the page shows the new choice only if the closure has applied it by the time it returns.
        if (closures_.onRewriteModelChanged) closures_.onRewriteModelChanged(*model);
        sendState();
    } else if (type == "setRewriteStyle") {
        const auto style = enumArgument<VoiceRewriteStyle>(body, "style");
        if (!style) return;
        rewriteStyle = *style;
        if (closures_.onRewriteStyleChanged) closures_.onRewriteStyleChanged(*style);
        sendState();
    } else if (type == "setShortcutCommand") {
        const auto command = enumArgument<VoiceShortcutQuickCommand>(body, "command");
        if (!command) return;
        shortcutCommand = *command;
        if (closures_.onShortcutCommandChanged) closures_.onShortcutCommandChanged(*command);
        sendState();
    } else if (type == "setWorkflow") {
        const auto workflow = enumArgument<WorkflowOption>(body, "workflow");
        if (!workflow) return;
        selectedWorkflow_ = *workflow;
        // Without this flag makeState would overwrite the choice with the recognised workflow on
        // the very next push.
        workflowWasManuallySelected_ = true;
        sendState();
    } else if (type == "setWorkflowMode") {
        const auto workflow = stringArgument(body, "workflow");
        if (!workflow) return;
        const auto style = enumArgument<VoiceRewriteStyle>(body, "style");
        if (!style) return;
        // Sets the style of one workflow only. The general rewriteStyle stays as it is and still
        // goes to workflowRewriteStyleProvider as its second argument.
        if (closures_.onWorkflowRewriteStyleChanged) closures_.onWorkflowRewriteStyleChanged(*workflow, *style);
        sendState();
    } else if (type == "setAppWorkflowOverride") {
        // Here a missing workflow is a valid request: with null or no key, the closure receives
        // nullopt. Only a string that names no WorkflowOption is rejected.
        std::optional<std::string> workflow = stringArgument(body, "workflow");
        if (workflow && !fromRawValue<WorkflowOption>(*workflow)) return;
        if (closures_.onCurrentAppWorkflowOverrideChanged) closures_.onCurrentAppWorkflowOverrideChanged(workflow);
        sendState();
    } else if (type == "setDictionaryFilter") {
        const auto filter = enumArgument<DictionaryFilter>(body, "filter");
        if (!filter) return;
        dictionaryFilter_ = *filter;
        sendState();
    } else if (type == "addDictionaryTerm") {
        const auto phrase = stringArgument(body, "phrase");
        if (!phrase) return;
        addDictionaryTerm(*phrase);
    } else if (type == "deleteDictionaryTerm") {
        const auto phrase = stringArgument(body, "phrase");
        if (!phrase) return;
        deleteDictionaryTerm(*phrase);
    } else if (type == "requestPermission") {
        const auto permission = stringArgument(body, "permission");
        if (!permission) return;
        requestPermission(*permission);
    } else if (type == "setQualityPrivacy") {
        const auto setting = enumArgument<VoiceQualityPrivacySetting>(body, "setting");
        if (!setting) return;
        const auto enabled = boolArgument(body, "enabled");
        if (!enabled) return;
        VoiceQualityPrivacySettings::setEnabled(*enabled, *setting, *env_.defaults);
        sendState();
        // Only the sampling switch has a summary to reload; the push before it already shows the
        // new switch position.
        if (*setting == VoiceQualityPrivacySetting::localQualitySampling) refreshQualitySampleSummary();
    } else if (type == "setAppPrivacy") {
        const auto setting = stringArgument(body, "setting");
        if (!setting) return;
        const auto enabled = boolArgument(body, "enabled");
        if (!enabled) return;
        // The choice is handed on, not stored here. makeState reads both switches from the
        // defaults, so the closure must have written them before sendState for the page to show
        // the change.
        if (*setting == "anonymousAnalytics") {
            if (closures_.onAnonymousAnalyticsChanged) closures_.onAnonymousAnalyticsChanged(*enabled);
        } else if (*setting == "crashReporting") {
            if (closures_.onCrashReportingChanged) closures_.onCrashReportingChanged(*enabled);
        } else {
            return;
        }
        sendState();
    } else if (type == "exportQualitySamples") {
        exportQualitySamples();
    } else if (type == "clearQualitySamples") {
        clearQualitySamples();
    } else if (type == "openQualitySamplesFolder") {
        openQualitySamplesFolder();
    } else if (type == "refresh") {
        refreshWorkflowIfNeeded(true);
        sendState();
        refreshQualityKnowledgeTermsIfEnabled();
    } else if (type == "webError") {
        const auto message = stringArgument(body, "message");
        env_.console->writeOutputLine("[SettingsWeb] " + message.value_or("unknown frontend error"));
    }
}

// The system default is stored as nullopt, not as the uid of the current default device, so the
// choice keeps following the default when that changes. Any other uid is stored only if a device
// in the present list has it; otherwise the earlier choice stays.
void VoiceWebSettingsWindowController::chooseInputDevice(const std::string& uid) {
    if (uid == settingsSystemDefaultSelectionID) {
        AudioInputDeviceStore::setSelectedDeviceUID(std::nullopt, *env_.defaults);
        return;
    }
    const std::vector<AudioInputDevice> devices = env_.availableDevices ? env_.availableDevices() : std::vector<AudioInputDevice>{};
    for (const AudioInputDevice& device : devices) {
        if (device.uid == uid) {
            AudioInputDeviceStore::setSelectedDeviceUID(device.uid, *env_.defaults);
            return;
        }
    }
}

// The names must equal the ids that permissionState sends. An unknown name or an unset closure
// requests nothing, yet the delayed push still happens.
void VoiceWebSettingsWindowController::requestPermission(const std::string& permission) {
    const std::function<void()>* request = nullptr;
    if (permission == "microphone") request = &closures_.onRequestMicrophonePermission;
    if (permission == "accessibility") request = &closures_.onRequestAccessibilityPermission;
    if (permission == "inputMonitoring") request = &closures_.onRequestInputMonitoringPermission;
    if (permission == "screenRecording") request = &closures_.onRequestScreenRecordingPermission;
    if (request && *request) (*request)();
    // The controller may be destroyed before the delay is over; the weak pointer then turns the
    // task into a no-op instead of keeping the window alive.
    std::weak_ptr<VoiceWebSettingsWindowController> weak = weak_from_this();
    env_.mainQueue.postAfter(permissionAnswerDelay, [weak] {
        if (auto self = weak.lock()) self->sendState();
    });
}

void VoiceWebSettingsWindowController::beginShortcutRecording() {
    // A second start would otherwise overwrite the monitor's handle and leave the old monitor
    // registered. Listeners then see false followed by true.
    stopShortcutRecording(false);
    isRecordingShortcut_ = true;
    if (closures_.onShortcutRecordingStateChanged) closures_.onShortcutRecordingStateChanged(true);
    std::weak_ptr<VoiceWebSettingsWindowController> weak = weak_from_this();
    localShortcutMonitor_ = env_.windows.addLocalKeyMonitor([weak](const InputEvent& event) -> std::optional<InputEvent> {
        auto self = weak.lock();
        if (!self) return event;
        return self->handleShortcutRecordingEvent(event);
    });
}

// Returns the event to pass it on and nullopt to consume it. Escape is tested before the policy,
// so it cancels with or without modifiers and cannot become the shortcut.
std::optional<InputEvent> VoiceWebSettingsWindowController::handleShortcutRecordingEvent(const InputEvent& event) {
    if (!isRecordingShortcut_) return event;
    if (event.type == InputEventType::keyDown && event.keyCode == keycodes::escape) {
        stopShortcutRecording(true);
        return std::nullopt;
    }
    if (event.type != InputEventType::keyDown && event.type != InputEventType::flagsChanged) return event;
    const VoiceShortcutRecordingEventType kind = event.type == InputEventType::flagsChanged
                                                     ? VoiceShortcutRecordingEventType::flagsChanged
                                                     : VoiceShortcutRecordingEventType::keyDown;
    const std::optional<VoiceShortcut> recorded =
        VoiceShortcutRecordingPolicy::shortcut(kind, event.keyCode, event.modifierFlags);
    // Not a usable shortcut yet: the event passes on and recording continues.
    if (!recorded) return event;
    shortcut = *recorded;
    if (closures_.onShortcutChanged) closures_.onShortcutChanged(*recorded);
    // Must precede the push, or the page would be told that recording is still on.
    stopShortcutRecording(false);
    sendState();
    return std::nullopt;
}

// Can be called when nothing is being recorded: each half checks its own member, so listeners hear
// false only when a recording really ends. The flag is cleared before the closure runs, so a
// nested call does not notify twice.
void VoiceWebSettingsWindowController::stopShortcutRecording(bool sendUpdate) {
    if (localShortcutMonitor_) {
        env_.windows.removeLocalKeyMonitor(*localShortcutMonitor_);
        localShortcutMonitor_.reset();
    }
    if (isRecordingShortcut_) {
        isRecordingShortcut_ = false;
        if (closures_.onShortcutRecordingStateChanged) closures_.onShortcutRecordingStateChanged(false);
    }
    if (sendUpdate) sendState();
}

} // namespace kestrova
