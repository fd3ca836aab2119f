// The pasteboard over the X11 CLIPBOARD selection. Writing takes ownership of the selection; a thread of its own
// keeps answering other clients' requests for as long as we own it (TARGETS, TIMESTAMP, MULTIPLE and every type
// held; text as UTF8_STRING, text/plain;charset=utf-8 and, when it fits Latin-1, STRING), sending large data in
// INCR steps, each transfer sending the one copy of the data that the offer holds; unfinished transfers are capped
// per requestor and in all, and dropped when the requestor's window goes or it takes no step for a while. Reading
// asks the owner for its TARGETS (types the server does not know are skipped; an absurdly long list is unreadable)
// and then each type's data (INCR included), all within one deadline, the caller's; it gives up at that deadline or
// when the caller cancels, and starts again when another owner takes the clipboard meanwhile. The change count
// moves with every new owner (XFixes notifications), our own ownership included, once.
//
// X11 holds one item: several items are served as one, the first item holding a type giving its data. Text set
// with setString (a paste) is also offered as "x-kde-passwordManagerHint" = "secret", so clipboard managers keep
// dictated text out of their history; items written with writeObjects (the user's own, put back) are offered as
// they were. Types are the pasteboard's names: "public.utf8-plain-text" for text, any other name is the X target.
//
// Threads: safe from any thread; each call waits for the clipboard thread with a deadline. readItems and readString
// never wait: the read runs on the clipboard thread, and its completion runs there too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaPlatform/Pasteboard/Pasteboard.h"

namespace kestrova {

class X11Clipboard final : public Pasteboard {
public:
    static constexpr double callDeadlineSeconds = 2.0;
    // Reading another owner: the whole read's time when the caller names none (the waiting calls), how long our own
    // server round trips may take, the largest type read and the longest TARGETS list taken.
    static constexpr double readSeconds = 3.0;
    static constexpr double ownerAnswerSeconds = 1.0;
    static constexpr std::size_t maximumReadBytes = 64u << 20;
    static constexpr std::size_t maximumTargets = 256;
    // Serving: unfinished INCR transfers kept per requestor and in all, and how long one may wait for its next step.
    static constexpr std::size_t maximumTransfersPerRequestor = 4;
    static constexpr std::size_t maximumTransfers = 16;
    static constexpr double abandonedTransferSeconds = 5.0;

    // None when no X server answers at `displayName` (none: $DISPLAY) or XFixes is missing.
    static std::unique_ptr<X11Clipboard> connect(const char* displayName = nullptr);
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    std::int64_t changeCount() const override;
    std::optional<std::vector<PasteboardItem>> pasteboardItems() const override;
    std::int64_t clearContents() override;
    bool writeObjects(const std::vector<PasteboardItem>& items) override;
    bool setString(std::string_view text, std::string_view type = pasteboardTypeString) override;
    std::optional<std::string> string(std::string_view type = pasteboardTypeString) const override;
    void readItems(double seconds, ItemsCompletion completion,
                   PasteboardReadCancellation cancellation = nullptr) const override;
    void readString(std::string type, double seconds, StringCompletion completion,
                    PasteboardReadCancellation cancellation = nullptr) const override;

    // Data requests other clients made of what we own now (TARGETS, TIMESTAMP and the secret mark aside); zero
    // after each clearContents. A paste has been fetched once this moves.
    std::optional<std::int64_t> fetchCount() const override;
    // When we own the clipboard with items put back with writeObjects and a clipboard manager runs, asks it to keep
    // them (the CLIPBOARD_MANAGER / SAVE_TARGETS convention), so they outlive this process. True when it did.
    bool handOverToClipboardManager(double seconds = 2.0);

    // What unfinished INCR transfers to other clients hold now: how many there are, and the bytes of the distinct
    // data they keep alive (data shared by several transfers counts once).
    struct ServingLoad {
        std::size_t transfers = 0;
        std::size_t bytesHeld = 0;
    };
    ServingLoad servingLoad() const;

    struct State;

private:
    X11Clipboard() = default;
    std::unique_ptr<State> state_;
};

} // namespace kestrova
