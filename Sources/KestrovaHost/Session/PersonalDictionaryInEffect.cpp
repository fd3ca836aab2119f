#include "KestrovaHost/Session/PersonalDictionaryInEffect.h"

#include "KestrovaPlatform/Runtime/SerialQueueAwait.h"

namespace kestrova {

PersonalDictionaryInEffect::PersonalDictionaryInEffect(std::shared_ptr<SerialQueue> queue,
                                                       std::function<VoicePersonalDictionary()> read)
    : queue_(std::move(queue)), shared_(std::make_shared<Shared>()) {
    shared_->read = std::move(read);
}

VoicePersonalDictionary PersonalDictionaryInEffect::Shared::readAndKeep() {
    VoicePersonalDictionary dictionary = read();
    // Kept while still on the queue: reads end in the order asked, so the newest read is what stays.
    std::lock_guard lock(mutex);
    latest = dictionary;
    return dictionary;
}

Task<VoicePersonalDictionary> PersonalDictionaryInEffect::read() {
    std::function<VoicePersonalDictionary()> work = [shared = shared_] { return shared->readAndKeep(); };
    std::shared_ptr<SerialQueue> queue = queue_;
    Task<VoicePersonalDictionary> reading = performOn<VoicePersonalDictionary>(std::move(queue), std::move(work));
    co_return co_await std::move(reading);
}

void PersonalDictionaryInEffect::refresh() {
    queue_->async([shared = shared_] {
        try {
            (void)shared->readAndKeep();
        } catch (...) {
            // Nobody waits for this read: the answer before stays in effect.
        }
    });
}

VoicePersonalDictionary PersonalDictionaryInEffect::latest() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->latest.value_or(VoicePersonalDictionary{});
}

bool PersonalDictionaryInEffect::hasRead() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->latest.has_value();
}

} // namespace kestrova
