// Cases shared by the feature-switch and privacy-consent tests: both resolve environment -> stored -> default
// with the same on/off words.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova::testing {

// The first enumerator stands for whatever default the caller passes in, so one table serves
// settings that start on and settings that start off.
enum class ExpectedSetting { builtInDefault, on, off };

// An absent environment value leaves the variable unset, which differs from setting it to empty
// text. The stored value is JSON so that rows can hold text and integers as well as Booleans.
struct QualitySettingCase {
    std::string name;
    std::optional<std::string> environmentValue;
    std::optional<nlohmann::json> storedValue;
    ExpectedSetting expected;
};

inline std::vector<QualitySettingCase> qualitySettingCases() {
    using E = ExpectedSetting;
    // Where an ignored word sits beside a stored value, the stored value decides. "2" with stored
    // false expects off, so reading nonzero numbers as true would fail, as would accepting "on"
    // followed by a bad byte.
    std::vector<QualitySettingCase> cases = {
        {"nothing set", std::nullopt, std::nullopt, E::builtInDefault},
        {"stored true", std::nullopt, true, E::on},
        {"stored false", std::nullopt, false, E::off},
        {"stored text yes is read as a Bool", std::nullopt, "yes", E::on},
        {"stored integer zero is read as a Bool", std::nullopt, 0, E::off},
        {"stored integer one is read as a Bool", std::nullopt, 1, E::on},
        {"empty environment value is absent", "", false, E::off},
        {"whitespace-only environment value is absent", " \t\n", std::nullopt, E::builtInDefault},
        {"unknown word 2 is ignored", "2", false, E::off},
        {"unknown word enabled is ignored", "enabled", true, E::on},
        {"unknown word y is ignored", "y", std::nullopt, E::builtInDefault},
        {"word with inner blank is ignored", "o n", std::nullopt, E::builtInDefault},
        {"invalid UTF-8 is ignored without failing", "on\xff", false, E::off},
    };
    // Each word is paired with the opposite stored value, so the row passes only if the
    // environment wins. Surrounding blanks, including the ideographic space U+3000, and letter
    // case must not matter.
    for (const std::string word : {"1", "true", "yes", "on", "TRUE", " Yes ", "On\n", "\u3000on\u3000"}) {
        cases.push_back({"on word '" + word + "' beats stored false", word, false, E::on});
    }
    for (const std::string word : {"0", "false", "no", "off", "FALSE", "\tNo ", "Off\r\n"}) {
        cases.push_back({"off word '" + word + "' beats stored true", word, true, E::off});
    }
    return cases;
}

inline bool expectedValue(ExpectedSetting expected, bool builtInDefault) {
    switch (expected) {
    case ExpectedSetting::on: return true;
    case ExpectedSetting::off: return false;
    case ExpectedSetting::builtInDefault: return builtInDefault;
    }
    // Reached only by a value outside the enumerators; the switch has no default label, so
    // compilers can warn about an unhandled one.
    return builtInDefault;
}

// Runs every case against one switch or consent, setting only its own environment variable and stored value.
template <typename Setting, typename IsEnabled>
void expectEveryCaseResolves(Setting setting, bool builtInDefault, IsEnabled isEnabled) {
    for (const auto& c : qualitySettingCases()) {
        SCOPED_TRACE(std::string(rawValue(setting)) + ": " + c.name);
        // Defaults and environment are rebuilt for each row, so a value set by one row cannot
        // decide the next.
        InMemoryUserDefaults defaults;
        // The setting's type must come with userDefaultsKey, environmentKey and rawValue functions
        // for these calls to compile.
        if (c.storedValue) defaults.set(userDefaultsKey(setting), *c.storedValue);
        Environment environment;
        if (c.environmentValue) environment[environmentKey(setting)] = *c.environmentValue;
        EXPECT_EQ(isEnabled(setting, defaults, environment), expectedValue(c.expected, builtInDefault));
    }
}

} // namespace kestrova::testing
