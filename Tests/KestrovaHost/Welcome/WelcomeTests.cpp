/*
 * Checks the welcome card from its texts up to its window, with simulated windows and a manual
 * queue in place of the desktop and real time. The fixture wires a controller to callbacks that
 * append to one list of calls, so a test clicks a button, lets the queue run and compares the list
 * or the drawn image. Timed work, such as page fades and delayed permission reads, happens only
 * when a test advances the queue. The picture test also needs KESTROVA_RESOURCES_DIR to name a
 * folder with the rendered pictures.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KestrovaHost/Welcome/KestrovaWelcomeWindowController.h"
#include "KestrovaPlatform/Windows/SimulatedWindowPlatform.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {
namespace {

using Kind = KestrovaWelcomePermissionKind;

TEST(WelcomeContentTest, TheShortcutWordIsTheTrimmedUpperCasedTitleOrFN) {
    struct Case {
        std::optional<std::string> title;
        std::string expectedStart;
    };
    // A missing, empty or blank title falls back to FN. Otherwise the outer spaces go and the rest
    // is upper-cased, so "  Right Alt " becomes RIGHT ALT with its inner space kept.
    const std::vector<Case> cases{{std::nullopt, "Tap FN and"}, {"", "Tap FN and"}, {"   ", "Tap FN and"},
                                  {"  Right Alt ", "Tap RIGHT ALT and start speaking."}};
    for (const Case& test : cases) {
        const KestrovaWelcomeContent content(VoiceInterfaceLanguage::english, test.title);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the rest of the sentence may change freely.
        EXPECT_EQ(content.steps[0].detail.rfind(test.expectedStart, 0), 0u) << test.title.value_or("<none>");
    }
    const KestrovaWelcomeContent withShortcut(VoiceInterfaceLanguage::simplifiedChinese, "Right Alt");
    const KestrovaWelcomeContent withoutShortcut(VoiceInterfaceLanguage::simplifiedChinese, std::nullopt);
    // The shortcut word goes into the first step's text but not the third's, so only the first
    // differs between the two contents.
    EXPECT_EQ(withShortcut.steps[2].detail, withoutShortcut.steps[2].detail);
    EXPECT_NE(withShortcut.steps[0].detail, withoutShortcut.steps[0].detail);
    for (const auto language : {VoiceInterfaceLanguage::english, VoiceInterfaceLanguage::simplifiedChinese}) {
        const KestrovaWelcomeContent content(language, std::nullopt);
        ASSERT_EQ(content.steps.size(), 5u);
        // The order is fixed in both languages: four feature steps with a picture each, then the
        // permissions step, which has none.
        for (std::size_t index = 0; index < 4; ++index) {
            EXPECT_EQ(content.steps[index].kind, KestrovaWelcomeStepKind::feature);
            EXPECT_TRUE(content.steps[index].assetName.has_value());
        }
        EXPECT_EQ(content.steps[4].kind, KestrovaWelcomeStepKind::permissions);
        EXPECT_FALSE(content.steps[4].assetName.has_value());
    }
}

TEST(WelcomePermissionModelTest, RefreshingStartsOnceRefreshesOnActivationAndTwiceAfterAnAction) {
    ManualMainQueue queue;
    auto activation = std::make_shared<ApplicationActivationNotifier>();
    int reads = 0;
    int observed = 0;
    std::vector<Kind> actions;
    auto model = KestrovaWelcomePermissionModel::make([&] { ++reads; return KestrovaWelcomePermissionSnapshot{}; },
                                                      [&](Kind kind) { actions.push_back(kind); },
                                                      [&](const KestrovaWelcomePermissionSnapshot&) { ++observed; },
                                                      queue, activation);
    // Building the model reads the permissions once without telling the observer. That is why
    // observed stays one behind reads: 4 against 5 further down.
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(observed, 0);
    model->startRefreshing();
    model->startRefreshing();
    // The second startRefreshing() does nothing. A repeated start that took effect would give
    // three reads here and a second activation observer.
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(activation->observerCount(), 1u);
    activation->postDidBecomeActive();
    // The activation only queues a refresh; the read happens when the queue runs, bringing the
    // count to 3.
    EXPECT_EQ(reads, 2);
    queue.runUntilIdle();
    EXPECT_EQ(reads, 3);
    model->stopRefreshing();
    activation->postDidBecomeActive();
    queue.runUntilIdle();
    EXPECT_EQ(reads, 3);
    model->perform(Kind::inputMonitoring);
    EXPECT_EQ(actions, std::vector<Kind>{Kind::inputMonitoring});
    // An action reads at once, making 4, and again a little later, making 5 within 0.6 s, so that
    // a change made shortly after the request is also picked up.
    EXPECT_EQ(reads, 4);
    queue.advance(0.6);
    EXPECT_EQ(reads, 5);
    EXPECT_EQ(observed, 4);
    model->perform(Kind::microphone);
    // The microphone action has already made its immediate read, the sixth. Destroying the model
    // must cancel the delayed one, or the count would reach 7 during the next second.
    model.reset();
    queue.advance(1);
    EXPECT_EQ(reads, 6);
    // Raw names have to match exactly; a capitalised spelling gives no value.
    EXPECT_FALSE(fromRawValue<Kind>("Microphone").has_value());
}

// The controller is declared last and so is destroyed first, while the queue, the windows and the
// folder still exist. Its callbacks capture this, so a fixture must stay where it was built.
struct WelcomeFixture {
    TemporaryDirectory folder;
    ManualMainQueue queue;
    SimulatedWindowPlatform windows;
    std::shared_ptr<ApplicationActivationNotifier> activation = std::make_shared<ApplicationActivationNotifier>();
    // Only the first permission is granted. The controller reads this member through a callback,
    // so it sees the value current at each read.
    KestrovaWelcomePermissionSnapshot snapshot{true, false, false, false};
    std::vector<std::string> calls;
    std::shared_ptr<KestrovaWelcomeWindowController> controller;

    // The resources folder is an empty one unless given: no pictures, so the card draws its stand-in.
    explicit WelcomeFixture(std::optional<std::filesystem::path> resources = std::nullopt) {
        // Every callback appends to the same list, which lets tests check the order across
        // different callbacks as well as their number. The snapshot entry shows that an observer
        // was told of a new reading.
        controller = KestrovaWelcomeWindowController::make(
            {windows, queue, activation, [this] { calls.push_back("activate"); }, resources.value_or(folder.path()),
             std::nullopt, 1},
            VoiceInterfaceLanguage::english, "Right Alt", 0, [this] { return snapshot; },
            [this](Kind kind) { calls.push_back("grant:" + std::string(rawValue(kind))); },
            [this](const KestrovaWelcomePermissionSnapshot&) { calls.push_back("snapshot"); },
            [this] { calls.push_back("finished"); }, [this](bool visible) { calls.push_back(visible ? "visible" : "hidden"); });
    }
    // Closed windows stay in the platform's list, so the last entry is the newest window. At least
    // one present() must have come first.
    SimulatedWindow& window() { return *windows.windows().back(); }
    // Layout rectangles measure y from the top and window events from the bottom, hence the flip:
    // with a height of 560, a button centred at y 500 is pressed at 60. Running the queue then
    // completes the click's queued work but moves no time, so delayed work stays pending.
    void click(const drawing::Rect& rect) {
        window().mouseDown({rect.midX(), KestrovaWelcomeView::height - rect.midY()});
        queue.runUntilIdle();
    }
};

TEST(WelcomeWindowTest, APageChangeFadesTheNewPageInOverAFifthOfASecondAndThenStopsRedrawing) {
    WelcomeFixture fixture;
    fixture.controller->present();
    KestrovaWelcomeView& view = *fixture.controller->view();
    const std::string first = fixture.window().contentImage()->pngData();
    const drawing::Rect next = view.layout().primaryButton;
    fixture.window().mouseDown({next.midX(), KestrovaWelcomeView::height - next.midY()});
    fixture.queue.runUntilIdle();
    EXPECT_EQ(view.currentIndex(), 1);
    EXPECT_TRUE(view.isAnimating());
    // At its start the change shows the page being left as it was.
    EXPECT_EQ(fixture.window().contentImage()->pngData(), first);

    // The two advances add up to one and a half transitions: the first stops in the middle of the
    // fade, the second goes well past its end.
    fixture.queue.advance(KestrovaWelcomeView::pageTransitionSeconds / 2);
    const std::string halfway = fixture.window().contentImage()->pngData();
    EXPECT_NE(halfway, first);
    fixture.queue.advance(KestrovaWelcomeView::pageTransitionSeconds);
    EXPECT_FALSE(view.isAnimating());
    const auto settled = fixture.window().contentImage();
    EXPECT_NE(settled->pngData(), halfway);
    // The settled card is the second page drawn with no change under way.
    EXPECT_EQ(settled->pngData(), view.render(1)->pngData());
    // No frames once it is over.
    const auto last = fixture.window().contentImage();
    fixture.queue.advance(1);
    // This compares the image objects, not their pixels, so even a needless redraw with the same
    // result would be caught.
    EXPECT_EQ(fixture.window().contentImage(), last);
}

TEST(WelcomeWindowTest, EachStepIsDrawnAndFinishingTwiceReportsOnce) {
    WelcomeFixture fixture;
    fixture.controller->present();
    // Pages change at once here: drawing every frame of each change is slow in the sanitized build, and the
    // change itself has its own test.
    fixture.controller->view()->setAnimationClock({});
    EXPECT_TRUE(fixture.window().isVisible());
    EXPECT_EQ(fixture.window().configuration().contentSize, (ScreenSize{800, 560}));
    EXPECT_TRUE(fixture.window().configuration().borderless);
    for (int step = 0; step < 5; ++step) {
        KestrovaWelcomeView& view = *fixture.controller->view();
        EXPECT_EQ(view.currentIndex(), step);
        EXPECT_EQ(view.layout().backButton.has_value(), step >= 1);
        const auto image = fixture.window().contentImage();
        ASSERT_TRUE(image);
        image->writePNG(fixture.folder / ("welcome-step-" + std::to_string(step + 1) + ".png"));
        // The card is opaque inside its rounded corners and transparent outside them.
        EXPECT_GT(image->pixel(400, 280).alpha, 0.99);
        EXPECT_LT(image->pixel(1, 1).alpha, 0.6);
        // The last page is left alone because its primary button finishes the welcome and would
        // close the window before the checks below.
        if (step < 4) fixture.click(view.layout().primaryButton);
    }
    EXPECT_TRUE(std::filesystem::exists(fixture.folder / "welcome-step-5.png"));
    // The permissions page: a granted row cannot be pressed, a missing one asks.
    const auto grants = fixture.controller->view()->layout().grantButtons;
    ASSERT_EQ(grants.size(), 4u);
    // Forgets the entries made while presenting, so that the comparison below covers the two grant
    // clicks alone.
    fixture.calls.clear();
    fixture.click(grants[0].second);
    fixture.click(grants[2].second);
    // The first row is already granted and adds nothing. The third asks for its permission and is
    // followed at once by a fresh reading; the delayed second reading is missing because click()
    // moves no time.
    EXPECT_EQ(fixture.calls, (std::vector<std::string>{"grant:inputMonitoring", "snapshot"}));
    // Back from the last page, then forward again, then finish twice.
    fixture.click(*fixture.controller->view()->layout().backButton);
    EXPECT_EQ(fixture.controller->view()->currentIndex(), 3);
    fixture.click(fixture.controller->view()->layout().primaryButton);
    fixture.calls.clear();
    // Both presses go straight to the view, before the queue runs, like a fast double click. The
    // view takes layout coordinates, so there is no flip here, and the pointer has to stay valid
    // until the queue is drained at the end.
    KestrovaWelcomeView* view = fixture.controller->view();
    const drawing::Rect finish = view->layout().primaryButton;
    view->mouseDown({finish.midX(), finish.midY()});
    view->mouseDown({finish.midX(), finish.midY()});
    EXPECT_EQ(std::count(fixture.calls.begin(), fixture.calls.end(), "finished"), 1);
    EXPECT_FALSE(fixture.window().isVisible());
    fixture.queue.runUntilIdle();
}

TEST(WelcomeWindowTest, EscapeClosesWithoutFinishingAndPresentingAgainBuildsTheFirstPage) {
    WelcomeFixture fixture;
    fixture.controller->present();
    // Leaves the first page, so that index 0 after presenting again shows a rebuilt card and not a
    // remembered position.
    fixture.click(fixture.controller->view()->layout().primaryButton);
    fixture.calls.clear();
    EXPECT_TRUE(fixture.windows.pressKey(fixture.window(), {InputEventType::keyDown, keycodes::escape, 0, 0}));
    fixture.queue.runUntilIdle();
    // Escape reports hidden but never finished, so the caller can tell a dismissed welcome from a
    // completed one.
    EXPECT_EQ(fixture.calls, std::vector<std::string>{"hidden"});
    EXPECT_EQ(fixture.controller->window(), nullptr);
    fixture.controller->close();
    // Closing with no window open reports hidden once more, so whoever receives it must accept
    // repeats.
    EXPECT_EQ(fixture.calls, (std::vector<std::string>{"hidden", "hidden"}));
    fixture.controller->present();
    EXPECT_EQ(fixture.controller->view()->currentIndex(), 0);
    EXPECT_EQ(fixture.windows.windows().size(), 2u);
    // Presenting a shown window brings it forward without rebuilding it.
    fixture.controller->present();
    EXPECT_EQ(fixture.windows.windows().size(), 2u);
    // The second window came to the front twice: once when it was built and once for the repeated
    // present().
    EXPECT_EQ(fixture.window().orderFrontCount(), 2);
}

// The four feature steps show the pictures the build renders; a picture that is missing gives the drawn stand-in,
// whatever the others do.
TEST(WelcomeWindowTest, EachFeatureStepShowsItsShippedPictureAndAMissingOneTheDrawnStandIn) {
    const char* resources = std::getenv("KESTROVA_RESOURCES_DIR");
    // The test must stop here if the variable is unset, because the null pointer would next be
    // turned into a path.
    ASSERT_NE(resources, nullptr);
    // The names stand in step order; the comparison below relies on index 2 being the picture of
    // the third step.
    const std::vector<std::string> names{"dictation-abstract-v2", "quick-command-abstract-v2",
                                         "context-question-abstract-v2", "screen-reply-abstract-v2"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // The last argument is the display scale: the same picture is 800 pixels wide at 1 and
        // 1600 at 2, so both cover the card's full width.
        const auto once = KestrovaWelcomeArtwork::image(name, resources, std::nullopt, 1);
        const auto twice = KestrovaWelcomeArtwork::image(name, resources, std::nullopt, 2);
        ASSERT_TRUE(once && twice);
        EXPECT_EQ(once->pixelWidth(), 800);
        EXPECT_EQ(twice->pixelWidth(), 1600);
        EXPECT_EQ(twice->scale(), 2);
    }
    // A resources folder that lacks the third picture.
    TemporaryDirectory partial;
    std::filesystem::create_directories(partial.path() / "Welcome");
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == 2) continue;
        std::filesystem::copy_file(std::filesystem::path(resources) / "Welcome" / (names[i] + ".png"),
                                   partial.path() / "Welcome" / (names[i] + ".png"));
    }
    WelcomeFixture without;
    WelcomeFixture shipped{std::filesystem::path(resources)};
    WelcomeFixture withAGap{partial.path()};
    for (WelcomeFixture* fixture : {&without, &shipped, &withAGap}) {
        fixture->controller->present();
        // Without an animation clock a page change is complete at once, so the images compared
        // below are finished pages and not frames of a fade.
        fixture->controller->view()->setAnimationClock({});
    }
    for (std::size_t step = 0; step < names.size(); ++step) {
        SCOPED_TRACE("step " + std::to_string(step + 1));
        const auto standIn = without.window().contentImage();
        const auto picture = shipped.window().contentImage();
        ASSERT_TRUE(standIn && picture);
        // Samples across the picture area (the card's top 336 points).
        int differing = 0;
        int samples = 0;
        // The grid has 21 rows, y 8 to 328, and 50 columns, x 8 to 792, so 1050 samples. More than
        // 262 must differ, which a picture passes easily but a few stray pixels do not.
        for (int y = 8; y < 330; y += 16) {
            for (int x = 8; x < 800; x += 16) {
                ++samples;
                if (!(picture->pixel(x, y) == standIn->pixel(x, y))) ++differing;
            }
        }
        EXPECT_GT(differing, samples / 4) << differing << " of " << samples << " samples differ from the stand-in";
        const bool gap = step == 2;
        EXPECT_EQ(withAGap.window().contentImage()->pngData() == standIn->pngData(), gap);
        // All three cards advance together so that the next round compares the same step. The last
        // round moves them to the permissions page, which is not compared.
        for (WelcomeFixture* fixture : {&without, &shipped, &withAGap}) {
            fixture->click(fixture->controller->view()->layout().primaryButton);
        }
    }
}

} // namespace
} // namespace kestrova::testing
