// Borrows the user's pasteboard for a paste and gives it back. The rules, so the user's clipboard is never lost:
// - lend() saves everything on the pasteboard and puts our text there; if the pasteboard refuses the text, the saved
//   items go back before the error is thrown;
// - scheduleRestore() puts the saved items back 1.2 s later, unless anything (the user's copy included) changed the
//   pasteboard meanwhile;
// - a second lend() while a restore is pending and nothing else touched the pasteboard keeps the user's original
//   items as the ones to restore (not our first text);
// - the selected-text probe restores at once after its read and leaves a pending paste restore in force; a paste
//   restore that falls due while such a probe holds the pasteboard is carried out when the probe ends, and a paste
//   made meanwhile still saves the user's original items;
// - restoreNow() runs a pending restore at once (quitting).
// Main queue only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaHost/Insertion/PasteboardSnapshot.h"
#include "KestrovaPlatform/Pasteboard/Pasteboard.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova {

class PasteboardBorrower {
public:
    static constexpr double restoreDelay = 1.2;

    // The pasteboard and the queue must outlive the borrower.
    PasteboardBorrower(Pasteboard& pasteboard, MainQueue& mainQueue);
    ~PasteboardBorrower();
    PasteboardBorrower(const PasteboardBorrower&) = delete;
    PasteboardBorrower& operator=(const PasteboardBorrower&) = delete;

    // Throws FocusedTextInsertionError(pasteboardWriteFailed) when the text is refused.
    void lend(const std::string& text);
    void scheduleRestore();
    void restoreNow();
    bool hasPendingRestore() const;

    struct ProbeLease {
        PasteboardSnapshot snapshot;
        bool pendingRestoreWasCurrent = false;
    };
    ProbeLease beginProbe();
    // Clears the pasteboard and writes the lease's items back; true when that succeeded (an empty lease always does).
    bool endProbe(const ProbeLease& lease);

private:
    struct Saved {
        PasteboardSnapshot snapshot;
        std::int64_t keptChangeCount = 0;
    };
    bool putBack(const PasteboardSnapshot& snapshot);
    void runRestore();
    // The user's items that a pending restore would put back, when nothing but our own writes (or a probe that
    // holds the restore) changed the pasteboard since; none otherwise.
    const PasteboardSnapshot* pendingUserItems() const;

    Pasteboard& pasteboard_;
    MainQueue& mainQueue_;
    std::optional<Saved> saved_;
    WorkItem restoreWorkItem_;
    // A probe that began while our paste restore was pending holds it: the probe's sentinel and copy move the
    // change count, and the restore must neither yield to them nor be lost.
    bool probeHoldsRestore_ = false;
    std::optional<PasteboardSnapshot> restoreDueUnderProbe_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kestrova
