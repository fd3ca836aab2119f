// The screen-aware question with the real kestrova executable on the fixture's X11 desktop: a double press of the
// voice shortcut held down, a rectangle dragged over the editor's lines meanwhile, a spoken question, and the
// release. The rectangle is read from the real screen (the X11 capture, without the drag outline or the highlight
// panel) by Tesseract, and the model is asked with the recognised text. The recogniser and the chat model are the
// test's own loopback servers.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../../KestrovaPlatform/LinuxDesktop/DesktopFixture.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "Support/DesktopDictationHome.h"
#include "Support/LoopbackChatCompletionServer.h"
#include "Support/LoopbackRecognizerServer.h"
#include "Support/RunningKestrova.h"
#include "Support/TemporaryDirectory.h"
// Last: the X headers it brings define macros (Status, Bool) that other headers use as names.
#include "KestrovaPlatform/Linux/LinuxDesktop.h"

namespace kestrova {
namespace {

using desktoptesting::editorProcess;
using desktoptesting::eventually;
using Step = testing::LoopbackRecognizerServer::Step;

std::string output(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return "";
    std::string text;
    char chunk[512];
    while (std::size_t read = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, read);
    ::pclose(pipe);
    return text;
}

bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int shellValue(const std::string& shell, const std::string& name) {
    const auto at = shell.find(name + "=");
    return at == std::string::npos ? -1 : std::atoi(shell.c_str() + at + name.size() + 1);
}

TEST(ScreenContextOnTheDesktop, AQuestionHeldOverADraggedRegionAsksTheModelWithTheEditorsRecognisedLines) {
    KESTROVA_REQUIRE_DESKTOP();
    for (const char* program : {"xdotool", "espeak-ng", "paplay"}) {
        if (!installed(program)) GTEST_SKIP() << program << " is not installed";
    }
    const char* sink = std::getenv("KESTROVA_FIXTURE_SINK");
    if (!sink) GTEST_SKIP() << "the fixture has no sound server";
    testing::TemporaryDirectory temporary;
    const auto speech = temporary / "question.wav";
    ASSERT_EQ(std::system(("espeak-ng -v en -s 170 -w " + speech.string() + " 'what does this say'").c_str()), 0);

    // Three short lines in the editor, in front.
    boost::asio::io_context context;
    AsioMainQueue queue{context};
    std::string reason;
    auto desktop = LinuxDesktop::connect(queue, &reason);
    ASSERT_TRUE(desktop) << reason;
    const auto editor = desktop->workspace().application(editorProcess());
    ASSERT_TRUE(desktop->interfaces().workspace.activate(editor));
    auto& ax = desktop->interfaces().accessibility;
    std::optional<AccessibilityElement> field;
    ASSERT_TRUE(eventually(
        [&] {
            auto value = ax.copyAttributeValue(ax.applicationElement(editorProcess()), "AXFocusedUIElement");
            if (value && value->get<AccessibilityElement>()) field = *value->get<AccessibilityElement>();
            return field.has_value();
        },
        20));
    ASSERT_TRUE(ax.setAttributeValue(*field, "AXValue",
                                     AccessibilityValue(std::string("Quarterly budget approved\nLaunch moves to "
                                                                    "Friday\nInvoices due next week"))));

    testing::LoopbackRecognizerServer recognizer;
    testing::LoopbackRecognizerServer::Script script;
    script.steps = {Step::reply(Step::Trigger::afterAudioFrames,
                                testing::LoopbackRecognizerServer::sliceReply(1, 0, "what does"), 5),
                    Step::reply(Step::Trigger::onEnd,
                                testing::LoopbackRecognizerServer::sliceReply(2, 0, "what does this say", true))};
    recognizer.setDefaultScript(script);
    testing::LoopbackChatCompletionServer model;
    model.setHandler([](const testing::RecordedChatRequest&) {
        return testing::ChatReply::text("The budget was approved and the launch moved to Friday.");
    });

    testing::TemporaryDirectory home;
    testing::writeLoopbackAccounts(home, model.baseURL("/v1"));
    const auto shortcutLog = temporary / "Shortcut.jsonl";
    auto environment = testing::desktopEnvironment();
    environment.push_back("KESTROVA_RECOGNIZER_ENDPOINT=ws://127.0.0.1:" + std::to_string(recognizer.port()));
    environment.push_back("KESTROVA_SHORTCUT_LOG_PATH=" + shortcutLog.string());
    testing::RunningKestrova app(home, {}, environment);
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(app.waitForLine("is running on the X11 desktop at")) << app.output();
    const auto logs = directories::logs(home.isolatedEnvironment());
    const auto diagnostics = [&] {
        std::string text = "output:\n" + app.output() + "\nshortcut log:\n" + fileText(shortcutLog);
        for (const char* log : {"ScreenReply.jsonl", "DeepSeekRewrite.jsonl", "TencentCloudASR.jsonl"}) {
            text += std::string("\n") + log + ":\n" + fileText(logs / log);
        }
        return text;
    };
    ASSERT_TRUE(eventually([&] { return fileText(shortcutLog).find("\"monitor_started\"") != std::string::npos; }, 30))
        << diagnostics();

    // Where the editor's lines are: its window, below its menu and tool bars.
    const std::string window = output("xdotool search --pid " + std::to_string(editorProcess()) + " --onlyvisible "
                                      "--class mousepad | head -1");
    const std::string geometry = output("xdotool getwindowgeometry --shell " + window);
    const int x = shellValue(geometry, "X");
    const int y = shellValue(geometry, "Y");
    const int width = shellValue(geometry, "WIDTH");
    const int height = shellValue(geometry, "HEIGHT");
    ASSERT_GT(width, 300) << geometry;
    ASSERT_GT(height, 200) << geometry;

    // Press, release, press and hold: the held question starts and the drag panels cover the screen.
    ASSERT_EQ(std::system("xdotool keydown Alt_R keyup Alt_R keydown Alt_R"), 0);
    ASSERT_TRUE(eventually([&] { return recognizer.connectionCount() >= 1; }, 60)) << diagnostics();
    const std::string drag = "xdotool mousemove " + std::to_string(x + 2) + " " + std::to_string(y + 2) +
                             " mousedown 1 mousemove " + std::to_string(x + width / 2) + " " +
                             std::to_string(y + height / 2) + " mousemove " + std::to_string(x + width - 4) + " " +
                             std::to_string(y + height - 4) + " mouseup 1";
    ASSERT_EQ(std::system(drag.c_str()), 0);
    ASSERT_EQ(std::system(("paplay -d " + std::string(sink) + " " + speech.string()).c_str()), 0);
    ASSERT_TRUE(recognizer.waitFor(0, [](const auto& connection) { return connection.audioFrames.size() >= 5; }, 30));
    ASSERT_EQ(std::system("xdotool keyup Alt_R"), 0);

    // The model is asked with the recognised lines of the editor and the spoken question.
    // Recognition in a debug build on a loaded machine takes its time.
    ASSERT_TRUE(eventually([&] { return model.requestCount() >= 1; }, 240)) << diagnostics();
    const auto request = model.requests().at(0);
    const std::string prompts = request.systemPrompt() + "\n" + request.userPrompt();
    EXPECT_NE(prompts.find("Quarterly budget approved"), std::string::npos) << prompts << "\n" << diagnostics();
    EXPECT_NE(prompts.find("Friday"), std::string::npos) << prompts;
    EXPECT_NE(fileText(logs / "ScreenReply.jsonl").find("held_context_manual_region_ocr_captured"), std::string::npos)
        << diagnostics();

    // Quitting cleanly is the other desktop run's to check: in a sanitizer build the child's leak report (fontconfig's
    // caches; the child runs without the test programs' suppressions) changes its exit status.
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    (void)app.exitStatus();
}

} // namespace
} // namespace kestrova
