// A settings controller on the simulated window platform, with fake stores and recorded closure calls.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityFeature.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaHost/Audio/AudioInputDeviceStore.h"
#include "KestrovaHost/SettingsWindow/VoiceWebSettingsWindowController.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/Windows/SimulatedWindowPlatform.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

// Keeps terms in memory in place of a real term store. The methods are coroutines because the
// interface asks for it, but none of them waits for anything, and the WallTime arguments are
// ignored. Tests read the counters and lists directly.
class FakeKnowledgeStore final : public SettingsKnowledgeTermStore {
public:
    Task<void> migrateLegacyDictionaryIfNeeded(std::filesystem::path, std::filesystem::path) override {
        ++migrations;
        co_return;
    }
    Task<std::vector<VoiceLexiconTermRecord>> fetchTerms() override {
        // Counted before the failure check, so a failed read shows up in fetches as well.
        ++fetches;
        if (failFetch) throw std::runtime_error("database is locked");
        co_return terms;
    }
    // Adds a record on each call, even for a phrase that is already present. The id comes from the
    // new length, "term-1" for the first one; archiving keeps records in the list, so ids made
    // here do not repeat as long as a test does not shorten it.
    Task<std::string> upsertManualTerm(std::string phrase, std::vector<VoiceQualityScope> scopes,
                                       VoiceLexiconPriority priority, WallTime) override {
        VoiceLexiconTermRecord record;
        record.id = "term-" + std::to_string(terms.size() + 1);
        record.canonicalText = phrase;
        record.priority = priority;
        record.scopes = std::move(scopes);
        terms.push_back(record);
        co_return record.id;
    }
    // Notes the phrase even if no record has it. Records are matched by exact, case-sensitive
    // text, and a match stays in terms with its state changed, so fetchTerms() goes on returning
    // it.
    Task<void> archiveTerm(std::string phrase, WallTime) override {
        archived.push_back(phrase);
        for (auto& record : terms) {
            if (record.canonicalText == phrase) record.state = VoiceQualityKnowledgeState::archived;
        }
        co_return;
    }
    std::filesystem::path defaultBackupDirectoryURL() const override { return "/nonexistent/backups"; }

    std::vector<VoiceLexiconTermRecord> terms;
    std::vector<std::string> archived;
    bool failFetch = false;
    int migrations = 0;
    int fetches = 0;
};

// Serves one summary that tests set by hand. The failure flags are checked before a method changes
// or records its result, so a failed call leaves current and exported as they were; summaryReads
// alone also counts failures.
class FakeSampleStore final : public SettingsQualitySampleStore {
public:
    Task<VoiceQualitySampleSummary> summary(WallTime) override {
        ++summaryReads;
        if (failSummary) throw std::runtime_error("samples unreadable");
        co_return current;
    }
    // Writes no file: it notes the destination and reports the current sample count.
    Task<std::int64_t> exportPlaintext(std::filesystem::path destination, WallTime) override {
        if (failExport) throw std::runtime_error("disk full");
        exported.push_back(destination);
        co_return current.sampleCount;
    }
    Task<VoiceQualitySampleStore::ClearResult> clear(WallTime) override {
        if (failClear) throw std::runtime_error("cannot delete");
        current = {};
        co_return VoiceQualitySampleStore::ClearResult{};
    }
    std::filesystem::path fileURL() const override { return file; }

    VoiceQualitySampleSummary current;
    bool failSummary = false;
    bool failExport = false;
    bool failClear = false;
    int summaryReads = 0;
    std::vector<std::filesystem::path> exported;
    std::filesystem::path file;
};

// Owns what a controller needs and the controller itself. The lambdas handed to the controller
// capture this, so a fixture must stay at its address and outlive its controller. Members are
// destroyed in reverse order, so controller, declared after the queue, the io_context and the
// window platform, gives up its reference before they go; keep new dependencies above it.
struct SettingsFixture {
    TemporaryDirectory folder;
    ManualMainQueue mainQueue;
    boost::asio::io_context context;
    SimulatedWindowPlatform windows;
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<CapturingConsole> console = std::make_shared<CapturingConsole>();
    ManualClock clock;
    // The golden texts are Chinese because of this locale; a test that wants another language
    // replaces it before make().
    FixedSystemLocale locale{{"zh-Hans-CN"}, "zh_CN"};
    std::vector<AudioInputDevice> devices;
    SystemPermissionStates permissions;
    bool crashReportingAvailable = false;
    bool reduceMotion = false;
    Environment environment;
    std::shared_ptr<FakeKnowledgeStore> knowledgeStore = std::make_shared<FakeKnowledgeStore>();
    std::shared_ptr<FakeSampleStore> sampleStore = std::make_shared<FakeSampleStore>();
    // When set, the controller uses this term store instead of the fake (a real database, for example).
    std::shared_ptr<SettingsKnowledgeTermStore> termStore;
    // When set, the controller uses this sample store instead of the fake.
    std::shared_ptr<SettingsQualitySampleStore> samples;
    // Recorded closure calls in the order they came, as short text such as "recording:on"; tests
    // compare the whole list or count one entry.
    std::vector<std::string> calls;
    std::vector<std::string> openedURLs;
    std::optional<VoiceRewriteContext> frontContext;
    std::optional<RecentWorkflowRecognition> recent;
    std::optional<VoiceWebSettingsWindowController::CurrentAppWorkflowState> currentApp;
    RewriteModelState models{"deepseek", {{"deepseek", "deepseek-chat", "DeepSeek"}, {"kimi", "kimi-k2", "Kimi"}}};
    std::filesystem::path resources;
    std::shared_ptr<VoiceWebSettingsWindowController> controller;

    SettingsFixture() {
        // Has to come first: it replaces the whole map, so a KESTROVA_RESOURCES_DIR set earlier
        // would be lost.
        environment = folder.isolatedEnvironment();
        resources = folder / "Resources";
        std::filesystem::create_directories(resources / "SettingsWeb");
        std::ofstream(resources / "SettingsWeb" / "index.html") << "<!doctype html><p>page</p>";
        // The golden state depends on these two terms: "Docker" is listed from here, while
        // "GitHub" gives way to the learned "github".
        std::ofstream(resources / "DefaultDictionary.json")
            << R"({"_version":"t","terms":[{"phrase":"GitHub","weight":9,"note":"默认词库"},)"
               R"({"phrase":"Docker","weight":8,"note":"默认词库"}]})";
        environment["KESTROVA_RESOURCES_DIR"] = resources.string();
        // The knowledge-store switch is on by default; the tests that want it say so.
        defaults->setBool(userDefaultsKey(VoiceQualityFeature::knowledgeStoreV2), false);
    }

    std::filesystem::path dictionaryFile() const { return folder / "PersonalDictionary.json"; }

    // The positional initializer has to keep the order of the Environment members. Devices,
    // permissions, crash reporting and reduced motion go in as lambdas, so a change after make()
    // is seen at the next call. The store pointers are chosen here, so termStore and samples must
    // be set before the controller is built.
    VoiceWebSettingsWindowController::Environment makeEnvironment() {
        return VoiceWebSettingsWindowController::Environment{
            windows,
            mainQueue,
            context,
            defaults,
            environment,
            locale,
            console,
            clock,
            [this] { return devices; },
            [this] { return permissions; },
            [this] { return crashReportingAvailable; },
            [this](const std::string& url) { openedURLs.push_back(url); },
            [this] { calls.push_back("activate"); },
            nlohmann::json{{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", "87"}},
            resources,
            {},
            dictionaryFile(),
            termStore ? termStore : std::shared_ptr<SettingsKnowledgeTermStore>(knowledgeStore),
            samples ? samples : std::shared_ptr<SettingsQualitySampleStore>(sampleStore),
            [this] { return reduceMotion; },
        };
    }

    // Records what the controller reports and answers its questions from the fixture's members.
    // Apart from the workflow context, the providers leave no entry in calls, so tests can compare
    // that list exactly without counting routine reads.
    VoiceWebSettingsWindowController::Closures makeClosures() {
        VoiceWebSettingsWindowController::Closures c;
        // This read is recorded because tests count how often the front application is looked at.
        // Without a frontContext the answer is a context with no application in it.
        c.workflowContextProvider = [this] {
            calls.push_back("workflowContext");
            return frontContext.value_or(VoiceRewriteContext(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                             std::nullopt, std::nullopt, std::nullopt, false, {}));
        };
        c.canChangeInputSettings = [] { return true; };
        c.onShortcutChanged = [this](const VoiceShortcut& s) { calls.push_back("shortcut:" + s.displayTitle(VoiceInterfaceLanguage::english)); };
        c.onShortcutCommandChanged = [this](VoiceShortcutQuickCommand q) { calls.push_back("command:" + std::string(rawValue(q))); };
        c.onInterfaceLanguageChanged = [this](VoiceInterfaceLocalePreference p) { calls.push_back("locale:" + std::string(rawValue(p))); };
        c.onOutputLanguageChanged = [this](VoiceOutputLanguage l) { calls.push_back("output:" + std::string(rawValue(l))); };
        c.rewriteModelStateProvider = [this] { return models; };
        c.recentWorkflowRecognitionProvider = [this] { return recent; };
        c.currentAppWorkflowStateProvider = [this] { return currentApp; };
        c.onRewriteModelChanged = [this](const std::string& id) { calls.push_back("model:" + id); };
        c.onRewriteStyleChanged = [this](VoiceRewriteStyle s) { calls.push_back("style:" + std::string(rawValue(s))); };
        // Gives one workflow a style of its own, so the state can show that the provider's answer
        // is used and not just the fallback.
        c.workflowRewriteStyleProvider = [](const std::string& workflow, VoiceRewriteStyle fallback) {
            return workflow == "social" ? VoiceRewriteStyle::socialExpert : fallback;
        };
        c.onWorkflowRewriteStyleChanged = [this](const std::string& w, VoiceRewriteStyle s) {
            calls.push_back("workflowStyle:" + w + "=" + std::string(rawValue(s)));
        };
        c.onCurrentAppWorkflowOverrideChanged = [this](const std::optional<std::string>& w) {
            calls.push_back("override:" + w.value_or("<none>"));
        };
        c.onShortcutRecordingStateChanged = [this](bool r) { calls.push_back(r ? "recording:on" : "recording:off"); };
        c.onRequestMicrophonePermission = [this] { calls.push_back("request:microphone"); };
        c.onRequestAccessibilityPermission = [this] { calls.push_back("request:accessibility"); };
        c.onRequestInputMonitoringPermission = [this] { calls.push_back("request:inputMonitoring"); };
        c.onRequestScreenRecordingPermission = [this] { calls.push_back("request:screenRecording"); };
        c.onAnonymousAnalyticsChanged = [this](bool on) { calls.push_back(on ? "analytics:on" : "analytics:off"); };
        c.onCrashReportingChanged = [this](bool on) { calls.push_back(on ? "crash:on" : "crash:off"); };
        c.onVisibilityChanged = [this](bool v) { calls.push_back(v ? "visible" : "hidden"); };
        return c;
    }

    // Leaves the page not ready, so no state has been pushed when this returns. Tests of loading
    // and of the cover start here.
    VoiceWebSettingsWindowController& make(VoiceWebSettingsWindowController::InitialValues initial = {}) {
        controller = VoiceWebSettingsWindowController::make(makeEnvironment(), initial, makeClosures());
        return *controller;
    }

    // Builds the controller and lets its page say "ready"; clears what that recorded.
    VoiceWebSettingsWindowController& makeReady() {
        make();
        page().postMessage({{"type", "ready"}});
        pump();
        calls.clear();
        // The scripts themselves stay, so lastState() works right after this; just the count for
        // newPushes() starts anew.
        pushesSeen = page().evaluatedScripts().size();
        return *controller;
    }

    // Runs what is due on the main queue and the io_context, and what the stores of `storeQueues` run for it.
    void pump() {
        // Main queue and io_context can hand work to each other, so a round gets past the polls
        // just after two of them in a row ran no handler. The limit of 1000 rounds keeps work that
        // posts itself again from hanging the test.
        for (int round = 0; round < 1000; ++round) {
            mainQueue.runUntilIdle();
            // An io_context that has run out of work is stopped, and poll() then returns 0 at
            // once, so each poll needs a restart before it.
            context.restart();
            if (context.poll() > 0) continue;
            mainQueue.runUntilIdle();
            context.restart();
            if (context.poll() > 0) continue;
            if (storeQueues.empty()) return;
            // Real stores finish their work on these queues, so wait for them and then run what
            // they sent back. If the poll still finds handlers, another round follows.
            for (const auto& queue : storeQueues) queue->waitUntilIdle();
            mainQueue.runUntilIdle();
            context.restart();
            if (context.poll() == 0) return;
        }
    }
    // The queues of real stores the settings window awaits.
    std::vector<std::shared_ptr<SerialQueue>> storeQueues;
    // Moves the simulated time, then handles what the timers that came due have started.
    void advance(double seconds) {
        mainQueue.advance(seconds);
        pump();
    }

    // The newest web view; make() has to run first, since there is none before a controller is
    // built.
    SimulatedWebView& page() { return *windows.webViews().back(); }
    SimulatedWindow& window() { return *windows.windows().back(); }

    // Pushes since the last call (or since the page became ready).
    std::size_t newPushes() {
        // Reading moves the mark, so a second call straight after gives 0. Every evaluated script
        // counts, whatever it says.
        const std::size_t total = page().evaluatedScripts().size();
        const std::size_t count = total - pushesSeen;
        pushesSeen = total;
        return count;
    }
    // The state object of the last push.
    nlohmann::json lastState() {
        const std::string& script = page().evaluatedScripts().back();
        const std::string prefix = "window.KestrovaSettings && window.KestrovaSettings.receiveState(";
        // rfind with position 0 is a starts-with test. EXPECT is used because gtest's ASSERT
        // macros need a function that returns void.
        EXPECT_EQ(script.rfind(prefix, 0), 0u);
        // Cuts off the opening of the call and its last two characters, which leaves the argument;
        // parse() throws if that is not JSON.
        return nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 2));
    }
    // Posts a message as the page does and lets it be handled.
    void post(const nlohmann::json& message) {
        page().postMessage(message);
        pump();
    }

    std::size_t pushesSeen = 0;
};

} // namespace kestrova::testing
