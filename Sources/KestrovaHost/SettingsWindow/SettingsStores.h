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
#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"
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
// settings window opens no database on the main thread.
class KnowledgeStoreSettingsAdapter final : public SettingsKnowledgeTermStore {
public:
    using Provider = std::function<std::shared_ptr<VoiceQualityKnowledgeStore>()>;
    KnowledgeStoreSettingsAdapter(Provider provider, Environment environment)
        : provider_(std::move(provider)), environment_(std::move(environment)) {}
    bool isAvailable() override {
        if (!store_ && provider_) store_ = provider_();
        return store_ != nullptr;
    }
    Task<void> migrateLegacyDictionaryIfNeeded(std::filesystem::path from, std::filesystem::path backup) override {
        std::function<bool()> work = [store = store_, from, backup] {
            (void)store->migrateLegacyDictionaryIfNeeded(from, backup);
            return true;
        };
        Task<bool> operation = performOn<bool>(store_->queue(), std::move(work));
        co_await std::move(operation);
    }
    Task<std::vector<VoiceLexiconTermRecord>> fetchTerms() override {
        std::function<std::vector<VoiceLexiconTermRecord>()> work = [store = store_] { return store->fetchTerms(); };
        Task<std::vector<VoiceLexiconTermRecord>> operation =
            performOn<std::vector<VoiceLexiconTermRecord>>(store_->queue(), std::move(work));
        co_return co_await std::move(operation);
    }
    Task<std::string> upsertManualTerm(std::string phrase, std::vector<VoiceQualityScope> scopes,
                                       VoiceLexiconPriority priority, WallTime now) override {
        std::function<std::string()> work = [store = store_, phrase, scopes, priority, now] {
            return store->upsertManualTerm(phrase, scopes, priority, now);
        };
        Task<std::string> operation = performOn<std::string>(store_->queue(), std::move(work));
        co_return co_await std::move(operation);
    }
    Task<void> archiveTerm(std::string phrase, WallTime now) override {
        std::function<bool()> work = [store = store_, phrase, now] {
            store->archiveTerm(phrase, now);
            return true;
        };
        Task<bool> operation = performOn<bool>(store_->queue(), std::move(work));
        co_await std::move(operation);
    }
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
    Task<VoiceQualitySampleSummary> summary(WallTime now) override {
        std::function<VoiceQualitySampleSummary()> work = [store = store_, now] { return store->summary(now); };
        Task<VoiceQualitySampleSummary> operation =
            performOn<VoiceQualitySampleSummary>(store_->queue(), std::move(work));
        co_return co_await std::move(operation);
    }
    Task<std::int64_t> exportPlaintext(std::filesystem::path destination, WallTime now) override {
        std::function<std::int64_t()> work = [store = store_, destination, now] {
            return static_cast<std::int64_t>(store->exportPlaintext(destination, now));
        };
        Task<std::int64_t> operation = performOn<std::int64_t>(store_->queue(), std::move(work));
        co_return co_await std::move(operation);
    }
    Task<VoiceQualitySampleStore::ClearResult> clear(WallTime now) override {
        using Result = VoiceQualitySampleStore::ClearResult;
        std::function<Result()> work = [store = store_, now] { return store->clear(now); };
        Task<Result> operation = performOn<Result>(store_->queue(), std::move(work));
        co_return co_await std::move(operation);
    }
    std::filesystem::path fileURL() const override { return store_->fileURL(); }

private:
    std::shared_ptr<VoiceQualitySampleStore> store_;
};

} // namespace kestrova
