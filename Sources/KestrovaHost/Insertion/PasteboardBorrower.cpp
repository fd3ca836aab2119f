#include "KestrovaHost/Insertion/PasteboardBorrower.h"

#include "KestrovaCore/Insertion/FocusedTextInsertionError.h"

namespace kestrova {

PasteboardBorrower::PasteboardBorrower(Pasteboard& pasteboard, MainQueue& mainQueue)
    : pasteboard_(pasteboard), mainQueue_(mainQueue) {}

PasteboardBorrower::~PasteboardBorrower() { restoreWorkItem_.cancel(); }

bool PasteboardBorrower::hasPendingRestore() const {
    return saved_ && restoreWorkItem_.isValid() && !restoreWorkItem_.isCancelled();
}

const PasteboardSnapshot* PasteboardBorrower::pendingUserItems() const {
    if (!hasPendingRestore()) return nullptr;
    if (pasteboard_.changeCount() != saved_->keptChangeCount && !probeHoldsRestore_) return nullptr;
    return &saved_->snapshot;
}

void PasteboardBorrower::lend(const std::string& text) {
    // While our restore is pending and nobody else wrote, the pasteboard holds our own earlier text (or a probe's
    // sentinel over it): the user's items are the ones saved then, and they stay the ones to restore.
    const PasteboardSnapshot* pending = pendingUserItems();
    PasteboardSnapshot snapshot = pending ? *pending : PasteboardSnapshot(pasteboard_);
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
    if (hasPendingRestore()) {
        restoreWorkItem_.cancel();
        runRestore();
    }
    // Quitting during a probe: the user's items now; the probe puts them back again if it still ends.
    if (restoreDueUnderProbe_) putBack(*restoreDueUnderProbe_);
}

void PasteboardBorrower::runRestore() {
    restoreWorkItem_ = WorkItem();
    std::optional<Saved> saved = std::move(saved_);
    saved_.reset();
    if (!saved) return;
    if (probeHoldsRestore_) {
        restoreDueUnderProbe_ = std::move(saved->snapshot);
        return;
    }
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
    if (lease.pendingRestoreWasCurrent) probeHoldsRestore_ = true;
    return lease;
}

bool PasteboardBorrower::endProbe(const ProbeLease& lease) {
    if (!lease.pendingRestoreWasCurrent) return putBack(lease.snapshot);
    probeHoldsRestore_ = false;
    // The paste restore fell due during the probe: the user's items go back now, not our pasted text.
    if (restoreDueUnderProbe_) {
        PasteboardSnapshot userItems = std::move(*restoreDueUnderProbe_);
        restoreDueUnderProbe_.reset();
        return putBack(userItems);
    }
    bool restored = putBack(lease.snapshot);
    // The probe's own writes moved the change count; a paste restore that is still ours keeps its claim.
    if (hasPendingRestore()) saved_->keptChangeCount = pasteboard_.changeCount();
    return restored;
}

} // namespace kestrova
