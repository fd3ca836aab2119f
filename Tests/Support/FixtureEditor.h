// The editor of scripts/desktop-fixture as programs that drive a real kestrova see it: its focused field read and
// written through AT-SPI, and whether kestrova's overlay panel is on screen. For the benchmark and crash-test
// programs that dictate into the editor; the including target links kestrova_platform_Linux.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <sys/types.h>

#include "KestrovaPlatform/Linux/AtspiAccessibility.h"
#include "KestrovaPlatform/Linux/X11Workspace.h"
#include "Support/CommandOutput.h"

namespace kestrova::testing {

// Polls `condition` every `interval` until it holds (true) or `seconds` passed (false).
inline bool eventuallyEvery(const std::function<bool()>& condition, double seconds,
                            std::chrono::microseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// How often `text` occurs in the file.
inline std::size_t countOf(const std::filesystem::path& file, const std::string& text) {
    std::ifstream in(file);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t count = 0;
    for (std::size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

// Whether one of the process's override-redirect panels is mapped and viewable.
inline bool overlayPanelOnScreen(pid_t pid) {
    std::istringstream windows(commandOutput("xdotool search --pid " + std::to_string(pid) + " --class kestrova"));
    for (std::string id; std::getline(windows, id);) {
        const std::string info = commandOutput("xwininfo -id " + id);
        if (info.find("Override Redirect State: yes") != std::string::npos &&
            info.find("Map State: IsViewable") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The fixture's editor (process `pid`), brought to the front; `field` stays empty when it never answered.
struct FixtureEditor {
    std::int32_t process = 0;
    std::unique_ptr<X11Workspace> workspace = X11Workspace::connect();
    std::unique_ptr<AtspiAccessibility> ax;
    std::optional<AccessibilityElement> field;

    explicit FixtureEditor(std::int32_t pid) : process(pid) {
        if (!workspace) return;
        X11Workspace* front = workspace.get();
        ax = std::make_unique<AtspiAccessibility>([front] { return front->frontmostProcessIdentifier(); });
        eventuallyEvery([&] { return workspace->activate(workspace->application(process)); }, 20,
                        std::chrono::milliseconds(10));
        eventuallyEvery(
            [&] {
                auto focused = ax->copyAttributeValue(ax->applicationElement(process), "AXFocusedUIElement");
                if (focused && focused->get<AccessibilityElement>()) field = *focused->get<AccessibilityElement>();
                return field.has_value();
            },
            20, std::chrono::milliseconds(10));
    }
    std::string text() {
        auto value = ax->copyAttributeValue(*field, "AXValue");
        return value && value->get<std::string>() ? *value->get<std::string>() : std::string();
    }
    // Selects `length` UTF-16 units from `start`, as the accessibility interface counts.
    void select(std::size_t start, std::size_t length) {
        ax->setAttributeValue(*field, "AXSelectedTextRange",
                              AccessibilityValue(AXRange{static_cast<std::int64_t>(start),
                                                         static_cast<std::int64_t>(length)}));
    }
    // A document too long to be rewritten as a draft (`sentence` repeated to `bytes`), the caret on an empty line
    // after its greeting.
    void reset(const std::string& sentence = "The quarterly figures are attached and the budget review follows. ",
               std::size_t bytes = 2400) {
        std::string body;
        while (body.size() < bytes) body += sentence;
        const std::string before = "Dear team,\n\n";
        ax->setAttributeValue(*field, "AXValue", AccessibilityValue(before + "\n\n" + body));
        select(before.size(), 0);
    }
};

} // namespace kestrova::testing
