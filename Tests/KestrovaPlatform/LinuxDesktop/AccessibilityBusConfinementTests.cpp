#include <gtest/gtest.h>

#include <atspi/atspi.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/Internal/AccessibilityBusConfinement.h"
#include "KestrovaPlatform/Linux/Internal/AtspiThread.h"

namespace kestrova {
namespace {

using desktoptesting::editorProcess;

constexpr const char* childVariable = "KESTROVA_CONFINEMENT_CHILD";

// In a process of its own: the main thread iterates the default GLib context as the application's main loop does,
// while the accessibility thread starts (atspi_init) and meets the editor, whose first answer makes libatspi open a
// private connection to it and ask it for its objects. Nothing here moves that connection afterwards, so while the
// accessibility thread then rests, only where libatspi set the connection up decides who reads the answer. The main
// loop must dispatch nothing: every connection of the accessibility thread is that thread's alone.
int mainLoopDispatchesWhileTheAccessibilityThreadMeetsTheEditor() {
    std::atomic<bool> finished{false};
    std::atomic<bool> editorFound{false};
    std::thread reader([&] {
        linuxdesktop::AtspiThread& thread = linuxdesktop::AtspiThread::shared();
        const std::int32_t editor = editorProcess();
        const bool found = thread
                               .call<bool>(
                                   [editor] {
                                       bool seen = false;
                                       AtspiAccessible* desktop = atspi_get_desktop(0);
                                       const gint count = atspi_accessible_get_child_count(desktop, nullptr);
                                       for (gint index = 0; index < count; ++index) {
                                           AtspiAccessible* application =
                                               atspi_accessible_get_child_at_index(desktop, index, nullptr);
                                           if (!application) continue;
                                           if (static_cast<std::int32_t>(atspi_accessible_get_process_id(
                                                   application, nullptr)) == editor) {
                                               seen = true;
                                           }
                                           g_object_unref(application);
                                       }
                                       g_object_unref(desktop);
                                       return seen;
                                   },
                                   10.0)
                               .value_or(false);
        editorFound = found;
        // The thread's loop runs libatspi's answers (the editor's private address, then its objects) meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        finished = true;
    });
    int dispatches = 0;
    GMainContext* mainContext = g_main_context_default();
    while (!finished) {
        if (g_main_context_iteration(mainContext, FALSE)) ++dispatches;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    if (!editorFound) {
        std::fprintf(stderr, "the accessibility thread never met the editor\n");
        return 2;
    }
    if (dispatches != 0) {
        std::fprintf(stderr, "the main loop dispatched %d times for the accessibility thread's connections\n",
                     dispatches);
        return 1;
    }
    if (linuxdesktop::confinedConnectionSetups() == 0) {
        std::fprintf(stderr, "libatspi set up no connection through the confinement\n");
        return 3;
    }
    return 0;
}

// The scenario runs in a fresh process (this program again, told by the environment): the accessibility thread is
// process-wide and starts once, and another test in this program may have started it already.
TEST(AccessibilityBusConfinementTest, TheMainLoopNeverDispatchesAConnectionOfTheAccessibilityThread) {
    if (std::getenv(childVariable)) std::_Exit(mainLoopDispatchesWhileTheAccessibilityThreadMeetsTheEditor());
    KESTROVA_REQUIRE_DESKTOP();
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv(childVariable, "1", 1);
        ::execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the scenario ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the scenario's line above";
}

} // namespace
} // namespace kestrova
