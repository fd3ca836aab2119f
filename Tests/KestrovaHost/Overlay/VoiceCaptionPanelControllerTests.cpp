#include "OverlayHostFixture.h"

#include "KestrovaHost/Overlay/VoiceCaptionPanelController.h"

namespace kestrova::testing {
namespace {

using Flags = VoiceCaptionPanelController::FeatureFlags;

TEST(VoiceCaptionPanelControllerFlags, SwitchPrecedence) {
    struct Case {
        const char* name;
        Environment environment;
        std::vector<std::pair<std::string, nlohmann::json>> defaults;
        bool hosted;
    };
    const std::vector<Case> cases{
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
    for (const auto& c : cases) {
        InMemoryUserDefaults defaults;
        for (const auto& [key, value] : c.defaults) defaults.set(key, value);
        EXPECT_EQ(Flags::usesHostedOverlay(defaults, c.environment), c.hosted) << c.name;
    }
    EXPECT_EQ(Flags::environmentBoolValue("X", {{"X", " On "}}), true);
    EXPECT_EQ(Flags::environmentBoolValue("X", {{"X", "2"}}), std::nullopt);
    EXPECT_EQ(Flags::environmentBoolValue("X", {}), std::nullopt);
}

class FacadeTest : public OverlayHostFixture {
protected:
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

TEST_F(FacadeTest, LegacyChoiceFallsBackToTheHostedOverlayAndSaysSoOnce) {
    auto console = std::make_shared<CapturingConsole>();
    InMemoryUserDefaults defaults;
    const Environment legacy{{"KESTROVA_USE_LEGACY_OVERLAY", "1"}, {"KESTROVA_TEST_HOST", "1"}};
    VoiceCaptionPanelController first(defaults, legacy, services(), console);
    VoiceCaptionPanelController second(defaults, legacy, services(), console);
    EXPECT_TRUE(std::dynamic_pointer_cast<VoiceOverlayHostController>(first.implementation()));
    EXPECT_EQ(console->outputLines().size(), 1u);
    // Under the test host no window goes on screen.
    EXPECT_FALSE(std::static_pointer_cast<VoiceOverlayHostController>(first.implementation())->showsSystemWindows());
}

TEST_F(FacadeTest, ForwardsEveryMemberToTheImplementation) {
    auto console = std::make_shared<CapturingConsole>();
    InMemoryUserDefaults defaults;
    VoiceCaptionPanelController facade(defaults, {}, services(), console);
    EXPECT_TRUE(console->outputLines().empty());
    auto hosted = std::static_pointer_cast<VoiceOverlayHostController>(facade.implementation());
    EXPECT_TRUE(hosted->showsSystemWindows());

    facade.setPreferredScreenID("1");
    EXPECT_EQ(hosted->preferredScreenID(), "1");
    facade.showLoading("Thinking", std::nullopt);
    EXPECT_TRUE(facade.isPresentingLoading());
    EXPECT_TRUE(facade.isVisible());
    facade.updateLoadingMessage("Still thinking");
    EXPECT_EQ(hosted->store()->state().loading->message, "Still thinking");
    facade.setSessionOutputLanguage(VoiceOutputLanguage::english);
    EXPECT_EQ(hosted->waveformPalette(), VoiceWaveformPalette::english);
    facade.setWaveformPaletteForNonVoiceInput();
    EXPECT_EQ(hosted->waveformPalette(), VoiceWaveformPalette::chinese);
    facade.showStatus("Saved", false, 0, std::nullopt);
    EXPECT_FALSE(facade.isVisible());
    int hidden = 0;
    facade.setOnContextualResultHidden([&] { ++hidden; });
    facade.showContextualResult("Answer", std::nullopt);
    queue.advance(0.3);
    display->click({1, 1});
    queue.advance(0.5);
    EXPECT_EQ(hidden, 1);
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
