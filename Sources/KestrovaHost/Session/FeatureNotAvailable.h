// How a facility that this machine lacks (no keyboard, display or web engine) tells the user: one console line and
// one route-log record per use.
#pragma once

#include <functional>
#include <string>

namespace kestrova {

// Takes the feature's name, e.g. "settings window".
using FeatureNotAvailableReporter = std::function<void(const std::string& feature)>;

} // namespace kestrova
