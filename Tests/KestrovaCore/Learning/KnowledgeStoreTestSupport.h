// Shared pieces of the knowledge store tests: a store in a temporary folder, raw SQL access beside it, and a
// correction candidate builder.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

inline WallTime at(double secondsSince1970) {
    return WallTime{} + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(secondsSince1970));
}

inline VoiceDictionaryCorrectionCandidate correction(std::string incorrect, std::string corrected,
                                                     std::string contextKey = "bundle:com.example.editor") {
    VoiceDictionaryCorrectionCandidate candidate;
    candidate.incorrectText = std::move(incorrect);
    candidate.correctedText = std::move(corrected);
    candidate.contextKey = std::move(contextKey);
    candidate.editKind = VoiceDictionaryEditKind::spelling;
    candidate.sourceStage = VoiceDictionaryCandidateSourceStage::asr;
    return candidate;
}

inline unsigned permissionsOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0xFFFF;
    return status.st_mode & 0777;
}

// The shipped resources (the default dictionary) stay visible in an isolated environment.
inline Environment withResources(Environment environment) {
    if (const auto resources = environmentValue(processEnvironment(), "KESTROVA_RESOURCES_DIR")) {
        environment["KESTROVA_RESOURCES_DIR"] = *resources;
    }
    return environment;
}

class KnowledgeStoreTest : public ::testing::Test {
protected:
    std::filesystem::path databasePath() const { return directory_.path() / "Quality" / "KestrovaQuality.sqlite"; }
    VoiceQualityKnowledgeStore& store() {
        if (!store_) store_ = std::make_unique<VoiceQualityKnowledgeStore>(databasePath(), environment_);
        return *store_;
    }
    void reopen() {
        store_.reset();
        store();
    }
    // A separate connection for reading and arranging rows behind the store's back.
    SQLite::Database raw() const { return SQLite::Database(databasePath().string(), SQLite::OPEN_READWRITE); }
    std::int64_t count(const std::string& sql) const {
        auto db = raw();
        return db.execAndGet(sql).getInt64();
    }
    std::string text(const std::string& sql) const {
        auto db = raw();
        return db.execAndGet(sql).getString();
    }

    TemporaryDirectory directory_;
    Environment environment_ = withResources(directory_.isolatedEnvironment());
    std::unique_ptr<VoiceQualityKnowledgeStore> store_;
};

} // namespace kestrova::testing
