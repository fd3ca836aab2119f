// Turns any error into what a crash report may carry: a fixed domain, a number and a code text, plus the caller's
// category. Response bodies, rejection reasons and error messages never pass through.
#pragma once

#include <exception>
#include <string>

#include "KestrovaPlatform/CrashReporting/PlatformError.h"

namespace kestrova {

struct KestrovaCrashSanitizer {
    static constexpr const char* categoryKey = "category";

    // Rewrite-service errors: "Kestrova.Provider" with the HTTP status or 1001...1005; URL errors:
    // "Kestrova.Network" with the URL error's code; everything else: "Kestrova.Operation" with the error's own code
    // (a platform error's code, a system error's value, else 1).
    static PlatformError sanitizedError(const std::exception& error, const std::string& category);
    // Stands for a recognition that failed for another reason than silence.
    static PlatformError transcriptionFailure();
};

} // namespace kestrova
