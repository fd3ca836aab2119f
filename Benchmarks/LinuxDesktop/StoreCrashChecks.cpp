/*
 * Reads the stores of a kestrova home from a second process and turns whatever went missing or
 * broke into a list of named failures. Readings taken while the program runs are merged by the
 * caller into one growing snapshot; after the kill that snapshot goes to checkAfterKill, which
 * reads the stores again and demands that each id in it is still there. The while-running reading
 * swallows errors, since a store may be absent or half written then, and the check after the kill
 * reports them. The decryption key is cached under a mutex because readings can come from several
 * threads.
 */
#include "StoreCrashChecks.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "KestrovaCore/Learning/VoiceQualitySampleRecord.h"
#include "KestrovaPlatform/Base/Directories.h"
#include "KestrovaPlatform/Base/FileSystem.h"
#include "KestrovaPlatform/Base/SingleInstanceLock.h"
#include "KestrovaPlatform/Linux/LibsecretSecretStore.h"

namespace crashtest {
namespace fs = std::filesystem;
using namespace kestrova;

namespace {

// The samples' key item, as the program stores it.
constexpr const char* samplesKeyService = "com.kestrova.mac.quality-samples";
constexpr const char* samplesKeyAccount = "aes-gcm-v1";

// Takes the first column of each row; equal values collapse into one. A table that does not exist
// yet throws, and read() relies on that to skip a database without its schema.
std::set<std::string> textColumn(SQLite::Database& db, const char* sql) {
    std::set<std::string> values;
    SQLite::Statement query(db, sql);
    while (query.executeStep()) values.insert(query.getColumn(0).getString());
    return values;
}

// A file that is missing or cannot be opened gives an empty string, not an error: readSamples then
// finds no lines, while a JSON parse of it throws.
std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "3 missing: A, B, C" with at most three names.
std::string missingDescription(const std::set<std::string>& missing) {
    std::string text = std::to_string(missing.size()) + " missing:";
    std::size_t shown = 0;
    for (const auto& name : missing) {
        // The count is the full one, the names are cut: for five missing ids the first three are
        // added, and at the fourth the text returns as "5 missing: a b c ...".
        if (shown++ == 3) return text + " ...";
        text += " " + name;
    }
    return text;
}

// One-way comparison: ids in `now` that `before` lacks are new commits and pass. set_difference
// needs both ranges sorted, which std::set guarantees. However many ids are gone, the check adds
// one failure.
void expectKept(const char* check, const std::set<std::string>& before, const std::set<std::string>& now,
                std::vector<CheckFailure>& failures) {
    std::set<std::string> missing;
    std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::inserter(missing, missing.end()));
    if (!missing.empty()) failures.push_back({check, missingDescription(missing)});
}

} // namespace

// A union, so an id seen once stays required even if a later reading was incomplete and lacks it.
void StoreSnapshot::merge(const StoreSnapshot& other) {
    terms.insert(other.terms.begin(), other.terms.end());
    activeTerms.insert(other.activeTerms.begin(), other.activeTerms.end());
    evidence.insert(other.evidence.begin(), other.evidence.end());
    sessions.insert(other.sessions.begin(), other.sessions.end());
    rules.insert(other.rules.begin(), other.rules.end());
    auditEvents.insert(other.auditEvents.begin(), other.auditEvents.end());
    samples.insert(other.samples.begin(), other.samples.end());
    // The seed is a single value that may change, so the newest reading wins; a reading without
    // one keeps the earlier value.
    if (other.curatedSeed) curatedSeed = other.curatedSeed;
}

// The secret store's folder is derived from the member `home_`, as the parameter has been moved
// from by then. This needs `home_` declared before `secrets_` in the class.
StoreInspector::StoreInspector(Environment home, std::map<std::string, nlohmann::json> expectedDefaults)
    : home_(std::move(home)),
      expectedDefaults_(std::move(expectedDefaults)),
      secrets_(std::make_shared<LibsecretSecretStore>(
          std::make_shared<FileSecretStore>(FileSecretStore::defaultFolder(home_)))) {}

fs::path StoreInspector::databaseFile() const {
    return directories::applicationSupport(home_) / "Quality" / "KestrovaQuality.sqlite";
}

fs::path StoreInspector::samplesFile() const {
    return directories::applicationSupport(home_) / "Quality" / "samples.v1.encjsonl";
}

// The crash test also writes its starting defaults through this path, before the first launch.
fs::path StoreInspector::defaultsFile() const { return directories::config(home_) / "UserDefaults.json"; }

// Returns the cached key unless there is none or `fresh` asks for a new reading. A failed read, or
// an item that is not the 32 bytes AES-256 needs, gives nothing and leaves the cached key as it
// was.
std::optional<crypto::Bytes> StoreInspector::samplesKey(bool fresh) {
    std::lock_guard lock(keyMutex_);
    if (fresh || !key_) {
        const SecretReadResult item = secrets_->read(samplesKeyService, samplesKeyAccount);
        if (item.status != secretStatus::success || !item.data || item.data->size() != 32) return std::nullopt;
        key_ = crypto::Bytes(item.data->begin(), item.data->end());
    }
    return key_;
}

// A line that fails is noted in `unreadable` and the loop goes on, so one damaged sample does not
// hide the ids after it.
StoreInspector::Samples StoreInspector::readSamples(bool freshKey) {
    Samples samples;
    const std::string bytes = fileText(samplesFile());
    std::istringstream lines(bytes);
    std::optional<crypto::Bytes> key;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        ++samples.lines;
        // Asked for at the first sample, so a home without samples needs no key. Once found it
        // serves the remaining lines, and even with `freshKey` the secret store is normally read
        // once per call.
        if (!key) key = samplesKey(freshKey);
        if (!key) {
            samples.unreadable.push_back("no key in the secret store");
            continue;
        }
        try {
            const auto envelope = nlohmann::json::parse(line);
            const auto sealed = crypto::base64Decode(envelope.at("sealedBox").get<std::string>());
            std::optional<std::string> plaintext;
            if (sealed && envelope.at("version") == 1) plaintext = crypto::aes256GCMOpen(*key, *sealed);
            if (!plaintext && !freshKey) {
                // The key may have been created since it was cached.
                key = samplesKey(true);
                if (key && sealed) plaintext = crypto::aes256GCMOpen(*key, *sealed);
            }
            if (!plaintext) {
                samples.unreadable.push_back("line " + std::to_string(samples.lines) + " does not open");
                continue;
            }
            samples.ids.insert(VoiceQualitySampleRecord::fromJSON(nlohmann::json::parse(*plaintext)).id);
        } catch (const std::exception& error) {
            samples.unreadable.push_back("line " + std::to_string(samples.lines) + ": " + error.what());
        }
    }
    return samples;
}

StoreSnapshot StoreInspector::read() {
    StoreSnapshot snapshot;
    if (fs::exists(databaseFile())) {
        try {
            SQLite::Database db(databaseFile(), SQLite::OPEN_READONLY, 2000);
            // One transaction around the six queries makes them see the same state. Without it the
            // program could commit between two of them, and the sets would come from different
            // moments.
            db.exec("BEGIN");
            snapshot.terms = textColumn(db, "SELECT id FROM lexicon_terms");
            // Collects keys by state, not row ids: a term that stays in the table but is no longer
            // active is missing here and still present in `terms`.
            snapshot.activeTerms = textColumn(db, "SELECT canonical_key FROM lexicon_terms WHERE state = 'active'");
            snapshot.evidence = textColumn(db, "SELECT id FROM learning_evidence");
            snapshot.sessions = textColumn(db, "SELECT session_id FROM quality_sessions");
            snapshot.rules = textColumn(db, "SELECT id FROM correction_rules");
            snapshot.auditEvents = textColumn(db, "SELECT id FROM audit_events");
            db.exec("COMMIT");
        } catch (const std::exception&) {
            // Not created yet, or its schema not yet made: nothing committed to compare with.
        }
    }
    // Unreadable lines are dropped here, since the program may be in the middle of writing one;
    // checkAfterKill judges them. The cached key spares the secret store a read at each of the
    // frequent snapshots.
    snapshot.samples = readSamples(false).ids;
    try {
        const auto defaults = nlohmann::json::parse(fileText(defaultsFile()));
        if (defaults.contains("Kestrova.QualityKnowledge.CuratedSeed")) {
            // Kept as JSON text, so type counts as well as value: the number 3 becomes 3, the
            // string becomes "3" with its quotes. checkAfterKill compares the same form.
            snapshot.curatedSeed = defaults.at("Kestrova.QualityKnowledge.CuratedSeed").dump();
        }
    } catch (const std::exception&) {
        // Read between two writes of another program, or missing: the next reading tells.
    }
    return snapshot;
}

// Each store has its own try block, so a broken one still lets the others be checked. One fault
// can show up under several names: a database that does not open fails its integrity check and
// also loses its rows, because read() then returns empty sets.
std::vector<CheckFailure> StoreInspector::checkAfterKill(const StoreSnapshot& committed) {
    std::vector<CheckFailure> failures;

    // The locks of a killed process are free (the kernel drops them with its descriptors).
    try {
        // Held only to the end of the try block, so that the next launch can take the lock.
        auto lock = SingleInstanceLock::acquire(directories::applicationSupport(home_));
    } catch (const std::exception& error) {
        failures.push_back({"lock", std::string("single-instance lock: ") + error.what()});
    }
    try {
        filesystem::FileLock lock(samplesFile(), 0.5);
    } catch (const std::exception& error) {
        failures.push_back({"lock", std::string("samples lock: ") + error.what()});
    }

    if (fs::exists(databaseFile())) {
        try {
            SQLite::Database db(databaseFile(), SQLite::OPEN_READONLY, 2000);
            std::vector<std::string> problems;
            SQLite::Statement integrity(db, "PRAGMA integrity_check");
            while (integrity.executeStep()) problems.push_back(integrity.getColumn(0).getString());
            // A sound database answers with exactly one row, "ok"; otherwise the rows describe
            // problems, and the first one is reported.
            if (problems != std::vector<std::string>{"ok"}) {
                failures.push_back({"database_integrity", problems.empty() ? "no answer" : problems.front()});
            }
            SQLite::Statement foreignKeys(db, "PRAGMA foreign_key_check");
            if (foreignKeys.executeStep()) {
                failures.push_back({"database_integrity", "foreign key violation in " +
                                                              foreignKeys.getColumn(0).getString()});
            }
        } catch (const std::exception& error) {
            failures.push_back({"database_integrity", error.what()});
        }
    } else if (!committed.terms.empty() || !committed.sessions.empty()) {
        // A missing database counts only if rows were seen in it before; a kill early in the first
        // launch may come before the file exists.
        failures.push_back({"database_integrity", "the database file is gone"});
    }
    const StoreSnapshot seen = read();
    expectKept("terms", committed.terms, seen.terms, failures);
    expectKept("dictionary_terms", committed.activeTerms, seen.activeTerms, failures);
    expectKept("evidence", committed.evidence, seen.evidence, failures);
    expectKept("sessions", committed.sessions, seen.sessions, failures);
    expectKept("correction_rules", committed.rules, seen.rules, failures);
    expectKept("audit_events", committed.auditEvents, seen.auditEvents, failures);

    // Reads the key anew, so the samples must open with what the secret store holds now, not with
    // a key remembered from before the kill.
    const Samples samples = readSamples(true);
    for (const auto& problem : samples.unreadable) failures.push_back({"samples_decrypt", problem});
    expectKept("samples_kept", committed.samples, samples.ids, failures);

    try {
        const auto defaults = nlohmann::json::parse(fileText(defaultsFile()));
        // Valid JSON of another kind, such as an array, is thrown to the catch below and reported
        // there like a parse error.
        if (!defaults.is_object()) throw std::runtime_error("not a JSON object");
        for (const auto& [key, value] : expectedDefaults_) {
            // Presence is tested first because at() throws on a missing key, which would end the
            // loop and leave the remaining values unchecked.
            if (!defaults.contains(key) || defaults.at(key) != value) {
                failures.push_back({"preferences", key + " lost or changed"});
            }
        }
        if (committed.curatedSeed && (!defaults.contains("Kestrova.QualityKnowledge.CuratedSeed") ||
                                      defaults.at("Kestrova.QualityKnowledge.CuratedSeed").dump() !=
                                          *committed.curatedSeed)) {
            failures.push_back({"preferences", "the curated seed version was lost"});
        }
    } catch (const std::exception& error) {
        failures.push_back({"preferences", std::string("UserDefaults.json does not parse: ") + error.what()});
    }

    // A damaged file the program kept aside means it found something it could not read.
    for (const auto& root : directories::ownedFolders(home_)) {
        std::error_code error;
        // A folder that does not exist sets `error` and is skipped. An error on the way ends the
        // walk of this root only, as each root starts with its own.
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            if (it->path().filename().string().find(".unreadable-") != std::string::npos) {
                failures.push_back({"unreadable_files", it->path().string()});
            }
        }
    }
    return failures;
}

// A plain count, not a failure: the crash test uses it to tally how many kills left such a file
// behind.
std::size_t StoreInspector::temporaryFileCount() const {
    std::size_t count = 0;
    for (const auto& root : directories::ownedFolders(home_)) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            if (filesystem::isAtomicWriteTemporaryName(it->path().filename().string())) ++count;
        }
    }
    return count;
}

// Runs beside the live program, whose own atomic writes create and rename such files meanwhile.
// The modification time tells them apart: with a start at 12:00:05, a file changed at 12:00:03 is
// reported and one from 12:00:06 is not.
std::vector<CheckFailure>
StoreInspector::checkNoStaleTemporaryFiles(std::chrono::system_clock::time_point startedAt) const {
    std::vector<CheckFailure> failures;
    for (const auto& root : directories::ownedFolders(home_)) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            if (!filesystem::isAtomicWriteTemporaryName(it->path().filename().string())) continue;
            std::error_code timeError;
            const auto changed = fs::last_write_time(it->path(), timeError);
            if (timeError) continue; // gone meanwhile
            // File times use a clock of their own, whose epoch may differ from the system clock's,
            // so they are converted before the comparison with `startedAt`.
            const auto changedAt = std::chrono::file_clock::to_sys(changed);
            if (changedAt < startedAt) failures.push_back({"temporary_files", it->path().string()});
        }
    }
    return failures;
}

} // namespace crashtest
