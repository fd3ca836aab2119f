// What the dictation tests share: for the start and event hub tests, a recogniser whose start runs on the delegate's
// background thread as the real one does (it can be held, or fail) and whose events the test sends from a thread of
// their own, and a shell with a recording overlay, a microphone and an insertion desktop holding a text editor; for
// the end-to-end tests, a whole dictation fixture (below).
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QualityStoreReading.h"
#include "KestrovaCore/Rewriting/DeepSeekCredentialStore.h"
#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteConfiguration.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Analytics/KestrovaAnalytics.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneTokenProvider.h"
#include "KestrovaHost/Rewriting/DeepSeekFinalRewriteService.h"
#include "KestrovaHost/Rewriting/DeepSeekRewritePolicies.h"
#include "KestrovaHost/Rewriting/KestrovaAIGatewayClient.h"
#include "KestrovaHost/Session/CloudRealtimeTranscription.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/DeepSeekRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticsLogger.h"
#include "KestrovaHost/Shared/SpeculativeRewriteDiagnosticsLogger.h"
#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Keyboard/KeyEvent.h"
#include "KestrovaPlatform/Network/CurlHTTPClient.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"
#include "FinalTextTestSupport.h"
#include "SessionTestSupport.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/LoopbackRecognizerRig.h"

namespace kestrova::testing {

class ThreadedRecognizer final : public RealtimeTranscriptionControlling {
public:
    struct StartRequest {
        std::optional<std::string> sessionID;
        VoicePersonalDictionary dictionary;
        std::optional<VoiceRewriteContext> context;
    };

    ~ThreadedRecognizer() override { release(); }

    RealtimeTranscriptionState state() const override {
        std::lock_guard lock(mutex_);
        return current_;
    }
    Status status() const override {
        std::lock_guard lock(mutex_);
        return {current_, keepsRetryRequest_, sessionID_};
    }
    std::optional<RealtimeTranscriptSnapshot> currentTranscriptSnapshot() const override {
        std::lock_guard lock(mutex_);
        return snapshot_;
    }
    void start(const std::optional<std::string>& sessionID, const VoicePersonalDictionary& personalDictionary,
               const std::optional<VoiceRewriteContext>& rewriteContext, EventHandler onEvent) override {
        std::unique_lock lock(mutex_);
        requests_.push_back({sessionID, personalDictionary, rewriteContext});
        handler_ = std::move(onEvent);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
        ++returnedStarts_;
        changed_.notify_all();
        if (failure_) throw std::runtime_error(*failure_);
        current_ = RealtimeTranscriptionState::running;
        sessionID_ = sessionID;
    }
    void finish() override {}
    // Held like a start; counted apart from the starts.
    void retryLastTransportFailure() override {
        std::unique_lock lock(mutex_);
        ++retries_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
    }
    void cancel() override {
        std::lock_guard lock(mutex_);
        ++cancels_;
        current_ = RealtimeTranscriptionState::idle;
    }

    // The next starts wait until release(); release() lets every waiting start return.
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }
    void failStarts(std::string message) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(message);
    }
    void setSnapshot(std::optional<RealtimeTranscriptSnapshot> snapshot) {
        std::lock_guard lock(mutex_);
        snapshot_ = std::move(snapshot);
    }
    void setSessionID(std::optional<std::string> sessionID) {
        std::lock_guard lock(mutex_);
        sessionID_ = std::move(sessionID);
    }

    // Whether status() reports a kept request for a transport retry (false unless set).
    void keepRetryRequest(bool kept) {
        std::lock_guard lock(mutex_);
        keepsRetryRequest_ = kept;
    }
    bool waitForRetries(int count, double seconds = 20.0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return retries_ >= count; });
    }

    std::vector<StartRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits (in real time, generously) until `count` starts have returned or thrown.
    bool waitForReturnedStarts(int count, double seconds = 20.0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return returnedStarts_ >= count; });
    }
    int cancels() const {
        std::lock_guard lock(mutex_);
        return cancels_;
    }
    // Waits (in real time, generously) until start has been called `count` times.
    bool waitForStarts(std::size_t count, double seconds = 20.0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return requests_.size() >= count; });
    }
    // Sends the events through the handler `start` received, from a thread that is not the main thread, as the
    // recogniser's network thread does; returns once they were all sent.
    void sendFromRecognizerThread(std::vector<VoiceRealtimeEvent> events) {
        EventHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        ASSERT_TRUE(handler) << "the recogniser was not started";
        std::thread([&] {
            for (const VoiceRealtimeEvent& event : events) handler(event);
        }).join();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool hold_ = false;
    std::optional<std::string> failure_;
    RealtimeTranscriptionState current_ = RealtimeTranscriptionState::idle;
    std::optional<std::string> sessionID_;
    std::optional<RealtimeTranscriptSnapshot> snapshot_;
    std::vector<StartRequest> requests_;
    EventHandler handler_;
    int cancels_ = 0;
    int returnedStarts_ = 0;
    bool keepsRetryRequest_ = false;
    int retries_ = 0;
};

class DictationTest : public ::testing::Test {
public:
    static constexpr std::int32_t editorPID = 4100;
    static constexpr std::int32_t browserPID = 4200;

    DictationTest() {
        SimulatedDesktop::ElementSpec window;
        window.role = "AXWindow";
        window.title = "Notes.txt";
        window.frame = AXRect{{0, 0}, {800, 600}};
        insertionDesktop.addApplication({RunningApplication{editorPID, "com.example.TextEditor", "Text Editor", std::nullopt}});
        editorField = insertionDesktop.addElement(insertionDesktop.addWindow(editorPID, window), field("Hello world"));
        insertionDesktop.setFocusedElement(editorPID, editorField);
        // A browser: what its fields hold must match our own last write before it counts as our draft.
        insertionDesktop.addApplication({RunningApplication{browserPID, "com.google.Chrome", "Google Chrome", std::nullopt}});
        browserField =
            insertionDesktop.addElement(insertionDesktop.addWindow(browserPID, window), field("Dear team, the draft"));
        insertionDesktop.setFocusedElement(browserPID, browserField);
        insertionDesktop.setFrontmostApplication(editorPID);

        shell.configure = [this](AppDelegate::Platform& platform) {
            platform.overlayPanel = panel;
            platform.insertionDesktop.emplace(insertionDesktop.interfaces());
            platform.microphoneAuthorization = microphone;
            std::shared_ptr<ThreadedRecognizer> shared = recognizer;
            platform.makeTranscriptionService = [shared] { return shared; };
        };
    }

    ~DictationTest() override {
        // A held start would keep the delegate's background queue, and so its destruction, waiting; the delegate
        // goes before the insertion desktop it reads.
        recognizer->release();
        shell.delegate.reset();
        shell.pump();
    }

    static SimulatedDesktop::ElementSpec field(std::string text) {
        SimulatedDesktop::ElementSpec spec;
        spec.role = "AXTextArea";
        spec.frame = AXRect{{20, 40}, {760, 500}};
        spec.hasText = true;
        spec.text = std::move(text);
        spec.valueSettable = true;
        spec.selectionSettable = true;
        return spec;
    }

    AppDelegate& delegate() { return *shell.delegate; }
    VoiceSessionState& state() { return shell.delegate->state(); }

    // Runs the main queue and the io_context one handler at a time until `done` holds (the start task stops at its
    // await of the field snapshot right after a step the test can see, so nothing after it runs); false after
    // `seconds` of real time, for work that waits on other threads.
    template <typename Predicate>
    bool stepUntil(Predicate done, double seconds = 20.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            shell.mainQueue.runUntilIdle();
            shell.context.restart();
            if (shell.context.poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Begins a dictation and waits until the start task has ended.
    void beginAndSettle() {
        delegate().beginTranscription();
        ASSERT_TRUE(shell.pumpUntil([&] { return !state().beginSessionTask.has_value(); }));
    }

    std::vector<nlohmann::json> routes(const std::string& event) {
        std::vector<nlohmann::json> matching;
        for (const nlohmann::json& record : shell.shortcutRecords()) {
            if (record["event"] == event) matching.push_back(record);
        }
        return matching;
    }
    // The session's route records in order, the shell's own (feature_not_available and the like) left out.
    std::vector<std::string> sessionRouteEvents() {
        std::vector<std::string> events;
        for (const nlohmann::json& record : shell.shortcutRecords()) {
            if (record["event"] != "feature_not_available") events.push_back(record["event"]);
        }
        return events;
    }
    // The milestones stored so far. Milestones are handed to the store's queue, not awaited: the ones handed over
    // before this call are written first, without running anything on the main queue meanwhile (a task stopped
    // at an await stays there).
    std::vector<std::string> milestoneStatuses() {
        shell.waitForStoreQueues();
        std::vector<std::string> statuses;
        for (const auto& milestone : storedMilestones(delegate())) {
            statuses.push_back(milestone.status);
        }
        return statuses;
    }

    ShellFixture shell;
    SimulatedDesktop insertionDesktop{shell.mainQueue};
    SimulatedDesktop::ElementID editorField = 0;
    SimulatedDesktop::ElementID browserField = 0;
    std::shared_ptr<RecordingCaptionPanel> panel = std::make_shared<RecordingCaptionPanel>();
    std::shared_ptr<SimulatedMicrophoneAuthorization> microphone =
        std::make_shared<SimulatedMicrophoneAuthorization>(CaptureAuthorizationStatus::authorized);
    std::shared_ptr<ThreadedRecognizer> recognizer = std::make_shared<ThreadedRecognizer>();
};

// A whole dictation on the simulated desktop: a text editor in front with a focused field, the keyboard the voice
// shortcut listens on, the chat-completion client on a loopback model, and either the real cloud recogniser on a
// loopback recogniser server with a simulated microphone, or the settable recogniser whose events the test
// delivers. The process-wide diagnostics logs are those of the final-text tests: files of this process, of which a
// fixture reads only the lines written since it was built.
struct DictationFixture : ShellFixture {
    static constexpr std::int32_t editorPID = 4101;
    static constexpr const char* editorBundle = "com.example.TextEditor";
    static constexpr const char* editorName = "Text Editor";
    static constexpr KeyCode shortcutKey = keycodes::rightOption;

    SimulatedDesktop insertion{mainQueue};
    SimulatedDesktop::ElementID editorWindow = 0;
    SimulatedDesktop::ElementID editorField = 0;
    LoopbackChatCompletionServer model;
    std::filesystem::path providerFile = folder / "support" / "DeepSeek.json";
    std::unique_ptr<DeepSeekRewriteDiagnosticsLogger> rewriteLog =
        std::make_unique<DeepSeekRewriteDiagnosticsLogger>(folder / "DeepSeekRewrite.jsonl");
    std::shared_ptr<DeepSeekFinalRewriteService> rewriteService;
    std::shared_ptr<RecordingCaptionPanel> panel = std::make_shared<RecordingCaptionPanel>();
    std::shared_ptr<SimulatedMicrophoneAuthorization> microphone =
        std::make_shared<SimulatedMicrophoneAuthorization>(CaptureAuthorizationStatus::authorized);
    // The real recogniser; none when the test delivers events through the settable one.
    std::unique_ptr<LoopbackRecognizerRig> rig;
    LogTail<ContinuousRewriteDiagnosticsLogger> continuousLog;
    LogTail<ScreenReplyDiagnosticsLogger> screenReplyLog;
    LogTail<SpeculativeRewriteDiagnosticsLogger> speculativeLog;

    enum class Recognizer { loopback, settable };

    explicit DictationFixture(Recognizer recognizer = Recognizer::loopback) {
        defaults->setBool(KestrovaAnalytics::consentKey, true);
        VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::plaintextDiagnostics, *defaults);
        buildEditor();
        desktop.setFrontmostApplication(RunningApplicationInfo{editorName, editorBundle}, false);
        buildRewriteService();
        if (recognizer == Recognizer::loopback) {
            rig = std::make_unique<LoopbackRecognizerRig>(folder / "TencentCloudASR.jsonl", defaults);
            microphone = rig->authorization;
        }
        configure = [this](AppDelegate::Platform& platform) {
            platform.overlayPanel = panel;
            platform.insertionDesktop.emplace(insertion.interfaces());
            platform.keyboard.emplace(desktop.platform());
            platform.finalRewriteService = rewriteService;
            platform.microphoneAuthorization = microphone;
            if (rig) {
                auto service = rig->service;
                platform.makeTranscriptionService = [service] {
                    return std::make_shared<CloudRealtimeTranscription>(service);
                };
            }
        };
    }

    ~DictationFixture() {
        // The delegate goes first, so nothing of it waits on the recogniser or the model any more. Requests still
        // in flight keep the rewrite service (and its HTTP thread) alive in their tasks until they are answered;
        // they must end before the main queue they report to goes away.
        model.releaseHeldReplies();
        delegate.reset();
        pumpUntil([&] { return rewriteService.use_count() == 1; }, 10);
        rewriteService.reset();
        pump();
        rig.reset();
    }

    // ---- The editor.
    std::string fieldText() const { return insertion.text(editorField); }
    void setFieldText(const std::string& text) {
        insertion.setText(editorField, text);
        const auto length = static_cast<std::int64_t>(text::toUTF16(text).size());
        insertion.setSelection(editorField, AXRange{length, 0});
    }
    std::optional<RunningApplication> editor() const { return insertion.application(editorPID); }
    // What the user had on the clipboard before dictating.
    void userCopies(const std::string& text) {
        PasteboardItem item;
        item.representations.emplace_back("public.utf8-plain-text", text);
        insertion.userCopies({item});
    }
    std::optional<std::string> clipboardText() const {
        for (const auto& item : insertion.pasteboardContents()) {
            for (const auto& [type, data] : item.representations) {
                if (type == "public.utf8-plain-text") return data;
            }
        }
        return std::nullopt;
    }

    // ---- Keys, on the main queue's time.
    // A short press of the voice shortcut; a press that starts a dictation fires once the multi-click window has
    // passed, so the fixture waits that out.
    void pressShortcut() {
        desktop.pressKey(shortcutKey);
        advance(0.05);
        desktop.releaseKey(shortcutKey);
        advance(0.3);
    }
    void tap(KeyCode key) {
        desktop.pressKey(key);
        advance(0.02);
        desktop.releaseKey(key);
        advance(0.02);
    }
    void pressEscape() { tap(keycodes::escape); }
    void tapShift() { tap(keycodes::leftShift); }

    // ---- The recogniser.
    // A session the loopback recogniser answers: live slices while the audio arrives, the final text at the end.
    static LoopbackRecognizerServer::Script recognizerScript(const std::vector<std::string>& partials,
                                                             const std::string& finalText) {
        using Step = LoopbackRecognizerServer::Step;
        LoopbackRecognizerServer::Script script;
        std::size_t frames = 2;
        for (const auto& partial : partials) {
            script.steps.push_back(Step::reply(Step::Trigger::afterAudioFrames,
                                               LoopbackRecognizerServer::sliceReply(1, 0, partial), frames));
            frames += 2;
        }
        script.steps.push_back(
            Step::reply(Step::Trigger::onEnd, LoopbackRecognizerServer::sliceReply(2, 0, finalText, true)));
        return script;
    }
    // Speech spoken by espeak-ng, or a tone where espeak-ng cannot run: the recogniser's answer is scripted
    // either way, the audio only has to reach the server.
    std::shared_ptr<const SimulatedAudioSignal> speech(const std::string& words = "please meet me at three") {
        const auto file = folder / "speech.wav";
        if (speakToWAV(words, file)) return SimulatedAudioSignal::fromWAVFile(file);
        return SimulatedAudioSignal::generated(16000, 1, {{1.0, 440, 0.3}});
    }
    RealtimeTranscriptionState recognizerState() const {
        return delegate ? const_cast<AppDelegate&>(*delegate).transcriptionService()->state()
                        : RealtimeTranscriptionState::idle;
    }
    // Waits (pumping the main queue) until the recogniser runs and its "session started" was handled.
    bool waitUntilRecording() {
        return pumpUntil([&] {
            return recognizerState() == RealtimeTranscriptionState::running && !delegate->state().beginSessionTask &&
                   delegate->state().activeVoiceSessionStartedAt.has_value();
        });
    }
    bool waitUntilServerHeardAudio(std::size_t connection = 0) {
        return pumpUntil([&] {
            return rig->server.connectionCount() > connection &&
                   !rig->server.connection(connection).audioFrames.empty();
        });
    }
    // Waits until the session's text reached the field (or the session ended without a rewrite running).
    bool waitUntilRewriteEnded() {
        return pumpUntil([&] {
            const auto& state = delegate->state();
            return state.didInsertCurrentSession && !state.isRewritingCurrentSession && !state.rewriteTask;
        });
    }

    // ---- The settable recogniser: events as the recogniser delivers them, through the handler `start` received.
    void deliver(const VoiceRealtimeEvent& event) {
        ASSERT_TRUE(recognizer->handler) << "the recogniser was not started";
        recognizer->handler(event);
        pump();
    }

    // ---- The model.
    // Answers each request with the reply of the first rule whose text appears in its prompts (a transcript, a text
    // to translate, an instruction); "ok" when none does. Translation prompts name the language they ask for, so a
    // rule can tell a translation from a rewrite of the same text.
    struct ModelRule {
        std::vector<std::string> contains;
        ChatReply reply;
    };
    void answerModel(std::vector<ModelRule> rules) {
        model.setHandler([rules = std::move(rules)](const RecordedChatRequest& request) {
            const std::string prompts = request.systemPrompt() + "\n" + request.userPrompt();
            for (const auto& rule : rules) {
                bool matches = true;
                for (const auto& part : rule.contains) matches = matches && prompts.find(part) != std::string::npos;
                if (matches) return rule.reply;
            }
            return ChatReply::text("ok");
        });
    }
    // The records of the rewrite log: one per step ("started", "succeeded", "failed") of each model request.
    std::vector<nlohmann::json> rewriteRecords() {
        rewriteLog->waitUntilIdle();
        std::vector<nlohmann::json> records;
        std::ifstream stream(rewriteLog->fileURL());
        for (std::string line; std::getline(stream, line);) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_object()) records.push_back(std::move(record));
        }
        return records;
    }
    // The operations of the requests the model received, in order.
    std::vector<std::string> modelOperations() {
        std::vector<std::string> operations;
        for (const auto& record : rewriteRecords()) {
            if (record.value("event", "") == "started") operations.push_back(record.value("operation", ""));
        }
        return operations;
    }

    // ---- What the system recorded.
    // Every event of the shortcut log: the monitor's key events and the session's route records, in order.
    std::vector<std::string> shortcutEvents() { return eventNames(shortcutRecords()); }
    std::optional<nlohmann::json> routeRecord(const std::string& event) {
        for (const auto& record : shortcutRecords()) {
            if (record.value("event", "") == event) return record;
        }
        return std::nullopt;
    }
    std::vector<nlohmann::json> continuousRecords() {
        pump();
        return continuousLog.records();
    }
    std::vector<nlohmann::json> speculativeRecords() {
        pump();
        return speculativeLog.records();
    }
    std::vector<nlohmann::json> screenReplyRecords() {
        pump();
        return screenReplyLog.records();
    }
    static std::vector<std::string> eventNames(const std::vector<nlohmann::json>& records) {
        std::vector<std::string> names;
        for (const auto& record : records) names.push_back(record.value("event", ""));
        return names;
    }
    // Queued analytics events of one name, as their properties.
    std::vector<KestrovaAnalytics::Properties> analyticsEvents(const std::string& name) {
        pump();
        std::vector<KestrovaAnalytics::Properties> found;
        for (const auto& event : queuedEvents()) {
            if (event.name == name) found.push_back(event.properties);
        }
        return found;
    }
    std::optional<KestrovaAnalytics::Properties> aiOperation(const std::string& operation) {
        for (auto& properties : analyticsEvents("ai.operation.completed")) {
            if (properties["operation"] == operation) return properties;
        }
        return std::nullopt;
    }

    // ---- Comparing sequences of names.
    // Whether `expected` occurs in `actual` in this order, other entries in between allowed.
    static bool containsInOrder(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
        std::size_t next = 0;
        for (const auto& entry : actual) {
            if (next < expected.size() && entry == expected[next]) ++next;
        }
        return next == expected.size();
    }

    static std::string joined(const std::vector<std::string>& entries) {
        std::string result;
        for (const auto& entry : entries) result += (result.empty() ? "" : ", ") + entry;
        return result;
    }

private:
    void buildEditor() {
        insertion.setAccessibilityClock(&clock);
        insertion.addApplication({RunningApplication{editorPID, editorBundle, editorName, std::nullopt}});
        SimulatedDesktop::ElementSpec window;
        window.role = "AXWindow";
        window.title = "Notes.txt";
        window.frame = AXRect{{0, 0}, {800, 600}};
        editorWindow = insertion.addWindow(editorPID, window);
        SimulatedDesktop::ElementSpec field;
        field.role = "AXTextArea";
        field.description = "Body";
        field.frame = AXRect{{20, 40}, {760, 500}};
        field.hasText = true;
        field.valueSettable = true;
        field.selectionSettable = true;
        field.reportsCharacterCount = true;
        editorField = insertion.addElement(editorWindow, field);
        insertion.setFocusedWindow(editorPID, editorWindow);
        insertion.setFocusedElement(editorPID, editorField);
        insertion.setFrontmostApplication(editorPID);
    }

    void buildRewriteService() {
        const std::string baseURL = model.baseURL("/v1");
        std::filesystem::create_directories(providerFile.parent_path());
        filesystem::writeFileAtomically(
            providerFile,
            nlohmann::json{{"activeProvider", "deepseek"},
                           {"providers", {{"deepseek", {{"apiKey", "sk-loopback"}, {"baseURL", baseURL}}}}}}
                .dump());
        auto tokenProvider = std::make_shared<KestrovaControlPlaneTokenProvider>(std::nullopt, secrets);
        DeepSeekFinalRewriteService::Settings settings{
            defaults, [] { return Environment{}; },
            nlohmann::json{{"CFBundleShortVersionString", "2.3.4"}, {"CFBundleVersion", "567"}}, providerFile,
            std::nullopt};
        // Read from the provider file on every request, as the application's loader does.
        auto loader = [file = providerFile] {
            return DeepSeekCredentialStore::loadConfiguration(Environment{}, file, std::nullopt);
        };
        rewriteService = std::make_shared<DeepSeekFinalRewriteService>(
            std::make_shared<CurlHTTPClient>(), false, std::make_shared<KestrovaAIGatewayClient>(tokenProvider),
            loader, DeepSeekRewritePolicies::standard(), *rewriteLog, settings);
    }
};

} // namespace kestrova::testing
