// A simulated desktop and display under a simulated screen capture, a scripted recogniser, a screen-reply log of
// the test's own and in-memory defaults: what the capture services and region panels run against in these tests.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaHost/ScreenContext/ScreenContextCapturePlatform.h"
#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/ScreenCapture/SimulatedScreenCapture.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"
#include "KestrovaPlatform/TextRecognition/ScriptedTextRecognizer.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

// Two screens side by side, the second taller, for the multi-screen cases.
inline const std::vector<ScreenInfo> sideBySide{ScreenInfo{1, "Main", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 1},
                                                ScreenInfo{2, "Side", {1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1}};

// The process number which the simulated capture is given as its own. Test applications use other
// numbers, such as 501.
constexpr std::int32_t ownProcess = 4242;

// Owns what a capture service needs and hands it out through platform(). The services get plain
// pointers to the logger and clock, so the fixture has to outlive each service made from it.
struct ScreenContextFixture {
    explicit ScreenContextFixture(std::vector<ScreenInfo> screens = {
                                      ScreenInfo{1, "Main", {0, 0, 1440, 900}, {0, 0, 1440, 875}, 1}})
        : display(std::make_shared<SimulatedDisplay>(std::move(screens))),
          capture(std::make_shared<SimulatedScreenCapture>(desktop, *display, ownProcess)),
          logger(directory / "ScreenReply.jsonl", clock) {}

    ScreenContextCapturePlatform platform(std::shared_ptr<TextRecognizer> textRecognizer = nullptr) {
        ScreenContextCapturePlatform result;
        result.screenCapture = capture;
        // Without an argument the scripted recogniser is used, so observations set on the fixture
        // reach the service.
        result.textRecognizer = textRecognizer ? textRecognizer : recognizer;
        result.display = display;
        result.defaults = defaults;
        result.environment = Environment{};
        result.logger = &logger;
        result.clock = &clock;
        return result;
    }

    void setPlaintextDiagnostics(bool on) {
        // Writes to the same defaults object that platform() shares, so a change also reaches a
        // service that was built earlier.
        VoiceQualityPrivacySettings::setEnabled(on, VoiceQualityPrivacySetting::plaintextDiagnostics, *defaults);
    }

    std::vector<nlohmann::json> events() {
        // Reading must wait for the logger, or events still being written would be missed. A log
        // that was never created gives an empty list, because the loop then reads no line.
        logger.waitUntilIdle();
        std::vector<nlohmann::json> result;
        std::ifstream file(logger.fileURL());
        for (std::string line; std::getline(file, line);) {
            if (!line.empty()) result.push_back(nlohmann::json::parse(line));
        }
        return result;
    }

    // The order of these members matters, as they are built from top to bottom: desktop uses
    // queue, capture uses desktop and display, and logger uses directory and clock.
    TemporaryDirectory directory;
    ManualMainQueue queue;
    ManualClock clock;
    SimulatedDesktop desktop{queue};
    std::shared_ptr<SimulatedDisplay> display;
    std::shared_ptr<SimulatedScreenCapture> capture;
    std::shared_ptr<ScriptedTextRecognizer> recognizer = std::make_shared<ScriptedTextRecognizer>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    ScreenReplyDiagnosticsLogger logger;
};

// Builds an observation with a single candidate, so a test has no competing readings to choose
// between.
inline RecognizedTextObservation observation(std::string text, NormalizedRect box, float confidence = 0.9f) {
    return RecognizedTextObservation{{RecognizedTextCandidate{std::move(text), confidence}}, box};
}

} // namespace kestrova::testing
