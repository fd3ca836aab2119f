// The system pasteboard (clipboard): a list of items, each with data under several types, and a change count that
// moves every time the contents are cleared (by us or by any other application). Safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

inline constexpr std::string_view pasteboardTypeString = "public.utf8-plain-text";

struct PasteboardItem {
    // In the order the item lists its types; data that cannot be read is none.
    std::vector<std::pair<std::string, std::optional<std::string>>> representations;
    bool operator==(const PasteboardItem&) const = default;
};

// Set to true to end a read early: its completion then gets none.
using PasteboardReadCancellation = std::shared_ptr<std::atomic<bool>>;

class Pasteboard {
public:
    using ItemsCompletion = std::function<void(std::optional<std::vector<PasteboardItem>>)>;
    using StringCompletion = std::function<void(std::optional<std::string>)>;

    virtual ~Pasteboard() = default;
    virtual std::int64_t changeCount() const = 0;
    // None when the item list cannot be read.
    virtual std::optional<std::vector<PasteboardItem>> pasteboardItems() const = 0;
    // Empties the pasteboard and takes ownership; returns the new change count.
    virtual std::int64_t clearContents() = 0;
    // Adds items after clearContents(); representations without data are skipped. False when refused.
    virtual bool writeObjects(const std::vector<PasteboardItem>& items) = 0;
    // Sets the text under `type` after clearContents(). False when refused.
    virtual bool setString(std::string_view text, std::string_view type = pasteboardTypeString) = 0;
    virtual std::optional<std::string> string(std::string_view type = pasteboardTypeString) const = 0;
    // How many times other applications fetched data we wrote since our last clearContents(): a paste has landed
    // in its target once this moves. None when this pasteboard cannot tell (then only a wait is left to a caller).
    virtual std::optional<std::int64_t> fetchCount() const { return std::nullopt; }

    // The reads above, for callers that must not wait (the main queue): `completion` gets the answer once, on any
    // thread, within `seconds` in all (none when the read could not finish in time or was cancelled). A pasteboard
    // whose reads wait on another program reads on a thread of its own; this default one answers at once, on the
    // calling thread, before returning.
    virtual void readItems(double seconds, ItemsCompletion completion,
                           PasteboardReadCancellation cancellation = nullptr) const {
        (void)seconds;
        (void)cancellation;
        completion(pasteboardItems());
    }
    virtual void readString(std::string type, double seconds, StringCompletion completion,
                            PasteboardReadCancellation cancellation = nullptr) const {
        (void)seconds;
        (void)cancellation;
        completion(string(type));
    }
};

} // namespace kestrova
