// Opens the application's one knowledge store on first use, off the main thread: opening creates the folder and the
// database and migrates it, each of which may wait on the disk or on another process's lock. The opening runs once,
// on a serial queue of its own; everyone who asks meanwhile awaits the same outcome. A failed opening is reported
// once ("knowledge_store_init") and never retried: the store stays absent for the process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KestrovaCore/Learning/VoiceQualityKnowledgeStore.h"
#include "KestrovaPlatform/Base/Console.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

class VoiceQualityKnowledgeStoreOpener : public std::enable_shared_from_this<VoiceQualityKnowledgeStoreOpener> {
public:
    // `reportFailure` writes the opening's failure line; it may be called from the opening queue.
    using FailureReporter = std::function<void(const std::exception&)>;
    VoiceQualityKnowledgeStoreOpener(std::filesystem::path databaseURL, Environment environment,
                                     FailureReporter reportFailure);

    // The store, or null when opening failed. From a main-thread task; the first call opens it.
    Task<std::shared_ptr<VoiceQualityKnowledgeStore>> store();
    // Without waiting: the store when it has been opened, else null (not yet opened, or failed).
    std::shared_ptr<VoiceQualityKnowledgeStore> openedStore() const;
    // Whether the opening has run, successfully or not.
    bool hasOpened() const;
    // Calls `use` on the opening queue with the store (opening it first) or null, in the order of the calls; for
    // work nobody waits for, which `use` hands on to the store's queue.
    void withStore(std::function<void(std::shared_ptr<VoiceQualityKnowledgeStore>)> use);
    // Where the opening and the `withStore` calls run.
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

private:
    // On the opening queue.
    std::shared_ptr<VoiceQualityKnowledgeStore> openOnQueue();

    std::filesystem::path databaseURL_;
    Environment environment_;
    FailureReporter reportFailure_;
    std::shared_ptr<SerialQueue> queue_;
    mutable std::mutex mutex_;
    // Unset until the opening has run; then the store, or null.
    std::optional<std::shared_ptr<VoiceQualityKnowledgeStore>> outcome_;
};

} // namespace kestrova
