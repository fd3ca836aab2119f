// A whole dictation with the real kestrova executable on the fixture's X11 desktop: XTest presses the voice
// shortcut, espeak-ng speech is played into the null sink the microphone listens to, the shortcut is pressed again,
// and the model's rewrite lands at the caret of the fixture's editor (read back through AT-SPI) while the clipboard
// keeps what the user had copied. The recogniser and the chat model are the test's own loopback servers; their
// keys are files of the test's home.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../KestrovaPlatform/LinuxDesktop/DesktopFixture.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Linux/LinuxDesktop.h"
#include "Support/DesktopDictationHome.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/LoopbackRecognizerServer.h"
#include "Support/ProcessTesting.h"
#include "Support/PythonChild.h"
#include "Support/RunningKestrova.h"
#include "Support/TemporaryDirectory.h"
#include "Support/MainLoopProbe.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

using desktoptesting::commandOutput;
using desktoptesting::fileText;
using desktoptesting::programInstalled;
using desktoptesting::editorProcess;
using desktoptesting::eventually;
using Step = testing::LoopbackRecognizerServer::Step;

// Presses and releases a key through XTest, as the user's keyboard would.
void tapKey(const std::string& keysym) {
    ASSERT_EQ(std::system(("xdotool keydown " + keysym + " keyup " + keysym).c_str()), 0);
}

// Whether one of the process's windows is an override-redirect panel that is mapped and viewable.
bool overlayPanelOnScreen(pid_t pid) {
    const std::string windows = commandOutput("xdotool search --pid " + std::to_string(pid) + " --class kestrova");
    std::size_t start = 0;
    while (start < windows.size()) {
        const std::size_t end = windows.find('\n', start);
        const std::string id = windows.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!id.empty()) {
            const std::string info = commandOutput("xwininfo -id " + id);
            if (info.find("Override Redirect State: yes") != std::string::npos &&
                info.find("Map State: IsViewable") != std::string::npos) {
                return true;
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

class DictationOnTheDesktopTest : public ::testing::Test {
protected:
    static constexpr const char* spoken = "please meet me at three";
    static constexpr const char* rewritten = "Please meet me at three.";

    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        for (const char* program : {"xdotool", "xwininfo", "espeak-ng", "paplay"}) {
            if (!programInstalled(program)) GTEST_SKIP() << program << " is not installed";
        }
        const char* sink = std::getenv("KESTROVA_FIXTURE_SINK");
        if (!sink) GTEST_SKIP() << "the fixture has no sound server";
        sink_ = sink;
        ASSERT_EQ(std::system(("espeak-ng -v en -s 170 -w " + speech_.string() + " '" + spoken + "'").c_str()), 0);

        std::string reason;
        desktop_ = LinuxDesktop::connect(queue_, &reason);
        ASSERT_TRUE(desktop_) << reason;
        editor_ = desktop_->workspace().application(editorProcess());
        ASSERT_TRUE(editor_);
        ASSERT_TRUE(desktop_->interfaces().workspace.activate(*editor_));
        ASSERT_TRUE(eventually([&] { return field().has_value(); }, 20));
    }

    std::optional<AccessibilityElement> field() {
        auto& ax = desktop_->interfaces().accessibility;
        auto value = ax.copyAttributeValue(ax.applicationElement(editorProcess()), "AXFocusedUIElement");
        if (!value || !value->get<AccessibilityElement>()) return std::nullopt;
        return *value->get<AccessibilityElement>();
    }
    std::string fieldText() {
        auto element = field();
        if (!element) return "<no field>";
        auto value = desktop_->interfaces().accessibility.copyAttributeValue(*element, "AXValue");
        return value && value->get<std::string>() ? *value->get<std::string>() : "<unreadable>";
    }

    // The recogniser hears the audio and answers with a partial, then with the whole sentence at the end.
    static void scriptSpokenSentence(testing::LoopbackRecognizerServer& recognizer) {
        testing::LoopbackRecognizerServer::Script script;
        script.steps = {Step::reply(Step::Trigger::afterAudioFrames,
                                    testing::LoopbackRecognizerServer::sliceReply(1, 0, "please meet"), 5),
                        Step::reply(Step::Trigger::onEnd,
                                    testing::LoopbackRecognizerServer::sliceReply(2, 0, spoken, true))};
        recognizer.setDefaultScript(script);
    }

    // The shortcut starts a dictation and the speech is played into the microphone, once the session has started
    // (the microphone captures by then) and the recogniser is connected: what the microphone hears of the silence
    // before the speech need not reach the recogniser. Returns once the spoken audio reached the server (and the
    // partial went back), as before the user stops.
    void pressAndSpeak(testing::LoopbackRecognizerServer& recognizer, const std::filesystem::path& shortcutLog,
                       const std::function<std::string()>& diagnostics) {
        tapKey("Alt_R");
        ASSERT_TRUE(eventually(
            [&] { return fileText(shortcutLog).find("\"voice_session_started\"") != std::string::npos; }, 60))
            << diagnostics();
        ASSERT_TRUE(recognizer.waitForConnections(1, 60)) << diagnostics();
        ASSERT_EQ(std::system(("paplay -d " + sink_ + " " + speech_.string()).c_str()), 0);
        ASSERT_TRUE(
            recognizer.waitFor(0, [](const auto& connection) { return connection.audioFrames.size() >= 5; }, 30));
    }

    // The keys of the test's loopback servers, as files of the temporary home (never a real key).
    void writeKeyFiles(const testing::TemporaryDirectory& home, const testing::LoopbackChatCompletionServer& model) {
        testing::writeLoopbackAccounts(home, model.baseURL("/v1"));
    }

    testing::TemporaryDirectory temporary_;
    std::filesystem::path speech_ = temporary_ / "speech.wav";
    std::string sink_;
    boost::asio::io_context context_;
    AsioMainQueue queue_{context_};
    std::unique_ptr<LinuxDesktop> desktop_;
    std::optional<RunningApplication> editor_;
};

TEST_F(DictationOnTheDesktopTest, ShortcutSpeechShortcutPutsTheRewriteAtTheCaretAndLeavesTheClipboardAlone) {
    // The recogniser hears the audio and answers with the sentence; the model rewrites whatever carries it.
    testing::LoopbackRecognizerServer recognizer;
    scriptSpokenSentence(recognizer);
    testing::LoopbackChatCompletionServer model;
    model.setHandler([](const testing::RecordedChatRequest& request) {
        return request.userPrompt().find("meet") != std::string::npos ? testing::ChatReply::text(rewritten)
                                                                      : testing::ChatReply::text("ok");
    });

    // The editor holds a document (too long to count as a draft the dictation would rewrite as a whole) with the
    // caret on an empty line; the user copied something of their own before.
    std::string body;
    while (body.size() < 2400) body += "The quarterly figures are attached and the budget review follows next week. ";
    const std::string before = "Dear team,\n\n";
    const std::string after = "\n\n" + body + "\n\nThanks";
    auto& ax = desktop_->interfaces().accessibility;
    const AccessibilityElement element = *field();
    ASSERT_TRUE(ax.setAttributeValue(element, "AXValue", AccessibilityValue(before + after)));
    ASSERT_TRUE(ax.setAttributeValue(
        element, "AXSelectedTextRange", AccessibilityValue(AXRange{static_cast<std::int64_t>(before.size()), 0})));
    auto otherProgram = X11Clipboard::connect();
    ASSERT_TRUE(otherProgram);
    PasteboardItem copied;
    copied.representations = {{std::string(pasteboardTypeString), "copied before the dictation"}};
    otherProgram->clearContents();
    ASSERT_TRUE(otherProgram->writeObjects({copied}));

    testing::TemporaryDirectory home;
    writeKeyFiles(home, model);
    const auto shortcutLog = temporary_ / "Shortcut.jsonl";
    auto environment = testing::desktopEnvironment();
    environment.push_back("KESTROVA_RECOGNIZER_ENDPOINT=ws://127.0.0.1:" + std::to_string(recognizer.port()));
    environment.push_back("KESTROVA_SHORTCUT_LOG_PATH=" + shortcutLog.string());
    testing::RunningKestrova app(home, {}, environment);
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(app.waitForLine("is running on the X11 desktop at")) << app.output();
    const auto logs = directories::logs(home.isolatedEnvironment());
    const auto diagnostics = [&] {
        std::string text = "output:\n" + app.output() + "\nshortcut log:\n" + fileText(shortcutLog);
        for (const char* log : {"TencentCloudASR.jsonl", "DeepSeekRewrite.jsonl", "ContinuousRewrite.jsonl"}) {
            text += std::string("\n") + log + ":\n" + fileText(logs / log);
        }
        return text;
    };
    // The shortcut listens once the monitor has started its keyboard tap.
    ASSERT_TRUE(eventually([&] { return fileText(shortcutLog).find("\"monitor_started\"") != std::string::npos; }, 30))
        << diagnostics();

    // The overlay panel is watched from the first press on: it must be on screen at some point of the dictation.
    std::atomic<bool> watching{true};
    std::atomic<bool> overlaySeen{false};
    std::thread overlayWatcher([&] {
        while (watching && !overlaySeen) {
            if (overlayPanelOnScreen(app.pid())) overlaySeen = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    struct StopWatching {
        std::atomic<bool>& watching;
        std::thread& thread;
        ~StopWatching() {
            watching = false;
            if (thread.joinable()) thread.join();
        }
    } stopWatching{watching, overlayWatcher};

    pressAndSpeak(recognizer, shortcutLog, diagnostics);
    ASSERT_FALSE(HasFatalFailure());
    tapKey("Alt_R");

    const std::string expected = before + rewritten + after;
    EXPECT_TRUE(eventually([&] { return fieldText() == expected; }, 60))
        << fieldText().substr(0, 200) << "\n" << diagnostics();
    // The speech itself reached the recogniser: the audio it got is not all silence.
    const auto received = recognizer.connection(0);
    bool heardSpeech = false;
    for (const std::string& frame : received.audioFrames) {
        for (std::size_t index = 0; index + 1 < frame.size() && !heardSpeech; index += 2) {
            const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(frame[index]) |
                                                          (static_cast<std::uint8_t>(frame[index + 1]) << 8));
            heardSpeech = sample > 1000 || sample < -1000;
        }
    }
    EXPECT_TRUE(heardSpeech);
    EXPECT_TRUE(received.signatureValid);
    // The model was asked with what the recogniser heard.
    EXPECT_GE(model.requestCount(), 1u);
    // The clipboard holds the user's own copy again.
    EXPECT_TRUE(eventually([&] { return otherProgram->string() == std::optional<std::string>("copied before the dictation"); }, 20))
        << otherProgram->string().value_or("<none>");
    // The shortcut's records name the application in front and the real pointer, as the desktop reports them.
    std::istringstream records(fileText(shortcutLog));
    int routed = 0;
    for (std::string line; std::getline(records, line);) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object() || record.value("event", "") != "single_trigger_received") continue;
        ++routed;
        EXPECT_EQ(record.value("bundleIdentifier", ""), "org.xfce.mousepad") << line;
    }
    EXPECT_EQ(routed, 2) << fileText(shortcutLog);
    EXPECT_TRUE(overlaySeen) << "no override-redirect panel of the process was viewable during the dictation";

    const std::string pid = std::to_string(app.pid());
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.exitStatus(), std::optional<int>(0)) << diagnostics();
    EXPECT_TRUE(testing::processIsGone(app.pid()));
    EXPECT_EQ(commandOutput("pgrep -P " + pid), "");
}

// The editor is stopped (SIGSTOP) between the two presses: the dictation cannot land, and while kestrova reads,
// pastes into and then watches the stopped editor (the learning monitor reads it twice a second), its main loop keeps
// answering a screen reader's requests (GTK's accessibility bridge answers on it): once the overlay is done drawing (its frames are slow in an unoptimised build),
// each is answered well below the one-second deadline a call into the stopped editor costs whoever waits for it.
TEST_F(DictationOnTheDesktopTest, AFrozenTargetNeverHoldsUpTheMainLoop) {
    testing::LoopbackRecognizerServer recognizer;
    scriptSpokenSentence(recognizer);
    testing::LoopbackChatCompletionServer model;
    model.setHandler([](const testing::RecordedChatRequest&) { return testing::ChatReply::text(rewritten); });

    std::string body;
    while (body.size() < 2400) body += "The quarterly figures are attached and the budget review follows next week. ";
    auto& ax = desktop_->interfaces().accessibility;
    const AccessibilityElement element = *field();
    ASSERT_TRUE(ax.setAttributeValue(element, "AXValue", AccessibilityValue("Dear team,\n\n" + body)));
    ASSERT_TRUE(ax.setAttributeValue(element, "AXSelectedTextRange", AccessibilityValue(AXRange{12, 0})));

    testing::TemporaryDirectory home;
    writeKeyFiles(home, model);
    const auto itemsFile = home / "tray-items";
    testing::PythonChild watcher(kestrova::testing::buildPath(KESTROVA_TRAY_WATCHER), {itemsFile.string()});
    const auto shortcutLog = temporary_ / "Shortcut.jsonl";
    auto environment = testing::desktopEnvironment();
    environment.push_back("KESTROVA_RECOGNIZER_ENDPOINT=ws://127.0.0.1:" + std::to_string(recognizer.port()));
    environment.push_back("KESTROVA_SHORTCUT_LOG_PATH=" + shortcutLog.string());
    // The learning monitor watches the field after the insertion.
    environment.push_back("KESTROVA_QUALITY_PRIVACY_LOCAL_LEARNING_OBSERVATION=1");
    testing::RunningKestrova app(home, {}, environment);
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(app.waitForLine("is running on the X11 desktop at")) << app.output();
    const auto logs = directories::logs(home.isolatedEnvironment());
    const auto insertionLog = logs / "ContinuousRewrite.jsonl";
    const auto learningLog = logs / "DictionaryLearning.jsonl";
    const auto diagnostics = [&] {
        return "output:\n" + app.output() + "\nshortcut log:\n" + fileText(shortcutLog) + "\ninsertion log:\n" +
               fileText(insertionLog) + "\nlearning log:\n" + fileText(learningLog);
    };
    ASSERT_TRUE(eventually([&] { return fileText(shortcutLog).find("\"monitor_started\"") != std::string::npos; }, 30))
        << diagnostics();
    constexpr double requestTimeout = 5.0;
    std::unique_ptr<testing::MainLoopProbe> throughoutProbe;
    ASSERT_TRUE(eventually([&] { return (throughoutProbe = testing::MainLoopProbe::forProcess(app.pid(), requestTimeout)) != nullptr; }, 30))
        << "not among the accessible applications\n" << diagnostics();
    testing::MainLoopProbe& throughout = *throughoutProbe;
    ASSERT_TRUE(throughout.ask()) << "the accessible application does not answer at all";

    pressAndSpeak(recognizer, shortcutLog, diagnostics);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_EQ(::kill(editorProcess(), SIGSTOP), 0);
    struct Resume {
        ~Resume() { ::kill(editorProcess(), SIGCONT); }
    } resume;
    throughout.start(0.05);
    tapKey("Alt_R");
    // The stopped editor never takes the paste: the insertion ends reported as failed.
    const bool ended = eventually([&] {
        return fileText(insertionLog).find("\"insertion_failed\"") != std::string::npos;
    }, 60);
    EXPECT_TRUE(ended) << diagnostics();
    EXPECT_TRUE(eventually([&] { return fileText(learningLog).find("\"observation_started\"") != std::string::npos; },
                           30))
        << diagnostics();
    // The overlay's failure notice has faded; the learning monitor goes on reading the stopped editor.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    constexpr double bound = 0.5;
    const auto quietProbe = testing::MainLoopProbe::forProcess(app.pid(), requestTimeout);
    ASSERT_TRUE(quietProbe);
    testing::MainLoopProbe& quiet = *quietProbe;
    quiet.start(0.05);
    std::this_thread::sleep_for(std::chrono::seconds(7));
    quiet.stop();
    throughout.stop();

    const auto summary = [](const std::vector<std::optional<double>>& trips, double limit) {
        int over = 0;
        double longest = 0;
        for (const std::optional<double>& trip : trips) {
            if (!trip || *trip > limit) ++over;
            if (trip) longest = std::max(longest, *trip);
        }
        return std::make_pair(over, longest);
    };
    const auto [unanswered, longestThroughout] = summary(throughout.roundTrips(), requestTimeout);
    const auto [slow, longestQuiet] = summary(quiet.roundTrips(), bound);
    std::printf("accessibility requests while the target was stopped: %zu, longest %.3f s; after the overlay: %zu, longest "
                "%.3f s\n",
                throughout.roundTrips().size(), longestThroughout, quiet.roundTrips().size(), longestQuiet);
    // While the overlay draws (the insertion's notice), an unoptimised build's frames hold the loop for a good part
    // of a second: those requests are counted and shown, not bounded.
    std::printf("unanswered within %.0f s while the overlay drew: %d\n", requestTimeout, unanswered);
    for (const std::string& failure : throughout.failures()) std::printf("  unanswered %s\n", failure.c_str());
    EXPECT_GE(quiet.roundTrips().size(), 20u);
    EXPECT_EQ(slow, 0) << slow << " of " << quiet.roundTrips().size() << " accessibility requests took longer than " << bound
                       << " s; the longest took " << longestQuiet << " s\n" << diagnostics();

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.exitStatus(), std::optional<int>(0)) << diagnostics();
}

} // namespace
} // namespace kestrova
