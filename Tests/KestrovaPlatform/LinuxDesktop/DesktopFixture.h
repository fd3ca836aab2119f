// What the desktop tests share: whether the fixture desktop is there (scripts/desktop-fixture), its editor,
// polling a condition with a deadline (the programs on the desktop answer in their own time; never a fixed sleep),
// and the small shell helpers they ask the desktop's tools with.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "Support/CommandOutput.h"
#include <vector>

namespace kestrova::desktoptesting {

inline bool fixturePresent() {
    const char* fixture = std::getenv("KESTROVA_DESKTOP_FIXTURE");
    const char* display = std::getenv("DISPLAY");
    return fixture && *fixture && display && *display;
}

inline std::int32_t editorProcess() {
    const char* pid = std::getenv("KESTROVA_FIXTURE_EDITOR_PID");
    return pid ? static_cast<std::int32_t>(std::atoi(pid)) : 0;
}

// Calls `condition` until it holds or `seconds` pass; true when it held.
inline bool eventually(const std::function<bool()>& condition, double seconds = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

using testing::commandOutput;

inline bool programInstalled(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path of one of our own GTK windows' scripts (Fixtures/), to run with testing::PythonChild.
inline std::string fixtureScript(const std::string& name) {
    const char* source = std::getenv("KESTROVA_SOURCE_DIR");
    return std::string(source ? source : ".") + "/Tests/KestrovaPlatform/LinuxDesktop/Fixtures/" + name;
}

} // namespace kestrova::desktoptesting

#define KESTROVA_REQUIRE_DESKTOP()                                                                                  \
    do {                                                                                                            \
        if (!::kestrova::desktoptesting::fixturePresent()) {                                                        \
            GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture (Xvfb, session bus, AT-SPI, "  \
                            "mousepad)";                                                                            \
        }                                                                                                           \
    } while (false)
