// One report of the crash reporter: a fatal signal, an application hang or a captured error, with the scope's tags
// and the context the reporter adds (user, request, breadcrumbs, extra data, message), which a before-send filter
// may remove. Serialised as one JSON object per queued file and per upload.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "KestrovaPlatform/CrashReporting/PlatformError.h"

namespace kestrova {

struct CrashReport {
    std::string eventID;        // 32 lower-case hex digits
    double timestamp = 0;       // seconds since 1970
    std::string level;          // "fatal" for signals, "error" otherwise
    std::string exceptionType;  // "SIGSEGV", "AppHang", or the error's domain
    std::string exceptionValue; // what happened, without user data
    std::optional<PlatformError> error;
    std::map<std::string, std::string> tags;

    std::optional<nlohmann::json> user;
    std::optional<nlohmann::json> request;
    std::optional<nlohmann::json> breadcrumbs;
    std::optional<nlohmann::json> extra;
    std::optional<std::string> message;

    // Absent optionals are left out.
    nlohmann::json toJSON() const;
    // None when a required member is missing or of the wrong type.
    static std::optional<CrashReport> fromJSON(const nlohmann::json& object);
};

} // namespace kestrova
