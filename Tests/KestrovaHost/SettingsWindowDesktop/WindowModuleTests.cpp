// The window platform of the Linux desktop by itself: what happens when its modules are missing, and, on the
// fixture's desktop, a drawn window (as the welcome card is) on screen with its picture, placement, clicks, keys and
// closing, the save panel answered with the real keyboard, and a file revealed through a file manager of the test's
// own (file_manager.py) on the session bus. Windows are found and read with xdotool and xwd.
// Also the executable: it links no WebKitGTK and no text recognition engine and, launched on this desktop, shows its
// welcome card with the windows module mapped and neither the web engine nor text recognition.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "KestrovaHost/OverlayScenes/VoiceLoadingPixelMatrixView.h"
#include "KestrovaHost/SettingsWindow/KestrovaWindowPresenceCoordinator.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Drawing/DrawingRenderer.h"
#include "KestrovaPlatform/GLib/GLibMainContextPump.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/WindowsLoader/ModuleWindowPlatform.h"
#include "Support/CommandOutput.h"
#include "Support/RunningKestrova.h"
#include "Support/TemporaryDirectory.h"
#include "Support/BuildPaths.h"

namespace kestrova {
namespace {

bool windowFixturePresent() {
    const char* fixture = std::getenv("KESTROVA_DESKTOP_FIXTURE");
    const char* display = std::getenv("DISPLAY");
    return fixture && *fixture && display && *display;
}

std::string output(const std::string& command) {
    std::string text = testing::commandOutput(command);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// An xwd capture of one window, read pixel by pixel as 0xRRGGBB.
class WindowCapture {
public:
    static std::optional<WindowCapture> take(const std::filesystem::path& file, const std::string& window) {
        if (std::system(("xwd -silent -id " + window + " -out '" + file.string() + "' 2>/dev/null").c_str()) != 0) {
            return std::nullopt;
        }
        std::ifstream in(file, std::ios::binary);
        WindowCapture capture;
        capture.data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (capture.data_.size() < 100 || capture.field(11) != 32) return std::nullopt;
        return capture;
    }

    std::optional<std::uint32_t> color(int x, int y) const {
        const std::size_t offset = field(0) + field(19) * 12 + static_cast<std::size_t>(y) * field(12) + x * 4;
        if (offset + 4 > data_.size()) return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(data_.data()) + offset;
        const std::uint32_t pixel = field(7) == 0
            ? (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0]
            : (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        return pixel & 0xFFFFFF;
    }

private:
    std::uint32_t field(int index) const {
        const auto* p = reinterpret_cast<const unsigned char*>(data_.data()) + index * 4;
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    std::string data_;
};

bool eventually(const std::function<bool()>& condition, double seconds = 20.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::shared_ptr<drawing::Image> filledImage(int width, int height, std::uint32_t argb) {
    auto image = std::make_shared<drawing::Image>(width, height, 1.0);
    std::fill(image->data(), image->data() + width * height, argb);
    return image;
}

class WindowModuleTest : public ::testing::Test {
protected:
    void startPump() {
        pump_ = std::make_unique<GLibMainContextPump>(queue_);
        pump_->start();
    }
    void TearDown() override {
        if (pump_) pump_->stop();
    }
    bool pumpUntil(const std::function<bool()>& condition, double seconds = 20.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            context_.restart();
            queue_.postAfter(0.02, [this] { queue_.stop(); });
            queue_.run();
        }
        return true;
    }
    ModuleWindowPlatform::Options options(std::filesystem::path folder) {
        ModuleWindowPlatform::Options result;
        result.moduleFolders = {std::move(folder)};
        result.console = console_;
        return result;
    }

    testing::TemporaryDirectory folder_;
    std::shared_ptr<CapturingConsole> console_ = std::make_shared<CapturingConsole>();
    boost::asio::io_context context_;
    AsioMainQueue queue_{context_};
    std::unique_ptr<GLibMainContextPump> pump_;
};

TEST_F(WindowModuleTest, WithoutTheWindowsModuleWindowsStayInThisProcessAndWebViewsAreUnavailable) {
    ModuleWindowPlatform windows(options(folder_.path()));
    EXPECT_FALSE(windows.isModuleLoaded());
    const auto window = windows.makeWindow({"Kestrova", {300, 200}});
    ASSERT_TRUE(window);
    window->orderFrontAndMakeKey();
    EXPECT_TRUE(window->isVisible());
    const std::optional<std::string> reason = windows.prepareWebViews();
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("kestrova_gtk_windows.so is missing"), std::string::npos) << *reason;
    EXPECT_FALSE(windows.isModuleLoaded());
    // Said once, on the error stream.
    ASSERT_EQ(console_->errorLines().size(), 1U);
    EXPECT_NE(console_->errorLines()[0].find("windows are not shown"), std::string::npos);
}

TEST_F(WindowModuleTest, FileURLsKeepEveryByteOfThePathOutOfTheSyntax) {
    EXPECT_EQ(ModuleWindowPlatform::fileURL("/home/a b/x,y%z/é.jsonl"),
              "file:///home/a%20b/x%2Cy%25z/%C3%A9.jsonl");
}

TEST_F(WindowModuleTest, RevealingAFileAsksTheFileManagerOnTheSessionBusForExactlyThatFile) {
    if (!windowFixturePresent()) GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture";
    const auto shownFile = folder_.path() / "shown";
    const char* source = std::getenv("KESTROVA_SOURCE_DIR");
    ASSERT_TRUE(source);
    const std::string script = std::string(source) + "/Tests/KestrovaHost/SettingsWindowDesktop/file_manager.py";
    const pid_t fileManager = ::fork();
    if (fileManager == 0) {
        ::execl("/usr/bin/python3", "python3", script.c_str(), shownFile.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(fileManager, 0);
    const bool owned = eventually([] {
        return output("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                      "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.FileManager1")
                   .find("true") != std::string::npos;
    });

    ModuleWindowPlatform windows(options(folder_.path()));
    // A name that would split dbus-send's array or read as an option if passed through unchanged.
    const std::filesystem::path item = folder_.path() / "samples, 2026 --print-reply.jsonl";
    std::ofstream(item) << "{}";
    if (owned) windows.revealInFileBrowser(item);
    std::string shown;
    const bool answered = owned && eventually([&] {
        std::ifstream in(shownFile);
        std::getline(in, shown);
        return !shown.empty();
    });
    ::kill(fileManager, SIGTERM);
    ::waitpid(fileManager, nullptr, 0);
    ASSERT_TRUE(owned);
    ASSERT_TRUE(answered);
    EXPECT_EQ(shown, ModuleWindowPlatform::fileURL(item));
    EXPECT_NE(shown.find("samples%2C%202026%20--print-reply.jsonl"), std::string::npos) << shown;
    // The file browser alone was asked: no window of ours was needed.
    EXPECT_FALSE(windows.isModuleLoaded());
}

TEST_F(WindowModuleTest, WithoutTheWebEngineModuleTheWindowShowsButItsPageCannot) {
    if (!windowFixturePresent()) GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture";
    // The windows module alone, in a folder without the web engine's.
    std::filesystem::copy_file(std::filesystem::path(kestrova::testing::buildPath(KESTROVA_WINDOW_MODULE_FOLDER)) / "kestrova_gtk_windows.so",
                               folder_.path() / "kestrova_gtk_windows.so");
    startPump();
    ModuleWindowPlatform windows(options(folder_.path()));
    const std::optional<std::string> reason = windows.prepareWebViews();
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("kestrova_webkit_view.so"), std::string::npos) << *reason;
    EXPECT_TRUE(windows.isModuleLoaded());

    struct NoDelegate final : WebViewDelegate {
        void didReceiveScriptMessage(const nlohmann::json&, bool) override {}
        void didFinishNavigation() override {}
        void didFailNavigation(const std::string&) override {}
        void didFailProvisionalNavigation(const std::string&) override {}
        WebNavigationPolicy decidePolicy(const WebNavigationAction&) override { return WebNavigationPolicy::cancel; }
        void webContentProcessDidTerminate() override {}
    } delegate;
    const auto window = windows.makeWindow({"Kestrova settings without engine", {400, 300}});
    const auto view = windows.makeWebView(*window, {"", "settings"}, delegate);
    view->loadHTMLString("<p>page</p>");
    window->orderFrontAndMakeKey();
    EXPECT_TRUE(window->isVisible());
    bool evaluated = false;
    view->evaluateJavaScript("1", [&] { evaluated = true; });
    EXPECT_TRUE(pumpUntil([&] { return evaluated; }));
    const auto errors = console_->errorLines();
    ASSERT_EQ(errors.size(), 1U) << ::testing::PrintToString(errors);
    EXPECT_NE(errors[0].find("the settings page cannot be shown"), std::string::npos) << errors[0];
    window->close();
}

TEST_F(WindowModuleTest, ADrawnWindowShowsItsPictureOnThePointersScreenAndTakesClicksKeysAndClosing) {
    if (!windowFixturePresent()) GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture";
    startPump();
    ModuleWindowPlatform windows(options(kestrova::testing::buildPath(KESTROVA_WINDOW_MODULE_FOLDER)));
    const std::string title = "Kestrova drawn window " + std::to_string(::getpid());
    WindowConfiguration configuration{title, {300, 200}};
    configuration.borderless = true;
    const auto window = windows.makeWindow(configuration);
    EXPECT_TRUE(windows.isModuleLoaded());
    EXPECT_EQ(windows.prepareWebViews(), std::nullopt);

    // The fixture's one screen, 1280 × 800, with its origin at the bottom left.
    ASSERT_EQ(output("xdotool mousemove 100 150 getmouselocation --shell | head -1"), "X=100");
    EXPECT_EQ(windows.mouseLocation(), (ScreenPoint{100, 650}));
    ASSERT_EQ(windows.screens().size(), 1U);
    EXPECT_EQ(windows.screens()[0].frame, (ScreenRect{0, 0, 1280, 800}));
    KestrovaWindowPlacement::centerOnPointerScreen(*window, windows);
    EXPECT_EQ(window->frame().midX(), 640);

    window->setContentImage(filledImage(300, 200, 0xFF20C040));
    std::vector<WindowPoint> clicks;
    std::vector<InputEvent> keys;
    int closes = 0;
    window->setMouseDownHandler([&](WindowPoint point) { clicks.push_back(point); });
    window->setKeyDownHandler([&](const InputEvent& event) { keys.push_back(event); });
    window->setCloseHandler([&] { ++closes; });
    window->setDragZone([](WindowPoint point) { return point.y > 180; });
    window->orderFrontAndMakeKey();
    EXPECT_TRUE(window->isVisible());

    std::string id;
    ASSERT_TRUE(pumpUntil([&] {
        id = output("xdotool search --onlyvisible --name '^" + title + "$' | head -1");
        return !id.empty();
    }));
    const auto capture = folder_.path() / "window.xwd";
    EXPECT_TRUE(pumpUntil([&] {
        const auto shot = WindowCapture::take(capture, id);
        return shot && shot->color(20, 20) == 0x20C040U && shot->color(280, 180) == 0x20C040U;
    }));
    // Where the window is on screen, as X sees it.
    const std::string geometry = output("xdotool getwindowgeometry " + id);
    EXPECT_NE(geometry.find("Position: 490,300"), std::string::npos) << geometry;

    // A click 50 points from the left and 150 from the top: 50 from the bottom.
    ASSERT_EQ(std::system(("xdotool mousemove --window " + id + " 50 150 click 1").c_str()), 0);
    ASSERT_TRUE(pumpUntil([&] { return !clicks.empty(); }));
    EXPECT_EQ(clicks, std::vector<WindowPoint>{(WindowPoint{50, 50})});

    // Keys reach the local monitors first; one that swallows a key keeps it from the window.
    std::vector<InputEvent> monitored;
    bool swallow = false;
    const EventMonitorToken monitor = windows.addLocalKeyMonitor([&](const InputEvent& event) -> std::optional<InputEvent> {
        monitored.push_back(event);
        if (swallow) return std::nullopt;
        return event;
    });
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key b").c_str()), 0);
    ASSERT_TRUE(pumpUntil([&] { return !keys.empty(); }));
    EXPECT_EQ(keys[0].type, InputEventType::keyDown);
    EXPECT_EQ(keys[0].keyCode, 11); // "b"
    ASSERT_EQ(monitored.size(), 1U);
    swallow = true;
    ASSERT_EQ(std::system(("xdotool windowfocus --sync " + id + " key shift+b").c_str()), 0);
    ASSERT_TRUE(pumpUntil([&] {
        return std::any_of(monitored.begin(), monitored.end(),
                           [](const InputEvent& e) { return e.type == InputEventType::keyDown && e.keyCode == 11 &&
                                                            (e.modifierFlags & eventflags::maskShift); });
    }));
    EXPECT_EQ(keys.size(), 1U);
    // Shift went down and up as flag changes.
    EXPECT_TRUE(std::any_of(monitored.begin(), monitored.end(),
                            [](const InputEvent& e) { return e.type == InputEventType::flagsChanged; }));
    windows.removeLocalKeyMonitor(monitor);

    window->close();
    window->close();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(pumpUntil([&] { return output("xdotool search --onlyvisible --name '^" + title + "$'").empty(); }));
}

// The loading cover shows the dot-matrix indicator's frames as the application draws them (with the overlay's
// code): the lit dots of each frame appear on screen in the indicator's place below the texts, the dark ones show
// the cover's colour, and without a frame nothing is drawn there.
TEST_F(WindowModuleTest, TheLoadingCoverShowsTheIndicatorFramesItIsHanded) {
    if (!windowFixturePresent()) GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture";
    startPump();
    ModuleWindowPlatform windows(options(kestrova::testing::buildPath(KESTROVA_WINDOW_MODULE_FOLDER)));
    struct NoDelegate final : WebViewDelegate {
        void didReceiveScriptMessage(const nlohmann::json&, bool) override {}
        void didFinishNavigation() override {}
        void didFailNavigation(const std::string&) override {}
        void didFailProvisionalNavigation(const std::string&) override {}
        WebNavigationPolicy decidePolicy(const WebNavigationAction&) override { return WebNavigationPolicy::cancel; }
        void webContentProcessDidTerminate() override {}
    } delegate;
    const std::string title = "Kestrova cover " + std::to_string(::getpid());
    const auto window = windows.makeWindow({title, {400, 300}});
    const auto view = windows.makeWebView(*window, {"", "settings"}, delegate);
    view->setLoadingCover({true, 1, "Kestrova", "Loading settings"}, 0);
    const auto frameAt = [](double elapsed) {
        auto frame = std::make_shared<drawing::Image>(drawing::Size{12, 12}, 1.0);
        drawing::render(VoiceLoadingPixelMatrixView::drawPicture({12, 12}, elapsed, false, true), *frame);
        return frame;
    };
    // Dot centres in the 12-point grid, from the top left.
    const double centres[] = {1.1, 6.0, 10.9};
    // The wave starts on the bottom-right dot.
    const auto first = frameAt(0);
    ASSERT_GT(first->pixel(10, 10).alpha, 0.9);
    ASSERT_EQ(first->pixel(1, 1).alpha, 0);
    view->setLoadingIndicatorFrame(first);
    window->orderFrontAndMakeKey();

    std::string id;
    ASSERT_TRUE(pumpUntil([&] {
        id = output("xdotool search --onlyvisible --name '^" + title + "$' | head -1");
        return !id.empty();
    }));
    const auto captureFile = folder_.path() / "cover.xwd";
    // Bright pixels below the cover's texts (the lower part of the window), as a bounding box.
    struct Lit {
        int count = 0;
        int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
    };
    const auto litBelowTexts = [&](const WindowCapture& shot) {
        Lit lit;
        for (int y = 172; y < 300; ++y) {
            for (int x = 0; x < 400; ++x) {
                const auto color = shot.color(x, y);
                if (!color || ((*color >> 8) & 0xFF) < 0xC0) continue;
                ++lit.count;
                lit.left = std::min(lit.left, x);
                lit.top = std::min(lit.top, y);
                lit.right = std::max(lit.right, x);
                lit.bottom = std::max(lit.bottom, y);
            }
        }
        return lit;
    };
    // The cover is painted once its colour fills the window's corner.
    const auto coverPainted = [](const WindowCapture& shot) { return shot.color(4, 4) == 0x101011U; };
    Lit lit;
    ASSERT_TRUE(pumpUntil([&] {
        const auto shot = WindowCapture::take(captureFile, id);
        if (!shot || !coverPainted(*shot)) return false;
        lit = litBelowTexts(*shot);
        return lit.count > 0;
    })) << "no indicator dot below the cover's texts";
    // One dot of about 2.8 points: the bottom-right one. The grid's origin follows from it.
    EXPECT_LE(lit.right - lit.left, 4);
    EXPECT_LE(lit.bottom - lit.top, 4);
    const double originX = (lit.left + lit.right + 1) / 2.0 - centres[2];
    const double originY = (lit.top + lit.bottom + 1) / 2.0 - centres[2];
    // Centred in the window.
    EXPECT_NEAR(originX + 6, 200, 1.5);

    // A later frame: each dot on screen is lit exactly where the frame is.
    const auto later = frameAt(0.1);
    view->setLoadingIndicatorFrame(later);
    const auto dotOnScreen = [&](const WindowCapture& shot, int column, int row) {
        const auto color = shot.color(static_cast<int>(originX + centres[column]),
                                      static_cast<int>(originY + centres[row]));
        return color ? static_cast<int>((*color >> 8) & 0xFF) : -1;
    };
    EXPECT_TRUE(pumpUntil([&] {
        const auto shot = WindowCapture::take(captureFile, id);
        if (!shot || !coverPainted(*shot)) return false;
        for (int column = 0; column < 3; ++column) {
            for (int row = 0; row < 3; ++row) {
                const double alpha =
                    later->pixel(static_cast<int>(centres[column]), static_cast<int>(centres[row])).alpha;
                const int green = dotOnScreen(*shot, column, row);
                // Over #101011: a dark dot keeps the cover's colour, a bright one is near white.
                if (alpha == 0 && green != 0x10) return false;
                if (alpha > 0.8 && green < 0xC0) return false;
            }
        }
        return true;
    })) << "the screen does not show the second frame's dots";

    // No frame: nothing in the indicator's place.
    view->setLoadingIndicatorFrame(nullptr);
    EXPECT_TRUE(pumpUntil([&] {
        const auto shot = WindowCapture::take(captureFile, id);
        return shot && coverPainted(*shot) && litBelowTexts(*shot).count == 0;
    }));
    window->close();
}

// The picture is handed over at twice the window's size, as the welcome card's is, and then lives in the X server
// only: the window hidden and shown again paints it from there, and a new picture replaces it.
TEST_F(WindowModuleTest, ADrawnWindowShownAgainPaintsItsPictureAgainAndANewPictureReplacesIt) {
    if (!windowFixturePresent()) GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture";
    startPump();
    ModuleWindowPlatform windows(options(kestrova::testing::buildPath(KESTROVA_WINDOW_MODULE_FOLDER)));
    const std::string title = "Kestrova redrawn window " + std::to_string(::getpid());
    WindowConfiguration configuration{title, {300, 200}};
    configuration.borderless = true;
    const auto window = windows.makeWindow(configuration);
    auto picture = std::make_shared<drawing::Image>(600, 400, 2.0);
    for (int y = 0; y < 400; ++y) {
        std::fill(picture->data() + y * 600, picture->data() + y * 600 + 300, 0xFFC02030U);
        std::fill(picture->data() + y * 600 + 300, picture->data() + (y + 1) * 600, 0xFF2040C0U);
    }
    const std::weak_ptr<const drawing::Image> handed = picture;
    window->setContentImage(picture);
    picture.reset();
    window->orderFrontAndMakeKey();

    std::string id;
    ASSERT_TRUE(pumpUntil([&] {
        id = output("xdotool search --onlyvisible --name '^" + title + "$' | head -1");
        return !id.empty();
    }));
    const auto capture = folder_.path() / "window.xwd";
    const auto shows = [&](std::uint32_t left, std::uint32_t right) {
        return pumpUntil([&] {
            const auto shot = WindowCapture::take(capture, id);
            return shot && shot->color(20, 20) == left && shot->color(140, 190) == left &&
                   shot->color(160, 10) == right && shot->color(280, 180) == right;
        });
    };
    EXPECT_TRUE(shows(0xC02030U, 0x2040C0U));
    // Shown, the picture is the server's: this process keeps no copy.
    EXPECT_TRUE(handed.expired());

    const auto hideAndShow = [&] {
        window->close();
        EXPECT_TRUE(pumpUntil([&] { return output("xdotool search --onlyvisible --name '^" + title + "$'").empty(); }));
        window->orderFrontAndMakeKey();
        return pumpUntil([&] {
            id = output("xdotool search --onlyvisible --name '^" + title + "$' | head -1");
            return !id.empty();
        });
    };
    ASSERT_TRUE(hideAndShow());
    EXPECT_TRUE(shows(0xC02030U, 0x2040C0U));

    window->setContentImage(filledImage(600, 400, 0xFF20C040));
    ASSERT_TRUE(hideAndShow());
    EXPECT_TRUE(shows(0x20C040U, 0x20C040U));
    window->close();
}

TEST_F(WindowModuleTest, TheSavePanelAnswersWithTheChosenFileInTheOfferedTypeOrNothingWhenCancelled) {
    if (!windowFixturePresent()) GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture";
    startPump();
    ModuleWindowPlatform windows(options(kestrova::testing::buildPath(KESTROVA_WINDOW_MODULE_FOLDER)));
    struct Case {
        std::string name;
        // What the user types into the focused panel (xdotool commands; "type" takes the rest of its line).
        std::vector<std::string> keys;
        // The chosen file's name; none: cancelled.
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"a typed name gets the offered type", {"key ctrl+a", "type 'exported samples'", "key Return"}, "exported samples.jsonl"},
        {"a name of the offered type stays", {"key ctrl+a", "type 'samples.JSONL'", "key Return"}, "samples.JSONL"},
        {"cancelled", {"key Escape"}, std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string title = "Export samples " + std::to_string(::getpid());
        std::optional<std::optional<std::filesystem::path>> answer;
        windows.runSavePanel({title, "samples.jsonl", {"jsonl"}, true}, nullptr,
                             [&](std::optional<std::filesystem::path> chosen) { answer = std::move(chosen); });
        EXPECT_FALSE(answer) << "the answer came inside the call";
        std::string id;
        ASSERT_TRUE(pumpUntil([&] {
            id = output("xdotool search --onlyvisible --name '^" + title + "$' | head -1");
            return !id.empty();
        }));
        // The panel answers the keys on this thread while xdotool types them on another.
        std::string command = "xdotool windowfocus --sync " + id;
        for (const std::string& keys : testCase.keys) command += " && xdotool " + keys;
        bool sent = false;
        std::thread typist([&] { sent = std::system(command.c_str()) == 0; });
        EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }));
        typist.join();
        EXPECT_TRUE(sent);
        ASSERT_TRUE(answer);
        if (!testCase.expected) {
            EXPECT_EQ(*answer, std::nullopt);
            continue;
        }
        ASSERT_TRUE(*answer);
        EXPECT_TRUE((*answer)->is_absolute()) << (*answer)->string();
        EXPECT_EQ((*answer)->filename(), *testCase.expected);
        EXPECT_TRUE(pumpUntil([&] { return output("xdotool search --onlyvisible --name '^" + title + "$'").empty(); }));
    }
}

std::string mappedFiles(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::ostringstream text;
    text << maps.rdbuf();
    return text.str();
}

TEST(ExecutableWindowModulesTest, LinksNoWebEngineShowsTheWelcomeCardAndLeavesTheEngineUnloaded) {
    // Text recognition is a module of its own, and so are HTTP and the sound server, which launch does not need;
    // everything else launch and dictation use is linked and listed.
    FILE* ldd = ::popen(("ldd '" + kestrova::testing::buildPath(KESTROVA_EXECUTABLE) + "' 2>&1").c_str(), "r");
    ASSERT_NE(ldd, nullptr);
    std::string linked;
    char chunk[512];
    while (std::size_t read = std::fread(chunk, 1, sizeof chunk, ldd)) linked.append(chunk, read);
    ASSERT_EQ(::pclose(ldd), 0) << linked;
    EXPECT_NE(linked.find("libc.so"), std::string::npos) << linked;
    EXPECT_EQ(linked.find("webkit"), std::string::npos) << linked;
    EXPECT_EQ(linked.find("javascriptcore"), std::string::npos) << linked;
    // The tray item is exported by the program itself: no indicator library comes with it.
    for (const char* engine :
         {"libtesseract", "liblept", "libgomp", "libcurl", "libpulse", "libsndfile", "libayatana", "libdbusmenu"}) {
        EXPECT_EQ(linked.find(engine), std::string::npos) << engine << " in\n" << linked;
    }
    for (const char* used : {"libgtk-3", "libatspi", "libcairo"}) {
        EXPECT_NE(linked.find(used), std::string::npos) << used << " not in\n" << linked;
    }

    if (!windowFixturePresent()) GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture";
    testing::TemporaryDirectory home;
    std::vector<std::string> desktop;
    for (const char* name : {"PATH", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PULSE_SERVER",
                             "GDK_BACKEND", "GSETTINGS_BACKEND"}) {
        if (const char* value = std::getenv(name)) desktop.push_back(std::string(name) + "=" + value);
    }
    testing::RunningKestrova application(home, {}, desktop);
    ASSERT_GT(application.pid(), 0);
    ASSERT_TRUE(application.waitForLine(" is running on ")) << application.output();
    EXPECT_NE(application.output().find("the X11 desktop"), std::string::npos) << application.output();
    // The settings window is built at launch (hidden), so the windows module comes in; the web engine does not.
    std::string maps;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        maps = mappedFiles(application.pid());
        if (maps.find("kestrova_gtk_windows.so") != std::string::npos &&
            maps.find("kestrova_http.so") != std::string::npos &&
            maps.find("kestrova_sound_server.so") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(maps.find("kestrova_gtk_windows.so"), std::string::npos);
    // HTTP and the sound server are opened once the menu is in the tray, before any dictation needs them.
    EXPECT_NE(maps.find("kestrova_http.so"), std::string::npos);
    EXPECT_NE(maps.find("kestrova_sound_server.so"), std::string::npos);
    // On a first launch the welcome card comes up, drawn: not one flat colour.
    std::string welcome;
    EXPECT_TRUE(eventually([&] {
        welcome = output("xdotool search --onlyvisible --pid " + std::to_string(application.pid()) + " --name '^Kestrova$' | head -1");
        return !welcome.empty();
    }));
    if (!welcome.empty()) {
        const auto capture = home.path() / "welcome.xwd";
        EXPECT_TRUE(eventually([&] {
            const auto shot = WindowCapture::take(capture, welcome);
            std::set<std::uint32_t> colors;
            for (int x = 20; shot && x < 400; x += 20) {
                for (int y = 20; y < 400; y += 20) {
                    if (const auto color = shot->color(x, y)) colors.insert(*color);
                }
            }
            return colors.size() >= 3;
        }));
    }
    maps = mappedFiles(application.pid());
    EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
    EXPECT_EQ(maps.find("kestrova_webkit_view.so"), std::string::npos);
    EXPECT_EQ(maps.find("kestrova_text_recognition.so"), std::string::npos);
    EXPECT_EQ(maps.find("libtesseract"), std::string::npos);

    ::kill(application.pid(), SIGTERM);
    EXPECT_EQ(application.exitStatus(), 0) << application.readAllOutput(5);
}

} // namespace
} // namespace kestrova
