// The user's language preferences as the system reports them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "KestrovaPlatform/Base/Environment.h"

namespace kestrova {

class SystemLocale {
public:
    virtual ~SystemLocale() = default;
    // Language tags in order of preference, e.g. {"zh-Hans-CN", "en-US"}; may be empty.
    virtual std::vector<std::string> preferredLanguages() const = 0;
    // The current locale identifier, e.g. "zh_CN" or "en_US".
    virtual std::string currentLocaleIdentifier() const = 0;
};

// Reads LANGUAGE, LC_ALL, LC_MESSAGES and LANG of the given environment, as Linux programs do.
class PosixSystemLocale final : public SystemLocale {
public:
    explicit PosixSystemLocale(Environment environment);
    std::vector<std::string> preferredLanguages() const override;
    std::string currentLocaleIdentifier() const override;

private:
    Environment environment_;
};

class FixedSystemLocale final : public SystemLocale {
public:
    FixedSystemLocale(std::vector<std::string> languages, std::string identifier)
        : languages_(std::move(languages)), identifier_(std::move(identifier)) {}
    std::vector<std::string> preferredLanguages() const override { return languages_; }
    std::string currentLocaleIdentifier() const override { return identifier_; }

private:
    std::vector<std::string> languages_;
    std::string identifier_;
};

// The process-wide system locale (PosixSystemLocale over the process environment unless replaced).
std::shared_ptr<SystemLocale> systemLocale();
void setSystemLocale(std::shared_ptr<SystemLocale> locale);

} // namespace kestrova
