// What the benchmarks with the real kestrova on the fixture's desktop share: polling a condition with a deadline,
// counting a log's events, and percentiles of the samples.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::desktopbenchmark {

// Calls `condition` every `interval` until it holds or `seconds` pass; true when it held.
inline bool eventually(const std::function<bool()>& condition, double seconds,
                       std::chrono::microseconds interval = std::chrono::milliseconds(20)) {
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
    for (std::size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) ++count;
    return count;
}

// The sample at `fraction` (0.5: the median) of the sorted values, the nearest rank; 0 without samples.
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace kestrova::desktopbenchmark
