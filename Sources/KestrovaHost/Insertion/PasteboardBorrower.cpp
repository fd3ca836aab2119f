#include "KestrovaHost/Insertion/PasteboardBorrower.h"

#include <algorithm>

#include "KestrovaHost/Shared/DictationTimeline.h"


namespace kestrova {

PasteboardBorrower::PasteboardBorrower(Pasteboard& pasteboard, MainQueue& mainQueue)
    : pasteboard_(pasteboard), mainQueue_(mainQueue) {}

PasteboardBorrower::~PasteboardBorrower() {
    restoreWorkItem_.cancel();
    if (reading_) reading_->store(true);
}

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

template <typename T>
std::function<void(T)> PasteboardBorrower::onMainQueue(std::shared_ptr<std::atomic<bool>> inCall,
                                                       std::function<void(T)> done) {
    // A pasteboard that answers at once (in process) answers within the call, on this thread: the answer is used
    // there and then. Any other answer comes on the pasteboard's own thread and is posted here.
    const std::thread::id caller = std::this_thread::get_id();
    std::weak_ptr<bool> alive = alive_;
    MainQueue& queue = mainQueue_;
    return [inCall, caller, alive, &queue, done = std::move(done)](T answer) {
        if (inCall->load() && std::this_thread::get_id() == caller) {
            done(std::move(answer));
            return;
        }
        if (alive.expired()) return;
        queue.post([alive, done, answer = std::move(answer)]() mutable {
            if (!alive.expired()) done(std::move(answer));
        });
    };
}

void PasteboardBorrower::readUserItems(std::function<void(std::optional<PasteboardSnapshot>)> done) {
    reading_ = std::make_shared<std::atomic<bool>>(false);
    auto inCall = std::make_shared<std::atomic<bool>>(true);
    auto whenRead = onMainQueue<std::optional<std::vector<PasteboardItem>>>(
        inCall, [done = std::move(done)](std::optional<std::vector<PasteboardItem>> items) {
            done(PasteboardSnapshot::fromItems(std::move(items)));
        });
    pasteboard_.readItems(snapshotReadSeconds, std::move(whenRead), reading_);
    inCall->store(false);
}

void PasteboardBorrower::readString(std::function<void(std::optional<std::string>)> done) {
    reading_ = std::make_shared<std::atomic<bool>>(false);
    auto inCall = std::make_shared<std::atomic<bool>>(true);
    pasteboard_.readString(std::string(pasteboardTypeString), probeReadSeconds,
                           onMainQueue<std::optional<std::string>>(inCall, std::move(done)), reading_);
    inCall->store(false);
}

void PasteboardBorrower::lend(const std::string& text, LendCompletion done) {
    holder_ = Holder::paste;
    // While our restore is pending and nobody else wrote, the pasteboard holds our own earlier text: the user's
    // items are the ones saved then, and they stay the ones to restore.
    if (const PasteboardSnapshot* pending = pendingUserItems()) {
        PasteboardSnapshot userItems = *pending;
        done(finishLend(text, std::move(userItems)));
        return;
    }
    // Anything else wrote since: a pending restore would leave the pasteboard alone, so it is dropped.
    restoreWorkItem_.cancel();
    restoreWorkItem_ = WorkItem();
    restoreAwaitsKeys_ = false;
    settle();
    saved_.reset();
    readUserItems([this, text, done = std::move(done)](std::optional<PasteboardSnapshot> snapshot) {
        done(finishLend(text, std::move(snapshot)));
    });
}

PasteboardBorrower::Lending PasteboardBorrower::finishLend(const std::string& text,
                                                           std::optional<PasteboardSnapshot> snapshot) {
    if (!snapshot) {
        holder_ = Holder::nobody;
        startNextWaiter();
        return Lending::unsaveable;
    }
    restoreWorkItem_.cancel();
    restoreWorkItem_ = WorkItem();
    restoreAwaitsKeys_ = false;
    settle();
    saved_.reset();
    pasteboard_.clearContents();
    if (!pasteboard_.setString(text)) {
        putBack(*snapshot);
        holder_ = Holder::nobody;
        startNextWaiter();
        return Lending::refused;
    }
    saved_ = Saved{std::move(*snapshot), pasteboard_.changeCount()};
    DictationTimeline::shared().mark("clipboard_written");
    return Lending::lent;
}

void PasteboardBorrower::pasteKeysSent() {
    if (holder_ != Holder::paste) return;
    holder_ = Holder::nobody;
    if (restoreAwaitsKeys_) {
        restoreAwaitsKeys_ = false;
        startRestoreWait(restoreKeysDueIn_);
    }
    startNextWaiter();
}

void PasteboardBorrower::scheduleRestore(std::function<void(PasteFetch)> onSettled, double keysDueIn) {
    if (!saved_) {
        if (onSettled) onSettled(PasteFetch::unknown);
        return;
    }
    saved_->onSettled = std::move(onSettled);
    // The wait is timed from the turn the keys really went out on: a main queue that stalled between scheduling and
    // the key (a slow disk, a locked store) would otherwise find the wait over and put the user's items back first.
    if (holder_ == Holder::paste) {
        restoreAwaitsKeys_ = true;
        restoreKeysDueIn_ = keysDueIn;
        return;
    }
    startRestoreWait(0);
}

void PasteboardBorrower::startRestoreWait(double keysWereDueIn) {
    restoreWorkItem_.cancel();
    std::weak_ptr<bool> alive = alive_;
    if (!pasteboard_.fetchCount()) {
        // On time, this is restoreDelay after the paste was scheduled.
        const double afterKeys = std::max(restoreDelay - keysWereDueIn, 0.0);
        restoreWorkItem_ = mainQueue_.postAfter(afterKeys, [this, alive] {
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
    // Quitting: a read still under way has nothing to save for.
    if (reading_) reading_->store(true);
    if (hasPendingRestore() || (restoreAwaitsKeys_ && saved_)) {
        restoreWorkItem_.cancel();
        restoreAwaitsKeys_ = false;
        runRestore();
    }
    // Quitting during a probe: the user's items now; the probe does not write them a second time if it still ends.
    if (holder_ == Holder::probe && probeSaved_ && !probeRestoredEarly_) {
        putBack(*probeSaved_);
        probeRestoredEarly_ = true;
    }
}

void PasteboardBorrower::settle() {
    if (!saved_ || !saved_->onSettled) return;
    auto onSettled = std::move(saved_->onSettled);
    saved_->onSettled = nullptr;
    const std::optional<std::int64_t> fetches = pasteboard_.fetchCount();
    onSettled(!fetches ? PasteFetch::unknown : *fetches > 0 ? PasteFetch::fetched : PasteFetch::notFetched);
}

void PasteboardBorrower::runRestore() {
    restoreWorkItem_ = WorkItem();
    // Before the put-back clears the pasteboard, and with it the count of fetches.
    settle();
    std::optional<Saved> saved = std::move(saved_);
    saved_.reset();
    // Someone (the user's copy included) wrote meanwhile: their contents win.
    if (saved && pasteboard_.changeCount() == saved->keptChangeCount) {
        putBack(saved->snapshot);
        DictationTimeline::shared().mark("clipboard_restored");
    }
    startNextWaiter();
}

bool PasteboardBorrower::putBack(const PasteboardSnapshot& snapshot) {
    pasteboard_.clearContents();
    if (snapshot.items.empty()) return true;
    return pasteboard_.writeObjects(snapshot.items);
}

void PasteboardBorrower::beginProbe(std::function<void(std::optional<PasteboardSnapshot>)> done) {
    holder_ = Holder::probe;
    probeSaved_.reset();
    probeRestoredEarly_ = false;
    readUserItems([this, done = std::move(done)](std::optional<PasteboardSnapshot> snapshot) {
        if (!snapshot) {
            holder_ = Holder::nobody;
            startNextWaiter();
            done(std::nullopt);
            return;
        }
        probeSaved_ = snapshot;
        done(std::move(snapshot));
    });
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
