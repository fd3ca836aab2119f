/*
 * Checks the JSON state object that the settings controller pushes to its page, first as a whole
 * and then block by block. Inputs such as devices, permissions, defaults and locale go into a
 * SettingsFixture first; then the controller is built, the page reports ready, and lastState()
 * parses the newest push back into JSON. That order matters, since makeReady() builds the
 * controller from the fixture and pushes the first state. Table-driven tests build a new fixture
 * per case, so a stored choice does not carry over. The last test covers a state that cannot be
 * written as JSON.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Shortcut/VoiceShortcutQuickCommand.h"
#include "SettingsTestSupport.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;

// A whole UTC hour on one fixed day gives a written timestamp one exact text: utc(10) has to
// appear as "2026-12-14T10:00:00Z" in newestSampleAt.
WallTime utc(int hour) {
    using namespace std::chrono;
    return sys_days{year{2026} / 12 / 14} + hours{hour};
}

// Compares the complete object, so a key that is added, renamed or dropped fails here even if no
// other test reads it.
TEST(SettingsStateTest, TheStateObjectMatchesTheGoldenObject) {
    SettingsFixture fixture;
    fixture.devices = {{"usb", "USB Mic", false}, {"built-in", "内建麦克风", true}};
    // Neither listed device has this UID, so the stored choice has to survive as selectedUID while
    // the default-marked "built-in" becomes the active device.
    fixture.defaults->setString(AudioInputDeviceStore::selectedDeviceUIDKey, "unplugged");
    // The order is microphone, accessibility, input monitoring, screen recording, as in the
    // expected rows; alternating values expose two swapped neighbours.
    fixture.permissions = {true, false, true, false};
    fixture.defaults->setBool("Kestrova.FirstPartyAnalyticsOptedIn", true);
    fixture.defaults->setBool("Kestrova.CrashReportingOptedIn", true);
    // Must be set before makeReady(), which hands the environment to the controller.
    fixture.environment["KESTROVA_QUALITY_PRIVACY_LOCAL_QUALITY_SAMPLING"] = "1";
    fixture.frontContext = VoiceRewriteContext(std::nullopt, "Slack", "com.tinyspeck.slackmacgap", std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt, false, {});
    fixture.recent = RecentWorkflowRecognition{"Slack", "即时沟通", VoiceRewriteStyle::calm};
    // The confidence 0.874 has to be shown as 87%, so a label that rounded up would fail.
    fixture.currentApp = VoiceWebSettingsWindowController::CurrentAppWorkflowState{
        "Slack", "work-chat", "即时沟通", VoiceAppWorkflowResolutionSource::learned, 0.874, std::nullopt, true};
    fixture.sampleStore->current = {3, 1, 2048, utc(8), utc(10)};
    // Saved before the controller is built, because the knowledge store is switched off and its
    // fake is empty, so these terms can come from this file alone. The learned "github" differs
    // from the default "GitHub" just in case, so the default entry is left out and "Docker" alone
    // follows from the default list. The scope "bundle:com.tinyspeck.slackmacgap" is shown without
    // its prefix, and a term without scopes gets the scene 全局.
    VoicePersonalDictionaryStore::save(
        VoicePersonalDictionary({VoicePersonalDictionaryTerm("Kestrova", 8, "手动添加", {},
                                                             {{"bundle:com.tinyspeck.slackmacgap", 1}}),
                                 VoicePersonalDictionaryTerm("github", 5, "learned")},
                                {}),
        fixture.dictionaryFile());
    fixture.makeReady();
    fixture.controller->scheduleStateUpdate(false);
    fixture.pump();

    const auto zh = VoiceInterfaceLanguage::simplifiedChinese;
    using voiceshortcutquickcommand::description;
    using voiceshortcutquickcommand::displayTitle;
    const auto translate = VoiceShortcutQuickCommand::quickTranslate;
    const auto organize = VoiceShortcutQuickCommand::organizeText;
    // This text holds 23 keys; the two shortcut command keys are added after it, which makes 25.
    // Row order counts, because JSON arrays compare element by element, while the order of object
    // keys does not. The "social" row has the mode "socialExpert" because the fixture's style
    // provider answers so for that workflow; the other rows get the standard fallback.
    Json expected = Json::parse(R"JSON({
      "selectedTab": "input",
      "versionText": "1.4.2 (87)",
      "selectedModel": "deepseek",
      "modelOptions": [{"id": "deepseek", "title": "DeepSeek"}, {"id": "kimi", "title": "Kimi"}],
      "shortcut": {"title": "右 Alt", "recording": false},
      "interfaceLocale": "system",
      "resolvedInterfaceLanguage": "simplifiedChinese",
      "microphone": {
        "devices": [{"uid": "usb", "name": "USB Mic", "isDefault": false},
                    {"uid": "built-in", "name": "内建麦克风", "isDefault": true}],
        "selectedUID": "unplugged",
        "selectionUID": "__system_default__",
        "activeUID": "built-in",
        "activeName": "内建麦克风",
        "systemDefaultName": "内建麦克风",
        "selectionUnavailable": true
      },
      "outputLanguage": "simplifiedChinese",
      "rewriteStyle": "standard",
      "modes": [
        {"id": "standard", "title": "标准模式", "description": "修正吞字、断词、重复和口头禅，让表达自然清晰；严格贴合原意。",
         "metrics": [{"label": "原意", "value": 95}, {"label": "情绪", "value": 30}, {"label": "发散", "value": 10}]},
        {"id": "socialExpert", "title": "社交达人", "description": "更适合聊天、评论和社交媒体；表达轻松，有网感。",
         "metrics": [{"label": "原意", "value": 78}, {"label": "情绪", "value": 58}, {"label": "发散", "value": 42}]},
        {"id": "amplifiedSpokesperson", "title": "强化嘴替", "description": "放大原本情绪和态度，表达更锋利、更有冲击力。",
         "metrics": [{"label": "原意", "value": 62}, {"label": "情绪", "value": 96}, {"label": "发散", "value": 76}]},
        {"id": "calm", "title": "冷静模式", "description": "压低攻击性和混乱表达，用更少的字保留核心诉求。",
         "metrics": [{"label": "原意", "value": 88}, {"label": "情绪", "value": 18}, {"label": "发散", "value": 14}]}
      ],
      "workflows": [
        {"id": "agent-collaboration", "title": "开发协作", "promptHint": "保留用户的任务、约束、判断和问题边界；不要把需求改成泛泛建议。",
         "sources": "Codex, Cursor, Xcode, VS Code, ChatGPT, Claude, Windsurf。", "isCurrentMatch": false, "status": "未命中", "mode": "standard"},
        {"id": "email-reply", "title": "邮件回复", "promptHint": "表达礼貌清楚、有分寸；必要称呼和收尾要克制。",
         "sources": "Mail, Outlook, Spark, Airmail, Gmail。", "isCurrentMatch": false, "status": "未命中", "mode": "standard"},
        {"id": "social", "title": "社交发布", "promptHint": "像真人自然发言，避免翻译腔和过度正式；允许更强网感。",
         "sources": "X, Reddit, YouTube, Threads, 评论框。", "isCurrentMatch": false, "status": "未命中", "mode": "socialExpert"},
        {"id": "work-chat", "title": "即时沟通", "promptHint": "简洁自然，行动明确，少铺垫；不要扩写成正式文档。",
         "sources": "Slack, Discord, Telegram, WeChat, Lark, 飞书。", "isCurrentMatch": true, "status": "已识别", "mode": "standard"},
        {"id": "general", "title": "通用输入", "promptHint": "清晰自然，少加工，可直接发送。",
         "sources": "没有命中其他工作流时使用。", "isCurrentMatch": false, "status": "未命中", "mode": "standard"}
      ],
      "selectedWorkflow": "work-chat",
      "currentAppName": "Slack",
      "recentWorkflowRecognition": {"appName": "Slack", "workflowTitle": "即时沟通", "mode": "calm", "modeTitle": "冷静模式"},
      "currentAppWorkflow": {"appName": "Slack", "workflow": "work-chat", "workflowTitle": "即时沟通", "source": "learned",
                             "sourceLabel": "AI 已学习", "canPersist": true, "confidenceLabel": "AI 置信度 87%"},
      "dictionaryFilter": "all",
      "dictionaryTerms": [
        {"phrase": "Kestrova", "weight": 8, "scene": "com.tinyspeck.slackmacgap", "source": "manual", "state": "active",
         "evidenceCount": 0, "independentSessionCount": 0},
        {"phrase": "github", "weight": 5, "scene": "全局", "source": "automatic", "state": "quarantined",
         "evidenceCount": 0, "independentSessionCount": 0},
        {"phrase": "Docker", "weight": 8, "scene": "全局", "source": "default", "state": "default",
         "evidenceCount": 0, "independentSessionCount": 0}
      ],
      "permissions": [
        {"id": "microphone", "title": "麦克风", "detail": "用于录音和语音指令识别。", "allowed": true, "status": "已允许"},
        {"id": "accessibility", "title": "辅助功能", "detail": "把最终文本写入当前输入框。", "allowed": false, "status": "未允许"},
        {"id": "inputMonitoring", "title": "输入监控", "detail": "在其他应用中响应全局快捷键。", "allowed": true, "status": "已允许"},
        {"id": "screenRecording", "title": "屏幕录制", "detail": "看屏回复只读取当前屏幕可见内容。", "allowed": false, "status": "未允许"}
      ],
      "appPrivacy": {"anonymousAnalytics": true, "crashReporting": false, "crashReportingAvailable": false},
      "qualityPrivacy": {"localLearningObservation": false, "remoteLearningJudge": false, "plaintextDiagnostics": false,
                         "localQualitySampling": true},
      "qualitySamples": {"sampleCount": 3, "completedEditObservationCount": 1, "encryptedBytes": 2048, "retentionDays": 30,
                         "maximumSampleCount": 1000, "encryptedAtRest": true, "available": true,
                         "newestSampleAt": "2026-12-14T10:00:00Z"},
      "qualitySampleOperation": null
    })JSON");
    // Titles and descriptions are taken from the shortcut functions themselves, so this checks
    // which commands are listed, in which order and with which values, not their wording.
    expected["shortcutCommand"] = {{"title", displayTitle(translate, zh)}, {"value", "quick-translate"}};
    expected["shortcutCommandOptions"] = Json::array(
        {{{"title", displayTitle(translate, zh)}, {"description", description(translate, zh)}, {"value", "quick-translate"}},
         {{"title", displayTitle(organize, zh)}, {"description", description(organize, zh)}, {"value", "organize-text"}}});
    const Json state = fixture.lastState();
    EXPECT_EQ(state.size(), 25u);
    // Going key by key first lets a failure name its key; the full comparison after it also
    // rejects keys that are not expected.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(state[key], value) << key;
    EXPECT_EQ(state, expected);

    // A second build without any change is equal.
    fixture.controller->scheduleStateUpdate(false);
    fixture.pump();
    // Would fail if building the state changed something it reads, for instance by adding or
    // reordering dictionary terms.
    EXPECT_EQ(fixture.lastState(), state);
}

// selectedUID repeats the stored choice even if that device is gone. selectionUID and activeUID
// follow it just while it is listed; otherwise selectionUID is "__system_default__" and the active
// device is the default-marked one, or the first in the list if none is marked.
TEST(SettingsStateTest, TheInputDeviceBlockFollowsTheStoredChoiceAndTheListedDevices) {
    struct Case {
        std::string name;
        std::vector<AudioInputDevice> devices;
        std::optional<std::string> stored;
        // Json instead of a string lets a case expect null, where nothing is stored or no device
        // is active.
        Json selectedUID, selectionUID, activeUID;
        std::string activeName, systemDefaultName;
        bool unavailable;
    };
    const std::string none = "未检测到麦克风";
    // In the last case "gone" is stored, but the list has "a" and "b", both unmarked: "a" becomes
    // active as the first one, no system default name can be shown, and the choice counts as
    // unavailable.
    const std::vector<Case> cases{
        {"no devices", {}, std::nullopt, nullptr, "__system_default__", nullptr, none, none, false},
        {"no stored choice", {{"a", "A", false}, {"b", "B", true}}, std::nullopt, nullptr, "__system_default__", "b", "B", "B", false},
        {"stored and listed", {{"a", "A", false}, {"b", "B", true}}, "a", "a", "a", "a", "A", "B", false},
        {"no default-marked device", {{"a", "A", false}, {"b", "B", false}}, "gone", "gone", "__system_default__", "a", "A", none, true},
    };
    for (const Case& test : cases) {
        SettingsFixture fixture;
        fixture.devices = test.devices;
        if (test.stored) fixture.defaults->setString(AudioInputDeviceStore::selectedDeviceUIDKey, *test.stored);
        fixture.makeReady();
        const Json microphone = fixture.lastState()["microphone"];
        EXPECT_EQ(microphone["selectedUID"], test.selectedUID) << test.name;
        EXPECT_EQ(microphone["selectionUID"], test.selectionUID) << test.name;
        EXPECT_EQ(microphone["activeUID"], test.activeUID) << test.name;
        EXPECT_EQ(microphone["activeName"], test.activeName) << test.name;
        EXPECT_EQ(microphone["systemDefaultName"], test.systemDefaultName) << test.name;
        EXPECT_EQ(microphone["selectionUnavailable"], test.unavailable) << test.name;
    }
}

// The stored preference stays "system", so the system locale alone changes the language. The
// permission rows do not follow it and keep the texts of the golden object.
TEST(SettingsStateTest, AnEnglishSystemShowsEnglishOwnedTextsWhileThePermissionTextsStayChinese) {
    SettingsFixture fixture;
    fixture.locale = FixedSystemLocale({"en-US"}, "en_US");
    fixture.makeReady();
    const Json state = fixture.lastState();
    EXPECT_EQ(state["interfaceLocale"], "system");
    EXPECT_EQ(state["resolvedInterfaceLanguage"], "english");
    EXPECT_EQ(state["microphone"]["activeName"], "No microphone detected");
    EXPECT_EQ(state["permissions"][0]["title"], "麦克风");
    EXPECT_EQ(state["currentAppName"],
              VoiceInterfaceStrings::text(VoiceInterfaceStringKey::unknownApp, VoiceInterfaceLanguage::english));
    EXPECT_EQ(state["shortcutCommand"]["title"], voiceshortcutquickcommand::displayTitle(
                                                     VoiceShortcutQuickCommand::quickTranslate, VoiceInterfaceLanguage::english));
}

// Optional values are left out of the block instead of being written as null, so the presence of
// the keys is what counts. The manual and rule cases carry a confidence too, yet get no label:
// that belongs to learned results.
TEST(SettingsStateTest, CurrentAppWorkflowLeavesOutKeysWithoutAValue) {
    using S = VoiceAppWorkflowResolutionSource;
    struct Case {
        std::string name;
        S source;
        std::optional<double> confidence;
        std::optional<std::string> override;
        std::optional<std::string> confidenceLabel;
        std::string sourceLabel;
    };
    // The confidence is held within 0 and 1 before it becomes a percentage: 1.3 gives 100% and
    // -0.2 gives 0%. 0.875 has an exact binary form, so 87.5 is a true half and has to become 88%.
    // A value that is not a number gives no label.
    const std::vector<Case> cases{
        {"learned without confidence", S::learned, std::nullopt, std::nullopt, std::nullopt, "AI 已学习"},
        {"learned above one", S::learned, 1.3, std::nullopt, "AI 置信度 100%", "AI 已学习"},
        {"learned below zero", S::learned, -0.2, std::nullopt, "AI 置信度 0%", "AI 已学习"},
        {"learned half rounds up", S::learned, 0.875, std::nullopt, "AI 置信度 88%", "AI 已学习"},
        {"learned not a number", S::learned, std::nan(""), std::nullopt, std::nullopt, "AI 已学习"},
        {"manual with override", S::manual, 1.0, "social", std::nullopt, "手动固定"},
        {"rule with confidence", S::rule, 0.5, std::nullopt, std::nullopt, "规则命中"},
    };
    for (const Case& test : cases) {
        SettingsFixture fixture;
        fixture.currentApp = VoiceWebSettingsWindowController::CurrentAppWorkflowState{
            "Mail", "email-reply", "邮件回复", test.source, test.confidence, test.override, false};
        fixture.makeReady();
        const Json current = fixture.lastState()["currentAppWorkflow"];
        EXPECT_EQ(current["sourceLabel"], test.sourceLabel) << test.name;
        EXPECT_EQ(current.contains("confidenceLabel"), test.confidenceLabel.has_value()) << test.name;
        // current is const, and reading a missing key from a const nlohmann::json is undefined, so
        // the value is read just for cases that expect one.
        if (test.confidenceLabel) {
            EXPECT_EQ(current["confidenceLabel"], *test.confidenceLabel) << test.name;
        }
        EXPECT_EQ(current.contains("manualOverrideWorkflow"), test.override.has_value()) << test.name;
    }
    SettingsFixture absent;
    absent.makeReady();
    EXPECT_TRUE(absent.lastState()["currentAppWorkflow"].is_null());
    EXPECT_TRUE(absent.lastState()["recentWorkflowRecognition"].is_null());
}

// The consent is stored as true in both rounds, so availability alone decides: without a
// destination crashReporting is false in spite of the consent.
TEST(SettingsStateTest, CrashReportingShowsTheConsentOnlyWhenADestinationIsConfigured) {
    for (const bool available : {false, true}) {
        SettingsFixture fixture;
        fixture.crashReportingAvailable = available;
        fixture.defaults->setBool("Kestrova.CrashReportingOptedIn", true);
        fixture.makeReady();
        EXPECT_EQ(fixture.lastState()["appPrivacy"]["crashReporting"], available);
        EXPECT_EQ(fixture.lastState()["appPrivacy"]["crashReportingAvailable"], available);
    }
}

// The byte 0xFF never occurs in UTF-8, and nlohmann::json by default throws when it has to write
// such a string, so no script can be made from this state. The completion has to run all the same:
// a ready window is presented from it, and losing it would leave the window hidden.
TEST(SettingsStateTest, StateWithTextThatIsNotUTF8IsNotPushedButTheCompletionRuns) {
    SettingsFixture fixture;
    fixture.devices = {{"bad", std::string("Mic \xff"), true}};
    fixture.make();
    // The page has to be ready first, because sendState() before that also completes without a
    // push, and the test would prove nothing about the text.
    fixture.post({{"type", "ready"}});
    const std::size_t before = fixture.page().evaluatedScripts().size();
    bool completed = false;
    fixture.controller->sendState([&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_EQ(fixture.page().evaluatedScripts().size(), before);
}

} // namespace
} // namespace kestrova::testing
