// A legacy caption panel on the simulated display and virtual time, with its diagnostics log in a temporary folder.
// Text measures 8 points per character (47 characters fill a transcript line) in 16-point lines.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "KestrovaCore/Overlay/OverlayPlacementPolicy.h"
#include "KestrovaHost/LegacyOverlay/LegacyVoiceCaptionPanelController.h"
#include "KestrovaHost/Settings/SystemPermissionRequester.h"
#include "KestrovaPlatform/Display/SimulatedDisplay.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

// Shared set-up for the panel tests. The services hand the panel raw pointers to the queue, clock
// and logger, so panel is declared after them: members are destroyed in reverse order, and the
// fixture lets go of the panel while those three still exist.
class LegacyPanelFixture : public ::testing::Test {
protected:
    using Panel = LegacyVoiceCaptionPanelController;

    // The worked example's screen: 1440 x 900 with the Dock below a visible frame of (0, 70, 1440, 805).
    static std::vector<ScreenInfo> dockScreen() {
        // y runs upward from the bottom edge: the visible frame spans 70 to 875, which leaves 70
        // points for the Dock and 25 at the top.
        return {{1, "Built-in Display", {0, 0, 1440, 900}, {0, 70, 1440, 805}}};
    }

    // Reads measurer, opener and display at the time of the call, so a test that wants a different
    // one must assign it first. A second call replaces panel.
    std::shared_ptr<Panel> makePanel(bool showsSystemWindows = true) {
        VoiceOverlayHostServices services;
        services.mainQueue = &queue;
        services.display = display;
        services.textMeasurer = measurer;
        services.clock = &clock;
        services.diagnosticsLogger = &logger;
        services.urlOpener = opener;
        services.copyTextToPasteboard = [this](const std::string& text) {
            // Checked when a copy is attempted, so a test can turn the pasteboard off after the
            // panel is built.
            if (!pasteboardAccepts) return false;
            pasteboard.push_back(text);
            return true;
        };
        services.signpost = [this](const std::string& name, const std::string&) { signposts.push_back(name); };
        panel = Panel::create(std::move(services), showsSystemWindows);
        return panel;
    }

    // Drains the queue before waiting for the logger, since queued work may still log. The whole
    // file is read again on each call, and a file that does not exist gives an empty list.
    std::vector<nlohmann::json> records() {
        queue.runUntilIdle();
        logger.waitUntilIdle();
        std::vector<nlohmann::json> lines;
        std::ifstream in(folder / "VoiceOverlay.jsonl");
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    std::vector<std::string> eventNames() {
        std::vector<std::string> names;
        for (const auto& record : records()) names.push_back(record.at("event").get<std::string>());
        return names;
    }

    // The records written since the last call.
    std::vector<nlohmann::json> newRecords() {
        // seen_ counts the records already handed out, so this relies on the log only growing.
        // Calling records() or eventNames() directly does not move it.
        auto all = records();
        std::vector<nlohmann::json> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    static std::vector<std::string> names(const std::vector<nlohmann::json>& list) {
        std::vector<std::string> result;
        for (const auto& record : list) result.push_back(record.at("event").get<std::string>());
        return result;
    }

    // The cast is unchecked and holds because makePanel passes the SimulatedDisplay. The panel
    // must have been made first.
    SimulatedPanel& simulatedPanel() const { return static_cast<SimulatedPanel&>(*panel->panel()); }

    static std::string text(std::size_t characters, char c = 'a') { return std::string(characters, c); }

    TemporaryDirectory folder;
    ManualMainQueue queue;
    ManualClock clock;
    std::shared_ptr<SimulatedDisplay> display = std::make_shared<SimulatedDisplay>(dockScreen());
    std::shared_ptr<const TextMeasurer> measurer = std::make_shared<FixedAdvanceTextMeasurer>(8, 16);
    // Built from folder and clock, so it has to stay declared below both.
    VoiceOverlayDiagnosticsLogger logger{folder / "VoiceOverlay.jsonl", clock};
    std::shared_ptr<RecordingWorkspaceURLOpener> opener = std::make_shared<RecordingWorkspaceURLOpener>();
    std::vector<std::string> pasteboard;
    bool pasteboardAccepts = true;
    std::vector<std::string> signposts;
    std::shared_ptr<Panel> panel;

private:
    std::size_t seen_ = 0;
};

} // namespace kestrova::testing
