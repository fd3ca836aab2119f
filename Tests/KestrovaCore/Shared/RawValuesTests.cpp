/*
 * Exercises the mapping between enumerators and their text through a small sample enum with its
 * own table. The same table drives lookups in both directions, the ordered list of cases and the
 * JSON form. Unknown text gives an empty optional in a direct lookup but an exception when read
 * from JSON.
 */
#include "KestrovaCore/Shared/RawValues.h"

#include <gtest/gtest.h>

namespace kestrova {

enum class RawValuesSample { first, second, third };

// The specialization has to precede the first use of the mapping for this enum.
template <>
struct RawValues<RawValuesSample> {
    // "2nd" deliberately differs from its enumerator's name, so a lookup by name would be caught.
    static constexpr std::array<RawValueCase<RawValuesSample>, 3> cases{{
        {RawValuesSample::first, "first"},
        {RawValuesSample::second, "2nd"},
        {RawValuesSample::third, "third"},
    }};
};

namespace {

TEST(RawValues, MapsCasesBothWaysAndListsThemInOrder) {
    static_assert(rawValuesFollowDeclarationOrder<RawValuesSample>());
    EXPECT_EQ(rawValue(RawValuesSample::second), "2nd");
    EXPECT_EQ(fromRawValue<RawValuesSample>("2nd"), RawValuesSample::second);
    EXPECT_EQ(fromRawValue<RawValuesSample>("third"), RawValuesSample::third);
    for (const char* other : {"second", "Third", "", "first "}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(fromRawValue<RawValuesSample>(other).has_value());
    }
    const auto all = allCases<RawValuesSample>();
    EXPECT_EQ(std::vector<RawValuesSample>(all.begin(), all.end()),
              (std::vector<RawValuesSample>{RawValuesSample::first, RawValuesSample::second, RawValuesSample::third}));
    // A value without a row gives empty text.
    EXPECT_EQ(rawValue(static_cast<RawValuesSample>(7)), "");
}

TEST(RawValues, JSONFormIsTheRawValue) {
    EXPECT_EQ(nlohmann::json(RawValuesSample::second).dump(), "\"2nd\"");
    EXPECT_EQ(nlohmann::json("third").get<RawValuesSample>(), RawValuesSample::third);
    EXPECT_THROW((void)nlohmann::json("second").get<RawValuesSample>(), nlohmann::json::exception);
    EXPECT_THROW((void)nlohmann::json(1).get<RawValuesSample>(), nlohmann::json::exception);
}

} // namespace
} // namespace kestrova
