/*
 * Feeds the control plane's JSON helpers good and bad values and checks the decoded result or the
 * kind of decoding error thrown. One test covers date text, the other covers required members of
 * an object. In both, a call that should throw is followed by a recorded failure, so a silent
 * success cannot pass.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/ControlPlane/KestrovaControlPlaneJSON.h"

namespace kestrova {
namespace {

using Kind = KestrovaControlPlaneDecodingError::Kind;

TEST(KestrovaControlPlaneJSONTests, DatesWithAndWithoutFractionalSeconds) {
    // The reference instant comes from a different parser than the one under test, so the expected
    // values do not depend on decodeDate alone.
    const auto base = *dates::parseISO8601("2026-05-01T08:30:00Z");
    struct Case {
        const char* text;
        std::optional<std::chrono::milliseconds> offsetFromBase; // none: rejected
    };
    // 16:30 at +08:00 is 08:30 UTC, hence offset 0, and ".5" adds 500 ms. A time without a zone,
    // or a zone without its colon, is rejected.
    const Case cases[] = {
        {"2026-05-01T08:30:00Z", std::chrono::milliseconds(0)},
        {"2026-05-01T08:30:00.123Z", std::chrono::milliseconds(123)},
        {"2026-05-01T16:30:00+08:00", std::chrono::milliseconds(0)},
        {"2026-05-01T16:30:00.5+08:00", std::chrono::milliseconds(500)},
        {"2026-05-01", std::nullopt},
        {"2026-05-01T08:30:00", std::nullopt},
        {"2026-05-01T16:30:00+0800", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const nlohmann::json value = c.text;
        if (c.offsetFromBase) {
            EXPECT_EQ(KestrovaControlPlaneJSON::decodeDate(value, "expiresAt"), base + *c.offsetFromBase);
            continue;
        }
        try {
            KestrovaControlPlaneJSON::decodeDate(value, "expiresAt");
            // Records the failure without leaving the test, so the later rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const KestrovaControlPlaneDecodingError& error) {
            EXPECT_EQ(error.kind(), Kind::dataCorrupted);
            // The name passed to decodeDate must reappear as the error's path, which tells the
            // caller which member was bad.
            EXPECT_EQ(error.codingPath(), "expiresAt");
            EXPECT_EQ(error.debugDescription(), "Invalid ISO 8601 date.");
        }
    }
}

TEST(KestrovaControlPlaneJSONTests, RequiredMembersReportWhatIsWrong) {
    // "count" and "expiresAt" hold numbers on purpose, so that they are present but of the wrong
    // type.
    const auto object = KestrovaControlPlaneJSON::parse(R"({"appID":"a","count":3,"expiresAt":17})");
    EXPECT_EQ(KestrovaControlPlaneJSON::requiredString(object, "appID"), "a");
    struct Case {
        const char* name;
        // Wrapping the call delays it until the loop runs it inside the try block.
        std::function<void()> decode;
        Kind expected;
    };
    // An absent member gives keyNotFound, a present one of the wrong type gives typeMismatch, and
    // text that is not JSON at all gives dataCorrupted.
    const Case cases[] = {
        {"missing key", [&] { KestrovaControlPlaneJSON::requiredString(object, "token"); }, Kind::keyNotFound},
        {"number for a string", [&] { KestrovaControlPlaneJSON::requiredString(object, "count"); }, Kind::typeMismatch},
        {"number for a date", [&] { KestrovaControlPlaneJSON::requiredDate(object, "expiresAt"); }, Kind::typeMismatch},
        {"missing date", [&] { KestrovaControlPlaneJSON::requiredDate(object, "other"); }, Kind::keyNotFound},
        {"not JSON", [] { KestrovaControlPlaneJSON::parse("<html>"); }, Kind::dataCorrupted},
        {"array for an object", [] { KestrovaControlPlaneJSON::requiredString(nlohmann::json::array(), "a"); },
         Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.decode();
            ADD_FAILURE() << "decoded";
        } catch (const KestrovaControlPlaneDecodingError& error) {
            EXPECT_EQ(error.kind(), c.expected);
        }
    }
}

} // namespace
} // namespace kestrova
