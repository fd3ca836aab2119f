// The inserter on the real desktop that scripts/desktop-fixture starts: on a real main queue, over the X11 and
// AT-SPI adapters. Tests derived from it skip without the fixture.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "../../KestrovaPlatform/LinuxDesktop/DesktopFixture.h"
#include "KestrovaHost/Insertion/AccessibilityActivator.h"
#include "KestrovaHost/Insertion/FocusedTextInserter.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "KestrovaPlatform/Linux/LinuxDesktop.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {

// Connects to the live desktop and builds the inserter with its activator and diagnostics logger,
// so derived tests drive real windows. SetUp takes the adapters from one desktop connection and
// hands them to all three objects. Work posted to the queue runs only while runUntil turns the
// io_context, so a test has to wait through it and not by sleeping. A derived SetUp must check for
// a skip or fatal failure before it uses desktop_, which is still null then.
class RealInsertionDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        std::string reason;
        desktop_ = LinuxDesktop::connect(queue_, &reason);
        ASSERT_TRUE(desktop_) << reason;
        auto d = desktop_->interfaces();
        activator_ = std::make_unique<AccessibilityActivator>(d.accessibility, d.workspace, systemClock());
        logger_ = std::make_unique<ContinuousRewriteDiagnosticsLogger>(temporary_ / "ContinuousRewrite.jsonl", systemClock());
        inserter_ = std::make_unique<FocusedTextInserter>(FocusedTextInserterPlatform{
            d.accessibility, d.pasteboard, d.keyEventPoster, d.workspace, d.selectedTextRetriever, urlOpener_, queue_,
            *activator_, d.mouseLocation, systemClock(), logger_.get()});
    }
    // The inserter goes first because it was given the activator and a raw pointer to the logger.
    // After a skipped SetUp it is null, and the reset does nothing.
    void TearDown() override { inserter_.reset(); }

    // Runs the main queue until the condition holds, at most `seconds`.
    bool runUntil(const std::function<bool()>& condition, double seconds = 6.0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            // A context that ran out of work stays stopped, and run_for would then return without
            // running handlers posted since.
            context_.restart();
            context_.run_for(std::chrono::milliseconds(20));
            if (condition()) return true;
        }
        // The condition is checked only after a slice has run, so a limit of zero gives false
        // without asking it.
        return false;
    }

    kestrova::testing::TemporaryDirectory temporary_;
    boost::asio::io_context context_;
    AsioMainQueue queue_{context_};
    std::unique_ptr<LinuxDesktop> desktop_;
    RecordingWorkspaceURLOpener urlOpener_;
    std::unique_ptr<AccessibilityActivator> activator_;
    std::unique_ptr<ContinuousRewriteDiagnosticsLogger> logger_;
    std::unique_ptr<FocusedTextInserter> inserter_;
};

} // namespace kestrova
