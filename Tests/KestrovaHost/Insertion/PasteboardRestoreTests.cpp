#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaHost/Insertion/PasteboardBorrower.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"

namespace kestrova::testing {
namespace {

// A pasteboard that reports how often other applications fetched what we wrote, as the X11 clipboard does.
class FetchReportingPasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() const override { return changes; }
    std::optional<std::vector<PasteboardItem>> pasteboardItems() const override { return items; }
    std::int64_t clearContents() override {
        items.clear();
        fetches = 0;
        return ++changes;
    }
    bool writeObjects(const std::vector<PasteboardItem>& written) override {
        items.insert(items.end(), written.begin(), written.end());
        return true;
    }
    bool setString(std::string_view text, std::string_view type) override {
        items.push_back(PasteboardItem{{{std::string(type), std::string(text)}}});
        return true;
    }
    std::optional<std::string> string(std::string_view type) const override {
        for (const auto& item : items) {
            for (const auto& [itemType, data] : item.representations) {
                if (itemType == type) return data;
            }
        }
        return std::nullopt;
    }
    std::optional<std::int64_t> fetchCount() const override { return fetches; }

    // Another application copies: the pasteboard changes hands.
    void userCopies(const std::string& text) {
        clearContents();
        setString(text, pasteboardTypeString);
    }

    std::vector<PasteboardItem> items;
    std::int64_t changes = 1;
    std::int64_t fetches = 0;
};

// The paste's text goes out at 0; each row lets the target (or the user) act at chosen times and checks what the
// pasteboard holds at chosen times after.
TEST(PasteboardRestore, WaitsForTheTargetsFetchAndNotForAFixedTime) {
    struct Check {
        double at;
        const char* expected;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<double, std::function<void(FetchReportingPasteboard&)>>> events;
        std::vector<Check> checks;
    };
    const auto fetch = [](FetchReportingPasteboard& pasteboard) { ++pasteboard.fetches; };
    const Case cases[] = {
        {"a quick fetch restores soon after it", {{0.3, fetch}}, {{0.35, "dictated"}, {0.45, "user's"}}},
        {"a slow target is waited for well past the fixed delay",
         {{2.5, fetch}},
         {{PasteboardBorrower::restoreDelay + 0.1, "dictated"}, {2.55, "dictated"}, {2.65, "user's"}}},
        {"a target that fetches several types is not cut off between them",
         {{0.3, fetch}, {0.35, fetch}},
         {{0.38, "dictated"}, {0.45, "user's"}}},
        {"a target that never fetches gets the user's items back at the limit",
         {},
         {{PasteboardBorrower::fetchWaitLimit - 0.05, "dictated"}, {PasteboardBorrower::fetchWaitLimit + 0.05, "user's"}}},
        {"a copy by the user meanwhile wins",
         {{0.2, [](FetchReportingPasteboard& pasteboard) { pasteboard.userCopies("copied later"); }}},
         {{0.5, "copied later"}, {PasteboardBorrower::fetchWaitLimit + 1, "copied later"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchReportingPasteboard pasteboard;
        pasteboard.setString("user's", pasteboardTypeString);
        ManualMainQueue queue(0);
        PasteboardBorrower borrower(pasteboard, queue);
        ASSERT_TRUE(borrower.lend("dictated"));
        borrower.pasteKeysSent();
        borrower.scheduleRestore();
        for (const auto& [at, act] : c.events) {
            queue.postAfter(at, [&pasteboard, &act = act] { act(pasteboard); });
        }
        for (const Check& check : c.checks) {
            queue.advanceTo(check.at);
            EXPECT_EQ(pasteboard.string(pasteboardTypeString), std::optional<std::string>(check.expected))
                << "at " << check.at;
        }
        queue.advance(PasteboardBorrower::fetchWaitLimit + 1);
        EXPECT_FALSE(borrower.hasPendingRestore());
        EXPECT_EQ(queue.pendingCount(), 0u) << "the fetch watch stops with the restore";
    }
}

} // namespace
} // namespace kestrova::testing
