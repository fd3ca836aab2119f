// Borrows the user's pasteboard (clipboard) for a paste or a selected-text copy probe and gives it back. It is the
// one owner of every borrowing, so borrowings take turns and the user's clipboard is never lost:
// - one borrowing at a time: a paste holds the pasteboard from lend() until its keys have gone out
//   (pasteKeysSent()), a probe from beginProbe() to endProbe(); later ones wait (waitForTurn()) and start in the
//   order they asked, so Command-V always finds the text it was sent for and a probe never copies our text;
// - a probe also waits until a paste's restore has put the user's items back, so it never takes our text for theirs;
// - a paste that follows a paste whose restore is still pending, with nothing else written meanwhile, keeps the
//   user's original items as the ones to restore: they are saved once and put back once;
// - the user's items are read off the main queue (the pasteboard's own thread, within snapshotReadSeconds in all),
//   so a slow or hostile clipboard owner delays a borrowing but never stalls the main queue; the pasteboard counts
//   as held from the moment a borrowing begins its read;
// - a pasteboard whose items cannot be read whole is never cleared or overwritten (lend() answers unsaveable,
//   beginProbe() gives none): nothing complete could be put back;
// - lend() saves the items and puts our text there; if the pasteboard refuses the text, the saved items go back
//   before it answers refused;
// - scheduleRestore() puts the saved items back once the target has fetched the pasted text (0.1 s after the first
//   fetch, at the latest 5 s after the paste) on a pasteboard that tells fetches, else 1.2 s later; never when anything
//   (the user's copy included) changed the pasteboard meanwhile. These waits count from the main-queue turn on which
//   the paste's keys went out (pasteKeysSent()), never from the scheduling, so a stalled main queue delays a paste
//   but never puts the user's items back before its key; restoreNow() puts back at once whatever a paste or a probe
//   holds (quitting).
// Main queue only; every answer comes on the main queue, within the call when the pasteboard answered at once (an
// in-process pasteboard). The turns sit above the Pasteboard interface, so they serve every pasteboard implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "KestrovaHost/Insertion/PasteboardSnapshot.h"
#include "KestrovaPlatform/Pasteboard/Pasteboard.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class PasteboardBorrower {
public:
    enum class Use { paste, probe };
    // How a paste's borrowing began: our text is on the pasteboard; the user's items could not be read whole (the
    // pasteboard was not touched); the pasteboard refused our text (the user's items went back).
    enum class Lending { lent, unsaveable, refused };
    using LendCompletion = std::function<void(Lending)>;
    // Whether the target fetched a paste's text before the user's items went back (or another paste took over):
    // unknown on a pasteboard that does not tell fetches.
    enum class PasteFetch { fetched, notFetched, unknown };
    // The longest read of the user's items, and of the text a copy probe brought.
    static constexpr double snapshotReadSeconds = 3.0;
    static constexpr double probeReadSeconds = 1.0;
    // Without fetch reports: the wait before the restore.
    static constexpr double restoreDelay = 1.2;
    // With them: how often the count is read, how long a target may go on fetching after its first fetch (one that
    // fetches several types), and the wait for a target that never fetches.
    static constexpr double fetchPollInterval = 0.02;
    static constexpr double fetchSettleDelay = 0.1;
    static constexpr double fetchWaitLimit = 5.0;

    // The pasteboard and the queue must outlive the borrower.
    PasteboardBorrower(Pasteboard& pasteboard, MainQueue& mainQueue);
    ~PasteboardBorrower();
    PasteboardBorrower(const PasteboardBorrower&) = delete;
    PasteboardBorrower& operator=(const PasteboardBorrower&) = delete;

    // Whether a borrowing of this kind may begin now: nobody holds the pasteboard or waits for it, and (for a probe)
    // no paste restore is still to come.
    bool isFree(Use use) const;
    // Runs `start` on a later main-queue turn once a borrowing of this kind may begin, in the order of the calls.
    // `start` begins its borrowing (lend() or beginProbe()) or gives its turn up by returning without one.
    void waitForTurn(Use use, std::function<void()> start);

    // Starts a paste's borrowing (the caller has its turn): the pasteboard is held for this paste from now on, the
    // user's items are read (unless an earlier paste still holds them), and `done` says how it went. Unless lent,
    // the pasteboard is free again when `done` runs.
    void lend(const std::string& text, LendCompletion done);
    // The paste's keys went out (or were withheld): the next borrowing may begin; the restore stays due.
    void pasteKeysSent();
    // Before pasteKeysSent() the restore waits for it; its wait starts then (`keysDueIn`: when the last key was
    // planned to go, so that on time the fixed delay still ends restoreDelay after this call). `onSettled` (when
    // given) learns whether the paste was fetched once its restore runs, or once a later paste takes it over.
    void scheduleRestore(std::function<void(PasteFetch)> onSettled = {}, double keysDueIn = 0);
    void restoreNow();
    bool hasPendingRestore() const;

    // Starts a probe's borrowing (the caller has its turn): `done` gets the user's items, saved; none when they
    // cannot be read whole, and then the pasteboard must not be touched (and is free again).
    void beginProbe(std::function<void(std::optional<PasteboardSnapshot>)> done);
    // During a probe: reads the text the copy brought, off the main queue.
    void readString(std::function<void(std::optional<std::string>)> done);
    // Clears the pasteboard and writes the saved items back; true when that succeeded (an empty save always does).
    bool endProbe();

private:
    struct Saved {
        PasteboardSnapshot snapshot;
        std::int64_t keptChangeCount = 0;
        std::function<void(PasteFetch)> onSettled;
    };
    struct Waiter {
        Use use;
        std::function<void()> start;
    };
    enum class Holder { nobody, paste, probe };

    bool putBack(const PasteboardSnapshot& snapshot);
    Lending finishLend(const std::string& text, std::optional<PasteboardSnapshot> snapshot);
    void readUserItems(std::function<void(std::optional<PasteboardSnapshot>)> done);
    // Wraps `done` for a pasteboard read started right after; `inCall` holds until that read's call returned.
    template <typename T>
    std::function<void(T)> onMainQueue(std::shared_ptr<std::atomic<bool>> inCall, std::function<void(T)> done);
    void runRestore();
    // Tells the saved paste's onSettled whether its text was fetched (once).
    void settle();
    void startRestoreWait(double keysWereDueIn);
    void startNextWaiter();
    // The user's items that a pending restore would put back, when nothing but our own writes changed the
    // pasteboard since; none otherwise.
    const PasteboardSnapshot* pendingUserItems() const;

    Pasteboard& pasteboard_;
    MainQueue& mainQueue_;
    std::optional<Saved> saved_;
    WorkItem restoreWorkItem_;
    // scheduleRestore() came before the paste's keys went out: the wait starts with them.
    bool restoreAwaitsKeys_ = false;
    double restoreKeysDueIn_ = 0;
    Holder holder_ = Holder::nobody;
    std::deque<Waiter> waiting_;
    // The first waiter's start is posted and not yet run: the pasteboard is promised to it.
    bool handingOver_ = false;
    // What a running probe saved, and whether restoreNow() already put it back.
    std::optional<PasteboardSnapshot> probeSaved_;
    bool probeRestoredEarly_ = false;
    // The last read started (cancelled when quitting).
    PasteboardReadCancellation reading_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kestrova
