/*
 * Works out the user's languages from environment variables and keeps one replaceable locale for
 * the whole process. preferredLanguages relies on currentLocaleIdentifier twice: to decide whether
 * LANGUAGE counts, and as the fallback when that list gives nothing. A mutex guards the shared
 * slot, and callers get a shared_ptr, so a locale they hold outlives its replacement.
 */
#include "KestrovaPlatform/Base/SystemLocale.h"

#include <mutex>
#include <sstream>

namespace kestrova {
namespace {

// "zh_CN.UTF-8@variant" → "zh_CN"; "C"/"POSIX" mean no preference.
std::string localeName(std::string value) {
    if (auto dot = value.find_first_of(".@"); dot != std::string::npos) value.resize(dot);
    if (value == "C" || value == "POSIX") return {};
    return value;
}

std::string languageTag(std::string name) {
    for (char& c : name) {
        if (c == '_') c = '-';
    }
    return name;
}

} // namespace

PosixSystemLocale::PosixSystemLocale(Environment environment) : environment_(std::move(environment)) {}

// LANGUAGE=zh_CN:en_US with LANG=zh_CN.UTF-8 gives zh-CN, en-US. Empty, C and POSIX items are
// dropped.
std::vector<std::string> PosixSystemLocale::preferredLanguages() const {
    std::vector<std::string> result;
    // LANGUAGE is a colon-separated priority list that only counts when a locale is set at all.
    if (auto list = environmentValue(environment_, "LANGUAGE"); list && !currentLocaleIdentifier().empty()) {
        std::stringstream stream(*list);
        std::string item;
        while (std::getline(stream, item, ':')) {
            if (auto name = localeName(item); !name.empty()) result.push_back(languageTag(name));
        }
    }
    if (result.empty()) {
        if (auto name = currentLocaleIdentifier(); !name.empty()) result.push_back(languageTag(name));
    }
    return result;
}

std::string PosixSystemLocale::currentLocaleIdentifier() const {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // The first variable that is not empty decides, even if it names no language: LC_ALL=C
        // gives an empty identifier whatever LANG says.
        if (auto value = environmentValue(environment_, variable); value && !value->empty()) {
            return localeName(*value);
        }
    }
    return {};
}

namespace {
std::mutex localeMutex;
std::shared_ptr<SystemLocale>& localeSlot() {
    static std::shared_ptr<SystemLocale> slot = std::make_shared<PosixSystemLocale>(processEnvironment());
    return slot;
}
} // namespace

std::shared_ptr<SystemLocale> systemLocale() {
    std::lock_guard lock(localeMutex);
    return localeSlot();
}

void setSystemLocale(std::shared_ptr<SystemLocale> locale) {
    std::lock_guard lock(localeMutex);
    // A null argument brings back the default.
    localeSlot() = locale ? std::move(locale) : std::make_shared<PosixSystemLocale>(processEnvironment());
}

} // namespace kestrova
