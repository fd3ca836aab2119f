// The shell on the simulated keyboard with a recording overlay, for the tests of gesture routing, stop, failures
// and retry: the route lines the session wrote, the analytics events it queued, and tasks whose cancellation shows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaHost/Shared/ScreenReplyDiagnosticsLogger.h"
#include "KestrovaPlatform/Runtime/Task.h"
#include "SessionTestSupport.h"

namespace kestrova::testing {


// A task that waits until cancelled and then says so.
struct WatchedTask {
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);

    TaskHandle spawn(boost::asio::io_context& context) {
        auto body = [](std::shared_ptr<bool> flag) -> Task<void> {
            try {
                co_await sleepFor(1e6);
            } catch (const boost::system::system_error&) {
                *flag = true;
            }
        };
        return spawnTask(context, body(cancelled));
    }
};

struct RoutingShell {
    ShellFixture shell;
    std::shared_ptr<RecordingCaptionPanel> panel = std::make_shared<RecordingCaptionPanel>();
    bool withKeyboard = true;

    explicit RoutingShell(bool keyboard = true) : withKeyboard(keyboard) {
        shell.configure = [this](AppDelegate::Platform& platform) {
            platform.overlayPanel = panel;
            if (withKeyboard) platform.keyboard.emplace(shell.desktop.platform());
            if (extraConfiguration) extraConfiguration(platform);
        };
    }

    std::function<void(AppDelegate::Platform&)> extraConfiguration;
    // What launch itself wrote to the shortcut log (the monitor's start, services not available).
    std::size_t launchRecordCount = 0;

    AppDelegate& launch(bool analyticsConsent = true) {
        if (analyticsConsent) shell.defaults->setBool(KestrovaAnalytics::consentKey, true);
        AppDelegate& delegate = shell.launch();
        launchRecordCount = shell.shortcutRecords().size();
        // Launch shows nothing of a session; start each test from a clean overlay record.
        panel->calls.clear();
        panel->statuses.clear();
        panel->loadingMessages.clear();
        panel->resets = 0;
        return delegate;
    }

    AppDelegate& delegate() { return *shell.delegate; }
    VoiceSessionState& state() { return shell.delegate->state(); }

    // The shortcut log's lines written after launch with one of `events` as event, in order.
    std::vector<nlohmann::json> records(const std::vector<std::string>& events) {
        std::vector<nlohmann::json> found;
        const std::vector<nlohmann::json> all = shell.shortcutRecords();
        for (std::size_t index = launchRecordCount; index < all.size(); ++index) {
            const nlohmann::json& record = all[index];
            const std::string event = record.value("event", "");
            if (std::find(events.begin(), events.end(), event) != events.end()) found.push_back(record);
        }
        return found;
    }

    // The queued analytics events of that name.
    std::vector<KestrovaAnalytics::Event> events(const std::string& name) {
        std::vector<KestrovaAnalytics::Event> found;
        for (KestrovaAnalytics::Event& event : shell.queuedEvents()) {
            if (event.name == name) found.push_back(std::move(event));
        }
        return found;
    }
};

// "event triggerKind routeAction" of a route line, absent parts left out.
inline std::string routeLine(const nlohmann::json& record) {
    std::string line = record.value("event", "");
    if (record.contains("triggerKind")) line += " " + record["triggerKind"].get<std::string>();
    if (record.contains("routeAction")) line += " " + record["routeAction"].get<std::string>();
    return line;
}

} // namespace kestrova::testing
