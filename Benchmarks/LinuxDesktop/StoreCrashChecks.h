// What the store crash test reads of a kestrova home from outside the program, and what it checks there after each
// kill: the knowledge database, the encrypted quality samples (opened with the key from the secret store), the
// user defaults, the locks and the temporary files of atomic writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Secrets/SecretStore.h"

namespace crashtest {

// What was committed at one moment. Every part only grows over a run: nothing in the crash test's dictations
// deletes a row or a sample, and a term that was active stays active.
struct StoreSnapshot {
    std::set<std::string> terms;        // lexicon_terms ids
    std::set<std::string> activeTerms;  // canonical keys of active terms: the dictionary the user dictates with
    std::set<std::string> evidence;     // learning_evidence ids
    std::set<std::string> sessions;     // quality_sessions ids
    std::set<std::string> rules;        // correction_rules ids
    std::set<std::string> auditEvents;  // audit_events ids
    std::set<std::string> samples;      // quality sample ids
    std::optional<std::string> curatedSeed; // the curated seed version stored in the user defaults

    void merge(const StoreSnapshot& other);
};

struct CheckFailure {
    std::string check;  // the name the summary counts it under
    std::string detail;
};

class StoreInspector {
public:
    // `home`: the program's environment (HOME and the XDG folders); `expectedDefaults`: user-defaults values that
    // must survive every kill.
    StoreInspector(kestrova::Environment home, std::map<std::string, nlohmann::json> expectedDefaults);

    std::filesystem::path databaseFile() const;
    std::filesystem::path samplesFile() const;
    std::filesystem::path defaultsFile() const;

    // What is committed now, read the way another process sees it (a read transaction on the database, the samples
    // file as it stands). Parts that cannot be read yet (no database before the first launch) stay empty.
    StoreSnapshot read();

    // With the program dead: every check of the stores against what was seen committed before.
    std::vector<CheckFailure> checkAfterKill(const StoreSnapshot& committed);

    // Temporary files of atomic writes in the program's folders now (a kill between a write and its rename leaves
    // one; the next start must remove it).
    std::size_t temporaryFileCount() const;

    // With the program running since `startedAt` (and its start-up sweep done): temporary files of atomic writes
    // left from before it started.
    std::vector<CheckFailure> checkNoStaleTemporaryFiles(std::chrono::system_clock::time_point startedAt) const;

private:
    struct Samples {
        std::set<std::string> ids;
        std::size_t lines = 0;
        std::vector<std::string> unreadable; // one description per line that did not open or parse
    };
    Samples readSamples(bool freshKey);
    std::optional<kestrova::crypto::Bytes> samplesKey(bool fresh);

    kestrova::Environment home_;
    std::map<std::string, nlohmann::json> expectedDefaults_;
    std::shared_ptr<kestrova::SecretStore> secrets_;
    std::mutex keyMutex_;
    std::optional<kestrova::crypto::Bytes> key_; // the key last read, under keyMutex_
};

} // namespace crashtest
