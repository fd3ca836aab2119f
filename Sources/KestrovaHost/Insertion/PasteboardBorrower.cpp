#include "KestrovaHost/Insertion/PasteboardBorrower.h"

#include "KestrovaCore/Insertion/FocusedTextInsertionError.h"

namespace kestrova {

PasteboardBorrower::PasteboardBorrower(Pasteboard& pasteboard, MainQueue& mainQueue)
    : pasteboard_(pasteboard), mainQueue_(mainQueue) {}

PasteboardBorrower::~PasteboardBorrower() { restoreWorkItem_.cancel(); }

bool PasteboardBorrower::isFree(Use use) const {
    if (holder_ != Holder::nobody || handingOver_ || !waiting_.empty()) return false;
    return use == Use::paste || !hasPendingRestore();
}

void PasteboardBorrower::waitForTurn(Use use, std::function<void()> start) {
    waiting_.push_back(Waiter{use, std::move(start)});
    startNextWaiter();
}

void PasteboardBorrower::startNextWaiter() {
    if (holder_ != Holder::nobody || handingOver_ || waiting_.empty()) return;
    // A probe behind a pending restore waits for it (runRestore() calls again); later borrowings wait behind it.
    if (waiting_.front().use == Use::probe && hasPendingRestore()) return;
    handingOver_ = true;
    std::weak_ptr<bool> alive = alive_;
    mainQueue_.post([this, alive] {
        if (alive.expired()) return;
        handingOver_ = false;
        Waiter next = std::move(waiting_.front());
        waiting_.pop_front();
        next.start();
        // A start that gave its turn up (cancelled, or nothing to save) lets the next one go.
        startNextWaiter();
    });
}

bool PasteboardBorrower::hasPendingRestore() const {
    return saved_ && restoreWorkItem_.isValid() && !restoreWorkItem_.isCancelled();
}

const PasteboardSnapshot* PasteboardBorrower::pendingUserItems() const {
    if (!hasPendingRestore()) return nullptr;
    if (pasteboard_.changeCount() != saved_->keptChangeCount) return nullptr;
    return &saved_->snapshot;
}

bool PasteboardBorrower::lend(const std::string& text) {
    // While our restore is pending and nobody else wrote, the pasteboard holds our own earlier text: the user's
    // items are the ones saved then, and they stay the ones to restore.
    const PasteboardSnapshot* pending = pendingUserItems();
    std::optional<PasteboardSnapshot> snapshot = pending ? std::optional(*pending) : PasteboardSnapshot::take(pasteboard_);
    if (!snapshot) return false;
    restoreWorkItem_.cancel();
    restoreWorkItem_ = WorkItem();
    saved_.reset();
    pasteboard_.clearContents();
    if (!pasteboard_.setString(text)) {
        putBack(*snapshot);
        throw FocusedTextInsertionError(FocusedTextInsertionError::Kind::pasteboardWriteFailed);
    }
    saved_ = Saved{std::move(*snapshot), pasteboard_.changeCount()};
    holder_ = Holder::paste;
    return true;
}

void PasteboardBorrower::pasteKeysSent() {
    if (holder_ != Holder::paste) return;
    holder_ = Holder::nobody;
    startNextWaiter();
}

void PasteboardBorrower::scheduleRestore() {
    if (!saved_) return;
    restoreWorkItem_.cancel();
    std::weak_ptr<bool> alive = alive_;
    if (!pasteboard_.fetchCount()) {
        restoreWorkItem_ = mainQueue_.postAfter(restoreDelay, [this, alive] {
            if (alive.expired()) return;
            runRestore();
        });
        return;
    }
    // Putting the user's items back before the target fetched our text would paste theirs: wait for the fetch.
    // lend() cleared the pasteboard, so the count started again from zero.
    const double deadline = mainQueue_.uptime() + fetchWaitLimit;
    auto firstFetch = std::make_shared<std::optional<double>>();
    restoreWorkItem_ = mainQueue_.scheduleRepeating(fetchPollInterval, [this, alive, deadline, firstFetch] {
        if (alive.expired()) return;
        const double now = mainQueue_.uptime();
        const std::optional<std::int64_t> fetches = pasteboard_.fetchCount();
        if (!*firstFetch && fetches.value_or(0) > 0) *firstFetch = now;
        const bool settled = *firstFetch && now >= **firstFetch + fetchSettleDelay;
        if (!settled && now < deadline) return;
        restoreWorkItem_.cancel();
        runRestore();
    });
}

void PasteboardBorrower::restoreNow() {
    if (hasPendingRestore()) {
        restoreWorkItem_.cancel();
        runRestore();
    }
    // Quitting during a probe: the user's items now; the probe does not write them a second time if it still ends.
    if (holder_ == Holder::probe && probeSaved_ && !probeRestoredEarly_) {
        putBack(*probeSaved_);
        probeRestoredEarly_ = true;
    }
}

void PasteboardBorrower::runRestore() {
    restoreWorkItem_ = WorkItem();
    std::optional<Saved> saved = std::move(saved_);
    saved_.reset();
    // Someone (the user's copy included) wrote meanwhile: their contents win.
    if (saved && pasteboard_.changeCount() == saved->keptChangeCount) putBack(saved->snapshot);
    startNextWaiter();
}

bool PasteboardBorrower::putBack(const PasteboardSnapshot& snapshot) {
    pasteboard_.clearContents();
    if (snapshot.items.empty()) return true;
    return pasteboard_.writeObjects(snapshot.items);
}

std::optional<PasteboardSnapshot> PasteboardBorrower::beginProbe() {
    std::optional<PasteboardSnapshot> snapshot = PasteboardSnapshot::take(pasteboard_);
    if (!snapshot) return std::nullopt;
    holder_ = Holder::probe;
    probeSaved_ = snapshot;
    probeRestoredEarly_ = false;
    return snapshot;
}

bool PasteboardBorrower::endProbe() {
    if (holder_ != Holder::probe || !probeSaved_) return false;
    bool restored = probeRestoredEarly_ || putBack(*probeSaved_);
    probeSaved_.reset();
    probeRestoredEarly_ = false;
    holder_ = Holder::nobody;
    startNextWaiter();
    return restored;
}

} // namespace kestrova
