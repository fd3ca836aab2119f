// Reading what the session left in the real quality stores: the milestones of the latest quality session (from the
// knowledge store's audit trail and session row) and the local quality samples (through a plaintext export).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/Session/AppDelegate.h"

namespace kestrova::testing {

struct StoredMilestone {
    std::string sessionID;
    std::optional<std::string> applicationBundle;
    std::string status;
    // The session's metadata as it stood after this milestone.
    std::map<std::string, std::string> metadata;
    // The session's completion time as it stands now.
    std::optional<WallTime> completedAt;
};

// A time as the knowledge store gives it back: seconds since 1970 in a double.
inline WallTime asStoredInKnowledgeStore(WallTime time) {
    return dates::fromSecondsSince1970(dates::secondsSince1970(time));
}

// A time as a quality sample gives it back: cut to the whole second.
inline WallTime asStoredInQualitySample(WallTime time) {
    return std::chrono::floor<std::chrono::seconds>(time);
}

// The milestones of the quality session that recorded the latest one, in the order they were recorded.
inline std::vector<StoredMilestone> storedMilestones(AppDelegate& delegate) {
    std::vector<StoredMilestone> milestones;
    const auto store = delegate.openedVoiceQualityKnowledgeStore();
    if (!store) return milestones;
    SQLite::Database db(store->databaseURL().string(), SQLite::OPEN_READONLY);
    SQLite::Statement latest(db, "SELECT subject_id FROM audit_events WHERE event_type = 'quality_session_milestone' "
                                 "ORDER BY rowid DESC LIMIT 1");
    if (!latest.executeStep()) return milestones;
    const std::string sessionID = latest.getColumn(0).getString();
    const auto row = store->fetchQualitySession(sessionID);
    SQLite::Statement events(db, "SELECT payload_json FROM audit_events WHERE event_type = "
                                 "'quality_session_milestone' AND subject_id = ? ORDER BY rowid");
    events.bind(1, sessionID);
    while (events.executeStep()) {
        const auto payload = nlohmann::json::parse(events.getColumn(0).getString());
        StoredMilestone milestone;
        milestone.sessionID = sessionID;
        milestone.status = payload.at("status").get<std::string>();
        milestone.metadata =
            nlohmann::json::parse(payload.at("metadata").get<std::string>()).get<std::map<std::string, std::string>>();
        if (row) {
            milestone.applicationBundle = row->applicationBundle;
            milestone.completedAt = row->completedAt;
        }
        milestones.push_back(std::move(milestone));
    }
    return milestones;
}

// The stored samples by id, as the plaintext export gives them back (dates to the whole second).
inline std::map<std::string, VoiceQualitySampleRecord> storedQualitySamples(AppDelegate& delegate, WallTime now) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("kestrova-samples-" + std::to_string(::getpid()) + ".jsonl");
    delegate.qualitySampleStore().exportPlaintext(file, now);
    std::map<std::string, VoiceQualitySampleRecord> samples;
    std::ifstream input(file);
    for (std::string line; std::getline(input, line);) {
        auto record = VoiceQualitySampleRecord::fromJSON(nlohmann::json::parse(line));
        std::string id = record.id;
        samples.emplace(std::move(id), std::move(record));
    }
    std::filesystem::remove(file);
    return samples;
}

} // namespace kestrova::testing
