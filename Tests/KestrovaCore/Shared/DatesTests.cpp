/*
 * Pins down how dates are formatted, parsed and converted to and from seconds counted from 1970 or
 * 2001. Text passes through the parsers to an optional date, which is then compared as seconds, as
 * formatted text or with the clock's limits. Malformed text gives no value, but a well-formed date
 * outside the clock's range still gives one, held at the nearest limit.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Dates.h"

namespace kestrova::dates {
namespace {

using namespace std::chrono;

TEST(Dates, FormatsInUTC) {
    const Date date = sys_days(year(2026) / 12 / 13) + hours(18) + minutes(1) + seconds(2) + milliseconds(345);
    EXPECT_EQ(iso8601(date), "2026-12-13T18:01:02Z");
    EXPECT_EQ(iso8601WithMilliseconds(date), "2026-12-13T18:01:02.345Z");
    // Half a second before the epoch rounds down to 23:59:59; truncating toward zero would print
    // 1970-01-01T00:00:00Z.
    EXPECT_EQ(iso8601(fromSecondsSince1970(-0.5)), "1969-12-31T23:59:59Z");
}

TEST(Dates, ParsesTheAcceptedForms) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // Offsets are removed to reach UTC: 20:01:02+02:00 is 18:01:02Z, while -0130 adds 90 minutes,
    // or 5400 seconds. An impossible day such as February 30 is refused, not rolled into March.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0.0},
        {"2026-12-13T18:01:02Z", 1797184862.0},
        {"2026-12-13T18:01:02.5Z", 1797184862.5},
        {"2026-12-13T20:01:02+02:00", 1797184862.0},
        {"2026-12-13T18:01:02-0130", 1797184862.0 + 5400},
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"2026-12-13 18:01:02Z", std::nullopt},
        {"2026-12-13T18:01:02", std::nullopt},
        {"2026-12-13T18:01:02.Z", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseISO8601(c.text);
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value());
        if (parsed) {
            // Doubles near 1.8e9 are about 2.4e-7 apart, so the tolerance stays above their
            // rounding.
            EXPECT_NEAR(secondsSince1970(*parsed), *c.seconds, 1e-6);
        }
    }
}

TEST(Dates, DatesBeyondTheClockRangeArePinnedNotOverflowed) {
    auto far = parseISO8601("9999-12-31T23:59:59Z");
    ASSERT_TRUE(far);
    EXPECT_EQ(*far, Date::max());
    auto early = parseISO8601WithFraction("1000-01-01T00:00:00.5Z");
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, Date::min());
    EXPECT_EQ(fromSecondsSince1970(1e300), Date::max());
    EXPECT_EQ(fromSecondsSince1970(-1e300), Date::min());
    // The edges of the range still parse exactly.
    auto late = parseISO8601("2262-01-01T00:00:00.25Z");
    ASSERT_TRUE(late);
    EXPECT_EQ(iso8601WithMilliseconds(*late), "2262-01-01T00:00:00.250Z");
}

TEST(Dates, SecondsSinceTheReferenceDateCountFrom2001) {
    EXPECT_EQ(iso8601(fromSecondsSinceReferenceDate(0)), "2001-01-01T00:00:00Z");
    EXPECT_EQ(iso8601WithMilliseconds(fromSecondsSinceReferenceDate(-0.5)), "2000-12-31T23:59:59.500Z");
    const auto date = parseISO8601("2026-12-13T18:01:02.25Z");
    ASSERT_TRUE(date);
    // 978307200 is the 11323 days from 1970-01-01 to 2001-01-01 times 86400.
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(*date), secondsSince1970(*date) - 978307200.0);
    // A quarter second is exact in binary, so the round trip can be compared without a tolerance.
    EXPECT_EQ(fromSecondsSinceReferenceDate(secondsSinceReferenceDate(*date)), *date);
    EXPECT_EQ(fromSecondsSinceReferenceDate(1e300), Date::max());
}

TEST(Dates, StrictFormsTellFractionsApart) {
    EXPECT_TRUE(parseISO8601WholeSeconds("2026-12-13T18:01:02Z"));
    EXPECT_FALSE(parseISO8601WholeSeconds("2026-12-13T18:01:02.1Z"));
    EXPECT_TRUE(parseISO8601WithFraction("2026-12-13T18:01:02.1Z"));
    EXPECT_FALSE(parseISO8601WithFraction("2026-12-13T18:01:02Z"));
    // The whole-seconds form also refuses a numeric offset, even one equal to UTC.
    EXPECT_FALSE(parseISO8601WholeSeconds("2026-12-13T18:01:02+00:00"));
}

} // namespace
} // namespace kestrova::dates
