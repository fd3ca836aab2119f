/*
 * Works out an error's text once, at construction, for what() to return.
 */
#include "KestrovaPlatform/CrashReporting/PlatformError.h"

namespace kestrova {

// what_ must stay declared last: localizedDescription() reads the other three members.
PlatformError::PlatformError(std::string domain, long long code, UserInfo userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)), what_(localizedDescription()) {}

std::string PlatformError::localizedDescription() const {
    if (auto found = userInfo_.find(localizedDescriptionKey); found != userInfo_.end()) return found->second;
    return domain_ + " error " + std::to_string(code_);
}

} // namespace kestrova
