/*
 * Remembers the result of a single database opening as an optional pointer: unset, null after a
 * failure, or the store. Only openOnQueue sets it, and store and withStore both reach that method
 * through one serial queue, so two openings cannot overlap. The mutex merely protects the outcome
 * for readers on other threads.
 */
#include "KestrovaHost/Learning/VoiceQualityKnowledgeStoreOpener.h"

#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova {

VoiceQualityKnowledgeStoreOpener::VoiceQualityKnowledgeStoreOpener(std::filesystem::path databaseURL,
                                                                   Environment environment,
                                                                   FailureReporter reportFailure)
    : databaseURL_(std::move(databaseURL)),
      environment_(std::move(environment)),
      reportFailure_(std::move(reportFailure)),
      queue_(std::make_shared<SerialQueue>("Kestrova.VoiceQualityKnowledgeStore.open")) {}

std::shared_ptr<VoiceQualityKnowledgeStore> VoiceQualityKnowledgeStoreOpener::openedStore() const {
    std::lock_guard lock(mutex_);
    return outcome_ ? *outcome_ : nullptr;
}

bool VoiceQualityKnowledgeStoreOpener::hasOpened() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
}

std::shared_ptr<VoiceQualityKnowledgeStore> VoiceQualityKnowledgeStoreOpener::openOnQueue() {
    {
        // The lock is not held while the database opens, so openedStore and hasOpened never wait
        // on the disk. Only the serial queue keeps a second opening out of the gap.
        std::lock_guard lock(mutex_);
        if (outcome_) return *outcome_;
    }
    std::shared_ptr<VoiceQualityKnowledgeStore> opened;
    try {
        opened = std::make_shared<VoiceQualityKnowledgeStore>(databaseURL_, environment_);
    } catch (const std::exception& error) {
        // The pointer stays null and is still recorded below, which is what prevents another
        // attempt.
        if (reportFailure_) reportFailure_(error);
    }
    std::lock_guard lock(mutex_);
    outcome_ = opened;
    return opened;
}

Task<std::shared_ptr<VoiceQualityKnowledgeStore>> VoiceQualityKnowledgeStoreOpener::store() {
    {
        // The scope ends before the co_await: a mutex must not stay locked across a suspension.
        std::lock_guard lock(mutex_);
        if (outcome_) co_return *outcome_;
    }
    // Everyone who asked before the opening ended queues behind it and finds its outcome.
    std::function<std::shared_ptr<VoiceQualityKnowledgeStore>()> open = [self = shared_from_this()] {
        return self->openOnQueue();
    };
    std::shared_ptr<SerialQueue> queue = queue_;
    Task<std::shared_ptr<VoiceQualityKnowledgeStore>> opening =
        performOn<std::shared_ptr<VoiceQualityKnowledgeStore>>(std::move(queue), std::move(open));
    co_return co_await std::move(opening);
}

void VoiceQualityKnowledgeStoreOpener::withStore(std::function<void(std::shared_ptr<VoiceQualityKnowledgeStore>)> use) {
    queue_->async([self = shared_from_this(), use = std::move(use)] { use(self->openOnQueue()); });
}

} // namespace kestrova
