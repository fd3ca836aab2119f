/*
 * These tests pin how the settings window treats each message from its page: which closure is
 * called, which value is stored and how many states are pushed in answer. Every test builds a
 * fixture, brings the page to the ready state, posts JSON messages or simulates keys, time or a
 * closed window, and then reads the fixture's call log, push count and last state. Reading the
 * push count resets it, and several tests clear the log and the count between steps so that a
 * check covers one action only.
 */
#include <gtest/gtest.h>

#include "SettingsTestSupport.h"

namespace kestrova::testing {
namespace {

using Json = nlohmann::json;

TEST(SettingsMessagesTest, EachMessageCallsItsClosureAndAnswersAsItsTypeSaysWhileInvalidOnesAreDroppedSilently) {
    // The calls are the closure log entries expected in order, and pushes is the number of states
    // sent back: 1 for a message that is answered, 0 for one that is dropped.
    struct Case {
        std::string name;
        Json message;
        std::vector<std::string> calls;
        std::size_t pushes;
    };
    // Values are matched exactly, including case: "english" is accepted and "English" is dropped.
    // Some messages are answered without any closure call, such as a tab change or an input device
    // that is not listed. A model or workflow mode name is passed on without a check against known
    // names, but the model must be a string and the style must be known. For the workflow override
    // a null and an absent value both clear it, while an unknown name is dropped.
    const std::vector<Case> cases{
        {"select tab", {{"type", "selectTab"}, {"tab", "dictionary"}}, {}, 1},
        {"select unknown tab", {{"type", "selectTab"}, {"tab", "Dictionary"}}, {}, 0},
        {"begin recording", {{"type", "beginShortcutRecording"}}, {"recording:on"}, 1},
        {"cancel recording while idle", {{"type", "cancelShortcutRecording"}}, {}, 1},
        {"reset shortcut", {{"type", "resetShortcut"}}, {"shortcut:Right Alt"}, 1},
        {"output language", {{"type", "setOutputLanguage"}, {"language", "english"}}, {"output:english"}, 1},
        {"output language in other case", {{"type", "setOutputLanguage"}, {"language", "English"}}, {}, 0},
        {"interface locale", {{"type", "setInterfaceLocale"}, {"locale", "system"}}, {"locale:system"}, 1},
        {"interface locale by case name", {{"type", "setInterfaceLocale"}, {"locale", "followSystem"}}, {}, 0},
        {"unknown input device", {{"type", "setInputDevice"}, {"uid", "usb-mic"}}, {}, 1},
        {"model passed unchecked", {{"type", "setModel"}, {"model", "no-such-provider"}}, {"model:no-such-provider"}, 1},
        {"model not a string", {{"type", "setModel"}, {"model", 3}}, {}, 0},
        {"rewrite style", {{"type", "setRewriteStyle"}, {"style", "calm"}}, {"style:calm"}, 1},
        {"quick command", {{"type", "setShortcutCommand"}, {"command", "organize-text"}}, {"command:organize-text"}, 1},
        {"quick command unknown", {{"type", "setShortcutCommand"}, {"command", "organize"}}, {}, 0},
        {"workflow", {{"type", "setWorkflow"}, {"workflow", "social"}}, {}, 1},
        {"workflow unknown", {{"type", "setWorkflow"}, {"workflow", "Social"}}, {}, 0},
        {"workflow mode passes any workflow", {{"type", "setWorkflowMode"}, {"workflow", "my-own"}, {"style", "calm"}},
         {"workflowStyle:my-own=calm"}, 1},
        {"workflow mode with unknown style", {{"type", "setWorkflowMode"}, {"workflow", "social"}, {"style", "loud"}}, {}, 0},
        {"override null clears", {{"type", "setAppWorkflowOverride"}, {"workflow", nullptr}}, {"override:<none>"}, 1},
        {"override absent clears", {{"type", "setAppWorkflowOverride"}}, {"override:<none>"}, 1},
        {"override set", {{"type", "setAppWorkflowOverride"}, {"workflow", "email-reply"}}, {"override:email-reply"}, 1},
        {"override unknown dropped", {{"type", "setAppWorkflowOverride"}, {"workflow", "mail"}}, {}, 0},
        {"dictionary filter", {{"type", "setDictionaryFilter"}, {"filter", "default"}}, {}, 1},
        {"dictionary filter unknown", {{"type", "setDictionaryFilter"}, {"filter", "Default"}}, {}, 0},
        {"privacy with a string flag", {{"type", "setQualityPrivacy"}, {"setting", "localQualitySampling"}, {"enabled", "true"}}, {}, 0},
        {"privacy unknown setting", {{"type", "setQualityPrivacy"}, {"setting", "telemetry"}, {"enabled", true}}, {}, 0},
        {"analytics", {{"type", "setAppPrivacy"}, {"setting", "anonymousAnalytics"}, {"enabled", true}}, {"analytics:on"}, 1},
        {"crash reporting", {{"type", "setAppPrivacy"}, {"setting", "crashReporting"}, {"enabled", false}}, {"crash:off"}, 1},
        {"app privacy unknown", {{"type", "setAppPrivacy"}, {"setting", "ads"}, {"enabled", true}}, {}, 0},
        {"refresh re-reads the workflow", {{"type", "refresh"}}, {"workflowContext"}, 1},
        {"web error", {{"type", "webError"}, {"message", "boom"}}, {}, 0},
        {"type with blanks", {{"type", " refresh"}}, {}, 0},
        {"type in other case", {{"type", "Refresh"}}, {}, 0},
        {"type not a string", {{"type", 7}}, {}, 0},
        {"no type", {{"tab", "input"}}, {}, 0},
        {"body not an object", Json("refresh"), {}, 0},
    };
    for (const Case& test : cases) {
        // A new fixture for each case keeps the settings, the log and the push count of one
        // message from leaking into the next.
        SettingsFixture fixture;
        fixture.makeReady();
        fixture.post(test.message);
        EXPECT_EQ(fixture.calls, test.calls) << test.name;
        EXPECT_EQ(fixture.newPushes(), test.pushes) << test.name;
    }
}

// When canChangeInputSettings returns false, these messages are dropped without a closure call and
// without an answer. Each of them is otherwise valid, so the gate is what stops it.
TEST(SettingsMessagesTest, TheInputSettingsGateDropsExactlyTheFiveGatedTypes) {
    const std::vector<Json> gated{
        {{"type", "beginShortcutRecording"}},
        {{"type", "setOutputLanguage"}, {"language", "english"}},
        {{"type", "setInterfaceLocale"}, {"locale", "english"}},
        {{"type", "setInputDevice"}, {"uid", "__system_default__"}},
        {{"type", "setModel"}, {"model", "kimi"}},
    };
    for (const Json& message : gated) {
        SettingsFixture fixture;
        auto closures = fixture.makeClosures();
        closures.canChangeInputSettings = [] { return false; };
        // The controller is made here by hand because the gate closure has to be replaced before
        // the controller receives its closures.
        fixture.controller = VoiceWebSettingsWindowController::make(fixture.makeEnvironment(), {}, closures);
        fixture.post({{"type", "ready"}});
        // The ready message may log calls and push states of its own, so both records are emptied
        // before the gated message is posted.
        fixture.calls.clear();
        fixture.newPushes();
        fixture.post(message);
        EXPECT_TRUE(fixture.calls.empty()) << message.dump();
        EXPECT_EQ(fixture.newPushes(), 0u) << message.dump();
    }
    // The counterpart to the loop: with the gate still closed, a rewrite style change is not among
    // the gated types and must reach its closure.
    SettingsFixture open;
    auto closures = open.makeClosures();
    closures.canChangeInputSettings = [] { return false; };
    open.controller = VoiceWebSettingsWindowController::make(open.makeEnvironment(), {}, closures);
    open.post({{"type", "ready"}});
    open.calls.clear();
    open.newPushes();
    open.post({{"type", "setRewriteStyle"}, {"style", "calm"}});
    EXPECT_EQ(open.calls, std::vector<std::string>{"style:calm"});
}

TEST(SettingsMessagesTest, WebErrorsAndNavigationFailuresGoToTheConsoleOnly) {
    SettingsFixture fixture;
    fixture.makeReady();
    // Without a message text the console gets a fixed fallback line, so an error report from the
    // page is never lost for lack of details.
    fixture.post({{"type", "webError"}});
    fixture.post({{"type", "webError"}, {"message", "TypeError: x is undefined @ about:blank:3"}});
    // The two navigation failures come from different stages of loading and have their own
    // prefixes in the console, so a reader can tell them apart.
    fixture.page().failNavigation("offline");
    fixture.page().failProvisionalNavigation("refused");
    const std::vector<std::string> lines = fixture.console->outputLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[SettingsWeb] unknown frontend error"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[SettingsWeb] TypeError: x is undefined @ about:blank:3"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[SettingsWeb] navigation failed: offline"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[SettingsWeb] provisional navigation failed: refused"), lines.end());
    EXPECT_EQ(fixture.newPushes(), 0u);
}

TEST(SettingsMessagesTest, MessagesArriveOnALaterTurnInOrderAndOnlyFromTheMainFrame) {
    SettingsFixture fixture;
    fixture.makeReady();
    fixture.page().postMessage({{"type", "setRewriteStyle"}, {"style", "calm"}});
    fixture.page().postMessage({{"type", "setRewriteStyle"}, {"style", "standard"}});
    // The second argument marks this message as coming from outside the main frame. It is valid in
    // every other way, and its style must be missing from the calls after the pump.
    fixture.page().postMessage({{"type", "setRewriteStyle"}, {"style", "socialExpert"}}, false);
    // Posting just queues the messages. An empty log at this point proves that no closure runs
    // inside the page's own call.
    EXPECT_TRUE(fixture.calls.empty());
    fixture.pump();
    EXPECT_EQ(fixture.calls, (std::vector<std::string>{"style:calm", "style:standard"}));
}

// The answer is delayed for every permission name. For the unknown "camera" no request closure is
// called, yet the state is still pushed after the delay.
TEST(SettingsMessagesTest, APermissionRequestPushesStateSixTenthsOfASecondLaterEvenForAnUnknownPermission) {
    for (const std::string permission : {"microphone", "accessibility", "inputMonitoring", "screenRecording", "camera"}) {
        SettingsFixture fixture;
        fixture.makeReady();
        fixture.post({{"type", "requestPermission"}, {"permission", permission}});
        const std::vector<std::string> expected =
            permission == "camera" ? std::vector<std::string>{} : std::vector<std::string>{"request:" + permission};
        EXPECT_EQ(fixture.calls, expected) << permission;
        EXPECT_EQ(fixture.newPushes(), 0u) << permission;
        // Stops just short of the limit: after 0.59 seconds nothing may have been pushed, and the
        // next 0.01 completes the 0.6 seconds and brings exactly one push.
        fixture.advance(0.59);
        EXPECT_EQ(fixture.newPushes(), 0u) << permission;
        fixture.advance(0.01);
        EXPECT_EQ(fixture.newPushes(), 1u) << permission;
    }
}

TEST(SettingsMessagesTest, SamplingConsentIsStoredPushedAndThenRereadsTheSummary) {
    SettingsFixture fixture;
    fixture.makeReady();
    // The summary has been read while the window was made ready, so the test compares against this
    // count and not against zero.
    const int readsBefore = fixture.sampleStore->summaryReads;
    fixture.post({{"type", "setQualityPrivacy"}, {"setting", "localQualitySampling"}, {"enabled", true}});
    EXPECT_TRUE(VoiceQualityPrivacySettings::isEnabled(VoiceQualityPrivacySetting::localQualitySampling,
                                                       *fixture.defaults, fixture.environment));
    EXPECT_EQ(fixture.sampleStore->summaryReads, readsBefore + 1);
    EXPECT_EQ(fixture.newPushes(), 2u); // the answer, then the re-read summary
    EXPECT_TRUE(fixture.lastState()["qualityPrivacy"]["localQualitySampling"].get<bool>());
}

TEST(SettingsMessagesTest, ChoosingTheSystemDefaultOrAListedDeviceStoresItAndAnUnlistedOneStoresNothing) {
    SettingsFixture fixture;
    // The two listed devices are the ones that can be stored by identifier. "bluetooth" is
    // deliberately not among them.
    fixture.devices = {{"built-in", "Built-in Microphone", true}, {"usb", "USB Mic", false}};
    fixture.makeReady();
    fixture.post({{"type", "setInputDevice"}, {"uid", "usb"}});
    EXPECT_EQ(AudioInputDeviceStore::selectedDeviceUID(*fixture.defaults), "usb");
    fixture.post({{"type", "setInputDevice"}, {"uid", "bluetooth"}});
    // The unlisted device leaves the earlier choice in place, both in the defaults and in the
    // state that the page shows.
    EXPECT_EQ(AudioInputDeviceStore::selectedDeviceUID(*fixture.defaults), "usb");
    EXPECT_EQ(fixture.lastState()["microphone"]["selectionUID"], "usb");
    fixture.post({{"type", "setInputDevice"}, {"uid", "__system_default__"}});
    // The system default is stored as the absence of a choice, not as the "__system_default__"
    // text the page sends.
    EXPECT_EQ(AudioInputDeviceStore::selectedDeviceUID(*fixture.defaults), std::nullopt);
    // One push for each of the three messages. The refused device is answered too, which lets the
    // page go back to the real selection.
    EXPECT_EQ(fixture.newPushes(), 3u);
}

TEST(SettingsMessagesTest, ShortcutRecordingTakesTheFirstKeyThatMakesAShortcutAndEscapeOnlyStopsIt) {
    SettingsFixture fixture;
    fixture.makeReady();
    fixture.post({{"type", "beginShortcutRecording"}});
    EXPECT_TRUE(fixture.lastState()["shortcut"]["recording"].get<bool>());
    // Recording listens through a key monitor, so the monitor count shows whether the window is
    // still catching keys.
    EXPECT_EQ(fixture.windows.keyMonitorCount(), 1u);

    // A flags change that makes no shortcut (Caps Lock) reaches the page; recording goes on.
    EXPECT_TRUE(fixture.windows.pressKey(fixture.window(), {InputEventType::flagsChanged, keycodes::capsLock,
                                                            eventflags::maskAlphaShift, 0}));
    EXPECT_TRUE(fixture.controller->isRecordingShortcut());

    // The right Command key becomes the shortcut and is swallowed.
    fixture.calls.clear();
    fixture.newPushes();
    // Two flags are set: the general Command mask and the one for the right-hand key. The result
    // is the shortcut "Right ⌘".
    EXPECT_FALSE(fixture.windows.pressKey(
        fixture.window(), {InputEventType::flagsChanged, keycodes::rightCommand,
                           eventflags::maskCommand | eventflags::deviceRightCommand, 0}));
    // The shortcut is reported before the recording ends, and both changes share a single state
    // push.
    EXPECT_EQ(fixture.calls, (std::vector<std::string>{"shortcut:Right ⌘", "recording:off"}));
    EXPECT_EQ(fixture.newPushes(), 1u);
    EXPECT_FALSE(fixture.lastState()["shortcut"]["recording"].get<bool>());
    EXPECT_EQ(fixture.windows.keyMonitorCount(), 0u);

    // Escape stops a recording, is swallowed and never becomes the shortcut.
    fixture.post({{"type", "beginShortcutRecording"}});
    fixture.calls.clear();
    EXPECT_FALSE(fixture.windows.pressKey(fixture.window(), {InputEventType::keyDown, keycodes::escape, 0, 0}));
    EXPECT_EQ(fixture.calls, std::vector<std::string>{"recording:off"});
    // The recording has ended and its monitor is gone, so the same key now passes through to the
    // page.
    EXPECT_TRUE(fixture.windows.pressKey(fixture.window(), {InputEventType::keyDown, keycodes::escape, 0, 0}));
}

TEST(SettingsMessagesTest, ASecondBeginReentersRecordingAndResetDuringRecordingRestoresRightAltWithOnePush) {
    SettingsFixture fixture;
    fixture.makeReady();
    fixture.post({{"type", "beginShortcutRecording"}});
    fixture.post({{"type", "beginShortcutRecording"}});
    // The second begin first ends the running recording and then starts a new one. The monitor
    // count of 1 shows that the first monitor was removed and not left beside the second.
    EXPECT_EQ(fixture.calls, (std::vector<std::string>{"recording:on", "recording:off", "recording:on"}));
    EXPECT_EQ(fixture.windows.keyMonitorCount(), 1u);
    fixture.calls.clear();
    fixture.newPushes();
    fixture.post({{"type", "resetShortcut"}});
    // Reset sets the default shortcut and then stops the recording. The page hears of both in one
    // push, so it is not shown the new shortcut with recording still on.
    EXPECT_EQ(fixture.calls, (std::vector<std::string>{"shortcut:Right Alt", "recording:off"}));
    EXPECT_EQ(fixture.newPushes(), 1u);
    EXPECT_EQ(fixture.windows.keyMonitorCount(), 0u);
}

TEST(SettingsMessagesTest, ClosingTheWindowWhileRecordingEndsTheRecordingAndReportsItHidden) {
    SettingsFixture fixture;
    fixture.makeReady();
    fixture.controller->showWindow();
    fixture.pump();
    fixture.post({{"type", "beginShortcutRecording"}});
    fixture.calls.clear();
    fixture.newPushes();
    // Closing ends the recording before the window is reported hidden. Nothing is pushed, the key
    // monitor is removed, and the web view still counts as ready afterwards.
    fixture.window().userClose();
    EXPECT_EQ(fixture.calls, (std::vector<std::string>{"recording:off", "hidden"}));
    EXPECT_EQ(fixture.newPushes(), 0u);
    EXPECT_EQ(fixture.windows.keyMonitorCount(), 0u);
    EXPECT_TRUE(fixture.controller->isWebViewReady());
}

TEST(SettingsMessagesTest, ChangingTheInterfaceLocaleRetitlesTheWindow) {
    SettingsFixture fixture;
    fixture.makeReady();
    // The expected titles are looked up in the string table, so the test checks the language used
    // and not a particular wording. Before any change the window is titled in simplified Chinese.
    EXPECT_EQ(fixture.window().title(), VoiceInterfaceStrings::text(VoiceInterfaceStringKey::settingsWindowTitle,
                                                                    VoiceInterfaceLanguage::simplifiedChinese));
    fixture.post({{"type", "setInterfaceLocale"}, {"locale", "english"}});
    EXPECT_EQ(fixture.window().title(), VoiceInterfaceStrings::text(VoiceInterfaceStringKey::settingsWindowTitle,
                                                                    VoiceInterfaceLanguage::english));
    // The state carries the language that the locale setting resolves to, so the page and the
    // window title change together.
    EXPECT_EQ(fixture.lastState()["resolvedInterfaceLanguage"], "english");
}

} // namespace
} // namespace kestrova::testing
