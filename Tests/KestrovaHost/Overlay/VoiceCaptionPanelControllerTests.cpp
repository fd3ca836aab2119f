/*
 * Checks how the caption panel facade picks between the hosted and the legacy overlay, and that
 * calls on it reach the one it picked. A table of environment and defaults settings drives both
 * the bare decision and the building of real implementations. The remaining tests keep a typed
 * pointer to the implementation, call the facade and read the effect from that pointer, the
 * simulated display or the log.
 */
#include "OverlayHostFixture.h"

#include "KestrovaHost/LegacyOverlay/LegacyVoiceCaptionPanelController.h"
#include "KestrovaHost/Overlay/VoiceCaptionPanelController.h"

namespace kestrova::testing {
namespace {

using Flags = VoiceCaptionPanelController::FeatureFlags;

// One row of settings with the expected choice: hosted is true for the hosted overlay and false
// for the legacy one.
struct SwitchCase {
    const char* name;
    Environment environment;
    std::vector<std::pair<std::string, nlohmann::json>> defaults;
    bool hosted;
};

// Read together, the rows give the order: a readable environment value beats the stored defaults,
// the hosted default beats the legacy default, and that one beats the use-legacy default. With
// nothing set the hosted overlay wins. The legacy switches work in reverse, so a legacy value of 0
// selects hosted. The table is static, so both tests that walk it share one copy.
const std::vector<SwitchCase>& switchCases() {
    static const std::vector<SwitchCase> cases{
        {"nothing set", {}, {}, true},
        {"hosted off with blanks beats defaults", {{"KESTROVA_HOSTED_OVERLAY_ENABLED", "  OFF \n"}},
         {{"Kestrova.HostedOverlayEnabled", true}}, false},
        {"unknown word skipped", {{"KESTROVA_HOSTED_OVERLAY_ENABLED", "maybe"}, {"KESTROVA_USE_LEGACY_OVERLAY", "yes"}},
         {}, false},
        {"empty text skipped", {{"KESTROVA_HOSTED_OVERLAY_ENABLED", ""}}, {{"Kestrova.LegacyOverlayEnabled", true}},
         false},
        {"legacy 0 beats use-legacy default", {{"KESTROVA_LEGACY_OVERLAY_ENABLED", "0"}},
         {{"Kestrova.UseLegacyOverlay", true}}, true},
        {"use-legacy env", {{"KESTROVA_USE_LEGACY_OVERLAY", "TRUE"}}, {}, false},
        {"hosted default false decides", {}, {{"Kestrova.HostedOverlayEnabled", false}, {"Kestrova.LegacyOverlayEnabled", false}},
         false},
        {"legacy default false beats use-legacy", {}, {{"Kestrova.LegacyOverlayEnabled", false}, {"Kestrova.UseLegacyOverlay", true}},
         true},
        {"stored text read as a boolean", {}, {{"Kestrova.HostedOverlayEnabled", "NO"}}, false},
        {"use-legacy default", {}, {{"Kestrova.UseLegacyOverlay", 1}}, false},
    };
    return cases;
}

TEST(VoiceCaptionPanelControllerFlags, SwitchPrecedence) {
    const auto& cases = switchCases();
    for (const auto& c : cases) {
        InMemoryUserDefaults defaults;
        for (const auto& [key, value] : c.defaults) defaults.set(key, value);
        EXPECT_EQ(Flags::usesHostedOverlay(defaults, c.environment), c.hosted) << c.name;
    }
    // Blanks and letter case do not matter, so " On " is true. Text that is not a known word gives
    // nullopt rather than false, which is what lets the decision move on to the next switch, as in
    // the "unknown word skipped" row.
    EXPECT_EQ(Flags::environmentBoolValue("X", {{"X", " On "}}), true);
    EXPECT_EQ(Flags::environmentBoolValue("X", {{"X", "2"}}), std::nullopt);
    EXPECT_EQ(Flags::environmentBoolValue("X", {}), std::nullopt);
}

class FacadeTest : public OverlayHostFixture {
protected:
    // Passes no pasteboard or signpost callback, unlike makeOverlay, and uses the measurer's
    // default sizes.
    VoiceOverlayHostServices services() {
        VoiceOverlayHostServices s;
        s.mainQueue = &queue;
        s.display = display;
        s.textMeasurer = std::make_shared<FixedAdvanceTextMeasurer>();
        s.clock = &clock;
        s.diagnosticsLogger = &logger;
        s.urlOpener = opener;
        return s;
    }
};

TEST_F(FacadeTest, EverySwitchRowBuildsItsImplementationWithoutAConsoleLine) {
    auto console = std::make_shared<CapturingConsole>();
    for (const auto& c : switchCases()) {
        InMemoryUserDefaults defaults;
        for (const auto& [key, value] : c.defaults) defaults.set(key, value);
        Environment environment = c.environment;
        // Added to a copy, since the row is shared and const. This key is what keeps windows off
        // the screen: the tests below build their facades without it and expect showsSystemWindows
        // to be true.
        environment["KESTROVA_TEST_HOST"] = "1";
        VoiceCaptionPanelController facade(defaults, environment, services(), console);
        // Both casts are tried on every row, so the checks prove that the facade holds one kind
        // and not the other.
        const auto hosted = std::dynamic_pointer_cast<VoiceOverlayHostController>(facade.implementation());
        const auto legacy = std::dynamic_pointer_cast<LegacyVoiceCaptionPanelController>(facade.implementation());
        EXPECT_EQ(static_cast<bool>(hosted), c.hosted) << c.name;
        EXPECT_EQ(static_cast<bool>(legacy), !c.hosted) << c.name;
        // Under the test host no window goes on screen.
        if (hosted) {
            EXPECT_FALSE(hosted->showsSystemWindows()) << c.name;
        }
        if (legacy) {
            EXPECT_FALSE(legacy->showsSystemWindows()) << c.name;
        }
    }
    // One console serves all the rows, so a line printed while building any of them would show up
    // here.
    EXPECT_TRUE(console->outputLines().empty());
}

TEST_F(FacadeTest, LegacyPanelAnswersThroughTheFacade) {
    InMemoryUserDefaults defaults;
    VoiceCaptionPanelController facade(defaults, {{"KESTROVA_USE_LEGACY_OVERLAY", "1"}}, services());
    auto legacy = std::dynamic_pointer_cast<LegacyVoiceCaptionPanelController>(facade.implementation());
    // Stops the test if the facade built the other kind, because the pointer is dereferenced from
    // here on.
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(legacy->showsSystemWindows());
    facade.showLoading("Thinking", std::nullopt);
    EXPECT_TRUE(facade.isPresentingLoading());
    EXPECT_TRUE(facade.isVisible());
    EXPECT_TRUE(display->panels().front()->isOnScreen());
    facade.setPreferredScreenID("1");
    EXPECT_EQ(legacy->preferredScreenID(), "1");
    facade.setWaveformPaletteForNonVoiceInput();
    EXPECT_EQ(legacy->waveformPalette(), VoiceWaveformPalette::chinese);
    EXPECT_TRUE(facade.startDrawingFrames(1));
    EXPECT_GE(display->panels().front()->frameCount(), 1);
    facade.showInsertedText("done");
    // The legacy panel is given half a second of virtual time to go away. The hosted overlay in
    // the next test is already invisible right after the same call.
    queue.advance(0.5);
    EXPECT_FALSE(facade.isVisible());
    const auto written = records();
    // Guards front() below, which must not be called on an empty vector. By now records() has
    // drained the queue and waited for the logger.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front().at("overlayImplementation"), "legacy");
}

TEST_F(FacadeTest, ForwardsEveryMemberToTheImplementation) {
    auto console = std::make_shared<CapturingConsole>();
    InMemoryUserDefaults defaults;
    VoiceCaptionPanelController facade(defaults, {}, services(), console);
    EXPECT_TRUE(console->outputLines().empty());
    // An unchecked cast, valid because empty defaults and an empty environment select the hosted
    // overlay, as the "nothing set" row shows.
    auto hosted = std::static_pointer_cast<VoiceOverlayHostController>(facade.implementation());
    EXPECT_TRUE(hosted->showsSystemWindows());

    facade.setPreferredScreenID("1");
    EXPECT_EQ(hosted->preferredScreenID(), "1");
    facade.showLoading("Thinking", std::nullopt);
    EXPECT_TRUE(facade.isPresentingLoading());
    EXPECT_TRUE(facade.isVisible());
    facade.updateLoadingMessage("Still thinking");
    EXPECT_EQ(hosted->store()->state().loading->message, "Still thinking");
    // English is set first so that the change to the chinese palette below can only come from the
    // second call.
    facade.setSessionOutputLanguage(VoiceOutputLanguage::english);
    EXPECT_EQ(hosted->waveformPalette(), VoiceWaveformPalette::english);
    facade.setWaveformPaletteForNonVoiceInput();
    EXPECT_EQ(hosted->waveformPalette(), VoiceWaveformPalette::chinese);
    // With 0 as its third argument the status is already gone on the next line, without any
    // advance of the queue.
    facade.showStatus("Saved", false, 0, std::nullopt);
    EXPECT_FALSE(facade.isVisible());
    int hidden = 0;
    facade.setOnContextualResultHidden([&] { ++hidden; });
    facade.showContextualResult("Answer", std::nullopt);
    // Time passes on both sides of the click: 0.3 before it with the answer showing, then 0.5 for
    // the hiding to finish. The callback must have run exactly once by then.
    queue.advance(0.3);
    display->click({1, 1});
    queue.advance(0.5);
    EXPECT_EQ(hidden, 1);
    // The event is applied on top of the preparing state, and the scene read back from the store
    // shows that it went through the facade.
    facade.showPreparing(std::nullopt);
    facade.apply(VoiceRealtimeEvent::sessionStarted());
    EXPECT_EQ(hosted->store()->state().scene, OverlayScene::compactCaptureStandard);
    facade.showMouseFollowingOverlay();
    EXPECT_TRUE(hosted->isFollowingMouse());
    facade.showInsertedText("done");
    EXPECT_FALSE(facade.isVisible());
}

} // namespace
} // namespace kestrova::testing
