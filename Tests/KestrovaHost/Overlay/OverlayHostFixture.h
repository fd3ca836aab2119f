// A hosted overlay on the simulated display and virtual time, with its diagnostics log in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaHost/Overlay/VoiceOverlayHostController.h"
#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

// Members are destroyed in reverse order of declaration. The overlay is last, so it goes while the
// queue, clock and logger it holds by plain pointer still exist, and the logger follows the folder
// and clock it is built from.
class OverlayHostFixture : public ::testing::Test {
protected:
    // Fixed advance of 8 points per character, 16-point lines: 47 characters fill a transcript line.
    // `measurer`, when given, measures instead.
    std::shared_ptr<VoiceOverlayHostController> makeOverlay(bool showsSystemWindows = false,
                                                            std::shared_ptr<const TextMeasurer> measurer = nullptr) {
        VoiceOverlayHostServices services;
        services.mainQueue = &queue;
        services.display = display;
        services.textMeasurer = measurer ? std::move(measurer) : std::make_shared<FixedAdvanceTextMeasurer>(8, 16);
        services.clock = &clock;
        services.diagnosticsLogger = &logger;
        services.urlOpener = opener;
        // The flag is read on each call, so a test can set it to false after makeOverlay. A
        // refused copy leaves the pasteboard list as it was.
        services.copyTextToPasteboard = [this](const std::string& text) {
            if (!pasteboardAccepts) return false;
            pasteboard.push_back(text);
            return true;
        };
        services.signpost = [this](const std::string& name, const std::string&) { signposts.push_back(name); };
        // Kept in the member as well as returned: redraws, state and panel dereference it, so
        // makeOverlay must run first.
        overlay = VoiceOverlayHostController::create(std::move(services), {}, {}, {}, {}, showsSystemWindows);
        return overlay;
    }

    // Every record written so far, in order.
    std::vector<nlohmann::json> records() {
        // Queued work runs first because it may still log; only then is the logger waited for, and
        // the file read last.
        queue.runUntilIdle();
        logger.waitUntilIdle();
        std::vector<nlohmann::json> lines;
        std::ifstream in(folder / "VoiceOverlay.jsonl");
        // Each line must be a whole JSON value, otherwise parse throws. A file that does not exist
        // yields an empty list.
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    std::vector<std::string> eventNames() {
        std::vector<std::string> names;
        for (const auto& record : records()) names.push_back(record.at("event").get<std::string>());
        return names;
    }

    std::int64_t redraws() const { return overlay->rootView().redrawCount(); }
    const OverlayVisualState& state() const { return overlay->store()->state(); }
    // The cast is unchecked and relies on the panel coming from the simulated display.
    SimulatedPanel& panel() const { return static_cast<SimulatedPanel&>(*overlay->panel()); }

    TemporaryDirectory folder;
    ManualMainQueue queue;
    ManualClock clock;
    std::shared_ptr<SimulatedDisplay> display = std::make_shared<SimulatedDisplay>();
    VoiceOverlayDiagnosticsLogger logger{folder / "VoiceOverlay.jsonl", clock};
    std::shared_ptr<RecordingWorkspaceURLOpener> opener = std::make_shared<RecordingWorkspaceURLOpener>();
    std::vector<std::string> pasteboard;
    bool pasteboardAccepts = true;
    std::vector<std::string> signposts;
    std::shared_ptr<VoiceOverlayHostController> overlay;
};

} // namespace kestrova::testing
