// What the benchmarks with the real kestrova on the fixture's desktop share: polling a condition with a deadline and
// counting a log's events (from the fixture editor's helpers), and percentiles of the samples.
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

#include "Support/FixtureEditor.h"

namespace kestrova::desktopbenchmark {

using testing::countOf;
using testing::eventuallyEvery;

// The sample at `fraction` (0.5: the median) of the sorted values, the nearest rank; 0 without samples.
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

} // namespace kestrova::desktopbenchmark
