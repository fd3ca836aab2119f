// The monitor's records written through the shortcut diagnostics logger into a Shortcut.jsonl file.
#include <sstream>

#include <gtest/gtest.h>

#include "KestrovaHost/Shared/ShortcutDiagnosticsLogger.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "ShortcutMonitorHarness.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

TEST(ShortcutLogFileTest, ASinglePressWritesOneCompactLinePerRecordInOrder) {
    ::kestrova::testing::TemporaryDirectory folder;
    // The logger and the monitor share this clock, and nothing moves it, so the timestamp in the
    // file can be compared with clock.now() at the end.
    ManualClock clock;
    ShortcutDiagnosticsLogger logger(folder / "Shortcut.jsonl", clock);
    std::vector<std::string> names;
    {
        // The harness supplies the queue, the keyboard, the callbacks and English as interface
        // language. Its own monitor is never started, so only the one declared below writes
        // records.
        testing::ShortcutMonitorHarness h;
        h.delayShortPress = false;
        GlobalVoiceShortcutMonitor monitor(h.queue, h.keyboard.platform(),
                                           [&](ShortcutDiagnosticEvent record) { logger.log(std::move(record)); }, clock);
        monitor.start(VoiceShortcut::modifierKey(keycodes::rightCommand), h.callbacks());
        h.settle();
        h.keyboard.typeKey(40); // ordinary typing: never written
        h.keyboard.pressKey(keycodes::rightCommand);
        h.settle();
        h.at(0.1);
        h.keyboard.releaseKey(keycodes::rightCommand);
        h.settle();
    }
    // The file is read only after the logger has finished its pending writes; reading sooner could
    // miss the last lines.
    logger.waitUntilIdle();

    const auto text = filesystem::readFile(folder / "Shortcut.jsonl");
    ASSERT_TRUE(text);
    std::istringstream lines(*text);
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(lines, line);) {
        auto parsed = json::parse(line);
        ASSERT_TRUE(parsed) << line;
        // Writing the parsed value back in compact form must give the same text, which rules out
        // stray spaces and a different key order.
        EXPECT_EQ(json::compact(*parsed), line);
        records.push_back(*parsed);
    }
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->back(), '\n');
    for (const auto& record : records) names.push_back(record["event"].get<std::string>());
    // The tap and the global monitor each report the press and the release, giving four received
    // events. The press begins once and the trigger fires once, but press_end is written for both
    // deliveries of the release.
    EXPECT_EQ(names, (std::vector<std::string>{"monitor_started", "keyboard_event_received", "press_begin", "keyboard_event_received",
                                               "keyboard_event_received", "press_end", "single_trigger_fired",
                                               "keyboard_event_received", "press_end"}));

    const auto& tapLine = records[1];
    EXPECT_EQ(tapLine["source"], "cg_event_tap");
    EXPECT_EQ(tapLine["eventType"], "flags_changed");
    EXPECT_EQ(tapLine["keyCode"], 54);
    EXPECT_TRUE(tapLine["flagsRawValue"].is_number_unsigned());
    EXPECT_EQ(tapLine["shortcut"], "Right ⌘");
    EXPECT_EQ(tapLine["timestamp"], ShortcutDiagnosticEvent::timestampText(clock.now()));
    // Fields without a value are left out of the line altogether, not written as null.
    EXPECT_FALSE(tapLine.contains("routeAction"));
    EXPECT_FALSE(tapLine.contains("eventTimestampSeconds"));
    EXPECT_EQ(records[3]["source"], "nsevent_global_flags");
    EXPECT_TRUE(records[3].contains("deliveryDelayMs"));
    EXPECT_EQ(records[6]["triggerKind"], "single");
    EXPECT_EQ(records[6]["shouldDelayShortPress"], false);
}

} // namespace
} // namespace kestrova
