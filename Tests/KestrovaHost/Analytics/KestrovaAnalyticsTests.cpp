/*
 * Feeds usage events into the analytics queue and checks what ends up in its file: which names and
 * property values get through, how the file is laid out, and what each append removes. Consent is
 * read from the defaults and events are appended by queued work, so a test must wait for that work
 * before it can conclude that nothing was written. Times are given relative to the fixture's now,
 * which makes ages and order exact.
 */
#include <gtest/gtest.h>

#include "AnalyticsTestSupport.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/ProcessInfo.h"

namespace kestrova {
namespace {

using Properties = KestrovaAnalytics::Properties;
using namespace std::chrono_literals;

// Values are cleaned up, while counts and durations leave only as a named range: duration_ms goes
// in and duration_bucket comes out, so the exact number is never part of the result. An input that
// fails its check loses its property and doesn't affect its neighbours.
TEST(KestrovaAnalyticsSanitizingTests, KeepsAllowedTrimmedShortValuesAndAddsBuckets) {
    const std::string hundred(100, 'x');
    struct Case {
        const char* name;
        Properties input;
        Properties expected;
    };
    // The cases sit on both sides of the range limits. A lower limit belongs to the upper range,
    // so 249 is under_250ms and 250 is 250_499ms. Signs are accepted and negatives fall into the
    // lowest range, but the whole string has to be a number: " 300" gives no bucket, although a
    // text value would be trimmed. The character 语 takes three bytes in UTF-8, so a limit of 80
    // bytes would cut after 26 of them instead of 80.
    const Case cases[] = {
        {"value trimmed", {{"feature", "  rewrite \n"}}, {{"feature", "rewrite"}}},
        {"blank value dropped", {{"reason", "   "}}, {}},
        {"key outside the list dropped", {{"text", "secret words"}, {"workflow", "general"}}, {{"workflow", "general"}}},
        {"100 characters cut to 80", {{"reason", hundred}}, {{"reason", std::string(80, 'x')}}},
        {"80 counted in characters", {{"reason", text::join(std::vector<std::string>(90, "语"), "")}},
         {{"reason", text::join(std::vector<std::string>(80, "语"), "")}}},
        {"249 ms", {{"duration_ms", "249"}}, {{"duration_bucket", "under_250ms"}}},
        {"250 ms", {{"duration_ms", "250"}}, {{"duration_bucket", "250_499ms"}}},
        {"999 ms", {{"duration_ms", "999"}}, {{"duration_bucket", "500_999ms"}}},
        {"1999 ms", {{"duration_ms", "+1999"}}, {{"duration_bucket", "1_2s"}}},
        {"4999 ms", {{"duration_ms", "4999"}}, {{"duration_bucket", "2_5s"}}},
        {"5000 ms", {{"duration_ms", "5000"}}, {{"duration_bucket", "over_5s"}}},
        {"negative ms", {{"duration_ms", "-3"}}, {{"duration_bucket", "under_250ms"}}},
        {"leading blank", {{"duration_ms", " 300"}}, {}},
        {"fraction", {{"duration_ms", "3.5"}}, {}},
        {"too large for a number", {{"duration_ms", "99999999999999999999999"}}, {}},
        {"sign alone", {{"duration_ms", "-"}}, {}},
        {"0 characters", {{"asr_text_chars", "0"}}, {{"text_length_bucket", "0"}}},
        {"20 characters", {{"asr_text_chars", "20"}}, {{"text_length_bucket", "1_20"}}},
        {"21 characters", {{"asr_text_chars", "21"}}, {{"text_length_bucket", "21_80"}}},
        {"200 characters", {{"asr_text_chars", "200"}}, {{"text_length_bucket", "81_200"}}},
        {"201 characters", {{"asr_text_chars", "201"}}, {{"text_length_bucket", "over_200"}}},
        {"negative characters", {{"asr_text_chars", "-1"}}, {{"text_length_bucket", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KestrovaAnalytics::sanitizedProperties(c.input), c.expected);
    }
}

// Protected inheritance is enough here, because TEST_F derives a class from this one for each
// test, and the bodies can then use the fixture's members directly.
class KestrovaAnalyticsQueueTest : public ::testing::Test, protected testing::AnalyticsQueueFixture {};

// The fixture starts with consent given, so the first capture can be refused only for its name.
// The second has an accepted name and fails on consent alone.
TEST_F(KestrovaAnalyticsQueueTest, CapturesOnlyWithConsentAndAllowedNames) {
    KestrovaAnalytics::capture("made.up", {{"feature", "x"}}, defaults, file, now);
    defaults->setBool(KestrovaAnalytics::consentKey, false);
    KestrovaAnalytics::capture("feature.completed", {{"feature", "x"}}, defaults, file, now);
    // Without this wait the file could be missing merely because the append had not run yet.
    KestrovaAnalytics::waitForQueuedWork();
    EXPECT_FALSE(std::filesystem::exists(file));

    // An absent key is a different state from a stored false: no answer must count as no consent.
    defaults->remove(KestrovaAnalytics::consentKey);
    KestrovaAnalytics::capture("feature.completed", {}, defaults, file, now);
    KestrovaAnalytics::waitForQueuedWork();
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The 250 ms added to now leave occurred_at equal to the text for now, so fractions of a second
// are not written. The duration 620 lands in 500_999ms, and the key "text" is not an accepted one.
TEST_F(KestrovaAnalyticsQueueTest, WritesOneSortedLinePerEventInAPrivateFile) {
    KestrovaAnalytics::capture("feature.completed", {{"feature", " dictation "}, {"duration_ms", "620"}, {"text", "x"}},
                               defaults, file, now + 250ms);
    const std::string bytes = fileBytes();

    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
    // The first newline is also the last byte, which proves that there is exactly one line.
    EXPECT_EQ(bytes.find('\n'), bytes.size() - 1);
    // With sorted keys event_id comes before name, occurred_at, os_version, properties and
    // schema_version, so it has to open the line.
    EXPECT_EQ(bytes.rfind("{\"event_id\":\"", 0), 0u) << bytes;
    const auto line = *json::parse(bytes);
    EXPECT_EQ(line["schema_version"], 1);
    EXPECT_EQ(line["name"], "feature.completed");
    EXPECT_EQ(line["occurred_at"], dates::iso8601(now));
    EXPECT_EQ(line["os_version"], operatingSystemVersionString());
    EXPECT_EQ(line["properties"], nlohmann::json({{"duration_bucket", "500_999ms"}, {"feature", "dictation"}}));
    const std::string id = line["event_id"];
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, text::uppercased(id));

    // Only the owner may read or write the file, and only the owner may enter its directory.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

// An append also tidies the lines already there. Each bad line fails for one reason of its own, so
// a single loosened check would let an extra event through.
TEST_F(KestrovaAnalyticsQueueTest, AppendDropsBadLinesAndEventsOlderThanSevenDays) {
    const auto fresh = event(now - 6 * 24h, "six_days");
    const auto stale = event(now - 8 * 24h, "eight_days");
    auto fractional = json::compact(event(now, "fractional").toJSON());
    // Turns an ending such as 00Z into 00.500Z. That is still a valid ISO 8601 time, but the queue
    // accepts whole seconds only.
    fractional = text::replacingAll(fractional, "Z\"", ".500Z\"");
    auto noUUID = event(now, "bad_id").toJSON();
    noUUID["event_id"] = "not-a-uuid";
    auto missing = event(now, "missing").toJSON();
    missing.erase("os_version");
    // Eight lines go in and only the six-day-old event survives. The last one, [], parses as JSON
    // but is not an object.
    writeLines({json::compact(stale.toJSON()), "{not json", json::compact(fresh.toJSON()), fractional,
                json::compact(noUUID), json::compact(missing), "", "[]"});

    KestrovaAnalytics::capture("feature.completed", {{"feature", "new"}}, defaults, file, now);

    const auto events = queued();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], fresh);
    EXPECT_EQ(events[1].properties.at("feature"), "new");
}

TEST_F(KestrovaAnalyticsQueueTest, KeepsAtMostOneThousandEvents) {
    std::vector<KestrovaAnalytics::Event> full;
    // Event 0 is 1000 seconds old and event 999 one second old. All are well inside seven days, so
    // only the count limit can remove one.
    for (int i = 0; i < 1000; ++i) full.push_back(event(now - std::chrono::seconds(1000 - i), std::to_string(i)));
    writeEvents(full);

    KestrovaAnalytics::capture("feature.completed", {{"feature", "newest"}}, defaults, file, now);

    const auto events = queued();
    ASSERT_EQ(events.size(), 1000u);
    // The new event makes 1001, so the oldest, "0", goes and "1" moves to the front.
    EXPECT_EQ(events.front().properties.at("feature"), "1");
    EXPECT_EQ(events[998].properties.at("feature"), "999");
    EXPECT_EQ(events.back().properties.at("feature"), "newest");
}

TEST_F(KestrovaAnalyticsQueueTest, KeepsAtMostFiveMebibytesOfLines) {
    // Lines this large can only come from an older writer; the byte cap still bounds the file.
    const std::string twoMebibytes(2 * 1024 * 1024, 'a');
    // Three events of just over 2 MiB exceed 5 MiB together. Dropping the oldest leaves a little
    // over 4 MiB, which has room for the small event, so three remain.
    writeEvents({event(now - 3s, twoMebibytes + "1"), event(now - 2s, twoMebibytes + "2"),
                 event(now - 1s, twoMebibytes + "3")});

    KestrovaAnalytics::capture("feature.completed", {{"feature", "small"}}, defaults, file, now);

    const auto events = queued();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].properties.at("feature"), twoMebibytes + "2");
    EXPECT_EQ(events[2].properties.at("feature"), "small");
    EXPECT_LE(fileBytes().size(), KestrovaAnalytics::maximumQueueBytes);
}

// Turning analytics off has to take its place behind appends that are already queued. If the
// deletion overtook the first capture, that capture would create the file again.
TEST_F(KestrovaAnalyticsQueueTest, WithdrawingConsentDeletesTheQueueAfterQueuedAppends) {
    KestrovaAnalytics::capture("feature.completed", {}, defaults, file, now);
    KestrovaAnalytics::setEnabled(false, defaults, file);
    KestrovaAnalytics::waitForQueuedWork();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(defaults->object(KestrovaAnalytics::consentKey), nlohmann::json(false));

    // This event is discarded and not held back until consent returns, so only the capture after
    // setEnabled(true) is counted.
    KestrovaAnalytics::capture("feature.completed", {}, defaults, file, now);
    KestrovaAnalytics::setEnabled(true, defaults, file);
    KestrovaAnalytics::capture("feature.completed", {}, defaults, file, now);
    EXPECT_EQ(queued().size(), 1u);
}

// A failed read must not be taken for an empty queue, since the append would then write a file
// holding only the new event.
TEST_F(KestrovaAnalyticsQueueTest, AQueueThatCannotBeReadIsNotReplacedByTheNewEvent) {
    writeEvents({event(now - 2s, "first"), event(now - 1s, "second")});
    const std::string before = fileBytes();
    {
        // Only reads fail, so a write after the failed read would go through and replace the queue.
        filesystem::ScopedFaultHook hook([&](filesystem::FileOperation operation, const std::filesystem::path& path) {
            return operation == filesystem::FileOperation::read && path == file ? EIO : 0;
        });
        KestrovaAnalytics::capture("feature.completed", {{"feature", "dropped"}}, defaults, file, now);
        // The wait belongs inside the block: the queued append has to meet the hook before the
        // hook is removed.
        KestrovaAnalytics::waitForQueuedWork();
    }
    EXPECT_EQ(fileBytes(), before);

    KestrovaAnalytics::capture("feature.completed", {{"feature", "third"}}, defaults, file, now);
    const auto events = queued();
    // The queue works again once reads succeed, and the event from the failed attempt is not added
    // later.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].properties.at("feature"), "third");
}

} // namespace
} // namespace kestrova
