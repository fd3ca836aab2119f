// The one-time import of the JSON personal dictionary: a verified backup first (an existing backup with the same
// SHA-256 is reused, so a retried import never fills the disk), then terms and corrections in one transaction, and
// the completion in the metadata table so that it never runs again.
#include <ctime>

#include <SQLiteCpp/Statement.h>

#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Learning/Internal/KnowledgeDatabase.h"
#include "KestrovaCore/Learning/Internal/KnowledgeStoreAccess.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStoreError.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova::knowledge_access {

namespace fs = std::filesystem;
using namespace knowledge_db;
using Kind = VoiceQualityKnowledgeStoreError::Kind;

namespace {

constexpr std::string_view kBackupPrefix = "PersonalDictionary.v1.";
constexpr std::string_view kBackupSuffix = ".json";

// Judges by the note alone, and the import turns the answer into active (true) or quarantined
// (false). A missing note counts as automatic. Lower-casing first lets "Manual entry" match; as a
// substring test, it accepts "manually added" too.
bool looksLikeManualLegacyTerm(const VoicePersonalDictionaryTerm& term) {
    if (!term.note()) return false;
    const std::string note = text::lowercased(*term.note());
    return note.find("手动") != std::string::npos || note.find("manual") != std::string::npos;
}

// Steps at 8 and 10: 7 gives normal, 8 and 9 give high, 10 gives critical. The text goes straight
// into the priority column, so it must stay equal to the raw values of VoiceLexiconPriority.
std::string priorityFor(std::int64_t weight) {
    if (weight < 8) return "normal";
    if (weight < 10) return "high";
    return "critical";
}

// Adds up the weights across contexts to seed evidence_count; an empty map gives 0. Only the total
// is floored, so a negative weight still lowers the others: 5 and -2 give 3, while 2 and -5 give 0
// rather than -3.
std::int64_t evidenceFrom(const VoiceDictionaryContextWeights& weights) {
    std::int64_t sum = 0;
    for (const auto& [key, weight] : weights) sum += weight;
    return sum < 0 ? 0 : sum;
}

std::vector<VoiceQualityScope> legacyScopes(const VoiceDictionaryContextWeights& weights,
                                            std::vector<std::string>& warnings) {
    // An entry without contexts gets a single global scope of weight 1, so that it does not end up
    // without a scope row.
    if (weights.empty()) return {VoiceQualityScope(VoiceQualityScopeKind::global, "", 1)};
    static const std::pair<std::string_view, VoiceQualityScopeKind> prefixes[] = {
        {"bundle:", VoiceQualityScopeKind::application},
        {"app:", VoiceQualityScopeKind::application},
        {"workflow:", VoiceQualityScopeKind::workflow},
        {"domain:", VoiceQualityScopeKind::webDomain},
    };
    std::vector<VoiceQualityScope> scopes;
    for (const auto& [storedKey, weight] : weights) { // std::map: ascending key order
        // Lower-casing before the prefix test makes the match case-blind. "Bundle:com.Example.App"
        // with weight 0 becomes application, "com.example.app" and weight 1, since the
        // VoiceQualityScope constructor raises weights below 1.
        const std::string key = text::lowercased(storedKey);
        bool known = false;
        for (const auto& [prefix, kind] : prefixes) {
            if (key.starts_with(prefix)) {
                scopes.emplace_back(kind, std::string_view(key).substr(prefix.size()), weight);
                known = true;
                break;
            }
        }
        // A key without a known prefix is kept whole as legacyUnknown, so its context is not lost,
        // and the warning travels on into the migration report and the metadata table.
        if (!known) {
            scopes.emplace_back(VoiceQualityScopeKind::legacyUnknown, key, weight);
            warnings.push_back("unknown_scope:" + key);
        }
    }
    return scopes;
}

// Table and column names cannot be bound as parameters, so they are joined into the SQL. Callers
// must pass fixed names, as the import does, and not text from the dictionary; scope data goes
// through the placeholders.
void insertScopes(SQLite::Database& db, const std::string& table, const std::string& ownerColumn,
                  const std::string& ownerID, const std::vector<VoiceQualityScope>& scopes) {
    for (const auto& scope : scopes) {
        execute(db, "INSERT INTO " + table + " (" + ownerColumn + ", kind, value, evidence_weight) VALUES (?, ?, ?, ?)",
                {ownerID, std::string(rawValue(scope.kind)), scope.value, scope.evidenceWeight});
    }
}

// Fixed-width UTC text, year first, so that backup names sort in time order: 1.007 seconds after
// the epoch gives 19700101-000001-007.
std::string backupTimestamp(WallTime now) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    long fraction = static_cast<long>(milliseconds % 1000);
    // Integer division truncates toward zero, so a time before 1970 can leave a negative
    // remainder. -1 ms gives second 0 and fraction -1; borrowing a second turns that into second
    // -1 and fraction 999.
    if (fraction < 0) {
        fraction += 1000;
        seconds -= 1;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char date[32];
    const std::size_t length = std::strftime(date, sizeof date, "%Y%m%d-%H%M%S", &utc);
    const std::string millis = std::to_string(fraction);
    // The fraction is 0 to 999 by now, so it has one to three digits and the padding length cannot
    // wrap below zero; 7 becomes 007.
    return std::string(date, length) + "-" + std::string(3 - millis.size(), '0') + millis;
}

std::string sha256Text(std::string_view bytes) { return crypto::hex(crypto::sha256(bytes)); }

// A backup of these exact bytes made by an earlier, failed attempt.
std::optional<fs::path> existingBackup(const fs::path& folder, const std::string& sha) {
    std::error_code error;
    std::vector<fs::path> candidates;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix) && entry->is_regular_file()) {
            candidates.push_back(entry->path());
        }
    }
    // Directory order is unspecified. Sorting makes the choice repeatable and, given the
    // timestamped names, tries the oldest backup first.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& candidate : candidates) {
        const auto contents = filesystem::readWholeFile(candidate);
        // The contents decide, not the name: a truncated or altered backup has another hash and is
        // passed over, as is one that cannot be read.
        if (contents.isRead() && sha256Text(contents.bytes) == sha) return candidate;
    }
    return std::nullopt;
}

// Must run in the same transaction as the imported rows and after them, when the counts and
// warnings are final. Otherwise the completion mark could outlive a rolled-back import. An absent
// backup is stored as empty text.
void persistMigrationMetadata(SQLite::Database& db, const VoiceQualityLegacyMigrationReport& report) {
    setMetadataValue(db, "knowledge_revision", "1");
    setMetadataValue(db, "legacy_migration_completed", "1");
    setMetadataValue(db, "legacy_manual_terms", std::to_string(report.activeManualTermCount));
    setMetadataValue(db, "legacy_automatic_terms", std::to_string(report.quarantinedAutomaticTermCount));
    setMetadataValue(db, "legacy_corrections", std::to_string(report.quarantinedCorrectionCount));
    setMetadataValue(db, "legacy_backup_path", report.backupURL.value_or(""));
    setMetadataValue(db, "legacy_backup_sha256", report.backupSHA256.value_or(""));
    setMetadataValue(db, "legacy_migration_warnings", json::compact(json::JSON(report.warnings)));
}

// The verified bytes as a dictionary. An empty object or array is a valid, empty dictionary; anything else that
// decodes in neither accepted form fails the import rather than being recorded as done.
VoicePersonalDictionary decodeLegacy(const std::string& bytes) {
    const auto parsed = json::parse(bytes);
    if (!parsed || !(parsed->is_object() || parsed->is_array())) throw VoiceQualityKnowledgeStoreError(Kind::invalidLegacyDictionary);
    // Returns before the dictionary store's decoder is asked, so {} and [] need not match either
    // of its formats.
    if (parsed->empty()) return {};
    auto decoded = VoicePersonalDictionaryStore::decode(bytes);
    if (!decoded) throw VoiceQualityKnowledgeStoreError(Kind::invalidLegacyDictionary);
    return std::move(*decoded);
}

} // namespace

VoiceQualityLegacyMigrationReport migrateLegacyDictionary(SQLite::Database& db, const fs::path& legacyFile,
                                                          const fs::path& backupDirectory, const Clock& clock) {
    if (auto existing = existingMigrationReport(db)) return std::move(*existing);

    std::error_code existsError;
    // symlink_status looks at the link itself, so a dangling link counts as present. Reading it
    // then fails and the import stays open, instead of being marked as done as it is for a missing
    // file.
    const bool exists = fs::exists(fs::symlink_status(legacyFile, existsError)) || fs::exists(legacyFile, existsError);
    if (!exists) {
        // With no file there is nothing to back up, but completion is still recorded with zero
        // counts, so a dictionary that appears later is not imported.
        VoiceQualityLegacyMigrationReport report;
        report.didMigrate = true;
        inWriteTransaction(db, [&] { persistMigrationMetadata(db, report); });
        return report;
    }

    const auto contents = filesystem::readWholeFile(legacyFile);
    if (!contents.isRead()) contents.throwFailure();
    if (contents.bytes.empty()) throw VoiceQualityKnowledgeStoreError(Kind::invalidLegacyDictionary);
    // Checks the outer shape before the backup, so that bytes that are not a JSON object or array
    // leave no copy behind. Full decoding waits until the backup is verified.
    const auto parsed = json::parse(contents.bytes);
    if (!parsed || !(parsed->is_object() || parsed->is_array())) {
        throw VoiceQualityKnowledgeStoreError(Kind::invalidLegacyDictionary);
    }

    filesystem::createDirectories(backupDirectory, fs::perms::owner_all);
    const std::string sha = sha256Text(contents.bytes);
    fs::path backup;
    if (auto reused = existingBackup(backupDirectory, sha)) {
        backup = std::move(*reused);
    } else {
        backup = backupDirectory /
                 (std::string(kBackupPrefix) + backupTimestamp(clock.now()) + std::string(kBackupSuffix));
        filesystem::writeFileAtomically(backup, contents.bytes, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Reads the backup from disk, reused or new, and compares hashes before any row is written.
    // Decoding these bytes, not the ones first read, ties the import to exactly what the backup
    // holds.
    const auto verified = filesystem::readWholeFile(backup);
    if (!verified.isRead() || sha256Text(verified.bytes) != sha) {
        throw VoiceQualityKnowledgeStoreError(Kind::backupVerificationFailed);
    }
    const VoicePersonalDictionary dictionary = decodeLegacy(verified.bytes);

    // One reading of the clock, so that all imported rows share the same created_at and
    // updated_at.
    const WallTime importTime = clock.now();
    const double importSeconds = dates::secondsSince1970(importTime);
    VoiceQualityLegacyMigrationReport report;
    report.didMigrate = true;
    report.backupURL = backup.string();
    report.backupSHA256 = sha;
    inWriteTransaction(db, [&] {
        // Maps a lookup key to the new term's id. It catches duplicate phrases and lets the
        // corrections below find their targets, which is why the terms go first.
        std::map<std::string, std::string> termIDs;
        for (const auto& term : dictionary.terms()) {
            const std::string key = VoiceQualityKnowledgeStore::lookupKey(term.phrase());
            // The first entry wins; a later one with the same key loses its weight, note and
            // scopes and leaves just a warning.
            if (termIDs.contains(key)) {
                report.warnings.push_back("duplicate_term:" + key);
                continue;
            }
            const bool manual = looksLikeManualLegacyTerm(term);
            const std::string id = newIdentifier();
            execute(db,
                    "INSERT INTO lexicon_terms (\n    id, canonical_text, canonical_key, source, state, priority,\n"
                    "    evidence_count, independent_session_count, created_at, updated_at,\n"
                    "    legacy_weight, legacy_note\n) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {id, term.phrase(), key, std::string(manual ? "migratedManual" : "migratedAutomatic"),
                     std::string(manual ? "active" : "quarantined"), priorityFor(term.weight()),
                     evidenceFrom(term.contextWeights()), std::int64_t{0}, importSeconds, importSeconds,
                     term.weight(), nullableText(term.note())});
            termIDs.emplace(key, id);
            if (manual) {
                ++report.activeManualTermCount;
            } else {
                ++report.quarantinedAutomaticTermCount;
            }
            insertScopes(db, "term_scopes", "term_id", id, legacyScopes(term.contextWeights(), report.warnings));
        }
        for (const auto& correction : dictionary.corrections()) {
            const std::string targetKey = VoiceQualityKnowledgeStore::lookupKey(correction.targetTerm());
            const auto target = termIDs.find(targetKey);
            // A rule is stored with its target's id, so a correction whose target is not among the
            // imported terms is dropped with a warning.
            if (target == termIDs.end()) {
                report.warnings.push_back("correction_target_missing:" + targetKey);
                continue;
            }
            const std::string id = newIdentifier();
            // Corrections go in as quarantined even when their target term was imported as active.
            execute(db,
                    "INSERT INTO correction_rules (\n    id, observed_text, observed_key, target_term_id, source, state,\n"
                    "    confidence, evidence_count, independent_session_count, conflict_count,\n"
                    "    created_at, updated_at, legacy_note\n) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {id, correction.observedText(), VoiceQualityKnowledgeStore::lookupKey(correction.observedText()),
                     target->second, std::string("migratedAutomatic"), std::string("quarantined"),
                     correction.confidence(), evidenceFrom(correction.contextWeights()), std::int64_t{0},
                     std::int64_t{0}, importSeconds, importSeconds, nullableText(correction.note())});
            ++report.quarantinedCorrectionCount;
            insertScopes(db, "correction_scopes", "correction_id", id,
                         legacyScopes(correction.contextWeights(), report.warnings));
        }
        // The audit event carries counts and no phrases. It is built after both loops, when the
        // numbers are final.
        const json::JSON payload{{"manualTerms", report.activeManualTermCount},
                                 {"quarantinedCorrections", report.quarantinedCorrectionCount},
                                 {"quarantinedTerms", report.quarantinedAutomaticTermCount},
                                 {"warningCount", report.warnings.size()}};
        execute(db, "INSERT INTO audit_events (id, event_type, payload_json, created_at) VALUES (?, ?, ?, ?)",
                {newIdentifier(), std::string("legacy_dictionary_migrated"), json::compact(payload), importSeconds});
        persistMigrationMetadata(db, report);
    });
    return report;
}

} // namespace kestrova::knowledge_access
