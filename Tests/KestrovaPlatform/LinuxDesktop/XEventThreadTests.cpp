// The thread that owns an X connection, against the fixture's X server: work posted from another thread runs in
// order and what it sends reaches the server without anyone flushing, however the posts fall against the thread's
// waits; events Xlib queued while work ran are handled without another wake-up.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/Internal/X11Support.h"
#include "KestrovaPlatform/Linux/Internal/XEventThread.h"

namespace kestrova {
namespace {

using desktoptesting::eventually;
using linuxdesktop::DisplayConnection;
using linuxdesktop::XEventThread;

// The step a window's property holds, read through `reader`; none when it is not set.
std::optional<long> cardinal(Display* reader, Window window, Atom property) {
    const auto values = linuxdesktop::cardinals(reader, window, property, XA_CARDINAL);
    if (!values || values->size() != 1) return std::nullopt;
    return static_cast<long>(values->front());
}

class XEventThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        connection_ = linuxdesktop::openDisplay();
        reader_ = linuxdesktop::openDisplay();
        ASSERT_TRUE(connection_ && reader_);
        Display* d = connection_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
        property_ = XInternAtom(d, "KESTROVA_TEST_STEP", False);
        XSync(d, False);
    }
    void TearDown() override {
        thread_.reset();
        if (connection_) XDestroyWindow(connection_.get(), window_);
    }

    void start() {
        thread_ = std::make_unique<XEventThread>(connection_.get(), [this](XEvent& event) {
            if (event.type == PropertyNotify && event.xproperty.atom == property_) ++propertyEvents_;
        });
    }
    // Work that sets the property to `step` (and sends nothing else, nor flushes).
    std::function<void()> setStep(long step) {
        return [this, step] {
            XChangeProperty(connection_.get(), window_, property_, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&step), 1);
            std::lock_guard lock(ranMutex_);
            ran_.push_back(step);
        };
    }
    std::vector<long> ran() {
        std::lock_guard lock(ranMutex_);
        return ran_;
    }
    bool serverHolds(long step) {
        return eventually([&] { return cardinal(reader_.get(), window_, property_) == step; });
    }

    DisplayConnection connection_;
    DisplayConnection reader_;
    Window window_ = None;
    Atom property_ = None;
    std::atomic<int> propertyEvents_{0};
    std::mutex ranMutex_;
    std::vector<long> ran_;
    std::unique_ptr<XEventThread> thread_;
};

// Each case posts from a thread of its own, in rounds: a round's posts follow one another after gaps of a few
// microseconds, different from round to round (so they land in every part of the thread's turn: asleep, waking,
// running work, flushing, about to wait), then the poster waits until the server holds the round's last step, so
// the next round finds the thread waiting or just going to. A post that woke nothing, or work sent but never
// flushed, leaves the server behind; a post run twice, dropped or out of order shows in what ran.
TEST_F(XEventThreadTest, WorkPostedFromAnotherThreadRunsInOrderAndReachesTheServerWithoutAFlush) {
    struct Case {
        const char* name;
        int rounds;
        int postsPerRound;
        int longestGapMicroseconds; // 0: back to back
    };
    const Case cases[] = {
        {"one post at a time, each finding the thread waiting", 100, 1, 0},
        {"a second post while the thread wakes, works or goes to wait", 400, 2, 200},
        {"bursts of frames posted back to back", 20, 50, 0},
    };
    const auto spin = [](int microseconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
        while (std::chrono::steady_clock::now() < until) {}
    };
    start();
    long step = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<long> posted;
        const std::size_t ranBefore = ran().size();
        bool allShown = true;
        std::thread poster([&] {
            for (int round = 0; round < c.rounds && allShown; ++round) {
                for (int i = 0; i < c.postsPerRound; ++i) {
                    if (i > 0 && c.longestGapMicroseconds > 0) spin(round * 37 % c.longestGapMicroseconds);
                    posted.push_back(++step);
                    thread_->post(setStep(step));
                }
                allShown = serverHolds(step);
            }
        });
        poster.join();
        EXPECT_TRUE(allShown) << "the server holds " << cardinal(reader_.get(), window_, property_).value_or(-1)
                              << ", not " << step;
        const std::vector<long> all = ran();
        EXPECT_EQ(std::vector<long>(all.begin() + static_cast<long>(ranBefore), all.end()), posted);
    }
}

// An event Xlib reads while work waits for a reply (here the property change the work made itself, read by its
// round trip) is queued in Xlib, not on the connection: the thread must hand it over before it next waits.
TEST_F(XEventThreadTest, EventsReadWhileWorkRanAreHandledWithoutAnotherWakeUp) {
    start();
    for (long step = 1; step <= 20; ++step) {
        SCOPED_TRACE(step);
        thread_->post([this, step] {
            Display* d = connection_.get();
            XSelectInput(d, window_, PropertyChangeMask);
            XChangeProperty(d, window_, property_, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&step), 1);
            XSync(d, False);
        });
        ASSERT_TRUE(eventually([&] { return propertyEvents_.load() == step; }));
    }
}

} // namespace
} // namespace kestrova
