// A whole dictation on the simulated desktop: a text editor in front with a focused field, the keyboard the voice
// shortcut listens on, the chat-completion client on a loopback model, and either the real cloud recogniser on a
// loopback recogniser server with a simulated microphone, or the settable recogniser whose events the test
// delivers. The process-wide diagnostics logs are those of the final-text tests: files of this process, of which a
// fixture reads only the lines written since it was built.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
            platform.insertionDesktop = &insertion;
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
        auto loader = [baseURL] {
            return DeepSeekProviderPresets::configuration("deepseek", DeepSeekCredentials("sk-loopback"),
                                                          *URL::parse(baseURL), {});
        };
        rewriteService = std::make_shared<DeepSeekFinalRewriteService>(
            std::make_shared<CurlHTTPClient>(), false, std::make_shared<KestrovaAIGatewayClient>(tokenProvider),
            loader, DeepSeekRewritePolicies::standard(), *rewriteLog, settings);
    }
};

} // namespace kestrova::testing
