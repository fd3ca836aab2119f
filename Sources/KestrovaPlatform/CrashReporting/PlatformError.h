// An error object as the platform's error reporting knows it: a domain, an integer code and text-valued user
// information. Throwable, so code that reports errors can hand one over like any other exception.
#pragma once

#include <exception>
#include <map>
#include <string>

namespace kestrova {

class PlatformError : public std::exception {
public:
    using UserInfo = std::map<std::string, std::string>;
    static constexpr const char* localizedDescriptionKey = "localizedDescription";

    PlatformError(std::string domain, long long code, UserInfo userInfo = {});

    const std::string& domain() const { return domain_; }
    long long code() const { return code_; }
    const UserInfo& userInfo() const { return userInfo_; }
    // The user information's description entry, or "<domain> error <code>" without one.
    std::string localizedDescription() const;
    const char* what() const noexcept override { return what_.c_str(); }

    friend bool operator==(const PlatformError& a, const PlatformError& b) {
        return a.domain_ == b.domain_ && a.code_ == b.code_ && a.userInfo_ == b.userInfo_;
    }

private:
    std::string domain_;
    long long code_;
    UserInfo userInfo_;
    std::string what_;
};

} // namespace kestrova
