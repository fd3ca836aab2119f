// A whole application shell on the simulated desktop and virtual time, for the shell's tests: the delegate with
// in-memory defaults and secrets, a recording overlay, a recogniser whose state the test sets, a shortcut log in a
// temporary folder, and an update facility whose start succeeds or fails as the test says.
#pragma once

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <memory>
#include <optional>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "KestrovaCore/Rewriting/VoiceAppWorkflowAssignmentStore.h"
#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaHost/Analytics/KestrovaAnalytics.h"
#include "KestrovaHost/Session/AppDelegate.h"
#include "KestrovaPlatform/Application/SimulatedApplicationPlatform.h"
#include "KestrovaPlatform/CrashReporting/RecordingCrashReporter.h"
#include "KestrovaPlatform/Keyboard/SimulatedKeyboard.h"
#include "KestrovaPlatform/Runtime/TaskSleeper.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

// A menu title as the fixture's Chinese desktop shows it.
inline std::string zh(VoiceInterfaceStringKey key) {
    return VoiceInterfaceStrings::text(key, VoiceInterfaceLanguage::simplifiedChinese);
}
inline std::string zh(VoiceInterfaceStringKey key, const std::string& argument) {
    return VoiceInterfaceStrings::text(key, VoiceInterfaceLanguage::simplifiedChinese,
                                       {VoiceInterfaceStrings::Argument(argument)});
}

class RecordingOverlay final : public SessionOverlayControlling {
public:
    struct Status {
        std::string message;
        bool isError = false;
        double autoHideDelay = 0;
    };
    void setOnContextualResultHidden(std::function<void()> callback) override { onHidden = std::move(callback); }
    void reset() override { ++resets; }
    void setSessionOutputLanguage(VoiceOutputLanguage language) override { sessionLanguages.push_back(language); }
    void showStatus(const std::string& message, bool isError, double autoHideDelay) override {
        statuses.push_back({message, isError, autoHideDelay});
    }

    std::function<void()> onHidden;
    int resets = 0;
    std::vector<VoiceOutputLanguage> sessionLanguages;
    std::vector<Status> statuses;
};

class SettableRecognizer final : public RealtimeTranscriptionControlling {
public:
    RealtimeTranscriptionState state() const override { return current; }
    Status status() const override { return {current, keepsRetryRequest, sessionID}; }
    std::optional<RealtimeTranscriptSnapshot> currentTranscriptSnapshot() const override { return snapshot; }
    void start(const std::optional<std::string>&, const VoicePersonalDictionary&,
               const std::optional<VoiceRewriteContext>&, EventHandler onEvent) override {
        ++starts;
        if (startFailure) throw std::runtime_error(*startFailure);
        handler = std::move(onEvent);
    }
    void finish() override { ++finishes; }
    void retryLastTransportFailure() override {
        ++retries;
        if (onRetry) onRetry();
        if (retryFailure) throw std::runtime_error(*retryFailure);
    }
    void cancel() override { ++cancels; }
    RealtimeTranscriptionState current = RealtimeTranscriptionState::idle;
    bool keepsRetryRequest = false;
    // When set, a start fails with this message.
    std::optional<std::string> startFailure;
    // When set, a retry fails with this message.
    std::optional<std::string> retryFailure;
    // Runs inside a retry, on the thread that retries.
    std::function<void()> onRetry;
    std::optional<std::string> sessionID;
    std::optional<RealtimeTranscriptSnapshot> snapshot;
    EventHandler handler;
    std::atomic<int> starts = 0; // a start runs off the main thread
    int finishes = 0;
    std::atomic<int> retries = 0; // a reconnect retries off the main thread
    int cancels = 0;
};

class StartableUpdateFacility final : public SoftwareUpdateFacility {
public:
    class Updater final : public SoftwareUpdater {
    public:
        explicit Updater(StartableUpdateFacility& facility) : facility_(facility) {}
        void start() override {
            if (facility_.startFails) throw SoftwareUpdateError("The updater is not configured");
        }
        void checkForUpdates() override { ++facility_.checks; }

    private:
        StartableUpdateFacility& facility_;
    };
    std::unique_ptr<SoftwareUpdater> makeUpdater(SoftwareUpdateUserDriver&, SoftwareUpdaterDelegate&) override {
        return std::make_unique<Updater>(*this);
    }
    void showStandardUpdateFound(const SoftwareUpdateItem&, std::function<void(bool)>) override {}
    bool startFails = false;
    int checks = 0;
};

struct ShellFixture {
    TemporaryDirectory folder;
    boost::asio::io_context context;
    ManualMainQueue mainQueue;
    MainQueueSleeper sleeper{mainQueue};
    // Real wall time to start with: the analytics queue judges event ages by the system clock.
    ManualClock clock{std::chrono::system_clock::now()};
    SimulatedApplicationPlatform application;
    SimulatedKeyboard desktop{mainQueue};
    FixedSystemLocale locale{{"zh-Hans-CN"}, "zh_CN"};
    std::unique_ptr<ShortcutDiagnosticsLogger> shortcutLogger =
        std::make_unique<ShortcutDiagnosticsLogger>(folder / "Shortcut.jsonl", clock);
    Environment environment = folder.isolatedEnvironment();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    nlohmann::json bundleInfo = {{"CFBundleIdentifier", "com.kestrova.app"},
                                 {"CFBundleShortVersionString", "2.3.4"},
                                 {"CFBundleVersion", "567"}};
    std::shared_ptr<InMemorySecretStore> secrets = std::make_shared<InMemorySecretStore>();
    std::shared_ptr<RecordingCrashReporter> crashReporter = std::make_shared<RecordingCrashReporter>();
    std::shared_ptr<StartableUpdateFacility> updateFacility = std::make_shared<StartableUpdateFacility>();
    std::shared_ptr<CapturingConsole> console = std::make_shared<CapturingConsole>();
    std::filesystem::path analyticsQueue = folder / "events.jsonl";
    std::shared_ptr<RecordingOverlay> overlay = std::make_shared<RecordingOverlay>();
    std::shared_ptr<SettableRecognizer> recognizer = std::make_shared<SettableRecognizer>();
    std::shared_ptr<HTTPClient> session = sharedHTTPClient();
    std::unique_ptr<AppDelegate> delegate;
    // Called with the platform just before the delegate is built (a session test's overlay, desktop, services).
    std::function<void(AppDelegate::Platform&)> configure;

    ShellFixture() {
        desktop.setFrontmostApplication(RunningApplicationInfo{"Notes", "com.example.notes"}, false);
        // A user who has finished the welcome flow: launch offers no welcome window unless a test clears this.
        defaults->setInteger(AppDelegate::welcomeCompletedSchemaVersionKey, 2);
        // The fixtures' own applications are placed in the general workflow already, so a rewrite never asks the
        // loopback model to classify them in between the requests a test counts (the learning hooks' tests cover
        // that classification with applications of their own).
        VoiceAppWorkflowAssignmentStore assignments(defaults, VoiceAppWorkflowAssignmentStore::standardManualOverridesKey,
                                                    VoiceAppWorkflowAssignmentStore::standardLearnedAssignmentsKey, clock);
        for (const char* bundle : {"com.example.TextEditor", "com.example.notes", "com.example.other",
                                   "com.example.viewer", "com.example.Blind"}) {
            assignments.saveLearnedAssignment(bundle, std::nullopt, "general", 1.0, "test fixture");
        }
    }

    ~ShellFixture() {
        delegate.reset();
        pump();
        shortcutLogger->waitUntilIdle();
    }

    AppDelegate& make(RewriteProviderOptionsSource providers = {}) {
        AppDelegate::Platform platform{mainQueue,     context,       sleeper,     clock,        application,
                                       application,   application,   application, desktop,      locale,
                                       *shortcutLogger, environment, defaults,    bundleInfo,   folder.path(),
                                       session,       secrets,       crashReporter, updateFacility, console};
        platform.analyticsQueueFile = analyticsQueue;
        platform.captionPanel = overlay;
        std::shared_ptr<SettableRecognizer> shared = recognizer;
        platform.makeTranscriptionService = [shared] { return shared; };
        // After the defaults above, so a session test may bring a recogniser of its own.
        if (configure) configure(platform);
        platform.availableProviderOptions = std::move(providers);
        delegate = std::make_unique<AppDelegate>(std::move(platform));
        return *delegate;
    }

    AppDelegate& launch() {
        if (!delegate) make();
        delegate->applicationDidFinishLaunching();
        // The seeded preferences are stored before anything the launch queued reads or writes the file again.
        delegate->preferencesQueue()->waitUntilIdle();
        pump();
        return *delegate;
    }

    // Runs everything that is due now on the main queue and the io_context, and the work the delegate's stores run
    // on their own queues for it (their answers come back to the main queue).
    void pump() {
        for (int round = 0; round < 1000; ++round) {
            if (turn() > 0) continue;
            if (turn() > 0) continue;
            if (!delegate || !waitsForStoreQueues) return;
            waitForStoreQueues();
            if (turn() == 0) return;
        }
    }

    // One turn of the main queue and the io_context: the handlers due now. Records the longest turn.
    std::size_t turn() {
        const auto started = std::chrono::steady_clock::now();
        mainQueue.runUntilIdle();
        context.restart();
        const std::size_t handlers = context.poll();
        longestTurn = std::max(longestTurn, std::chrono::steady_clock::now() - started);
        return handlers;
    }
    // Off while a test holds a store up on purpose: pump() then runs only what the main thread has.
    bool waitsForStoreQueues = true;
    std::chrono::steady_clock::duration longestTurn{};

    // Waits until the delegate's stores have run what was handed to them so far.
    void waitForStoreQueues() {
        delegate->waitUntilQualityStoreWorkHasRun();
        delegate->personalDictionaryQueue()->waitUntilIdle();
        delegate->settingsSecretsQueue()->waitUntilIdle();
        delegate->preferencesQueue()->waitUntilIdle();
    }

    // Pumps until `done` holds, for work that waits on real sockets; false after `seconds` of real time.
    template <typename Predicate>
    bool pumpUntil(Predicate done, double seconds = 20.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pump();
        return true;
    }

    // Tasks started meanwhile begin their waits first, so they wait from now.
    void advance(double seconds) {
        pump();
        mainQueue.advance(seconds);
        clock.advance(seconds);
        pump();
    }

    std::vector<nlohmann::json> shortcutRecords() {
        pump();
        shortcutLogger->waitUntilIdle();
        std::vector<nlohmann::json> records;
        std::ifstream stream(folder / "Shortcut.jsonl");
        for (std::string line; std::getline(stream, line);) {
            if (!line.empty()) records.push_back(nlohmann::json::parse(line));
        }
        return records;
    }

    std::vector<KestrovaAnalytics::Event> queuedEvents() {
        KestrovaAnalytics::waitForQueuedWork();
        return KestrovaAnalytics::readEvents(analyticsQueue, clock.now());
    }
};

} // namespace kestrova::testing
