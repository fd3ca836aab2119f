// Borrows the user's pasteboard (clipboard) for a paste or a selected-text copy probe and gives it back. It is the
// one owner of every borrowing, so borrowings take turns and the user's clipboard is never lost:
// - one borrowing at a time: a paste holds the pasteboard from lend() until its keys have gone out
//   (pasteKeysSent()), a probe from beginProbe() to endProbe(); later ones wait (waitForTurn()) and start in the
//   order they asked, so Command-V always finds the text it was sent for and a probe never copies our text;
// - a probe also waits until a paste's restore has put the user's items back, so it never takes our text for theirs;
// - a paste that follows a paste whose restore is still pending, with nothing else written meanwhile, keeps the
//   user's original items as the ones to restore: they are saved once and put back once;
// - a pasteboard whose items cannot be read is never cleared or overwritten (lend() answers false, beginProbe() gives
//   none): nothing could be put back;
// - lend() saves the items and puts our text there; if the pasteboard refuses the text, the saved items go back
//   before the error is thrown;
// - scheduleRestore() puts the saved items back once the target has fetched the pasted text (0.1 s after the first
//   fetch, at the latest 5 s after the paste) on a pasteboard that tells fetches, else 1.2 s later; never when anything
//   (the user's copy included) changed the pasteboard meanwhile; restoreNow() puts back at once whatever a paste or a
//   probe holds (quitting).
// Main queue only. The turns sit above the Pasteboard interface, so they serve every pasteboard implementation.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaHost/Insertion/PasteboardSnapshot.h"
#include "KestrovaPlatform/Pasteboard/Pasteboard.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class PasteboardBorrower {
public:
    enum class Use { paste, probe };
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

    // Starts a paste's borrowing (the caller has its turn). False, with the pasteboard untouched, when the user's
    // items cannot be read (and no earlier paste holds them). Throws FocusedTextInsertionError(pasteboardWriteFailed)
    // when the text is refused, after the items went back.
    [[nodiscard]] bool lend(const std::string& text);
    // The paste's keys went out (or were withheld): the next borrowing may begin; the restore stays due.
    void pasteKeysSent();
    void scheduleRestore();
    void restoreNow();
    bool hasPendingRestore() const;

    // Starts a probe's borrowing (the caller has its turn): the user's items, saved; none when they cannot be read,
    // and then the pasteboard must not be touched.
    std::optional<PasteboardSnapshot> beginProbe();
    // Clears the pasteboard and writes the saved items back; true when that succeeded (an empty save always does).
    bool endProbe();

private:
    struct Saved {
        PasteboardSnapshot snapshot;
        std::int64_t keptChangeCount = 0;
    };
    struct Waiter {
        Use use;
        std::function<void()> start;
    };
    enum class Holder { nobody, paste, probe };

    bool putBack(const PasteboardSnapshot& snapshot);
    void runRestore();
    void startNextWaiter();
    // The user's items that a pending restore would put back, when nothing but our own writes changed the
    // pasteboard since; none otherwise.
    const PasteboardSnapshot* pendingUserItems() const;

    Pasteboard& pasteboard_;
    MainQueue& mainQueue_;
    std::optional<Saved> saved_;
    WorkItem restoreWorkItem_;
    Holder holder_ = Holder::nobody;
    std::deque<Waiter> waiting_;
    // The first waiter's start is posted and not yet run: the pasteboard is promised to it.
    bool handingOver_ = false;
    // What a running probe saved, and whether restoreNow() already put it back.
    std::optional<PasteboardSnapshot> probeSaved_;
    bool probeRestoredEarly_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kestrova
