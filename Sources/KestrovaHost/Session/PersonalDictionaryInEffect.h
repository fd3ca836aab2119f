// The effective personal dictionary (the user's hand-entered terms with the default terms) as last read from its
// files. The files are read only on the queue given, never on the caller's thread, so the main thread takes the
// newest answer instead of waiting on the disk.
//
// Thread-safety: every member may be called from any thread. Reads run one at a time in the order they were asked,
// and each answer replaces the one before, so a read asked after a write (the settings page's, a dictation's start)
// always ends up in effect. A read that fails keeps the answer before it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaPlatform/Runtime/SerialQueue.h"
#include "KestrovaPlatform/Runtime/Task.h"

namespace kestrova {

class PersonalDictionaryInEffect {
public:
    // `read` reads the files (VoicePersonalDictionaryStore::loadEffectiveDictionary); it runs only on `queue`.
    PersonalDictionaryInEffect(std::shared_ptr<SerialQueue> queue, std::function<VoicePersonalDictionary()> read);

    // Reads afresh on the queue and resumes the caller with the answer, which is in effect by then; rethrows what
    // the read threw.
    Task<VoicePersonalDictionary> read();
    // Starts a read nobody waits for: at launch, and after the file was changed.
    void refresh();
    // The answer of the newest read that has ended; empty before the first.
    VoicePersonalDictionary latest() const;
    bool hasRead() const;

private:
    struct Shared {
        std::function<VoicePersonalDictionary()> read;
        mutable std::mutex mutex;
        std::optional<VoicePersonalDictionary> latest;
        VoicePersonalDictionary readAndKeep();
    };
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Shared> shared_;
};

} // namespace kestrova
