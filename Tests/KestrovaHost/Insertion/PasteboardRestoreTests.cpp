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

// This pasteboard answers reads at once, so the borrowing begins within lend().
PasteboardBorrower::Lending lendNow(PasteboardBorrower& borrower, const std::string& text) {
    std::optional<PasteboardBorrower::Lending> answer;
    borrower.lend(text, [&](PasteboardBorrower::Lending lending) { answer = lending; });
    EXPECT_TRUE(answer) << "answered within the call";
    return answer.value_or(PasteboardBorrower::Lending::unsaveable);
}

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
        ASSERT_EQ(lendNow(borrower, "dictated"), PasteboardBorrower::Lending::lent);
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

// The main queue stalls (a slow disk, a locked store) after the paste was scheduled and before its key went out: the
// key, when it finally goes, must find the dictated text, and the user's items come back after it.
TEST(PasteboardRestore, AStalledMainQueueDelaysThePasteButNeverRestoresBeforeTheKey) {
    struct Case {
        const char* name;
        double stall;
    };
    const Case cases[] = {
        {"no stall", 0},
        {"a stall shorter than the key's delay", 0.05},
        {"a stall past the whole fetch wait", PasteboardBorrower::fetchWaitLimit + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchReportingPasteboard pasteboard;
        pasteboard.setString("user's", pasteboardTypeString);
        ManualMainQueue queue(0);
        PasteboardBorrower borrower(pasteboard, queue);
        ASSERT_EQ(lendNow(borrower, "dictated"), PasteboardBorrower::Lending::lent);
        // The target fetches what the pasteboard holds when the key reaches it.
        std::optional<std::string> pasted;
        queue.postAfter(0.08, [&] {
            pasted = pasteboard.string(pasteboardTypeString);
            ++pasteboard.fetches;
            borrower.pasteKeysSent();
        });
        borrower.scheduleRestore({}, 0.08);
        queue.stall(c.stall);
        queue.advance(0.1);
        EXPECT_EQ(pasted, std::optional<std::string>("dictated"));
        queue.advance(PasteboardBorrower::fetchWaitLimit + 1);
        EXPECT_EQ(pasteboard.string(pasteboardTypeString), std::optional<std::string>("user's"));
        EXPECT_FALSE(borrower.hasPendingRestore());
    }
}

// Whether the target fetched the paste is known when the restore runs, or when a later paste takes the pasteboard
// over first.
TEST(PasteboardRestore, TellsWhetherThePasteWasFetched) {
    using Fetch = PasteboardBorrower::PasteFetch;
    struct Case {
        const char* name;
        std::optional<double> fetchAt;
        std::optional<double> nextPasteAt;
        Fetch expected;
    };
    const Case cases[] = {
        {"fetched", 0.3, std::nullopt, Fetch::fetched},
        {"never fetched before the limit", std::nullopt, std::nullopt, Fetch::notFetched},
        {"a later paste came before any fetch", std::nullopt, 0.5, Fetch::notFetched},
        {"a later paste came after the fetch", 0.02, 0.05, Fetch::fetched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchReportingPasteboard pasteboard;
        pasteboard.setString("user's", pasteboardTypeString);
        ManualMainQueue queue(0);
        PasteboardBorrower borrower(pasteboard, queue);
        ASSERT_EQ(lendNow(borrower, "dictated"), PasteboardBorrower::Lending::lent);
        borrower.pasteKeysSent();
        std::vector<Fetch> settled;
        borrower.scheduleRestore([&](Fetch fetch) { settled.push_back(fetch); });
        if (c.fetchAt) queue.postAfter(*c.fetchAt, [&] { ++pasteboard.fetches; });
        if (c.nextPasteAt) {
            queue.postAfter(*c.nextPasteAt, [&] { EXPECT_EQ(lendNow(borrower, "next"), PasteboardBorrower::Lending::lent); });
        }
        queue.advance(PasteboardBorrower::fetchWaitLimit + 1);
        EXPECT_EQ(settled, std::vector<Fetch>{c.expected});
    }
}

} // namespace
} // namespace kestrova::testing
