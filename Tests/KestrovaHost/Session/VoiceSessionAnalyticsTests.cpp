/*
 * Runs the analytics of a launched application shell and checks what comes out: queued events,
 * crash tags, feature names and shortcut route records. The tests that need an application build a
 * ShellFixture, launch it for an AppDelegate, write session fields into its state and then call
 * analytics(). Order matters: consent and bundle information go into the fixture before launch,
 * session fields only after it. Route records also depend on what the desktop, recognizer and
 * clock show after the call. The workflow provider is shared by the whole process, so the test
 * that installs one must also clear it.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/VoiceAppWorkflowPolicy.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/Text.h"
#include "ShellTestSupport.h"

namespace kestrova {
namespace {

using testing::ShellFixture;

// Fills in only the application name and the selected-text flag. With everything else absent and
// the dictionary empty, a workflow resolved from this context can rest on the name alone.
VoiceRewriteContext analyticsContextFor(std::string appName, bool selectedTextMode = false) {
    return VoiceRewriteContext(std::nullopt, std::move(appName), std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, selectedTextMode, VoicePersonalDictionary());
}

// Clears the process-wide workflow hook however a test ends.
struct WorkflowHookGuard {
    // An empty provider removes the installed one. Being a destructor, this also runs when a
    // failed ASSERT returns early from the test.
    ~WorkflowHookGuard() { VoiceAppWorkflowPolicy::setResolvedWorkflowProvider({}); }
};

TEST(VoiceSessionAnalyticsTest, EveryEventCarriesTheSixBasePropertiesAndItsOwnPropertiesWin) {
    struct Case {
        std::string name;
        // Applied to the delegate's state after launch and before the event is captured.
        std::function<void(VoiceSessionState&)> session;
        std::optional<VoiceRewriteContext> context;
        std::optional<VoiceRewriteStyle> style;
        // Passed with the event itself. Where a key here is also a base property, this value must
        // be the one that is queued.
        VoiceSessionAnalytics::Properties own;
        // A subset to compare, not the full set: keys left out here are checked for presence at
        // most.
        VoiceSessionAnalytics::Properties expected;
    };
    // Asked from the policy instead of written out, so the cases check that the right context
    // reaches the rules and not which workflow Slack belongs to.
    const std::string slackWorkflow = VoiceAppWorkflowPolicy::workflow("Slack", std::nullopt, std::nullopt,
                                                                       std::nullopt).identifier;
    // Each row isolates one source of a value. The first shows the defaults; the others show that
    // the current session's output language is used, that context and style arguments are taken,
    // that the session's context steps in when no argument is given, and that own properties come
    // last. For example, workflow is "unknown" in the first row but "email_reply" in the last,
    // where the event brings its own.
    const std::vector<Case> cases{
        {"no session, no context",
         [](VoiceSessionState&) {},
         std::nullopt,
         std::nullopt,
         {},
         {{"workflow", "unknown"}, {"interaction_mode", "none"}, {"rewrite_style", "standard"},
          {"output_language", "simplifiedChinese"}}},
        {"session language and mode",
         [](VoiceSessionState& state) {
             state.selectedRewriteStyle = VoiceRewriteStyle::calm;
             state.outputLanguageForCurrentSession = VoiceOutputLanguage::english;
             state.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::mouseContextQuestion;
         },
         std::nullopt,
         std::nullopt,
         {},
         {{"interaction_mode", "mouse_context_question"}, {"rewrite_style", "calm"}, {"output_language", "english"}}},
        {"context and style arguments",
         [](VoiceSessionState& state) { state.selectedOutputLanguage = VoiceOutputLanguage::english; },
         analyticsContextFor("Slack"),
         VoiceRewriteStyle::socialExpert,
         {},
         {{"workflow", slackWorkflow}, {"rewrite_style", "socialExpert"}, {"output_language", "english"}}},
        {"the session's context when none is given",
         [](VoiceSessionState& state) { state.rewriteContextForCurrentSession = analyticsContextFor("Slack"); },
         std::nullopt,
         std::nullopt,
         {},
         {{"workflow", slackWorkflow}}},
        {"own properties win",
         [](VoiceSessionState&) {},
         std::nullopt,
         std::nullopt,
         {{"workflow", "email_reply"}, {"feature", "global_setting"}},
         {{"workflow", "email_reply"}, {"feature", "global_setting"}}},
    };
    for (const Case& test : cases) {
        ShellFixture shell;
        // Consent is stored before launch because the launch queues an event of its own, which is
        // included in the count of two below.
        shell.defaults->setBool(KestrovaAnalytics::consentKey, true);
        AppDelegate& delegate = shell.launch();
        test.session(delegate.state());
        delegate.analytics().captureAnalyticsEvent("setting.changed", test.own, test.context, test.style);
        const std::vector<KestrovaAnalytics::Event> events = shell.queuedEvents();
        // Must stop the test on a mismatch, because events[1] is read without a further check.
        ASSERT_EQ(events.size(), 2u) << test.name; // the launch's session start, then this one
        const auto& properties = events[1].properties;
        EXPECT_EQ(properties.at("app_version"), "2.3.4") << test.name;
        EXPECT_EQ(properties.at("app_build"), "567") << test.name;
        // Checked in every row, so an event that brings its own workflow or feature must still
        // carry the remaining base properties.
        for (const char* key : {"workflow", "rewrite_style", "output_language", "interaction_mode"}) {
            EXPECT_TRUE(properties.contains(key)) << test.name << ": " << key;
        }
        for (const auto& [key, value] : test.expected) {
            // at() throws on a missing key, so presence is asserted first and a failure names the
            // case and the key.
            ASSERT_TRUE(properties.contains(key)) << test.name << ": " << key;
            EXPECT_EQ(properties.at(key), value) << test.name << ": " << key;
        }
    }
}

TEST(VoiceSessionAnalyticsTest, TheInstalledWorkflowResolverWinsOverTheKeywordRules) {
    WorkflowHookGuard guard;
    ShellFixture shell;
    AppDelegate& delegate = shell.launch();
    const VoiceRewriteContext context = analyticsContextFor("Slack");
    // Has to be read before the provider is installed, as afterwards the same call returns the
    // provider's answer.
    const std::string byRules = delegate.analytics().workflowIdentifier(context);
    std::optional<VoiceAppWorkflow> other;
    // The loop has no break, so the last workflow that differs from the rules' answer is kept. Any
    // differing one would do, since it only has to be distinguishable from that answer.
    for (const VoiceAppWorkflow& workflow : VoiceAppWorkflowPolicy::allWorkflows()) {
        if (workflow.identifier != byRules) other = workflow;
    }
    ASSERT_TRUE(other.has_value());
    // The lambda holds its own copy of the workflow and ignores the context, so its answer cannot
    // be mistaken for one the keyword rules reached.
    VoiceAppWorkflowPolicy::setResolvedWorkflowProvider([other](const VoiceRewriteContext&) { return other; });
    EXPECT_EQ(delegate.analytics().workflowIdentifier(context), other->identifier);
    EXPECT_EQ(delegate.analytics().crashStateSnapshot(context).at("workflow"), other->identifier);
    // Without a context the result stays "unknown", although the installed provider would answer
    // for any context it was handed.
    EXPECT_EQ(delegate.analytics().workflowIdentifier(std::nullopt), "unknown");
}

TEST(VoiceSessionAnalyticsTest, VersionAndBuildFallBackWhenTheInfoDictionaryLacksThem) {
    struct Case {
        std::string name;
        // Stands in for the application's Info dictionary.
        nlohmann::json info;
        std::string version;
        std::string build;
        std::string bundle;
    };
    // Each key falls back separately: with only a build of "88", the version is still "0.0.0" and
    // the bundle "unknown". A value of the wrong JSON type counts as missing, so the numbers 2 and
    // 3 and the boolean true are not turned into text.
    const std::vector<Case> cases{
        {"empty", nlohmann::json::object(), "0.0.0", "0", "unknown"},
        {"not texts", {{"CFBundleShortVersionString", 2}, {"CFBundleVersion", 3}, {"CFBundleIdentifier", true}},
         "0.0.0", "0", "unknown"},
        {"only a build", {{"CFBundleVersion", "88"}}, "0.0.0", "88", "unknown"},
        {"all there", {{"CFBundleShortVersionString", "1.2"}, {"CFBundleVersion", "9"}, {"CFBundleIdentifier", "a.b"}},
         "1.2", "9", "a.b"},
    };
    for (const Case& test : cases) {
        ShellFixture shell;
        // Replaced before launch() so that the application starts with this row's dictionary.
        shell.bundleInfo = test.info;
        AppDelegate& delegate = shell.launch();
        const VoiceSessionAnalytics::CrashState tags = delegate.analytics().crashStateSnapshot();
        EXPECT_EQ(tags.at("app_version"), test.version) << test.name;
        EXPECT_EQ(tags.at("app_build"), test.build) << test.name;
        EXPECT_EQ(tags.at("bundle_id"), test.bundle) << test.name;
    }
}

// Compares whole maps, so an added, renamed or dropped tag fails here and the expected list has to
// be changed along with the tags.
TEST(VoiceSessionAnalyticsTest, CrashTagsAreExactlyTheTenDescribingTheSession) {
    ShellFixture shell;
    AppDelegate& delegate = shell.launch();
    VoiceSessionState& state = delegate.state();
    state.isScreenReplyInstructionSession = true;
    state.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::selectedTextQuestion;
    state.rewriteContextForCurrentSession = analyticsContextFor("Notes", true);
    // No context is passed, so workflow and selected_text_mode must come from the session's
    // context set above, while the style argument supplies "calm".
    const VoiceSessionAnalytics::CrashState tags = delegate.analytics().crashStateSnapshot(std::nullopt,
                                                                                           VoiceRewriteStyle::calm);
    // Tags are all texts, flags included, written as "true" or "false". The quick shortcut flag
    // was not set above, so its "false" is the state a session starts with.
    const VoiceSessionAnalytics::CrashState expected{
        {"bundle_id", "com.kestrova.app"},
        {"app_version", "2.3.4"},
        {"app_build", "567"},
        {"workflow", delegate.analytics().workflowIdentifier(analyticsContextFor("Notes"))},
        {"rewrite_style", "calm"},
        {"output_language", "simplifiedChinese"},
        {"interaction_mode", "selected_text_question"},
        {"selected_text_mode", "true"},
        {"screen_reply_session", "true"},
        {"quick_shortcut_session", "false"},
    };
    EXPECT_EQ(tags, expected);
    // A context given without selected-text mode overrides the session's.
    EXPECT_EQ(delegate.analytics().crashStateSnapshot(analyticsContextFor("Notes")).at("selected_text_mode"), "false");
}

TEST(VoiceSessionAnalyticsTest, RouteFeatureNamesNeedBothTheRouteEventAndItsAction) {
    struct Case {
        std::string event;
        std::optional<std::string> action;
        // Empty means that the pair names no feature.
        std::optional<std::string> feature;
    };
    // The last four rows break the pair in different ways: a wrong action, no action, an action
    // that is valid only for another event, and an unknown event. "begin" gives a feature for
    // single_trigger_routed but none for long_press_routed.
    const std::vector<Case> cases{
        {"single_trigger_routed", "begin", "single_click_rewrite"},
        {"long_press_routed", "beginScreenReply", "long_press_reply"},
        {"double_trigger_routed", "beginQuickShortcutCommand", "double_click_quick_command"},
        {"double_hold_routed", "beginContextQuestion", "double_hold_context_qa"},
        {"single_trigger_routed", "finish", std::nullopt},
        {"single_trigger_routed", std::nullopt, std::nullopt},
        {"long_press_routed", "begin", std::nullopt},
        {"unknown_routed", "begin", std::nullopt},
    };
    for (const Case& test : cases) {
        // The trigger text is the same meaningless value in every row, so the results can depend
        // only on the event and the action.
        EXPECT_EQ(VoiceSessionAnalytics::analyticsFeatureName(test.event, "any trigger", test.action), test.feature)
            << test.event << " / " << test.action.value_or("none");
    }
}

TEST(VoiceSessionAnalyticsTest, TheRunningSessionsFeatureIsTheFirstMatchingRow) {
    using M = ContextCaptureInteractionMode;
    struct Case {
        bool screenReply;
        bool quickCommand;
        std::optional<M> mode;
        std::string feature;
    };
    // Rows run from the strongest source to the weakest. With both flags and a mode set, screen
    // reply wins; without it the quick command flag still beats the mode; with neither flag the
    // mode decides, and no mode at all gives single_click_rewrite.
    const std::vector<Case> cases{
        {true, true, M::mouseContextQuestion, "long_press_reply"},
        {false, true, M::mouseContextQuestion, "double_click_quick_command"},
        {false, false, M::focusedInputScreenReply, "long_press_reply"},
        {false, false, M::mouseContextQuestion, "mouse_context_qa"},
        {false, false, M::selectedTextQuestion, "selected_text_qa"},
        {false, false, M::heldContextQuestion, "double_hold_context_qa"},
        {false, false, M::quickShortcutCommand, "double_click_quick_command"},
        {false, false, std::nullopt, "single_click_rewrite"},
    };
    ShellFixture shell;
    AppDelegate& delegate = shell.launch();
    // One shell serves all rows, so each pass has to write both flags and the mode. A field left
    // out would keep the previous row's value.
    for (const Case& test : cases) {
        delegate.state().isScreenReplyInstructionSession = test.screenReply;
        delegate.state().isQuickShortcutCommandSession = test.quickCommand;
        delegate.state().contextCaptureInteractionModeForCurrentSession = test.mode;
        EXPECT_EQ(delegate.analytics().currentAnalyticsFeatureName(), test.feature) << test.feature;
    }
}

TEST(VoiceSessionAnalyticsTest, ARouteRecordTakesTheApplicationAtTheCallAndTheRestWhenItsTaskRuns) {
    ShellFixture shell;
    AppDelegate& delegate = shell.launch();
    // Counted first, so the check below does not depend on what the launch may already have
    // recorded.
    const std::size_t before = shell.shortcutRecords().size();
    delegate.state().contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::heldContextQuestion;
    // keyCode is left unset on purpose, to show below that an absent field is omitted from the
    // record.
    delegate.analytics().logShortcutRoute("double_hold_routed",
                                          {.triggerKind = "double_hold",
                                           .routeAction = "beginContextQuestion",
                                           .selectedTextDetectionDurationMs = 12.5,
                                           .selectedTextCharacters = 42,
                                           .selectedTextClipboardDidChange = false,
                                           .errorMessage = "secret text"});
    // Changed after the call, before the task runs.
    shell.desktop.setFrontmostApplication(RunningApplicationInfo{"Terminal", "com.example.terminal"}, false);
    shell.desktop.setMouseLocation({120, 340});
    shell.recognizer->current = RealtimeTranscriptionState::finishing;
    // The clock also moves after the call, and the timestamp expected below is the time after this
    // move.
    shell.clock.advance(30);
    const std::vector<nlohmann::json> records = shell.shortcutRecords();
    ASSERT_EQ(records.size(), before + 1);
    const nlohmann::json& record = records.back();
    EXPECT_EQ(record["event"], "double_hold_routed");
    // The application in front at the time of the call. Terminal came to the front later and must
    // not appear.
    EXPECT_EQ(record["appName"], "Notes");
    EXPECT_EQ(record["bundleIdentifier"], "com.example.notes");
    // The position set after the call, unlike the application name above.
    EXPECT_EQ(record["mouseLocation"], (nlohmann::json{{"x", 120.0}, {"y", 340.0}}));
    EXPECT_EQ(record["transcriptionState"], "finishing");
    EXPECT_EQ(record["timestamp"], dates::iso8601(shell.clock.now()));
    EXPECT_EQ(record["interactionMode"], "held_context_question");
    EXPECT_EQ(record["triggerKind"], "double_hold");
    EXPECT_EQ(record["routeAction"], "beginContextQuestion");
    EXPECT_EQ(record["selectedTextDetectionDurationMs"], 12.5);
    EXPECT_EQ(record["selectedTextCharacters"], 42);
    // A false that was given is still recorded; only values that were not given are left out.
    EXPECT_EQ(record["selectedTextClipboardDidChange"], false);
    EXPECT_EQ(record["shortcut"], delegate.state().voiceShortcut.displayTitle(VoiceInterfaceLanguage::simplifiedChinese));
    EXPECT_FALSE(record.contains("errorMessage")); // plain-text diagnostics are off
    EXPECT_FALSE(record.contains("keyCode"));
}

TEST(VoiceSessionAnalyticsTest, ARouteRecordPrefersTheSessionTargetAndCutsErrorTextsToAThousandCharacters) {
    ShellFixture shell;
    AppDelegate& delegate = shell.launch();
    // The switch that was off in the previous test, where the error text was therefore missing
    // from the record.
    VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::plaintextDiagnostics, *shell.defaults);
    // Takes precedence over the frontmost application, which would otherwise give the record its
    // name.
    delegate.state().targetApplicationForCurrentSession = RunningApplication{42, "com.example.mail", "Mail"};
    std::string message;
    // Makes 3000 characters that each take several bytes in UTF-8. A limit counted in bytes would
    // keep far fewer than 1000 of them and could split one in the middle.
    for (int index = 0; index < 1500; ++index) message += "é字";
    delegate.analytics().logShortcutRoute("single_trigger_routed", {.routeAction = "begin", .errorMessage = message});
    const nlohmann::json record = shell.shortcutRecords().back();
    EXPECT_EQ(record["appName"], "Mail");
    // No mode was set in this session, so the key is missing instead of holding a "none" text.
    EXPECT_FALSE(record.contains("interactionMode"));
    ASSERT_TRUE(record.contains("errorMessage"));
    const std::string recorded = record["errorMessage"];
    EXPECT_EQ(text::graphemeCount(recorded), 1000u);
    // The cut keeps the beginning, here 500 repeats of the pair, and appends no ellipsis or other
    // mark.
    EXPECT_TRUE(message.starts_with(recorded));
}

} // namespace
} // namespace kestrova
