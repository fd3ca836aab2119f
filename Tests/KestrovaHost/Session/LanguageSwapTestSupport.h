// The language swap's tests: the shell on virtual time with a text editor on the simulated desktop, the rewrite
// service against a loopback chat-completion server that translates by a small phrase table, a recording overlay,
// and the continuous-rewrite log in the test's own folder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../Rewriting/RewriteServiceTestSupport.h"
#include "KestrovaHost/Session/PostInsertionLanguageSwapTranslation.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"
#include "SessionTestSupport.h"
#include "Support/ThreadWatchingAccessibility.h"

namespace kestrova::testing {

inline const std::string chineseText = "你好世界，今天天气很好，我们下午三点开会讨论项目进度。";
inline const std::string englishText =
    "Hello world, the weather is nice today, and we meet at three to discuss the project.";

class LanguageSwapTest : public ::testing::Test {
public:
    static constexpr std::int32_t editorPID = 101;
    static constexpr std::int32_t otherPID = 404;

    // With `accessibilityWaits` the delegate takes the desktop's accessibility for the real desktop's (see
    // InsertionSessionTest): its calls are made on the accessibility queue and counted by thread in `watching`.
    explicit LanguageSwapTest(bool accessibilityWaits = false) {
        SimulatedDesktop::ElementSpec window;
        window.role = "AXWindow";
        window.frame = AXRect{{0, 0}, {800, 600}};
        window.title = "Notes.txt";
        desktop.addApplication({RunningApplication{editorPID, "com.example.TextEditor", "Text Editor", std::nullopt}});
        desktop.addApplication({RunningApplication{otherPID, "com.example.other", "Other", std::nullopt}});
        const auto editorWindow = desktop.addWindow(editorPID, window);
        SimulatedDesktop::ElementSpec text;
        text.role = "AXTextArea";
        text.frame = AXRect{{20, 40}, {760, 500}};
        text.hasText = true;
        text.valueSettable = true;
        text.selectionSettable = true;
        field = desktop.addElement(editorWindow, text);
        desktop.setFocusedElement(editorPID, field);
        desktop.setFrontmostApplication(editorPID);

        rewrite.server.setHandler([this](const RecordedChatRequest& request) { return answer(request); });
        shell.configure = [this, accessibilityWaits](AppDelegate::Platform& platform) {
            platform.overlayPanel = panel;
            platform.insertionDesktop.emplace(desktop.interfaces());
            if (accessibilityWaits) {
                platform.insertionDesktop.emplace(withWaitingAccessibility(desktop.interfaces(), watching));
            }
            platform.finalRewriteService = rewrite.service();
            platform.continuousRewriteLogger = logger.get();
        };
        shell.launch();
        // Analytics events are kept only with the user's consent.
        shell.defaults->setBool(KestrovaAnalytics::consentKey, true);
    }

    ~LanguageSwapTest() override {
        setHoldReplies(false);
        shell.delegate.reset();
        shell.pump();
        logger->waitUntilIdle();
        ownedDesktop.reset();
    }

    AppDelegate& delegate() { return *shell.delegate; }
    VoiceSessionState& state() { return shell.delegate->state(); }
    std::optional<RunningApplication> editor() const { return desktop.application(editorPID); }

    // The model's translation of a known text; anything else fails with a 500. While replies are held the answer
    // waits (on the server's thread) until they are let go.
    ChatReply answer(const RecordedChatRequest& request) {
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(20), [this] { return !holdReplies; });
        if (failStatus != 0) return ChatReply::error(failStatus, R"({"error":{"message":"unavailable"}})");
        const std::string source = request.userPrompt();
        if (source.find(chineseText) != std::string::npos) return ChatReply::text(englishText);
        if (source.find(englishText) != std::string::npos) return ChatReply::text(chineseText);
        return ChatReply::error(500, R"({"error":{"message":"unknown text"}})");
    }
    void setFailStatus(int status) {
        std::lock_guard lock(mutex);
        failStatus = status;
    }
    void setHoldReplies(bool hold) {
        {
            std::lock_guard lock(mutex);
            holdReplies = hold;
        }
        released.notify_all();
    }
    // Pumps the shell until the server has received `count` requests in all.
    bool waitForRequests(std::size_t count) {
        return shell.pumpUntil([&] { return rewrite.server.requestCount() >= count; });
    }

    static PostInsertionLanguageSwapSeed seed(VoiceOutputLanguage language,
                                              std::map<VoiceOutputLanguage, std::string> known = {},
                                              bool allowsTrustedDraftFallback = false) {
        return PostInsertionLanguageSwapSeed{PostInsertionLanguageSwapGenerationInput::rewrite("source words"),
                                             language, VoiceRewriteStyle::standard, allowsTrustedDraftFallback,
                                             std::move(known)};
    }

    // Pastes `text` at the caret of the editor as the insertion flow would, and lets the paste land.
    // Two fields of the editor that answer no text, `unreadable` and `other`, in a window of their own.
    struct UnreadableFields {
        SimulatedDesktop::ElementID unreadable;
        SimulatedDesktop::ElementID other;
    };
    UnreadableFields addUnreadableFields() {
        SimulatedDesktop::ElementSpec blind;
        blind.role = "AXTextArea";
        blind.hasText = true;
        blind.valueReadable = false;
        blind.answersStringForRange = false;
        blind.frame = AXRect{{20, 560}, {760, 30}};
        blind.identifier = "blind";
        const auto window = desktop.addWindow(editorPID, SimulatedDesktop::ElementSpec{.role = "AXWindow"});
        const SimulatedDesktop::ElementID unreadable = desktop.addElement(window, blind);
        blind.identifier = "other";
        blind.frame = AXRect{{20, 600}, {760, 30}};
        return {unreadable, desktop.addElement(window, blind)};
    }

    void paste(const std::string& text) {
        delegate().textInserter().insert(text, editor());
        shell.advance(0.1);
    }
    // Replaces the editor's whole text through its value attribute.
    void writeValue(const std::string& text) {
        delegate().textInserter().replaceFocusedDraft(text, editor());
        shell.advance(0.05);
    }

    void remember(const std::string& text, const PostInsertionLanguageSwapSeed& swapSeed,
                  VoiceContinuousRewriteInsertionMode mode = VoiceContinuousRewriteInsertionMode::insertAtCursor) {
        delegate().rememberPostInsertionLanguageSwapCandidate(text, swapSeed, plainContext(), editor(), mode);
    }

    // Pastes Chinese text and registers it; waits until the English prefetch is stored.
    void insertChineseAndPrefetch() {
        paste(chineseText);
        remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese));
        ASSERT_TRUE(shell.pumpUntil([this] {
            const auto& candidate = state().postInsertionLanguageSwapState;
            return candidate && candidate->canonicalOutputs.contains(VoiceOutputLanguage::english);
        }));
    }

    void tap() { delegate().handlePostInsertionOutputLanguageToggleIfPossible(shell.clock.now()); }

    // Runs until no swap has been in progress for half a second of virtual time (waits on the loopback server in
    // real time, on the read-back in virtual time).
    void finishSwap() {
        shell.pump();
        int idleSteps = 0;
        for (int step = 0; step < 400 && idleSteps < 10; ++step) {
            const bool busy = state().rewriteTask.has_value() || state().isRewritingCurrentSession;
            shell.pumpUntil([] { return true; });
            shell.advance(0.05);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            idleSteps = busy ? 0 : idleSteps + 1;
        }
    }

    std::string fieldText() const { return desktop.text(field); }

    template <typename T>
    T run(Task<T> task) {
        auto result = std::make_shared<std::optional<T>>();
        auto body = [](Task<T> inner, std::shared_ptr<std::optional<T>> out) -> Task<void> {
            *out = co_await std::move(inner);
        };
        spawnTask(shell.context, body(std::move(task), result));
        shell.pumpUntil([&] { return result->has_value(); });
        return **result;
    }

    // Lines of the test's continuous-rewrite log.
    std::vector<nlohmann::json> diagnostics() {
        shell.pump();
        logger->waitUntilIdle();
        std::ifstream stream(logger->fileURL());
        std::vector<nlohmann::json> lines;
        for (std::string line; std::getline(stream, line);) {
            if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }
    std::vector<std::string> diagnosticReasons(const std::string& event) {
        std::vector<std::string> reasons;
        for (const auto& line : diagnostics()) {
            if (line.value("event", "") == event) reasons.push_back(line.value("reason", ""));
        }
        return reasons;
    }
    // (event, route action) of the shortcut log's records.
    std::vector<std::pair<std::string, std::string>> routes() {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& record : shell.shortcutRecords()) {
            found.emplace_back(record.value("event", ""), record.value("routeAction", ""));
        }
        return found;
    }
    std::vector<std::map<std::string, std::string>> settingChanges() {
        std::vector<std::map<std::string, std::string>> found;
        for (const auto& event : shell.queuedEvents()) {
            if (event.name == "setting.changed") found.push_back(event.properties);
        }
        return found;
    }

    std::mutex mutex;
    std::condition_variable released;
    int failStatus = 0;
    bool holdReplies = false;
    RewriteHarness rewrite;
    ShellFixture shell;
    // Goes after the delegate that writes into it.
    std::unique_ptr<SimulatedDesktop> ownedDesktop = std::make_unique<SimulatedDesktop>(shell.mainQueue);
    SimulatedDesktop& desktop = *ownedDesktop;
    ThreadWatchingAccessibility watching{desktop.accessibility()};
    std::unique_ptr<ContinuousRewriteDiagnosticsLogger> logger =
        std::make_unique<ContinuousRewriteDiagnosticsLogger>(shell.folder / "ContinuousRewrite.jsonl", shell.clock);
    SimulatedDesktop::ElementID field = 0;
    std::shared_ptr<RecordingCaptionPanel> panel = std::make_shared<RecordingCaptionPanel>();
};

} // namespace kestrova::testing
