/*
 * Races a read of the focused selection against a main-queue timer, with a shared Pending record
 * deciding which one delivers the answer.
 */
#include "KestrovaPlatform/Linux/AtspiSelectedTextRetriever.h"

#include <atomic>
#include <memory>

namespace kestrova {

void AtspiSelectedTextRetriever::currentSelection(std::function<void(SelectedTextRetrieval)> completion) {
    struct Pending {
        std::atomic<bool> answered{false};
        std::function<void(SelectedTextRetrieval)> completion;
        WorkItem deadline;
    };
    // Both closures hold the record, so it lasts until the later one is gone.
    auto pending = std::make_shared<Pending>();
    pending->completion = std::move(completion);
    // Whichever comes first answers; the other finds it answered.
    pending->deadline = mainQueue_.postAfter(deadlineSeconds, [pending] {
        if (pending->answered.exchange(true)) return;
        pending->completion(SelectedTextRetrieval{std::nullopt, true});
    });
    MainQueue& queue = mainQueue_;
    accessibility_.focusedSelection([pending, &queue](std::optional<std::string> text, bool failed) {
        // The read completes on the accessibility thread; posting moves the answer to the main
        // queue, without touching the retriever itself.
        queue.post([pending, text = std::move(text), failed] {
            if (pending->answered.exchange(true)) return;
            pending->deadline.cancel();
            pending->completion(SelectedTextRetrieval{text, failed});
        });
    });
}

} // namespace kestrova
