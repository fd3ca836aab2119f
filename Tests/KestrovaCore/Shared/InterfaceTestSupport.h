// Installs in-memory standard user defaults and a fixed system locale for tests of texts that read the stored
// interface language themselves; puts the process-wide ones back afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaPlatform/Base/SystemLocale.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova::testing {

class StandardInterfaceLanguageTest : public ::testing::Test {
protected:
    void SetUp() override {
        setStandardUserDefaults(defaults);
        useSystemLanguages({"en-US"}, "en_US");
    }
    void TearDown() override {
        setStandardUserDefaults(nullptr);
        setSystemLocale(nullptr);
    }
    void useSystemLanguages(std::vector<std::string> languages, std::string identifier) {
        setSystemLocale(std::make_shared<FixedSystemLocale>(std::move(languages), std::move(identifier)));
    }

    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
};

} // namespace kestrova::testing
