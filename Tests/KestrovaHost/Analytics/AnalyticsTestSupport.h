// A queue file in a temporary folder, consent in in-memory defaults, and events to pre-fill the queue with.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaHost/Analytics/KestrovaAnalytics.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

class AnalyticsQueueFixture {
public:
    // Consent is on from the start; a test of the refused case has to change it in defaults.
    AnalyticsQueueFixture() { defaults->setBool(KestrovaAnalytics::consentKey, true); }

    static KestrovaAnalytics::Event event(KestrovaAnalytics::Date at, const std::string& feature = "f") {
        KestrovaAnalytics::Event e;
        e.eventID = crypto::makeUUID();
        e.name = "feature.completed";
        // Cuts the time to whole seconds, as now does, so offsets in seconds from now stay exact.
        e.occurredAt = std::chrono::time_point_cast<std::chrono::seconds>(at);
        e.osVersion = "Linux test";
        e.properties = {{"feature", feature}};
        return e;
    }
    // Replaces the whole file and writes the lines unchecked, so a test can plant malformed ones.
    void writeLines(const std::vector<std::string>& lines) const {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        for (const auto& line : lines) out << line << "\n";
    }
    void writeEvents(const std::vector<KestrovaAnalytics::Event>& events) const {
        std::vector<std::string> lines;
        // Compact JSON has no line breaks, which keeps one event per line.
        for (const auto& e : events) lines.push_back(json::compact(e.toJSON()));
        writeLines(lines);
    }
    // Every event in the file, bad lines included as none, without the age filter.
    std::vector<KestrovaAnalytics::Event> queued() const {
        // Waits first, since a read during pending work could miss events.
        KestrovaAnalytics::waitForQueuedWork();
        return KestrovaAnalytics::readEvents(file, KestrovaAnalytics::Date{});
    }
    std::string fileBytes() const {
        KestrovaAnalytics::waitForQueuedWork();
        return filesystem::readFile(file).value_or("<missing>");
    }
    // Returns permission bits without the file type, so a regular file with mode 0100600 gives
    // 0600. A failed stat gives 0.
    static unsigned modeOf(const std::filesystem::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }

    // Must stay declared before file, whose initial value calls temporary.path().
    TemporaryDirectory temporary;
    std::filesystem::path file = temporary.path() / "support/Kestrova/Analytics/events.jsonl";
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    KestrovaAnalytics::Date now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
};

} // namespace kestrova::testing
