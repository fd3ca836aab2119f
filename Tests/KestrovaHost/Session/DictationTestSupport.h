// What the dictation start and event hub tests share: a recogniser whose start runs on the delegate's background
// thread as the real one does (it can be held, or fail) and whose events the test sends from a thread of their own,
// and a shell with a recording overlay, a microphone and an insertion desktop holding a text editor.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "KestrovaPlatform/Audio/SimulatedMicrophoneAuthorization.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"
#include "SessionTestSupport.h"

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
            platform.insertionDesktop = &insertionDesktop;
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
    std::vector<std::string> milestoneStatuses() {
        std::vector<std::string> statuses;
        for (const auto& milestone : delegate().qualitySessionMilestones().currentSession()) {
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

} // namespace kestrova::testing
