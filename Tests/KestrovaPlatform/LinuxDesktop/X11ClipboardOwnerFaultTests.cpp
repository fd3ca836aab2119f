#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/X11Clipboard.h"
#include "ScriptedClipboardOwner.h"

namespace kestrova {
namespace {

using desktoptesting::eventually;
using desktoptesting::ScriptedClipboardOwner;

// One read's answer, handed over from the clipboard thread.
class ReadAnswer {
public:
    Pasteboard::ItemsCompletion completion() {
        return [this](std::optional<std::vector<PasteboardItem>> items) {
            std::lock_guard lock(mutex_);
            items_ = std::move(items);
            done_ = true;
            changed_.notify_all();
        };
    }
    // False when no answer came within `seconds`.
    bool wait(double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done_; });
    }
    std::optional<std::vector<PasteboardItem>> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::optional<std::vector<PasteboardItem>> items_;
};

// `user_` plays a well-behaved program the user copies from, `ours_` is Kestrova's clipboard.
class X11ClipboardOwnerFaults : public ::testing::Test {
protected:
    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        user_ = X11Clipboard::connect();
        ours_ = X11Clipboard::connect();
        ASSERT_TRUE(user_ && ours_);
    }

    static std::vector<PasteboardItem> textItem(const std::string& text) {
        return {PasteboardItem{{{std::string(pasteboardTypeString), text}}}};
    }

    // After whatever a bad owner did: the user copies in a well-behaved program, we read it and paste over it.
    void expectALaterPasteWorks() {
        ScriptedClipboardOwner good({.types = {{"UTF8_STRING", "copied in a good program"}}});
        ASSERT_TRUE(good.owns());
        EXPECT_EQ(ours_->pasteboardItems(), textItem("copied in a good program"));
        ours_->clearContents();
        ASSERT_TRUE(ours_->setString("dictated"));
        EXPECT_EQ(user_->string(), "dictated");
    }

    std::unique_ptr<X11Clipboard> user_;
    std::unique_ptr<X11Clipboard> ours_;
};

// A read ends by its caller's deadline whatever the owner does, answers none (nothing complete was read), and leaves
// the clipboard thread free for the next paste.
TEST_F(X11ClipboardOwnerFaults, AMisbehavingOwnerCostsAReadNoMoreThanItsDeadline) {
    constexpr double deadline = 1.5;
    struct Case {
        const char* name;
        ScriptedClipboardOwner::Script script;
    };
    const Case cases[] = {
        {"an owner that trickles INCR one byte every 0.5 s",
         {.types = {{"UTF8_STRING", std::string(64, 't')}}, .trickle = true}},
        {"an owner listing 600 atoms that do not exist",
         {.types = {{"UTF8_STRING", "text"}}, .unknownTargets = 600}},
        {"an owner whose image takes longer than the whole read",
         {.types = {{"UTF8_STRING", "text"}, {"image/png", "png"}}, .slowType = {{"image/png", deadline * 3}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClipboardOwner owner(c.script);
        ASSERT_TRUE(owner.owns());
        ReadAnswer answer;
        ours_->readItems(deadline, answer.completion());
        ASSERT_TRUE(answer.wait(deadline + 1.5)) << "the read outlived its deadline";
        EXPECT_EQ(answer.items(), std::nullopt);
        expectALaterPasteWorks();
    }
}

// XFixes reports the new owner: the read of the old one stops there and reads the new one instead, long before
// its own deadline.
TEST_F(X11ClipboardOwnerFaults, AReadMovesOnToTheOwnerThatTookTheClipboard) {
    ScriptedClipboardOwner owner({.types = {{"UTF8_STRING", std::string(600, 't')}}, .trickle = true});
    ASSERT_TRUE(owner.owns());
    ReadAnswer answer;
    ours_->readItems(60, answer.completion());
    ASSERT_TRUE(eventually([&] { return owner.requests() >= 2; })) << "the read is under way";
    ScriptedClipboardOwner good({.types = {{"UTF8_STRING", "the user's new copy"}}});
    ASSERT_TRUE(good.owns());
    ASSERT_TRUE(answer.wait(20));
    EXPECT_EQ(answer.items(), textItem("the user's new copy"));
}

// What an owner converts within the read's time is read, however slow one type is (more than the second a single
// answer used to get); atoms the server never made are skipped, not asked for.
TEST_F(X11ClipboardOwnerFaults, EveryTypeTheOwnerAnswersWithinTheReadIsKept) {
    struct Case {
        const char* name;
        ScriptedClipboardOwner::Script script;
    };
    const Case cases[] = {
        {"an image converted in 1.5 s", {.types = {{"UTF8_STRING", "text"}, {"image/png", "png"}},
                                         .slowType = {{"image/png", 1.5}}}},
        {"forty unknown atoms beside the real types",
         {.types = {{"UTF8_STRING", "text"}, {"image/png", "png"}}, .unknownTargets = 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClipboardOwner owner(c.script);
        ASSERT_TRUE(owner.owns());
        const auto items = ours_->pasteboardItems();
        ASSERT_TRUE(items);
        ASSERT_EQ(items->size(), 1u);
        std::vector<std::pair<std::string, std::optional<std::string>>> types(items->front().representations.begin(),
                                                                              items->front().representations.end());
        std::sort(types.begin(), types.end());
        EXPECT_EQ(types, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                             {"image/png", "png"}, {std::string(pasteboardTypeString), "text"}}));
    }
}

// Requestors that start an INCR transfer of what we own and never take a step: the data is held once, however many
// ask; their transfers are capped, and dropped when their windows go. A well-behaved reader is served afterwards.
TEST_F(X11ClipboardOwnerFaults, AbandonedIncrementalTransfersHoldNoCopiesAndAreCapped) {
    const std::string large(4u << 20, 'x');
    ours_->clearContents();
    ASSERT_TRUE(ours_->setString(large));

    Display* requestors = XOpenDisplay(nullptr);
    ASSERT_TRUE(requestors);
    const Atom clipboard = XInternAtom(requestors, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(requestors, "UTF8_STRING", False);
    struct Case {
        const char* name;
        int windows;
        int requestsEach;
        std::size_t mostTransfers;
    };
    const Case cases[] = {
        {"one requestor asking again and again", 1, 20, X11Clipboard::maximumTransfersPerRequestor},
        {"sixty requestors", 60, 1, X11Clipboard::maximumTransfers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Window> windows;
        for (int w = 0; w < c.windows; ++w) {
            Window window = XCreateSimpleWindow(requestors, DefaultRootWindow(requestors), 0, 0, 1, 1, 0, 0, 0);
            windows.push_back(window);
            for (int r = 0; r < c.requestsEach; ++r) {
                const std::string property = "KESTROVA_TEST_" + std::to_string(r);
                XConvertSelection(requestors, clipboard, utf8, XInternAtom(requestors, property.c_str(), False), window,
                                  CurrentTime);
            }
        }
        XSync(requestors, False);
        // Every request has reached the owner once its fetch count stops moving.
        std::int64_t served = -1;
        ASSERT_TRUE(eventually([&] {
            const std::int64_t now = ours_->fetchCount().value_or(0);
            const bool settled = now == served && now > 0;
            served = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return settled;
        }));
        const X11Clipboard::ServingLoad load = ours_->servingLoad();
        EXPECT_GT(load.transfers, 0u);
        EXPECT_LE(load.transfers, c.mostTransfers);
        EXPECT_EQ(load.bytesHeld, large.size()) << "one copy, shared";

        for (Window window : windows) XDestroyWindow(requestors, window);
        XSync(requestors, False);
        EXPECT_TRUE(eventually([&] { return ours_->servingLoad().transfers == 0; }));
        EXPECT_EQ(user_->string(), large);
    }
    XCloseDisplay(requestors);
}

} // namespace
} // namespace kestrova
