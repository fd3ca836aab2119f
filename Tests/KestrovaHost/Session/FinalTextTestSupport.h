// What the tests of a dictation's end add to the shell: the delegate's rewrite service pointed at a loopback
// chat-completion server, a text editor on the simulated desktop as the session's target, the recording overlay, the
// session fields dictation start would set, and readers of the process-wide diagnostics logs that see only what a
// test wrote. Each test process writes its diagnostics logs into a folder of its own.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Rewriting/RewriteServiceTestSupport.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticsLogger.h"
#include "KestrovaHost/Shared/SpeculativeRewriteDiagnosticsLogger.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"
#include "SessionTestSupport.h"

namespace kestrova::testing {

// Set before any logger is first used, so the process-wide loggers of this test process share no file with other
// test processes running at the same time.
inline const bool diagnosticsLogsRedirected = [] {
    const char* home = std::getenv("HOME");
    const std::filesystem::path folder = std::filesystem::path(home ? home : "/tmp") / "session-diagnostics" /
                                         std::to_string(::getpid());
    ::setenv("KESTROVA_LOGS_DIR", folder.c_str(), 0);
    return true;
}();

// The lines a process-wide log gains after construction.
template <typename Logger>
class LogTail {
public:
    LogTail() : logger_(Logger::shared()) {
        logger_.waitUntilIdle();
        std::error_code error;
        const auto size = std::filesystem::file_size(logger_.fileURL(), error);
        offset_ = error ? 0 : size;
    }
    std::vector<nlohmann::json> records() {
        logger_.waitUntilIdle();
        std::vector<nlohmann::json> lines;
        std::ifstream file(logger_.fileURL());
        file.seekg(static_cast<std::streamoff>(offset_));
        for (std::string line; std::getline(file, line);) {
            if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }
    // The records whose "event" is `event`.
    std::vector<nlohmann::json> events(const std::string& event) {
        std::vector<nlohmann::json> found;
        for (nlohmann::json& record : records()) {
            if (record.value("event", "") == event) found.push_back(std::move(record));
        }
        return found;
    }

private:
    Logger& logger_;
    std::uintmax_t offset_ = 0;
};

struct FinalTextFixture {
    RewriteHarness rewriting;
    ShellFixture shell;
    SimulatedDesktop desktop{shell.mainQueue};
    std::shared_ptr<RecordingCaptionPanel> panel = std::make_shared<RecordingCaptionPanel>();
    SimulatedDesktop::ElementID editorField = 0;
    LogTail<ContinuousRewriteDiagnosticsLogger> continuousLog;
    LogTail<ScreenReplyDiagnosticsLogger> screenReplyLog;
    LogTail<SpeculativeRewriteDiagnosticsLogger> speculativeLog;

    // `singleLineField`: the editor's field is a one-line entry instead of a text area.
    explicit FinalTextFixture(std::string fieldText = "", bool singleLineField = false) {
        desktop.addApplication({RunningApplication{editorPID, "com.example.TextEditor", "Text Editor", std::nullopt}});
        SimulatedDesktop::ElementSpec window;
        window.role = "AXWindow";
        window.frame = AXRect{{0, 0}, {800, 600}};
        const auto windowID = desktop.addWindow(editorPID, window);
        SimulatedDesktop::ElementSpec field;
        field.role = singleLineField ? "AXTextField" : "AXTextArea";
        field.singleLine = singleLineField;
        field.frame = AXRect{{20, 40}, {760, 500}};
        field.hasText = true;
        field.text = std::move(fieldText);
        field.valueSettable = true;
        field.selectionSettable = true;
        editorField = desktop.addElement(windowID, field);
        desktop.setFocusedElement(editorPID, editorField);
        desktop.setFrontmostApplication(editorPID);
        shell.defaults->setBool(KestrovaAnalytics::consentKey, true);
        shell.configure = [this](AppDelegate::Platform& platform) {
            platform.overlayPanel = panel;
            platform.insertionDesktop.emplace(desktop.interfaces());
            platform.finalRewriteService = rewriting.service();
        };
    }

    // Log appends and requests still away resume tasks on the shell's io_context: they must all be back before the
    // shell destroys it.
    ~FinalTextFixture() {
        shell.delegate.reset();
        rewriting.server.releaseHeldReplies();
        shell.pumpUntil(
            [this] {
                rewriting.logger->waitUntilIdle();
                ScreenReplyDiagnosticsLogger::shared().waitUntilIdle();
                ContinuousRewriteDiagnosticsLogger::shared().waitUntilIdle();
                SpeculativeRewriteDiagnosticsLogger::shared().waitUntilIdle();
                shell.context.restart();
                shell.context.poll();
                return shell.context.stopped();
            },
            20);
    }

    AppDelegate& launch(RewriteProviderOptionsSource providers = {}) {
        shell.make(std::move(providers));
        return shell.launch();
    }
    AppDelegate& delegate() { return *shell.delegate; }
    VoiceSessionState& state() { return shell.delegate->state(); }
    std::optional<RunningApplication> editor() const { return desktop.application(editorPID); }

    // What dictation start leaves behind for a plain dictation into the editor.
    void beginDictation(std::optional<std::string> focusedDraft = std::nullopt, bool trusted = false) {
        VoiceSessionState& session = state();
        session.isCurrentSessionCancelled = false;
        session.didInsertCurrentSession = false;
        session.isRewritingCurrentSession = false;
        session.targetApplicationForCurrentSession = editor();
        session.rewriteContextForCurrentSession =
            VoiceRewriteContext("session-1", "Text Editor", "com.example.TextEditor", std::nullopt, "AXTextArea",
                                std::nullopt, std::nullopt, false, VoicePersonalDictionary{});
        session.focusedDraftForCurrentSession = std::move(focusedDraft);
        session.focusedDraftIsTrustedForCurrentSession = trusted;
        session.focusedDraftReadMethodForCurrentSession = FocusedTextAccessMethod::axValue;
    }

    void deliverFinal(const std::string& text) {
        delegate().insertFinalTextIfNeeded(VoiceRealtimeEvent::finalTranscript(text));
    }

    // Waits (real time, for the loopback server) until the session's rewrite task has ended.
    bool waitForRewriteTask(double seconds = 20) {
        return shell.pumpUntil([this] { return !state().rewriteTask || state().rewriteTask->isFinished(); }, seconds);
    }

    std::vector<KestrovaAnalytics::Event> analyticsEvents(const std::string& name) {
        std::vector<KestrovaAnalytics::Event> found;
        for (KestrovaAnalytics::Event& event : shell.queuedEvents()) {
            if (event.name == name) found.push_back(std::move(event));
        }
        return found;
    }

    std::string editorText() const { return desktop.text(editorField); }
    // Puts the caret after the field's text, where the user left off writing.
    void placeCaretAtEnd() {
        desktop.setSelection(editorField, AXRange{static_cast<std::int64_t>(text::toUTF16(editorText()).size()), 0});
    }

    // The requests of the rewrites themselves: an insertion also starts the language swap's prefetch translation,
    // which these tests do not count.
    std::vector<RecordedChatRequest> rewriteRequests() const {
        std::vector<RecordedChatRequest> found;
        for (RecordedChatRequest& request : rewriting.server.requests()) {
            const std::string system = request.systemPrompt();
            if (system.rfind("TRANSLATE to ", 0) == 0 || system.rfind("STRICT to ", 0) == 0) continue;
            found.push_back(std::move(request));
        }
        return found;
    }
    std::size_t rewriteRequestCount() const { return rewriteRequests().size(); }

    // Waits (real time) until the loopback server has received `count` requests, running the tasks that send them.
    bool waitForRequests(std::size_t count) {
        return shell.pumpUntil([this, count] { return rewriting.server.requestCount() >= count; });
    }
};

} // namespace kestrova::testing
