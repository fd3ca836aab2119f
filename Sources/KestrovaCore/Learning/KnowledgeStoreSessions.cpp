// One quality_sessions row per dictation: the latest milestone, where it happened and a text map of facts.
#include <SQLiteCpp/Statement.h>

#include "KestrovaCore/Learning/Internal/KnowledgeDatabase.h"
#include "KestrovaCore/Learning/Internal/KnowledgeStoreAccess.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova::knowledge_access {

using namespace knowledge_db;

namespace {

// A JSON object whose values are all strings; anything else reads as an empty map.
std::map<std::string, std::string> decodeMetadata(const std::optional<std::string>& text) {
    if (!text) return {};
    const auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return {};
    std::map<std::string, std::string> metadata;
    for (const auto& [key, value] : parsed->items()) {
        // One value that is not a string discards the whole map, including the entries already
        // copied.
        if (!value.is_string()) return {};
        metadata[key] = value.get<std::string>();
    }
    return metadata;
}

} // namespace

// Each call is one milestone: it creates or updates the session's row and adds an audit event in
// the same transaction. The stored metadata is read, merged and written back inside it, so another
// writer cannot slip in between and lose keys.
void recordQualitySession(StatementCache& statements, const std::string& sessionID,
                          const std::optional<std::string>& applicationBundle,
                          const std::optional<std::string>& browserDomain, const std::optional<std::string>& workflowID,
                          const std::string& status, const std::map<std::string, std::string>& metadata,
                          WallTime startedAt, std::optional<WallTime> completedAt, WallTime now) {
    inWriteTransaction(statements.database(), [&] {
        // A missing or unreadable revision counts as 0. The row keeps the revision seen at the
        // latest milestone.
        const std::int64_t revision =
            parseDecimal(metadataValue(statements, "knowledge_revision").value_or("0")).value_or(0);
        std::optional<std::string> stored;
        statements.query("SELECT metadata_json FROM quality_sessions WHERE session_id = ?", {sessionID},
                         [&](SQLite::Statement& row) { stored = optionalText(row, "metadata_json"); });
        std::map<std::string, std::string> merged = decodeMetadata(stored);
        // New values win and other stored keys stay: stored a=1, b=2 with incoming b=3 gives a=1,
        // b=3.
        for (const auto& [key, value] : metadata) merged[key] = value;
        const std::string mergedJSON = json::compact(json::JSON(merged));

        std::optional<std::string> domain;
        // Lower-cased as the values of VoiceQualityScope are, so that domains can be compared as
        // plain text.
        if (browserDomain) domain = text::lowercased(*browserDomain);
        // COALESCE makes a null argument keep what an earlier milestone stored, so a completion
        // time is not erased by a later call without one. Status, revision and metadata are
        // replaced each time. started_at is missing from the update, so the first call's value
        // stays and later ones are ignored.
        statements.execute(
            "INSERT INTO quality_sessions (\n    session_id, application_bundle, browser_domain, workflow_id,\n"
            "    knowledge_revision, status, metadata_json, started_at, completed_at\n"
            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\nON CONFLICT(session_id) DO UPDATE SET\n"
            "    application_bundle = COALESCE(excluded.application_bundle, quality_sessions.application_bundle),\n"
            "    browser_domain = COALESCE(excluded.browser_domain, quality_sessions.browser_domain),\n"
            "    workflow_id = COALESCE(excluded.workflow_id, quality_sessions.workflow_id),\n"
            "    knowledge_revision = excluded.knowledge_revision,\n    status = excluded.status,\n"
            "    metadata_json = excluded.metadata_json,\n"
            "    completed_at = COALESCE(excluded.completed_at, quality_sessions.completed_at)",
            {sessionID, nullableText(applicationBundle), nullableText(domain), nullableText(workflowID), revision, status, mergedJSON,
             dates::secondsSince1970(startedAt),
             completedAt ? Value(dates::secondsSince1970(*completedAt)) : Value(Null{})});
        // mergedJSON is already text, so the payload carries the metadata as a JSON string inside
        // JSON; a reader must parse it a second time.
        const std::string payload = json::compact(json::JSON{{"status", status}, {"metadata", mergedJSON}});
        insertAuditEvent(statements, "quality_session_milestone", sessionID, payload, now);
    });
}

// An unknown session gives nullopt. Columns are read by name, so SELECT * does not depend on their
// order in the table.
std::optional<VoiceQualitySessionRecord> fetchQualitySession(SQLite::Database& db, const std::string& sessionID) {
    std::optional<VoiceQualitySessionRecord> record;
    query(db, "SELECT * FROM quality_sessions WHERE session_id = ?", {sessionID}, [&](SQLite::Statement& row) {
        // session_id is the upsert's conflict target and therefore unique, so a second row is not
        // expected; the guard would keep the first.
        if (record) return;
        VoiceQualitySessionRecord read;
        read.sessionID = row.getColumn("session_id").getString();
        read.applicationBundle = optionalText(row, "application_bundle");
        read.browserDomain = optionalText(row, "browser_domain");
        read.workflowID = optionalText(row, "workflow_id");
        read.knowledgeRevision = row.getColumn("knowledge_revision").getInt64();
        read.status = row.getColumn("status").getString();
        read.metadata = decodeMetadata(optionalText(row, "metadata_json"));
        read.startedAt = dates::fromSecondsSince1970(row.getColumn("started_at").getDouble());
        // A null completed_at leaves the optional empty: no milestone has recorded a completion
        // yet.
        if (const auto completed = optionalDouble(row, "completed_at")) {
            read.completedAt = dates::fromSecondsSince1970(*completed);
        }
        record = std::move(read);
    });
    return record;
}

} // namespace kestrova::knowledge_access
