// The two stores as the settings window uses them: the knowledge store's terms and the local quality samples, each
// operation awaited from a main-thread task. The adapters serve them from the application's own stores; tests give
// fakes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KestrovaCore/Learning/VoiceQualityKnowledgeRecords.h"
#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaHost/Learning/VoiceQualitySampleStore.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

class SettingsKnowledgeTermStore {
public:
    virtual ~SettingsKnowledgeTermStore() = default;
    // False when the store cannot be opened; asked before every use.
    virtual bool isAvailable() { return true; }
    virtual Task<void> migrateLegacyDictionaryIfNeeded(std::filesystem::path from, std::filesystem::path backup) = 0;
    virtual Task<std::vector<VoiceLexiconTermRecord>> fetchTerms() = 0;
    virtual Task<std::string> upsertManualTerm(std::string phrase, std::vector<VoiceQualityScope> scopes,
                                               VoiceLexiconPriority priority, WallTime now) = 0;
    virtual Task<void> archiveTerm(std::string phrase, WallTime now) = 0;
    virtual std::filesystem::path defaultBackupDirectoryURL() const = 0;
};

class SettingsQualitySampleStore {
public:
    virtual ~SettingsQualitySampleStore() = default;
    virtual Task<VoiceQualitySampleSummary> summary(WallTime now) = 0;
    virtual Task<std::int64_t> exportPlaintext(std::filesystem::path destination, WallTime now) = 0;
    virtual Task<VoiceQualitySampleStore::ClearResult> clear(WallTime now) = 0;
    virtual std::filesystem::path fileURL() const = 0;
};

// Each operation runs on the store's own queue; the awaiting task resumes with its result. The store is asked for
// before each use and may not be open yet: the provider answers without waiting, so building or showing the
// settings window opens no database on the main thread. The operations are defined beside the part of the window
// each serves (SettingsDictionaryTerms.cpp, SettingsQualitySamples.cpp).
class KnowledgeStoreSettingsAdapter final : public SettingsKnowledgeTermStore {
public:
    using Provider = std::function<std::shared_ptr<VoiceQualityKnowledgeStore>()>;
    KnowledgeStoreSettingsAdapter(Provider provider, Environment environment)
        : provider_(std::move(provider)), environment_(std::move(environment)) {}
    bool isAvailable() override {
        if (!store_ && provider_) store_ = provider_();
        return store_ != nullptr;
    }
    Task<void> migrateLegacyDictionaryIfNeeded(std::filesystem::path from, std::filesystem::path backup) override;
    Task<std::vector<VoiceLexiconTermRecord>> fetchTerms() override;
    Task<std::string> upsertManualTerm(std::string phrase, std::vector<VoiceQualityScope> scopes,
                                       VoiceLexiconPriority priority, WallTime now) override;
    Task<void> archiveTerm(std::string phrase, WallTime now) override;
    std::filesystem::path defaultBackupDirectoryURL() const override {
        return VoiceQualityKnowledgeStore::defaultBackupDirectoryURL(environment_);
    }

private:
    Provider provider_;
    std::shared_ptr<VoiceQualityKnowledgeStore> store_;
    Environment environment_;
};

class SampleStoreSettingsAdapter final : public SettingsQualitySampleStore {
public:
    explicit SampleStoreSettingsAdapter(std::shared_ptr<VoiceQualitySampleStore> store) : store_(std::move(store)) {}
    Task<VoiceQualitySampleSummary> summary(WallTime now) override;
    Task<std::int64_t> exportPlaintext(std::filesystem::path destination, WallTime now) override;
    Task<VoiceQualitySampleStore::ClearResult> clear(WallTime now) override;
    std::filesystem::path fileURL() const override { return store_->fileURL(); }

private:
    std::shared_ptr<VoiceQualitySampleStore> store_;
};

} // namespace kestrova
