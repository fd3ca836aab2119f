/*
 * Fixes the conventions for writing, reading and parsing JSON values. Typed readers return an
 * empty optional for a value of the wrong type instead of converting or throwing, and parsing
 * reports failure the same way. Output is compared as exact text, so key order, replaced bytes and
 * number digits all count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KestrovaCore/Shared/JSON.h"

namespace kestrova::json {
namespace {

TEST(JSONConventions, CompactOutputHasSortedKeysAndSurvivesBadUTF8) {
    JSON value{{"z", 1}, {"a", "x\xFFy"}, {"m", {{"b", true}, {"a", nullptr}}}};
    // The lone byte FF becomes U+FFFD, written as EF BF BD, and the nested object's keys are
    // sorted too.
    EXPECT_EQ(compact(value), "{\"a\":\"x\xEF\xBF\xBDy\",\"m\":{\"a\":null,\"b\":true},\"z\":1}");
    EXPECT_NE(pretty(value).find("\n  \"a\""), std::string::npos);
}

TEST(JSONConventions, StrictIntegers) {
    struct Case {
        const char* name;
        JSON value;
        std::optional<std::int64_t> expected;
    };
    // A float counts when it has no fraction, so 3.0 gives 3. The largest unsigned 64-bit value
    // does not fit the signed result and gives none instead of wrapping to -1.
    const Case cases[] = {
        {"integer", 42, 42},
        {"negative", -7, -7},
        {"whole float", 3.0, 3},
        {"fraction", 2.5, std::nullopt},
        {"bool", true, std::nullopt},
        {"string", "5", std::nullopt},
        {"too large", JSON(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(integer(c.value), c.expected);
    }
    EXPECT_EQ(number(true), std::nullopt);
    EXPECT_EQ(number(1), 1.0);
}

TEST(JSONConventions, MembersAbsentNullOrWrongTypeGiveNone) {
    const JSON object{{"s", "x"}, {"n", nullptr}, {"i", 3}};
    EXPECT_EQ(stringMember(object, "s"), "x");
    EXPECT_EQ(stringMember(object, "n"), std::nullopt);
    EXPECT_EQ(stringMember(object, "i"), std::nullopt);
    EXPECT_EQ(integerMember(object, "i"), 3);
    EXPECT_EQ(integerMember(object, "missing"), std::nullopt);
    // Looking up a member in an array gives none as well.
    EXPECT_EQ(booleanMember(JSON::array(), "x"), std::nullopt);
}

TEST(JSONConventions, SinglePrecisionIsWrittenShortest) {
    // Widened directly to double, 0.9f would print as 0.8999999761581421; the helper must yield
    // the double whose shortest text is 0.9.
    EXPECT_EQ(compact(JSON(singlePrecision(0.9f))), "0.9");
    EXPECT_EQ(compact(JSON(singlePrecision(0.1f))), "0.1");
    EXPECT_EQ(compact(JSON(singlePrecision(0.0035f))), "0.0035");
    EXPECT_FALSE(isEncodable(std::nan("")));
    EXPECT_FALSE(isEncodable(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(isEncodable(1.5));
}

TEST(JSONConventions, ParseFailsWithoutThrowing) {
    EXPECT_FALSE(parse("{").has_value());
    EXPECT_FALSE(parse("").has_value());
    ASSERT_TRUE(parse("[1]").has_value());
    // Starts as null, and an absent optional must not leave a null member under "a".
    JSON object;
    setIfPresent(object, "a", std::optional<int>{});
    setIfPresent(object, "b", std::optional<int>{2});
    EXPECT_EQ(compact(object), "{\"b\":2}");
}

} // namespace
} // namespace kestrova::json
