#include <string>

#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {
namespace {

TEST(TextLocalizedStandardCompare, OrdersLikeAFileBrowser) {
    struct Case {
        const char* a;
        const char* b;
        const char* locale;
        int expectedSign;
    };
    const Case cases[] = {
        {"Mic 2", "Mic 10", "en_US", -1},
        {"file9.txt", "file10.txt", "en_US", -1},
        {"alpha", "Beta", "en_US", -1},     // letters before case
        {"a", "A", "en_US", -1},            // case only breaks the tie
        {"same", "same", "en_US", 0},
        {"resume", "résumé", "en_US", -1},  // accents after base letters
        {"Zebra", "apple", "zh_CN", 1},
        {"Mic 2", "Mic 10", "no_such_locale", -1},
        {"\xFF", "a", "en_US", 1},          // invalid UTF-8 compares without throwing (U+FFFD sorts late)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " in " + c.locale);
        const int result = text::localizedStandardCompare(c.a, c.b, c.locale);
        EXPECT_EQ((result > 0) - (result < 0), c.expectedSign);
    }
}

TEST(TextLocalizedCaseInsensitiveCompare, IgnoresCaseOnly) {
    struct Case {
        const char* a;
        const char* b;
        const char* locale;
        int expectedSign;
    };
    const Case cases[] = {
        {"Kestrova", "kestrova", "en_US", 0},
        {"alpha", "Beta", "en_US", -1},
        {"resume", "résumé", "en_US", -1},  // accents still count
        {"Mic 10", "Mic 2", "en_US", -1},   // digits compare as text, not as numbers
        {"北京", "上海", "zh_CN", -1},       // pinyin order: bei before shang
        {"B", "a", "no_such_locale", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b + " in " + c.locale);
        const int result = text::localizedCaseInsensitiveCompare(c.a, c.b, c.locale);
        EXPECT_EQ((result > 0) - (result < 0), c.expectedSign);
    }
}

} // namespace
} // namespace kestrova
