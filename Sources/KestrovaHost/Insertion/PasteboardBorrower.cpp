#include "KestrovaHost/Insertion/PasteboardBorrower.h"

#include "KestrovaCore/Insertion/FocusedTextInsertionError.h"

namespace kestrova {

PasteboardBorrower::PasteboardBorrower(Pasteboard& pasteboard, MainQueue& mainQueue)
    : pasteboard_(pasteboard), mainQueue_(mainQueue) {}

PasteboardBorrower::~PasteboardBorrower() { restoreWorkItem_.cancel(); }

bool PasteboardBorrower::hasPendingRestore() const {
    return saved_ && restoreWorkItem_.isValid() && !restoreWorkItem_.isCancelled();
}

void PasteboardBorrower::lend(const std::string& text) {
    // While our restore is pending and nobody else wrote, the pasteboard holds our own earlier text: the user's
    // items are the ones saved then, and they stay the ones to restore.
    PasteboardSnapshot snapshot = hasPendingRestore() && pasteboard_.changeCount() == saved_->keptChangeCount
                                      ? saved_->snapshot
                                      : PasteboardSnapshot(pasteboard_);
    restoreWorkItem_.cancel();
    restoreWorkItem_ = WorkItem();
    saved_.reset();
    pasteboard_.clearContents();
    if (!pasteboard_.setString(text)) {
        putBack(snapshot);
        throw FocusedTextInsertionError(FocusedTextInsertionError::Kind::pasteboardWriteFailed);
    }
    saved_ = Saved{std::move(snapshot), pasteboard_.changeCount()};
}

void PasteboardBorrower::scheduleRestore() {
    if (!saved_) return;
    restoreWorkItem_.cancel();
    std::weak_ptr<bool> alive = alive_;
    restoreWorkItem_ = mainQueue_.postAfter(restoreDelay, [this, alive] {
        if (alive.expired()) return;
        runRestore();
    });
}

void PasteboardBorrower::restoreNow() {
    if (!hasPendingRestore()) return;
    restoreWorkItem_.cancel();
    runRestore();
}

void PasteboardBorrower::runRestore() {
    restoreWorkItem_ = WorkItem();
    std::optional<Saved> saved = std::move(saved_);
    saved_.reset();
    if (!saved) return;
    // Someone (the user's copy included) wrote meanwhile: their contents win.
    if (pasteboard_.changeCount() != saved->keptChangeCount) return;
    putBack(saved->snapshot);
}

bool PasteboardBorrower::putBack(const PasteboardSnapshot& snapshot) {
    pasteboard_.clearContents();
    if (snapshot.items.empty()) return true;
    return pasteboard_.writeObjects(snapshot.items);
}

PasteboardBorrower::ProbeLease PasteboardBorrower::beginProbe() {
    ProbeLease lease;
    lease.snapshot = PasteboardSnapshot(pasteboard_);
    lease.pendingRestoreWasCurrent = hasPendingRestore() && pasteboard_.changeCount() == saved_->keptChangeCount;
    return lease;
}

bool PasteboardBorrower::endProbe(const ProbeLease& lease) {
    bool restored = putBack(lease.snapshot);
    // The probe's own writes moved the change count; a paste restore that was still ours keeps its claim.
    if (lease.pendingRestoreWasCurrent && hasPendingRestore()) saved_->keptChangeCount = pasteboard_.changeCount();
    return restored;
}

} // namespace kestrova
