// A shortcut monitor on virtual time over a simulated keyboard, recording every callback with its time and every
// shortcut-log record it hands to its sink.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "KestrovaHost/Shortcut/GlobalVoiceShortcutMonitor.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Keyboard/SimulatedKeyboard.h"

namespace kestrova::testing {

// The keys the monitor's tests press: K and J as shortcut keys, and the modifiers by side.
namespace shortcutkeys {
constexpr KeyCode keyK = 40;
constexpr KeyCode keyJ = 38;
constexpr KeyCode rOpt = keycodes::rightOption;
constexpr KeyCode lCmd = keycodes::leftCommand;
} // namespace shortcutkeys

class ShortcutMonitorHarness {
public:
    static constexpr double startUptime = 1000.0;

    ShortcutMonitorHarness() : previousDefaults_(standardUserDefaults()) {
        // Titles in the log read the interface language from the standard defaults; keep them off the user's files.
        auto defaults = std::make_shared<InMemoryUserDefaults>();
        defaults->setString("selectedInterfaceLanguage", "english");
        setStandardUserDefaults(defaults);
    }
    ~ShortcutMonitorHarness() { setStandardUserDefaults(previousDefaults_); }

    bool start(const VoiceShortcut& shortcut) {
        const bool started = monitor.start(shortcut, callbacks());
        monitor.onSuspendedShortcutAttempt = recorder("suspendedAttempt");
        queue.runUntilIdle();
        return started;
    }

    GlobalVoiceShortcutMonitor::Callbacks callbacks() {
        GlobalVoiceShortcutMonitor::Callbacks c;
        c.onPressBegan = recorder("pressBegan");
        c.onTrigger = recorder("trigger");
        c.onDoubleTrigger = recorder("doubleTrigger");
        c.onTripleTrigger = recorder("tripleTrigger");
        c.shouldDelayShortPressForDoubleTrigger = [this] { return delayShortPress; };
        c.onLongPress = recorder("longPress");
        c.onLongPressEnded = recorder("longPressEnded");
        c.onDoubleLongPress = recorder("doubleLongPress");
        c.onDoubleLongPressEnded = recorder("doubleLongPressEnded");
        c.onCancel = recorder("cancel");
        c.onOutputLanguageToggle = recorder("outputLanguageToggle");
        c.onPotentialDraftMutation = recorder("draftMutation");
        return c;
    }

    std::function<void()> recorder(const std::string& name) {
        return [this, name] { calls.push_back(name + "@" + elapsedText()); };
    }

    // Moves virtual time to `seconds` after the start, running everything due on the way.
    void at(double seconds) { queue.advanceTo(startUptime + seconds); }
    void settle() { queue.runUntilIdle(); }

    // "event", "event/source" for key events, "event:kind" for triggers.
    std::vector<std::string> logNames() const {
        std::vector<std::string> names;
        for (const auto& record : records) {
            std::string name = record.event;
            if (record.source) name += "/" + *record.source;
            if (record.triggerKind) name += ":" + *record.triggerKind;
            names.push_back(name);
        }
        return names;
    }

    std::string elapsedText() const {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", queue.uptime() - startUptime);
        return text;
    }

    ManualMainQueue queue{startUptime};
    SimulatedKeyboard keyboard{queue};
    ManualClock clock;
    bool delayShortPress = true;
    std::vector<std::string> calls;
    std::vector<ShortcutDiagnosticEvent> records;
    GlobalVoiceShortcutMonitor monitor{queue, keyboard.platform(),
                                       [this](ShortcutDiagnosticEvent record) { records.push_back(std::move(record)); }, clock};

private:
    std::shared_ptr<UserDefaults> previousDefaults_;
};

} // namespace kestrova::testing
