// The screen capture on the fixture's X server (one 1280 x 800 monitor, no window manager, no compositor): the
// window list with the editor's process, title and real place, display and window images of the requested size
// whose pixels are the screen's, our own panels left out of them, a window that vanishes, and access without a
// server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "DesktopFixture.h"
#include "FilledImage.h"
#include "KestrovaPlatform/Linux/X11Display.h"
#include "KestrovaPlatform/Linux/X11ScreenCapture.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {
namespace {

using desktoptesting::filledImage;
using desktoptesting::editorProcess;
using desktoptesting::eventually;

// A client of the test's own that reads the screen as any X client would.
class ScreenReader {
public:
    ScreenReader() : display_(XOpenDisplay(nullptr)) {}
    ~ScreenReader() {
        if (display_) XCloseDisplay(display_);
    }
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    Display* display() const { return display_; }

    // The colour of a root pixel as 0xRRGGBB.
    std::uint32_t pixel(int x, int y) const {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0xFFFFFFFF;
        const unsigned long value = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return static_cast<std::uint32_t>(value & 0xFFFFFF);
    }

    struct Place {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    std::optional<Place> place(Window window) const {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
        int x = 0;
        int y = 0;
        Window child = None;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return Place{x, y, attributes.width, attributes.height};
    }

private:
    Display* display_;
};

std::uint32_t rgb(const drawing::Image& image, int x, int y) {
    return image.data()[static_cast<std::size_t>(y) * image.pixelWidth() + x] & 0xFFFFFF;
}

class X11ScreenCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        std::string reason;
        display_ = X11Display::connect(queue_, &reason);
        ASSERT_TRUE(display_) << reason;
        capture_ = X11ScreenCapture::connect(display_);
        ASSERT_TRUE(reader_.display());
    }

    // The editor's window as the capture lists it.
    std::optional<WindowListEntry> editorWindow() {
        const auto list = capture_->onScreenWindowList();
        if (!list) return std::nullopt;
        for (const WindowListEntry& entry : *list) {
            if (entry.ownerProcessIdentifier == editorProcess() && entry.layer == 0) return entry;
        }
        return std::nullopt;
    }

    // Samples a grid of the image against the screen at the same place; the share of equal samples.
    double shareMatchingScreen(const drawing::Image& image, int screenX, int screenY) {
        int equal = 0;
        int total = 0;
        for (int y = 3; y < image.pixelHeight(); y += std::max(1, image.pixelHeight() / 9)) {
            for (int x = 3; x < image.pixelWidth(); x += std::max(1, image.pixelWidth() / 9)) {
                ++total;
                if (rgb(image, x, y) == reader_.pixel(screenX + x, screenY + y)) ++equal;
            }
        }
        return total ? double(equal) / total : 0;
    }

    // Captures an area of the editor with an opaque panel of ours over it: the image shows what lies under the
    // panel, and the panel is back on the screen afterwards.
    void expectOurPanelLeftOut(X11ScreenCapture& capture) {
        const auto editor = editorWindow();
        ASSERT_TRUE(editor && editor->bounds);
        const int left = int(editor->bounds->x) + 40;
        const int top = int(editor->bounds->y) + 60;
        // A panel an earlier capture showed here must be gone from the screen before the reference image is taken.
        ASSERT_TRUE(eventually([&] { return reader_.pixel(left + 100, top + 50) != 0xFF0000; }));

        DisplayCaptureRequest region;
        region.displayID = 1;
        region.sourceRect = {double(left), double(top), 240, 120};
        region.outputWidth = 240;
        region.outputHeight = 120;
        const auto before = capture.captureDisplay(region);
        ASSERT_TRUE(before);

        // An opaque red panel over the middle of the area, as the highlight panel is shown over a dragged region.
        auto panel = display_->makePanel({double(left + 40), double(800 - top - 100), 160, 80});
        ASSERT_TRUE(panel);
        panel->setLevel(PanelLevel::mainMenu);
        panel->setIgnoresMouseEvents(true);
        panel->displayFrame(filledImage(160, 80, 0xFFFF0000));
        panel->orderFrontWithoutActivating();
        ASSERT_TRUE(eventually([&] { return reader_.pixel(left + 100, top + 50) == 0xFF0000; })) << "the panel never showed";

        region.excludedWindowIDs = {panel->windowNumber()};
        const auto taken = capture.captureDisplay(region);
        ASSERT_TRUE(taken);
        int red = 0;
        int equal = 0;
        int total = 0;
        for (int y = 22; y < 100; y += 7) {
            for (int x = 42; x < 198; x += 9) {
                ++total;
                if (rgb(*taken, x, y) == 0xFF0000) ++red;
                if (rgb(*taken, x, y) == rgb(*before, x, y)) ++equal;
            }
        }
        EXPECT_EQ(red, 0);
        EXPECT_GE(double(equal) / total, 0.95) << equal << " of " << total;
        // The panel is back on the screen.
        EXPECT_TRUE(eventually([&] { return reader_.pixel(left + 100, top + 50) == 0xFF0000; }));

        // Also left out of a window image, which is the window's rectangle of the screen here.
        WindowCaptureRequest window;
        window.windowID = *editor->windowNumber;
        window.outputWidth = static_cast<std::int64_t>(editor->bounds->width);
        window.outputHeight = static_cast<std::int64_t>(editor->bounds->height);
        const auto whole = capture.captureWindow(window);
        ASSERT_TRUE(whole);
        EXPECT_NE(rgb(*whole, 100, 110), 0xFF0000U);
        panel->orderOut();
    }

    ManualMainQueue queue_;
    std::shared_ptr<X11Display> display_;
    std::unique_ptr<X11ScreenCapture> capture_;
    ScreenReader reader_;
};

TEST_F(X11ScreenCaptureTest, TheWindowListNamesTheEditorWithItsProcessTitleAndRealPlaceUnderOurPanels) {
    EXPECT_TRUE(capture_->preflightScreenCaptureAccess());
    EXPECT_TRUE(capture_->usesSharedMemory());
    EXPECT_FALSE(capture_->hasWindowManager()); // the root's children, in stacking order
    EXPECT_FALSE(capture_->hasCompositingManager());

    const auto editor = editorWindow();
    ASSERT_TRUE(editor) << "the editor is not listed";
    ASSERT_TRUE(editor->windowNumber && editor->bounds && editor->title);
    EXPECT_EQ(editor->isOnScreen, true);
    const std::string file = std::filesystem::path(std::getenv("KESTROVA_FIXTURE_EDITOR_FILE")).filename().string();
    EXPECT_NE(editor->title->find(file), std::string::npos) << *editor->title;
    const auto place = reader_.place(static_cast<Window>(*editor->windowNumber));
    ASSERT_TRUE(place);
    // The primary monitor starts at the root's origin, so Quartz coordinates are root coordinates here.
    EXPECT_EQ(*editor->bounds, (QuartzRect{double(place->x), double(place->y), double(place->width),
                                           double(place->height)}));

    // Our panel, shown over the editor, comes first with our process and its level; the editor follows.
    auto panel = display_->makePanel({100, 500, 200, 100});
    ASSERT_TRUE(panel);
    panel->setLevel(PanelLevel::statusWindow);
    panel->displayFrame(filledImage(200, 100, 0xFFFF0000));
    panel->orderFrontWithoutActivating();
    std::vector<WindowListEntry> list;
    ASSERT_TRUE(eventually([&] {
        list = capture_->onScreenWindowList().value_or(std::vector<WindowListEntry>{});
        return !list.empty() && list.front().windowNumber == panel->windowNumber();
    }));
    EXPECT_EQ(list.front().ownerProcessIdentifier, std::optional<std::int32_t>(::getpid()));
    EXPECT_EQ(list.front().layer, std::optional<std::int64_t>(25));
    EXPECT_EQ(list.front().bounds, (std::optional<QuartzRect>{QuartzRect{100, 200, 200, 100}})); // 800 - 500 - 100
    bool editorFollows = false;
    for (const auto& entry : list) editorFollows = editorFollows || entry.windowNumber == editor->windowNumber;
    EXPECT_TRUE(editorFollows);
    panel->orderOut();

    const auto content = capture_->shareableContent();
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 1U);
    EXPECT_EQ(content->displays[0].displayID, 1U);
    EXPECT_EQ(content->displays[0].frame, (QuartzRect{0, 0, 1280, 800}));
    EXPECT_EQ(content->displays[0].modePixelWidth, std::optional<std::int64_t>(1280));
}

TEST_F(X11ScreenCaptureTest, DisplayAndWindowImagesHaveTheRequestedSizeAndTheScreensPixels) {
    const auto editor = editorWindow();
    ASSERT_TRUE(editor && editor->bounds);
    const QuartzRect bounds = *editor->bounds;

    DisplayCaptureRequest region;
    region.displayID = 1;
    region.sourceRect = {bounds.x + 10, bounds.y + 10, 300, 200};
    region.outputWidth = 300;
    region.outputHeight = 200;
    const auto image = capture_->captureDisplay(region);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 300);
    EXPECT_EQ(image->pixelHeight(), 200);
    EXPECT_GE(shareMatchingScreen(*image, int(bounds.x) + 10, int(bounds.y) + 10), 0.95);

    // Taken on the capture's own thread, answered from there.
    std::promise<std::shared_ptr<const drawing::Image>> answered;
    capture_->beginDisplayCapture(region, [&](std::shared_ptr<const drawing::Image> taken) { answered.set_value(taken); });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto asynchronous = future.get();
    ASSERT_TRUE(asynchronous);
    EXPECT_GE(shareMatchingScreen(*asynchronous, int(bounds.x) + 10, int(bounds.y) + 10), 0.95);

    // Another size is scaled to it.
    region.outputWidth = 150;
    region.outputHeight = 100;
    const auto half = capture_->captureDisplay(region);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->pixelWidth(), 150);
    EXPECT_EQ(half->pixelHeight(), 100);

    // A rectangle partly beyond the screen's edge is black there.
    region.sourceRect = {1200, 700, 200, 200};
    region.outputWidth = 200;
    region.outputHeight = 200;
    const auto edge = capture_->captureDisplay(region);
    ASSERT_TRUE(edge);
    EXPECT_EQ(rgb(*edge, 150, 150), 0U);
    EXPECT_EQ(edge->data()[150 * 200 + 150] >> 24, 0xFFU);

    WindowCaptureRequest window;
    window.windowID = *editor->windowNumber;
    window.outputWidth = static_cast<std::int64_t>(bounds.width);
    window.outputHeight = static_cast<std::int64_t>(bounds.height);
    const auto whole = capture_->captureWindow(window);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->pixelWidth(), int(bounds.width));
    EXPECT_EQ(whole->pixelHeight(), int(bounds.height));
    EXPECT_GE(shareMatchingScreen(*whole, int(bounds.x), int(bounds.y)), 0.95);
}

// Launch connects the capture beside the overlay's display and names that display to it afterwards: both ways
// leave our panels out.
TEST_F(X11ScreenCaptureTest, OurOwnPanelOverTheAreaIsAbsentFromTheImageAndShownAgainAfterwards) {
    std::unique_ptr<X11ScreenCapture> toldLater = X11ScreenCapture::connect(nullptr);
    toldLater->setPanels(display_);
    const std::pair<const char*, X11ScreenCapture*> captures[] = {{"panels named at connection", capture_.get()},
                                                                  {"panels named afterwards", toldLater.get()}};
    for (const auto& [name, capture] : captures) {
        SCOPED_TRACE(name);
        expectOurPanelLeftOut(*capture);
    }
}

TEST_F(X11ScreenCaptureTest, AWindowThatIsGoneGivesNoImage) {
    Display* d = reader_.display();
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 700, 100, 200, 150, 0, 0, 0x00FF00);
    XMapWindow(d, window);
    XSync(d, False);
    ASSERT_TRUE(eventually([&] { return reader_.pixel(750, 150) == 0x00FF00; }));
    WindowCaptureRequest request;
    request.windowID = static_cast<std::uint32_t>(window);
    request.outputWidth = 200;
    request.outputHeight = 150;
    const auto shown = capture_->captureWindow(request);
    ASSERT_TRUE(shown);
    EXPECT_EQ(rgb(*shown, 50, 50), 0x00FF00U);

    XUnmapWindow(d, window);
    XSync(d, False);
    EXPECT_FALSE(capture_->captureWindow(request)) << "an unmapped window";
    XDestroyWindow(d, window);
    XSync(d, False);
    EXPECT_FALSE(capture_->captureWindow(request)) << "a destroyed window";
}

TEST(X11ScreenCaptureWithoutServerTest, AccessIsDeniedAndNothingIsListedOrCaptured) {
    auto capture = X11ScreenCapture::connect(nullptr, ":987");
    ASSERT_TRUE(capture);
    EXPECT_FALSE(capture->preflightScreenCaptureAccess());
    EXPECT_FALSE(capture->requestScreenCaptureAccess());
    EXPECT_FALSE(capture->onScreenWindowList());
    EXPECT_FALSE(capture->shareableContent());
    EXPECT_FALSE(capture->captureDisplay({1, {}, {0, 0, 10, 10}, 10, 10}));
    bool called = false;
    capture->beginWindowCapture({1, 10, 10}, [&](std::shared_ptr<const drawing::Image> image) {
        called = true;
        EXPECT_FALSE(image);
    });
    EXPECT_TRUE(called);
}

} // namespace
} // namespace kestrova
