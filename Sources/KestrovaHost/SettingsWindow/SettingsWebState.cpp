// The complete state object the page redraws from, with its input-device, permission, privacy, mode and workflow
// blocks.
#include <cmath>

#include "KestrovaCore/Dictionary/VoiceDefaultDictionary.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaHost/Audio/AudioInputDeviceStore.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaHost/SettingsWindow/VoiceWebSettingsWindowController.h"

namespace kestrova {

namespace {

// Keys of the two consent switches in the defaults. They are only read here; the code behind
// onAnonymousAnalyticsChanged and onCrashReportingChanged has to write the same keys, or the
// switches on the page will not follow the user's choice.
constexpr const char* firstPartyAnalyticsConsentKey = "Kestrova.FirstPartyAnalyticsOptedIn";
constexpr const char* crashReportingConsentKey = "Kestrova.CrashReportingOptedIn";

// Plain pointers to string literals, which live as long as the program, so the struct can be
// returned and copied without owning anything.
struct WorkflowTexts {
    const char* title;
    const char* promptHint;
    const char* sources;
};

// The general case leaves the switch for the final return, which also serves a value outside the
// listed cases, so each path yields three non-null texts.
WorkflowTexts workflowTexts(VoiceWebSettingsWindowController::WorkflowOption option) {
    using W = VoiceWebSettingsWindowController::WorkflowOption;
    switch (option) {
    case W::agentCollaboration:
        return {"开发协作", "保留用户的任务、约束、判断和问题边界；不要把需求改成泛泛建议。",
                "Codex, Cursor, Xcode, VS Code, ChatGPT, Claude, Windsurf。"};
    case W::emailReply:
        return {"邮件回复", "表达礼貌清楚、有分寸；必要称呼和收尾要克制。", "Mail, Outlook, Spark, Airmail, Gmail。"};
    case W::social:
        return {"社交发布", "像真人自然发言，避免翻译腔和过度正式；允许更强网感。", "X, Reddit, YouTube, Threads, 评论框。"};
    case W::workChat:
        return {"即时沟通", "简洁自然，行动明确，少铺垫；不要扩写成正式文档。",
                "Slack, Discord, Telegram, WeChat, Lark, 飞书。"};
    case W::general:
        break;
    }
    return {"通用输入", "清晰自然，少加工，可直接发送。", "没有命中其他工作流时使用。"};
}

// Looks the style up in the same table that fills the page's modes, so both show one title. A
// style without a row falls back to its raw value and not to an empty label.
std::string modeTitle(VoiceRewriteStyle style) {
    for (const auto& descriptor : VoiceWebSettingsWindowController::modeDescriptors()) {
        if (descriptor.style == style) return descriptor.title;
    }
    return std::string(rawValue(style));
}

// The fallback covers a missing key and a value that is not a string: a build number stored as the
// number 42 gives the fallback, not "42".
std::string stringInfo(const nlohmann::json& info, const char* key, const char* fallback) {
    const auto found = info.find(key);
    return found != info.end() && found->is_string() ? found->get<std::string>() : fallback;
}

} // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The order of the rows is the order of the modes on the page. A new style needs a row here
// to be offered there; until then modeTitle shows its raw value.
const std::vector<VoiceWebSettingsWindowController::ModeDescriptor>& VoiceWebSettingsWindowController::modeDescriptors() {
    static const std::vector<ModeDescriptor> descriptors{
        {VoiceRewriteStyle::standard, "标准模式", "修正吞字、断词、重复和口头禅，让表达自然清晰；严格贴合原意。", 95, 30, 10},
        {VoiceRewriteStyle::socialExpert, "社交达人", "更适合聊天、评论和社交媒体；表达轻松，有网感。", 78, 58, 42},
        {VoiceRewriteStyle::amplifiedSpokesperson, "强化嘴替", "放大原本情绪和态度，表达更锋利、更有冲击力。", 62, 96, 76},
        {VoiceRewriteStyle::calm, "冷静模式", "压低攻击性和混乱表达，用更少的字保留核心诉求。", 88, 18, 14},
    };
    return descriptors;
}

// Builds the complete object each time, so the page never has to merge a partial update. It is
// more than a read: it may move selectedWorkflow_ to the recognised workflow, which is why it is
// not const. The closures are optional, and a missing one leads to a default or a JSON null, so
// the keys set here are present in every push.
nlohmann::json VoiceWebSettingsWindowController::makeState() {
    const VoiceInterfaceLanguage language = resolvedInterfaceLanguage();
    // 1. Input devices.
    nlohmann::json microphone = microphoneState();
    // 2. Dictionary inputs, read on every push.
    const VoicePersonalDictionary userDictionary = VoicePersonalDictionaryStore::load(env_.personalDictionaryFile);
    const std::vector<VoicePersonalDictionaryTerm> defaultTerms = VoiceDefaultDictionary::loadTerms(env_.environment);
    // 3. Current workflow; 4. the rewrite models; 5. the automatic selection follows the front application.
    const WorkflowOption current = currentWorkflow();
    // Without a provider the page still gets a model identifier, but with an empty list of
    // options.
    const RewriteModelState models =
        closures_.rewriteModelStateProvider ? closures_.rewriteModelStateProvider() : RewriteModelState{"deepseek", {}};
    // A choice made through setWorkflow is kept; otherwise the selection moves with each push.
    // This has to happen before selectedWorkflow is written into the state below.
    if (!workflowWasManuallySelected_) selectedWorkflow_ = current;
    // 6. Dictionary terms.
    nlohmann::json terms = dictionaryTerms(userDictionary.terms(), defaultTerms);

    nlohmann::json state = nlohmann::json::object();
    state["selectedTab"] = rawValue(selectedTab);
    state["versionText"] = appVersionText();
    state["selectedModel"] = models.selectedProviderID;
    // Created as an array explicitly, so that an empty option list reaches the page as [] and not
    // as null.
    nlohmann::json modelOptions = nlohmann::json::array();
    for (const auto& option : models.options) modelOptions.push_back({{"id", option.id}, {"title", option.displayTitle}});
    state["modelOptions"] = std::move(modelOptions);
    state["shortcutCommand"] = {{"title", voiceshortcutquickcommand::displayTitle(shortcutCommand, language)}, {"value", rawValue(shortcutCommand)}};
    nlohmann::json commandOptions = nlohmann::json::array();
    for (VoiceShortcutQuickCommand command : allCases<VoiceShortcutQuickCommand>()) {
        commandOptions.push_back({{"title", voiceshortcutquickcommand::displayTitle(command, language)},
                                  {"description", voiceshortcutquickcommand::description(command, language)},
                                  {"value", rawValue(command)}});
    }
    state["shortcutCommandOptions"] = std::move(commandOptions);
    state["shortcut"] = {{"title", shortcut.displayTitle(language)}, {"recording", isRecordingShortcut_}};
    state["interfaceLocale"] = rawValue(interfaceLocalePreference);
    state["resolvedInterfaceLanguage"] = rawValue(language);
    state["microphone"] = std::move(microphone);
    state["outputLanguage"] = rawValue(outputLanguage);
    state["rewriteStyle"] = rawValue(rewriteStyle);

    nlohmann::json modes = nlohmann::json::array();
    for (const ModeDescriptor& descriptor : modeDescriptors()) {
        modes.push_back({{"id", rawValue(descriptor.style)},
                         {"title", descriptor.title},
                         {"description", descriptor.description},
                         {"metrics", nlohmann::json::array({{{"label", "原意"}, {"value", descriptor.fidelity}},
                                                            {{"label", "情绪"}, {"value", descriptor.emotion}},
                                                            {{"label", "发散"}, {"value", descriptor.divergence}}})}});
    }
    state["modes"] = std::move(modes);
    nlohmann::json workflows = nlohmann::json::array();
    // Each entry is compared with the recognised workflow, not with the selected one. If the user
    // picked social while workChat is recognised, workChat carries isCurrentMatch and
    // selectedWorkflow still says social.
    for (WorkflowOption option : allCases<WorkflowOption>()) workflows.push_back(workflowState(option, current));
    state["workflows"] = std::move(workflows);
    state["selectedWorkflow"] = rawValue(selectedWorkflow_);
    state["currentAppName"] = cachedWorkflowContext_.sourceApplicationName().value_or(
        VoiceInterfaceStrings::text(VoiceInterfaceStringKey::unknownApp, language));
    const std::optional<RecentWorkflowRecognition> recent =
        closures_.recentWorkflowRecognitionProvider ? closures_.recentWorkflowRecognitionProvider() : std::nullopt;
    // The key is sent as null when there is nothing recent, so the page can tell "none" from an
    // entry with empty texts. The explicit json types give both branches of the conditional one
    // common type.
    state["recentWorkflowRecognition"] =
        recent ? nlohmann::json{{"appName", recent->appName},
                                {"workflowTitle", recent->workflowTitle},
                                {"mode", rawValue(recent->mode)},
                                {"modeTitle", modeTitle(recent->mode)}}
               : nlohmann::json(nullptr);
    const std::optional<CurrentAppWorkflowState> currentApp =
        closures_.currentAppWorkflowStateProvider ? closures_.currentAppWorkflowStateProvider() : std::nullopt;
    state["currentAppWorkflow"] = currentApp ? currentAppWorkflowState(*currentApp) : nlohmann::json(nullptr);
    state["dictionaryFilter"] = rawValue(dictionaryFilter_);
    state["dictionaryTerms"] = std::move(terms);
    state["permissions"] = permissionState();
    // When reporting is unavailable, the switch is shown as off even if consent is stored as true.
    // The stored value is not touched, so it shows again once reporting is available.
    const bool crashReportingAvailable = env_.crashReportingAvailable && env_.crashReportingAvailable();
    state["appPrivacy"] = {
        {"anonymousAnalytics", env_.defaults->boolForKey(firstPartyAnalyticsConsentKey)},
        {"crashReporting", crashReportingAvailable && env_.defaults->boolForKey(crashReportingConsentKey)},
        {"crashReportingAvailable", crashReportingAvailable},
    };
    nlohmann::json privacy = nlohmann::json::object();
    // Walks all cases of the enum, using the raw value that setQualityPrivacy accepts as its
    // setting, so a new case appears in the state without a change here.
    for (VoiceQualityPrivacySetting setting : allCases<VoiceQualityPrivacySetting>()) {
        privacy[std::string(rawValue(setting))] =
            VoiceQualityPrivacySettings::isEnabled(setting, *env_.defaults, env_.environment);
    }
    state["qualityPrivacy"] = std::move(privacy);
    state["qualitySamples"] = qualitySampleSummaryPayload();
    state["qualitySampleOperation"] = qualitySampleOperation_ ? *qualitySampleOperation_ : nlohmann::json(nullptr);
    return state;
}

// Works out two things that can differ: what the user chose and which device is in effect. The
// device in effect is the stored one if connected, else the first one marked as default, else the
// first in the list, else none.
nlohmann::json VoiceWebSettingsWindowController::microphoneState() const {
    const std::vector<AudioInputDevice> devices =
        env_.availableDevices ? env_.availableDevices() : std::vector<AudioInputDevice>{};
    const std::optional<std::string> stored = AudioInputDeviceStore::selectedDeviceUID(*env_.defaults);
    // Both point into devices, which is const and outlives them; they must not be kept beyond this
    // function.
    const AudioInputDevice* storedDevice = nullptr;
    const AudioInputDevice* firstDefault = nullptr;
    for (const AudioInputDevice& device : devices) {
        // One pass finds both, and the first hit wins if a uid or the default mark occurs twice.
        if (stored && !storedDevice && device.uid == *stored) storedDevice = &device;
        if (!firstDefault && device.isDefault) firstDefault = &device;
    }
    // The empty check has to come before front(), which is undefined on an empty vector.
    const AudioInputDevice* active = storedDevice ? storedDevice
                                   : firstDefault ? firstDefault
                                   : devices.empty() ? nullptr
                                                     : &devices.front();
    const std::string noMicrophone = resolvedInterfaceLanguage() == VoiceInterfaceLanguage::english
                                         ? "No microphone detected"
                                         : "未检测到麦克风";
    nlohmann::json list = nlohmann::json::array();
    for (const AudioInputDevice& device : devices) {
        list.push_back({{"uid", device.uid}, {"name", device.name}, {"isDefault", device.isDefault}});
    }
    // Example: "usb" is stored but unplugged, and "builtin" is the default. selectedUID is then
    // "usb", selectionUID is the system default entry, activeUID is "builtin" and
    // selectionUnavailable is true. With nothing stored, selectedUID is null and
    // selectionUnavailable is false, because there is no choice that could be missing.
    return {
        {"devices", std::move(list)},
        {"selectedUID", stored ? nlohmann::json(*stored) : nlohmann::json(nullptr)},
        {"selectionUID", storedDevice ? storedDevice->uid : std::string(settingsSystemDefaultSelectionID)},
        {"activeUID", active ? nlohmann::json(active->uid) : nlohmann::json(nullptr)},
        {"activeName", active ? active->name : noMicrophone},
        {"systemDefaultName", firstDefault ? firstDefault->name : noMicrophone},
        {"selectionUnavailable", stored.has_value() && storedDevice == nullptr},
    };
}

// Asks for the permissions on every call and caches nothing, so the delayed push after a request
// reports what holds by then. Without a provider the rows use a default-constructed
// SystemPermissionStates.
nlohmann::json VoiceWebSettingsWindowController::permissionState() const {
    const SystemPermissionStates states = env_.permissionStates ? env_.permissionStates() : SystemPermissionStates{};
    struct Row {
        const char* id;
        const char* title;
        const char* detail;
        bool allowed;
    };
    // The ids return in requestPermission messages and must match the names compared there;
    // changing one on this side alone would leave its request without effect.
    const Row rows[] = {
        {"microphone", "麦克风", "用于录音和语音指令识别。", states.microphone},
        {"accessibility", "辅助功能", "把最终文本写入当前输入框。", states.accessibility},
        {"inputMonitoring", "输入监控", "在其他应用中响应全局快捷键。", states.inputMonitoring},
        {"screenRecording", "屏幕录制", "看屏回复只读取当前屏幕可见内容。", states.screenRecording},
    };
    nlohmann::json list = nlohmann::json::array();
    for (const Row& row : rows) {
        list.push_back({{"id", row.id},
                        {"title", row.title},
                        {"detail", row.detail},
                        {"allowed", row.allowed},
                        {"status", row.allowed ? "已允许" : "未允许"}});
    }
    return list;
}

// With version "1.4.2" and build "87" the text is "1.4.2 (87)"; with neither in the bundle
// information it is "0.0.0 (0)".
std::string VoiceWebSettingsWindowController::appVersionText() const {
    return stringInfo(env_.bundleInfo, "CFBundleShortVersionString", "0.0.0") + " (" +
           stringInfo(env_.bundleInfo, "CFBundleVersion", "0") + ")";
}

nlohmann::json VoiceWebSettingsWindowController::workflowState(WorkflowOption option, WorkflowOption current) const {
    const WorkflowTexts texts = workflowTexts(option);
    const std::string identifier(rawValue(option));
    // The provider receives the general style as its second argument, for a workflow that has none
    // of its own. Without a provider every workflow shows the general style.
    const VoiceRewriteStyle style = closures_.workflowRewriteStyleProvider
                                        ? closures_.workflowRewriteStyleProvider(identifier, rewriteStyle)
                                        : rewriteStyle;
    return {{"id", identifier},
            {"title", texts.title},
            {"promptHint", texts.promptHint},
            {"sources", texts.sources},
            {"isCurrentMatch", option == current},
            {"status", option == current ? "已识别" : "未命中"},
            {"mode", rawValue(style)}};
}

// Unlike the top-level blocks, this object leaves optional keys out instead of sending null, so
// the page must test whether confidenceLabel and manualOverrideWorkflow exist.
nlohmann::json VoiceWebSettingsWindowController::currentAppWorkflowState(const CurrentAppWorkflowState& state) const {
    using S = VoiceAppWorkflowResolutionSource;
    // Any source other than manual or learned gets the rule label, including one added to the enum
    // later.
    const char* label = state.source == S::manual ? "手动固定" : state.source == S::learned ? "AI 已学习" : "规则命中";
    nlohmann::json object{{"appName", state.appName},
                          {"workflow", state.workflowIdentifier},
                          {"workflowTitle", state.workflowTitle},
                          {"source", rawValue(state.source)},
                          {"sourceLabel", label},
                          {"canPersist", state.canPersist}};
    // A stored confidence that is not a number has no meaningful percentage: the label is left out.
    if (state.source == S::learned && state.confidence && std::isfinite(*state.confidence)) {
        // The finite check above is needed because clamp lets NaN through and converting NaN to
        // long is undefined. A confidence of 0.874 becomes 87.4, rounds to 87 and reads "87%"; 1.3
        // is clamped to 1.0 and reads "100%". The cast to long keeps to_string from printing
        // "87.000000".
        const double clamped = std::clamp(*state.confidence, 0.0, 1.0);
        object["confidenceLabel"] = "AI 置信度 " + std::to_string(static_cast<long>(std::round(clamped * 100))) + "%";
    }
    if (state.manualOverrideWorkflowIdentifier) object["manualOverrideWorkflow"] = *state.manualOverrideWorkflowIdentifier;
    return object;
}

} // namespace kestrova
