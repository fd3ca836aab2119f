// The screen-aware gestures with the real kestrova executable on the fixture's X11 desktop, read from the real
// screen by the X11 capture (without our own panels) and Tesseract. The recogniser and the chat model are the test's
// own loopback servers.
// - The held question: a double press of the voice shortcut held down, a rectangle dragged over the editor's lines
//   meanwhile, a spoken question, and the release: the model is asked with the recognised text.
// - The quick command on screen text: the same gesture without a word spoken runs the quick command on the
//   recognised text and shows its answer, typing nothing.
// - The screen reply: a long press over our own GTK chat window with a spoken instruction: the conversation above the
//   composer is read, labelled by speaker, sent to the model, and the drafted reply typed into the composer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../KestrovaPlatform/LinuxDesktop/DesktopFixture.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "Support/DesktopDictationHome.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/LoopbackRecognizerServer.h"
#include "Support/ProcessTesting.h"
#include "Support/PythonChild.h"
#include "Support/RunningKestrova.h"
#include "Support/TemporaryDirectory.h"
// Last: the X headers it brings define macros (Status, Bool) that other headers use as names.
#include "KestrovaPlatform/Linux/LinuxDesktop.h"

namespace kestrova {
namespace {

using desktoptesting::commandOutput;
using desktoptesting::fileText;
using desktoptesting::programInstalled;
using desktoptesting::editorProcess;
using desktoptesting::eventually;
using Step = testing::LoopbackRecognizerServer::Step;
using Recognizer = testing::LoopbackRecognizerServer;

int shellValue(const std::string& shell, const std::string& name) {
    const auto at = shell.find(name + "=");
    return at == std::string::npos ? -1 : std::atoi(shell.c_str() + at + name.size() + 1);
}

// Our own GTK chat window (Fixtures/chat_window.py), started and ended by the test.
class ChatWindow {
public:
    ChatWindow(const std::filesystem::path& conversation, int width, int height, const std::string& title)
        : script_(scriptPath(), {std::to_string(width), std::to_string(height), title, conversation.string()}) {}
    pid_t pid() const { return script_.pid(); }

private:
    static std::string scriptPath() {
        const char* source = std::getenv("KESTROVA_SOURCE_DIR");
        return std::string(source ? source : ".") + "/Tests/KestrovaPlatform/LinuxDesktop/Fixtures/chat_window.py";
    }
    testing::PythonChild script_;
};

class ScreenContextOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        for (const char* program : {"xdotool", "espeak-ng", "paplay"}) {
            if (!programInstalled(program)) GTEST_SKIP() << program << " is not installed";
        }
        sink_ = std::getenv("KESTROVA_FIXTURE_SINK");
        if (!sink_) GTEST_SKIP() << "the fixture has no sound server";
        std::string reason;
        desktop_ = LinuxDesktop::connect(queue_, &reason);
        ASSERT_TRUE(desktop_) << reason;
    }

    // Brings the application of `pid` to the front and returns its focused field.
    AccessibilityElement frontField(std::int32_t pid) {
        auto& ax = desktop_->interfaces().accessibility;
        std::optional<AccessibilityElement> field;
        const bool front = eventually(
            [&] {
                if (!desktop_->interfaces().workspace.activate(desktop_->workspace().application(pid))) return false;
                auto value = ax.copyAttributeValue(ax.applicationElement(pid), "AXFocusedUIElement");
                if (value && value->get<AccessibilityElement>()) field = *value->get<AccessibilityElement>();
                return field.has_value();
            },
            20);
        EXPECT_TRUE(front) << "the window of process " << pid << " never came to the front with a focused field";
        return field.value_or(AccessibilityElement{});
    }

    std::string fieldText(const AccessibilityElement& field) {
        auto value = desktop_->interfaces().accessibility.copyAttributeValue(field, "AXValue");
        return value && value->get<std::string>() ? *value->get<std::string>() : std::string();
    }

    // The editor in front, showing `text`; its field.
    AccessibilityElement editorShowing(const std::string& text) {
        const AccessibilityElement field = frontField(editorProcess());
        EXPECT_TRUE(desktop_->interfaces().accessibility.setAttributeValue(field, "AXValue", AccessibilityValue(text)));
        return field;
    }

    // Starts kestrova with its recogniser and model on the loopback servers, its shortcut monitor running.
    void launch(const Recognizer& recognizer, const testing::LoopbackChatCompletionServer& model) {
        testing::writeLoopbackAccounts(home_, model.baseURL("/v1"));
        shortcutLog_ = temporary_ / "Shortcut.jsonl";
        auto environment = testing::desktopEnvironment();
        environment.push_back("KESTROVA_RECOGNIZER_ENDPOINT=ws://127.0.0.1:" + std::to_string(recognizer.port()));
        environment.push_back("KESTROVA_SHORTCUT_LOG_PATH=" + shortcutLog_.string());
        app_ = std::make_unique<testing::RunningKestrova>(home_, std::vector<std::string>{}, environment);
        ASSERT_GT(app_->pid(), 0);
        ASSERT_TRUE(app_->waitForLine("is running on the X11 desktop at")) << app_->output();
        logs_ = directories::logs(home_.isolatedEnvironment());
        ASSERT_TRUE(
            eventually([&] { return fileText(shortcutLog_).find("\"monitor_started\"") != std::string::npos; }, 30))
            << diagnostics();
        // A double press is two presses within a fifth of a second of the program's clock: its start-up work must
        // not hold the main thread between them.
        EXPECT_TRUE(testing::processSettles(app_->pid())) << "kestrova kept busy after its start";
    }

    void TearDown() override {
        // Quitting cleanly is the other desktop run's to check: in a sanitizer build the child's leak report
        // (fontconfig's caches; the child runs without the test programs' suppressions) changes its exit status.
        if (app_ && app_->pid() > 0) {
            ::kill(app_->pid(), SIGTERM);
            (void)app_->exitStatus();
        }
    }

    std::string diagnostics() {
        std::string text = "output:\n" + (app_ ? app_->output() : std::string()) + "\nshortcut log:\n" +
                           fileText(shortcutLog_);
        for (const char* log : {"ScreenReply.jsonl", "DeepSeekRewrite.jsonl", "TencentCloudASR.jsonl"}) {
            text += std::string("\n") + log + ":\n" + fileText(logs_ / log);
        }
        return text;
    }

    std::string screenReplyLog() { return fileText(logs_ / "ScreenReply.jsonl"); }

    // Says `words` into the fixture's microphone.
    void speak(const std::string& words) {
        const auto speech = temporary_ / "speech.wav";
        ASSERT_EQ(std::system(("espeak-ng -v en -s 170 -w " + speech.string() + " '" + words + "'").c_str()), 0);
        ASSERT_EQ(std::system(("paplay -d " + std::string(sink_) + " " + speech.string()).c_str()), 0);
    }

    // Drags a rectangle over the editor's window, below its menu and tool bars' left corner.
    void dragOverEditor() {
        const std::string window = commandOutput("xdotool search --pid " + std::to_string(editorProcess()) +
                                          " --onlyvisible --class mousepad | head -1");
        const std::string geometry = commandOutput("xdotool getwindowgeometry --shell " + window);
        const int x = shellValue(geometry, "X");
        const int y = shellValue(geometry, "Y");
        const int width = shellValue(geometry, "WIDTH");
        const int height = shellValue(geometry, "HEIGHT");
        ASSERT_GT(width, 300) << geometry;
        ASSERT_GT(height, 200) << geometry;
        const std::string drag = "xdotool mousemove " + std::to_string(x + 2) + " " + std::to_string(y + 2) +
                                 " mousedown 1 mousemove " + std::to_string(x + width / 2) + " " +
                                 std::to_string(y + height / 2) + " mousemove " + std::to_string(x + width - 4) +
                                 " " + std::to_string(y + height - 4) + " mouseup 1";
        ASSERT_EQ(std::system(drag.c_str()), 0);
    }

    // The first request the model received whose prompts hold `text`.
    static std::optional<std::string> promptsMentioning(const testing::LoopbackChatCompletionServer& model,
                                                        const std::string& text) {
        for (const auto& request : model.requests()) {
            const std::string prompts = request.systemPrompt() + "\n" + request.userPrompt();
            if (prompts.find(text) != std::string::npos) return prompts;
        }
        return std::nullopt;
    }

    boost::asio::io_context context_;
    AsioMainQueue queue_{context_};
    std::unique_ptr<LinuxDesktop> desktop_;
    const char* sink_ = nullptr;
    testing::TemporaryDirectory temporary_;
    testing::TemporaryDirectory home_;
    std::filesystem::path shortcutLog_;
    std::filesystem::path logs_;
    std::unique_ptr<testing::RunningKestrova> app_;
};

const std::string editorLines = "Quarterly budget approved\nLaunch moves to Friday\nInvoices due next week";

TEST_F(ScreenContextOnTheDesktop, AQuestionHeldOverADraggedRegionAsksTheModelWithTheEditorsRecognisedLines) {
    editorShowing(editorLines);
    Recognizer recognizer;
    Recognizer::Script script;
    script.steps = {Step::reply(Step::Trigger::afterAudioFrames, Recognizer::sliceReply(1, 0, "what does"), 5),
                    Step::reply(Step::Trigger::onEnd, Recognizer::sliceReply(2, 0, "what does this say", true))};
    recognizer.setDefaultScript(script);
    testing::LoopbackChatCompletionServer model;
    model.setHandler([](const testing::RecordedChatRequest&) {
        return testing::ChatReply::text("The budget was approved and the launch moved to Friday.");
    });
    launch(recognizer, model);

    // Press, release, press and hold: the held question starts and the drag panels cover the screen.
    ASSERT_EQ(std::system("xdotool keydown Alt_R keyup Alt_R keydown Alt_R"), 0);
    ASSERT_TRUE(eventually([&] { return recognizer.connectionCount() >= 1; }, 60)) << diagnostics();
    dragOverEditor();
    speak("what does this say");
    ASSERT_TRUE(recognizer.waitFor(0, [](const auto& connection) { return connection.audioFrames.size() >= 5; }, 30));
    ASSERT_EQ(std::system("xdotool keyup Alt_R"), 0);

    // The model is asked with the recognised lines of the editor and the spoken question.
    // Recognition in a debug build on a loaded machine takes its time.
    std::optional<std::string> prompts;
    ASSERT_TRUE(eventually([&] { return (prompts = promptsMentioning(model, "what does this say")).has_value(); }, 240))
        << diagnostics();
    EXPECT_NE(prompts->find("Quarterly budget approved"), std::string::npos) << *prompts << "\n" << diagnostics();
    EXPECT_NE(prompts->find("Friday"), std::string::npos) << *prompts;
    EXPECT_NE(screenReplyLog().find("held_context_manual_region_ocr_captured"), std::string::npos) << diagnostics();
}

TEST_F(ScreenContextOnTheDesktop, AQuickCommandHeldOverADraggedRegionWithoutSpeechShowsTheRecognisedLinesAnswer) {
    const AccessibilityElement editor = editorShowing(editorLines);
    Recognizer recognizer;
    Recognizer::Script script;
    // Nothing was said: the recogniser's final is empty.
    script.steps = {Step::reply(Step::Trigger::onEnd, Recognizer::sliceReply(2, 0, "", true))};
    recognizer.setDefaultScript(script);
    testing::LoopbackChatCompletionServer model;
    model.setHandler([](const testing::RecordedChatRequest&) {
        return testing::ChatReply::text("季度预算已批准\n发布改到周五\n发票下周到期");
    });
    launch(recognizer, model);

    ASSERT_EQ(std::system("xdotool keydown Alt_R keyup Alt_R keydown Alt_R"), 0);
    ASSERT_TRUE(eventually([&] { return recognizer.connectionCount() >= 1; }, 60)) << diagnostics();
    dragOverEditor();
    ASSERT_TRUE(recognizer.waitFor(0, [](const auto& connection) { return connection.audioFrames.size() >= 5; }, 30));
    ASSERT_EQ(std::system("xdotool keyup Alt_R"), 0);

    // The quick command (translation, the default) gets the recognised lines, and its answer is shown, not typed.
    std::optional<std::string> prompts;
    ASSERT_TRUE(
        eventually([&] { return (prompts = promptsMentioning(model, "Quarterly budget approved")).has_value(); }, 240))
        << diagnostics();
    EXPECT_NE(prompts->find("Invoices due next week"), std::string::npos) << *prompts;
    ASSERT_TRUE(eventually(
        [&] { return screenReplyLog().find("quick_shortcut_mouse_ocr_succeeded") != std::string::npos; }, 60))
        << diagnostics();
    EXPECT_NE(screenReplyLog().find("\"contextSource\":\"screen_region_ocr\""), std::string::npos) << diagnostics();
    EXPECT_EQ(fieldText(editor), editorLines);
}

TEST_F(ScreenContextOnTheDesktop, AScreenReplyOverAChatWindowTypesTheDraftedReplyIntoItsComposer) {
    const auto conversation = temporary_ / "conversation.txt";
    {
        std::ofstream out(conversation);
        out << "<Are we still meeting on Thursday?\n"
               "<The room is booked for three o clock\n"
               ">Yes, Thursday works for me\n"
               "<Can you bring the budget slides?\n";
    }
    ChatWindow chat(conversation, 800, 560, "Kestrova chat");
    ASSERT_GT(chat.pid(), 0);
    const AccessibilityElement composer = frontField(chat.pid());
    ASSERT_EQ(fieldText(composer), "");

    Recognizer recognizer;
    Recognizer::Script script;
    script.steps = {Step::reply(Step::Trigger::afterAudioFrames, Recognizer::sliceReply(1, 0, "say I will"), 5),
                    Step::reply(Step::Trigger::onEnd,
                                Recognizer::sliceReply(2, 0, "say I will bring them", true))};
    recognizer.setDefaultScript(script);
    const std::string reply = "I will bring the budget slides on Thursday.";
    testing::LoopbackChatCompletionServer model;
    model.setHandler([&](const testing::RecordedChatRequest&) { return testing::ChatReply::text(reply); });
    launch(recognizer, model);
    frontField(chat.pid());

    // A long press: the screen reply records the instruction while the window is read.
    ASSERT_EQ(std::system("xdotool keydown Alt_R"), 0);
    ASSERT_TRUE(eventually([&] { return recognizer.connectionCount() >= 1; }, 60)) << diagnostics();
    speak("say I will bring them");
    ASSERT_TRUE(recognizer.waitFor(0, [](const auto& connection) { return connection.audioFrames.size() >= 5; }, 30));
    ASSERT_EQ(std::system("xdotool keyup Alt_R"), 0);

    // The model gets the conversation above the composer, each line with its speaker, and the instruction.
    std::optional<std::string> prompts;
    ASSERT_TRUE(eventually([&] { return (prompts = promptsMentioning(model, "say I will bring them")).has_value(); }, 240))
        << diagnostics();
    EXPECT_NE(prompts->find("say I will bring them"), std::string::npos) << *prompts;
    EXPECT_NE(prompts->find("对方：Are we still meeting on Thursday"), std::string::npos) << *prompts;
    EXPECT_NE(prompts->find("我：Yes"), std::string::npos) << *prompts;
    EXPECT_NE(prompts->find("对方：Can you bring the budget slides"), std::string::npos) << *prompts;
    EXPECT_NE(screenReplyLog().find("\"event\":\"captured\""), std::string::npos) << diagnostics();

    // The drafted reply is typed into the composer, read back through the accessibility bus.
    EXPECT_TRUE(eventually([&] { return fieldText(composer) == reply; }, 60))
        << "composer: " << fieldText(composer) << "\n" << diagnostics();
}
} // namespace
} // namespace kestrova
