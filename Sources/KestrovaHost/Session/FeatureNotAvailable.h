// How a service that is not built yet tells the user: one console line and one route-log record per use.
#pragma once

#include <functional>
#include <string>

namespace kestrova {

// Takes the feature's name, e.g. "settings window".
using FeatureNotAvailableReporter = std::function<void(const std::string& feature)>;

} // namespace kestrova
