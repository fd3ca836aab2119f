// Feeds arbitrary bytes, as the analytics queue file, to its reader. Lines that do not decode are skipped; the
// events read must be recent, carry canonical IDs, and read back unchanged once written in the queue's own form.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaHost/Analytics/KestrovaAnalytics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova;
    using fuzz::check;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A fixed "now" keeps runs reproducible; the seeds are dated around it.
    const auto now = KestrovaAnalytics::Date{} + std::chrono::seconds(1797206400); // 2026-12-14T00:00:00Z
    const auto oldest = now - std::chrono::seconds(static_cast<long>(KestrovaAnalytics::maximumEventAgeSeconds));

    const auto events = KestrovaAnalytics::readEvents(fuzz::writePrivateFile("events.jsonl", input), now);
    std::string written;
    for (const auto& event : events) {
        check(event.occurredAt >= oldest);
        check(event.eventID.size() == 36);
        for (const char c : event.eventID) check(!(c >= 'a' && c <= 'z'));
        check(KestrovaAnalytics::Event::fromJSON(event.toJSON()) == event);
        written += json::compact(event.toJSON()) + "\n";
    }
    check(KestrovaAnalytics::readEvents(fuzz::writePrivateFile("events.jsonl", written), now) == events);
    return 0;
}
