// The tray menu, alerts and utility panels on the fixture's desktop. The tray is read as a tray host reads it:
// a watcher of our own (status_notifier_watcher.py) learns the item's bus name, and the menu is read and clicked
// over the session bus with gdbus. Clicks on GTK windows are real pointer clicks (xdotool).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atspi/atspi.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <functional>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "KestrovaPlatform/LinuxShell/StatusNotifierStatusBar.h"
#include "KestrovaPlatform/LinuxShell/GtkApplicationShell.h"
#include "KestrovaPlatform/LinuxShell/GtkUpdateFoundWindow.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "Support/CommandOutput.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

// Looks at the environment only: each variable must be set and not empty, so DISPLAY="" counts as
// no desktop. It does not try to open the display.
bool fixturePresent() {
    const char* fixture = std::getenv("KESTROVA_DESKTOP_FIXTURE");
    const char* display = std::getenv("DISPLAY");
    return fixture && *fixture && display && *display;
}

// A macro because GTEST_SKIP returns from the function it is written in: inside a helper it would
// end the helper and the test would go on. For the same reason it belongs in the test body, ahead
// of whatever touches GTK or the bus. The do/while makes it one statement, so it takes a semicolon
// and sits well under an if.
#define REQUIRE_DESKTOP()                                                                                           \
    do {                                                                                                            \
        if (!fixturePresent()) GTEST_SKIP() << "no desktop fixture: run through scripts/desktop-fixture";           \
    } while (false)

using testing::commandOutput;

// The test's own thread drives two loops: queue_, the main queue handed to the code under test,
// and GLib's default context, which serves GTK and D-Bus callbacks. Outside a modal loop neither
// turns by itself, so a test has to pump before it checks a result that either one delivers.
class ShellTest : public ::testing::Test {
protected:
    // Turns the main queue and the GLib main context until `condition` holds or 10 s pass.
    bool pumpUntil(const std::function<bool()>& condition, double seconds = 10.0) {
        // Each call sets its own deadline. A condition may pump too (the layout reads below do),
        // and that inner wait counts its own ten seconds, so the outer call can last longer than
        // `seconds`.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            // A callback of the GLib context that posts to queue_ has its work run on the next
            // turn. The condition is checked after both loops have turned and before the deadline,
            // so it is tried at least once, and one that becomes true in the last turn still
            // counts.
            queue_.runUntilIdle();
            // FALSE means do not block: the loop handles what is ready and stops when nothing is.
            // A blocking iteration could sleep past the deadline, and queue_ would not turn
            // meanwhile.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // A command whose answer needs this process to serve the bus meanwhile (the tray's menu lives here).
    std::string outputWhilePumping(const std::string& command) {
        // The command waits for an answer that this thread may have to give, so it runs on another
        // one. std::launch::async matters: under the default policy the task may be deferred,
        // wait_for would then report `deferred` and not `ready`, and the pump would run to its
        // deadline. The command is captured by copy, so the task does not depend on the caller's
        // string.
        auto answer = std::async(std::launch::async, [command] { return commandOutput(command); });
        pumpUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return answer.get();
    }
    // Clicks the centre of a mapped widget with the real pointer; false while it is not on screen yet.
    static bool clickWidget(GtkWidget* widget) {
        // An unmapped widget has no place on the screen to click. Returning false lets callers use
        // this as a pumpUntil condition and try again until the widget is shown.
        if (!widget || !gtk_widget_get_mapped(widget)) return false;
        GdkWindow* window = gtk_widget_get_window(widget);
        int x = 0;
        int y = 0;
        gdk_window_get_origin(window, &x, &y);
        GtkAllocation allocation;
        gtk_widget_get_allocation(widget, &allocation);
        // A widget without a window of its own reports its parent's GdkWindow, and its allocation
        // is relative to that window, so the offset must be added. With the window at (100, 200)
        // and an allocation of 80x40 at (20, 30), the widget starts at (120, 230) and the click
        // goes to (160, 250). For a widget with its own window the origin is already the widget's
        // corner.
        if (!gtk_widget_get_has_window(widget)) {
            x += allocation.x;
            y += allocation.y;
        }
        const std::string command = "xdotool mousemove " + std::to_string(x + allocation.width / 2) + " " +
                                    std::to_string(y + allocation.height / 2) + " click 1";
        // Does not wait for xdotool, since the click is handled by the loop this thread runs. True
        // means only that the command was started, not that the click landed: callers pump for its
        // effect.
        return g_spawn_command_line_async(command.c_str(), nullptr) != FALSE;
    }
    // Depth first, returning the first button whose label equals `label` exactly. A button without
    // a text label gives null and is passed over; a button that does not match is still searched
    // as a container. The result is a borrowed pointer, good only while the widget lives.
    static GtkWidget* findButton(GtkWidget* widget, const std::string& label) {
        if (GTK_IS_BUTTON(widget)) {
            const char* text = gtk_button_get_label(GTK_BUTTON(widget));
            if (text && label == text) return widget;
        }
        if (!GTK_IS_CONTAINER(widget)) return nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        GtkWidget* found = nullptr;
        for (GList* child = children; child && !found; child = child->next) {
            found = findButton(GTK_WIDGET(child->data), label);
        }
        // gtk_container_get_children hands over the list but not the widgets in it, so only the
        // list is freed and `found` stays usable.
        g_list_free(children);
        return found;
    }
    // GTK lists hidden toplevels too, so a button found here need not be on screen; clickWidget
    // checks that. When two windows have a button with the same label, the first window in GTK's
    // list wins.
    static GtkWidget* findButtonInToplevels(const std::string& label) {
        GList* toplevels = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* window = toplevels; window && !found; window = window->next) {
            found = findButton(GTK_WIDGET(window->data), label);
        }
        g_list_free(toplevels);
        return found;
    }

    // Fixture members outlive the locals of the test body, so a status bar, shell or presenter
    // made in a test is destroyed while the queue and console it was given still exist.
    ManualMainQueue queue_;
    std::shared_ptr<CapturingConsole> console_ = std::make_shared<CapturingConsole>();
};

class RecordingTarget final : public MenuActionTarget {
public:
    void performMenuAction(const std::string& action, MenuItem&) override {
        // The hook runs before the action is recorded. A test that has seen the action in
        // `actions` can therefore read what the hook noted without waiting again. Neither is
        // locked, so actions are expected on the thread that reads them.
        if (onAction) onAction();
        actions.push_back(action);
    }
    std::vector<std::string> actions;
    std::function<void()> onAction;
};

// The watcher script, running while the object lives.
class Watcher {
public:
    // The path falls back to the current directory when KESTROVA_SOURCE_DIR is not set. The string
    // is built before the fork, leaving the child nothing to do but exec.
    explicit Watcher(const std::filesystem::path& itemsFile) {
        const std::string script = std::string(std::getenv("KESTROVA_SOURCE_DIR") ? std::getenv("KESTROVA_SOURCE_DIR")
                                                                                   : ".") +
                                   "/Tests/KestrovaPlatform/LinuxShell/status_notifier_watcher.py";
        pid_ = ::fork();
        // execl returns only when it fails. The child then leaves through _exit, which skips the
        // exit handlers and stream flushing it inherited from the test process; a plain return
        // would run the rest of the test a second time in the child.
        if (pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", script.c_str(), itemsFile.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Watcher() {
        // The guard matters when fork failed: kill(-1, ...) signals every process the user may
        // signal. Waiting for the child reaps it and means the watcher has ended before the
        // destructor returns, so a later watcher does not run beside it.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The bus daemon answers this, not the test process, so the blocking commandOutput is enough
    // and no pumping is needed. gdbus prints "(true,)" or "(false,)"; empty output, as from a
    // failed call, counts as not owned.
    static bool owned() {
        return commandOutput("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                      "--method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher")
                   .find("true") != std::string::npos;
    }

private:
    pid_t pid_ = -1;
};

// Entries by index: 0 Settings, 1 separator, 2 Output with its submenu, 3 separator, 4 Quit; tests
// change entries through these indexes. Chinese starts checked and English disabled, and both are
// handed back through the reference parameters. Items keep a plain pointer to `target`, so it must
// outlive any click on them.
std::shared_ptr<Menu> sampleMenu(RecordingTarget& target, std::shared_ptr<MenuItem>& chinese,
                                 std::shared_ptr<MenuItem>& english) {
    auto menu = std::make_shared<Menu>();
    auto settings = std::make_shared<MenuItem>("Settings…", "openSettings");
    settings->target = &target;
    auto output = std::make_shared<MenuItem>("Output: Chinese");
    auto languages = std::make_shared<Menu>();
    chinese = std::make_shared<MenuItem>("Chinese", "selectChinese");
    chinese->state = MenuItemState::on;
    chinese->target = &target;
    english = std::make_shared<MenuItem>("English", "selectEnglish");
    english->isEnabled = false;
    english->target = &target;
    languages->addItem(chinese);
    languages->addItem(english);
    output->submenu = languages;
    auto quit = std::make_shared<MenuItem>("Quit", "quit", "q");
    quit->target = &target;
    menu->addItem(settings);
    menu->addItem(MenuItem::separator());
    menu->addItem(output);
    menu->addItem(MenuItem::separator());
    menu->addItem(quit);
    return menu;
}

// The properties of the layout entry labelled `label` ("{...}"), or "" when there is none.
std::string entry(const std::string& layout, const std::string& label) {
    // Searches the printed GVariant text. The quotes are part of the search, so "Chinese" does not
    // match the entry "Output: Chinese". The nearest braces around the label bound its properties:
    // in "(5, {'enabled': <false>, 'label': <'English'>}, [])" the result is "{'enabled': <false>,
    // 'label': <'English'>}". This holds as long as no property value contains a brace.
    const auto at = layout.find("'label': <'" + label + "'>");
    if (at == std::string::npos) return "";
    const auto open = layout.rfind('{', at);
    const auto close = layout.find('}', at);
    return layout.substr(open, close - open + 1);
}

// Child entries are printed as variants, "<(5, {'label': <'Quit'>}, ...)>", so the id follows the
// last "<(" before the label. Skipping those two characters, atoi reads 5 and stops at the comma.
// A missing label gives -1, which is why tests ask for an id above 0.
int entryID(const std::string& layout, const std::string& label) {
    const auto at = layout.find("'label': <'" + label + "'>");
    const auto open = layout.rfind("<(", at);
    if (at == std::string::npos || open == std::string::npos) return -1;
    return std::atoi(layout.c_str() + open + 2);
}

// Meaningful only while nobody owns the watcher name, hence the first assertion: a tray left on
// the session bus would take the item and no line would be written.
TEST_F(ShellTest, WithoutATrayHostOneConsoleLineSaysTheMenuIsNotShown) {
    REQUIRE_DESKTOP();
    ASSERT_FALSE(Watcher::owned());
    StatusNotifierStatusBar bar(queue_, "kestrova-test-unhosted", console_);
    RecordingTarget target;
    std::shared_ptr<MenuItem> chinese;
    std::shared_ptr<MenuItem> english;
    auto item = bar.makeSquareStatusItem();
    item->setMenu(sampleMenu(target, chinese, english));
    EXPECT_TRUE(pumpUntil([&] { return !console_->errorLines().empty(); }));
    item->menuDidChange();
    // The condition cannot hold, so this simply turns both loops for 0.2 s. It gives the menu
    // change above time to produce a second console line, which the count below would catch.
    pumpUntil([] { return false; }, 0.2);
    ASSERT_EQ(console_->errorLines().size(), 1U);
    EXPECT_NE(console_->errorLines()[0].find("the menu is not shown"), std::string::npos);
    // What waits for the item is not held back by a tray that will never show it.
    bool shown = false;
    item->whenShown([&] { shown = true; });
    EXPECT_TRUE(pumpUntil([&] { return shown; }));
}

TEST_F(ShellTest, WhatWaitsForTheItemRunsOnceTheTrayTookItAndReadItsMenu) {
    REQUIRE_DESKTOP();
    testing::TemporaryDirectory folder;
    const auto itemsFile = folder / "items";
    Watcher watcher(itemsFile);
    ASSERT_TRUE(pumpUntil([] { return Watcher::owned(); }));

    StatusNotifierStatusBar bar(queue_, "kestrova_test_shown", console_);
    RecordingTarget target;
    std::shared_ptr<MenuItem> chinese;
    std::shared_ptr<MenuItem> english;
    auto item = bar.makeSquareStatusItem();
    item->setMenu(sampleMenu(target, chinese, english));
    // Opens the file anew on each call, because the watcher process writes it while the test runs.
    // A file that is missing or still empty gives an empty string, which callers take as not
    // registered yet.
    const auto registration = [&] {
        std::ifstream in(itemsFile);
        std::string registered;
        std::getline(in, registered);
        return registered;
    };
    int runs = 0;
    bool registeredFirst = false;
    // Reads the watcher's file at the moment the callback runs, so registeredFirst records the
    // order of events: the item was registered before the callback, not merely by the end of the
    // test.
    item->whenShown([&] {
        ++runs;
        registeredFirst = !registration().empty();
    });
    // The result of the wait is not used here: on a timeout the line is still empty and the
    // assertion below stops the test.
    const std::string registered = [&] {
        std::string line;
        pumpUntil([&] { return !(line = registration()).empty(); });
        return line;
    }();
    ASSERT_FALSE(registered.empty());
    // The watcher writes the bus name and the object path with a space between them: ":1.42 /Item"
    // gives ":1.42" and "/Item".
    const std::string busName = registered.substr(0, registered.find(' '));
    const std::string itemPath = registered.substr(registered.find(' ') + 1);
    const std::string menuReply = outputWhilePumping(
        "gdbus call --session --dest " + busName + " --object-path " + itemPath +
        " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
    const auto quote = menuReply.find('\'');
    ASSERT_NE(quote, std::string::npos) << menuReply;
    // Takes the text between the first two single quotes. In "(<objectpath '/Menu'>,)" they stand
    // at 13 and 19, so substr(14, 5) gives "/Menu".
    const std::string menuPath = menuReply.substr(quote + 1, menuReply.find('\'', quote + 1) - quote - 1);
    (void)outputWhilePumping("gdbus call --session --dest " + busName + " --object-path " + menuPath +
                             " --method com.canonical.dbusmenu.GetLayout -- 0 -1 []");
    // Waits for at least one run, not exactly one, so a callback that ran twice within a turn does
    // not look like a timeout. The exact count is checked at the end, after another menu change
    // and 0.2 s more of pumping.
    EXPECT_TRUE(pumpUntil([&] { return runs > 0; }));
    EXPECT_TRUE(registeredFirst);
    // A callback given later runs too, and each runs once.
    bool later = false;
    item->whenShown([&] { later = true; });
    EXPECT_TRUE(pumpUntil([&] { return later; }));
    item->menuDidChange();
    pumpUntil([] { return false; }, 0.2);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(console_->errorLines().empty());
}

TEST_F(ShellTest, TheTrayHostReadsTheMenuModelAndItsClicksComeBackOnTheMainQueue) {
    REQUIRE_DESKTOP();
    testing::TemporaryDirectory folder;
    const auto itemsFile = folder / "items";
    Watcher watcher(itemsFile);
    ASSERT_TRUE(pumpUntil([] { return Watcher::owned(); }));

    StatusNotifierStatusBar bar(queue_, "kestrova_test_hosted", console_);
    RecordingTarget target;
    std::shared_ptr<MenuItem> chinese;
    std::shared_ptr<MenuItem> english;
    auto item = bar.makeSquareStatusItem();
    item->button().toolTip = "Kestrova";
    item->setMenu(sampleMenu(target, chinese, english));
    std::string registered;
    ASSERT_TRUE(pumpUntil([&] {
        std::ifstream in(itemsFile);
        std::getline(in, registered);
        return !registered.empty();
    }));
    const std::string busName = registered.substr(0, registered.find(' '));
    const std::string itemPath = registered.substr(registered.find(' ') + 1);
    const std::string menuReply = outputWhilePumping(
        "gdbus call --session --dest " + busName + " --object-path " + itemPath +
        " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu");
    const auto quote = menuReply.find('\'');
    ASSERT_NE(quote, std::string::npos) << menuReply;
    const std::string menuPath = menuReply.substr(quote + 1, menuReply.find('\'', quote + 1) - quote - 1);
    const std::string dbusmenu = "gdbus call --session --dest " + busName + " --object-path " + menuPath +
                                 " --method com.canonical.dbusmenu.";
    // Entry 0 is the root, depth -1 asks for the whole tree and the empty list for every property.
    // The "--" keeps gdbus from taking -1 as an option. Each call reads the menu again, so `shown`
    // goes stale as soon as the tray is told of a change.
    auto layout = [&] { return outputWhilePumping(dbusmenu + "GetLayout -- 0 -1 []"); };

    std::string shown;
    ASSERT_TRUE(pumpUntil([&] {
        shown = layout();
        return !entry(shown, "Settings…").empty();
    })) << menuReply << shown;
    EXPECT_NE(entry(shown, "Output: Chinese").find("'children-display': <'submenu'>"), std::string::npos) << shown;
    EXPECT_NE(entry(shown, "Chinese").find("'toggle-state': <1>"), std::string::npos) << shown;
    EXPECT_NE(entry(shown, "English").find("'enabled': <false>"), std::string::npos) << shown;
    // An enabled entry is recognised by the absence of 'enabled': <false>; the test does not look
    // for a true value, since a property at its default may be left out.
    EXPECT_EQ(entry(shown, "Settings…").find("'enabled': <false>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("'type': <'separator'>"), std::string::npos) << shown;

    const int settingsID = entryID(shown, "Settings…");
    ASSERT_GT(settingsID, 0) << shown;
    // The arguments are the entry's id, the kind of event, its data and a timestamp. The action is
    // awaited separately because the reply can arrive before the main queue has run it.
    const std::string clicked =
        outputWhilePumping(dbusmenu + "Event " + std::to_string(settingsID) + " clicked '<0>' 0");
    EXPECT_TRUE(pumpUntil([&] { return target.actions == std::vector<std::string>{"openSettings"}; })) << clicked;

    // The model changes in place; the tray shows the change once told, a moment later (changes meanwhile go with
    // it).
    chinese->state = MenuItemState::off;
    english->state = MenuItemState::on;
    item->menuDidChange();
    english->isEnabled = true;
    item->menuDidChange();
    // Time on the manual queue moves with advance(), not with the pumping that layout() does. The
    // delayed update is therefore still pending here, however long the read takes, and the tray
    // must see the old check mark. Both menuDidChange calls above fall within that one delay.
    shown = layout();
    EXPECT_NE(entry(shown, "Chinese").find("'toggle-state': <1>"), std::string::npos) << "not yet: " << shown;
    queue_.advance(StatusNotifierStatusBar::menuChangeDelay);
    EXPECT_TRUE(pumpUntil([&] {
        shown = layout();
        return entry(shown, "English").find("'toggle-state': <1>") != std::string::npos;
    })) << menuReply << shown;
    EXPECT_EQ(entry(shown, "English").find("'enabled': <false>"), std::string::npos) << shown;
    EXPECT_EQ(entry(shown, "Chinese").find("'toggle-state': <1>"), std::string::npos) << shown;

    // What a dictation changes (entries enabled, disabled or renamed) reaches the tray on the entries it has: their
    // ids stay, so a menu the user has open keeps working. A new menu of the same shape takes the old one's place,
    // its entries' clicks going to its own items.
    const int shownSettingsID = entryID(shown, "Settings…");
    // The ids are noted before the menu is replaced, so the checks below compare what the tray
    // held with what it is given afterwards.
    const int shownQuitID = entryID(shown, "Quit");
    RecordingTarget later;
    std::shared_ptr<MenuItem> laterChinese;
    std::shared_ptr<MenuItem> laterEnglish;
    // The check marks and the enabled state of the languages are set to what the tray already
    // shows, leaving three differences: Settings disabled and two titles changed. The shape stays
    // the same, which is what lets the ids be kept.
    auto replacement = sampleMenu(later, laterChinese, laterEnglish);
    laterChinese->state = MenuItemState::off;
    laterEnglish->state = MenuItemState::on;
    laterEnglish->isEnabled = true;
    replacement->items()[0]->isEnabled = false;
    replacement->items()[2]->title = "Output: English";
    replacement->items()[4]->title = "Quit Kestrova";
    item->setMenu(replacement);
    queue_.advance(StatusNotifierStatusBar::menuChangeDelay);
    EXPECT_TRUE(pumpUntil([&] {
        shown = layout();
        return !entry(shown, "Output: English").empty() && !entry(shown, "Quit Kestrova").empty() &&
               entry(shown, "Settings…").find("'enabled': <false>") != std::string::npos;
    })) << shown;
    EXPECT_EQ(entryID(shown, "Settings…"), shownSettingsID) << shown;
    EXPECT_EQ(entryID(shown, "Quit Kestrova"), shownQuitID) << shown;
    EXPECT_TRUE(entry(shown, "Output: Chinese").empty()) << shown;
    EXPECT_NE(entry(shown, "English").find("'toggle-state': <1>"), std::string::npos) << shown;
    (void)outputWhilePumping(dbusmenu + "Event " + std::to_string(shownQuitID) + " clicked '<0>' 0");
    // The click used the Quit id from before the replacement. It must reach the new menu's target,
    // and the old target must still hold nothing but its first action.
    EXPECT_TRUE(pumpUntil([&] { return later.actions == std::vector<std::string>{"quit"}; })) << shown;
    EXPECT_EQ(target.actions, std::vector<std::string>{"openSettings"});
    EXPECT_TRUE(console_->errorLines().empty());
}

// A tray host's own connection to the session bus: it calls the item without this process's main thread turning
// (the item answers from a thread of its own), and notes the menu's signals, delivered as the test pumps.
class TrayReader {
public:
    // Opens a private connection; g_bus_get_sync would return the one shared by the whole process,
    // perhaps the same one the item is served on. The message bus flag makes GDBus register with
    // the bus daemon, without which the connection has no bus name. Errors are not collected: a
    // failure leaves connection_ null, which connected() reports.
    TrayReader() {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
    }
    ~TrayReader() {
        // The subscription holds a plain pointer to this reader, so it is dropped before the
        // object goes. An id of 0 means findItem did not get as far as subscribing.
        if (subscription_) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
        if (connection_) g_object_unref(connection_);
    }
    bool connected() const { return connection_ != nullptr; }

    // The item registered first in the watcher's file.
    bool findItem(const std::filesystem::path& itemsFile, const std::function<bool(const std::function<bool()>&)>& until) {
        std::string registered;
        if (!until([&] {
                std::ifstream in(itemsFile);
                std::getline(in, registered);
                return !registered.empty();
            })) {
            return false;
        }
        busName = registered.substr(0, registered.find(' '));
        itemPath = registered.substr(registered.find(' ') + 1);
        const std::string menu = call(itemPath, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
        const auto quote = menu.find('\'');
        if (quote == std::string::npos) return false;
        menuPath = menu.substr(quote + 1, menu.find('\'', quote + 1) - quote - 1);
        // A null signal name takes every signal of the menu interface, limited to this item's bus
        // name and menu path. GDBus delivers them in the main context that was the thread's
        // default at this point, so `signals` grows only while the test pumps and needs no lock.
        // The reader must not move while subscribed, as its address is the callback's data.
        subscription_ = g_dbus_connection_signal_subscribe(
            connection_, busName.c_str(), "com.canonical.dbusmenu", nullptr, menuPath.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
               gpointer data) {
                gchar* text = g_variant_print(parameters, FALSE);
                static_cast<TrayReader*>(data)->signals.push_back(std::string(name) + " " + text);
                g_free(text);
            },
            this, nullptr);
        return true;
    }

    // The printed reply, or "error: …".
    std::string call(const std::string& path, const char* interface, const char* method, GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, busName.c_str(), path.c_str(), interface, method,
                                                      parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            std::string failure = std::string("error: ") + (error ? error->message : "");
            g_clear_error(&error);
            return failure;
        }
        gchar* text = g_variant_print(reply, FALSE);
        std::string printed = text;
        g_free(text);
        g_variant_unref(reply);
        return printed;
    }
    std::string menu(const char* method, GVariant* parameters) {
        return call(menuPath, "com.canonical.dbusmenu", method, parameters);
    }
    // "@as" takes a ready-made GVariant, here an empty string array that asks for every property.
    // Otherwise it is the same request as in the gdbus tests: the root with its whole tree.
    std::string layout() { return menu("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))); }

    std::string busName;
    std::string itemPath;
    std::string menuPath;
    std::vector<std::string> signals; // "name (parameters)", in the order received

private:
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
};

// A host reads the menu over the bus while the main queue does not turn, learns of changed entries from a signal
// naming only what changed (ids kept), of a new shape from a new layout revision, and a chosen entry's action runs
// on the main queue, not on the thread that answers the bus.
TEST_F(ShellTest, AHostReadsTheMenuWithoutTheMainThreadAndLearnsOfChangesBySignals) {
    REQUIRE_DESKTOP();
    testing::TemporaryDirectory folder;
    const auto itemsFile = folder / "items";
    Watcher watcher(itemsFile);
    ASSERT_TRUE(pumpUntil([] { return Watcher::owned(); }));

    StatusNotifierStatusBar bar(queue_, "kestrova_test_signals", console_);
    RecordingTarget target;
    std::shared_ptr<MenuItem> chinese;
    std::shared_ptr<MenuItem> english;
    auto menu = sampleMenu(target, chinese, english);
    english->title = "English_UK"; // an underscore of the title's own, not an access key
    english->isEnabled = true;
    auto item = bar.makeSquareStatusItem();
    item->setMenu(menu);
    TrayReader reader;
    ASSERT_TRUE(reader.connected());
    // The lambda is written inside the test because pumpUntil is protected: the fixture's subclass
    // may call it, TrayReader may not.
    ASSERT_TRUE(reader.findItem(itemsFile, [this](const std::function<bool()>& done) { return pumpUntil(done); }));

    // Nothing on the main queue runs from here until the changes below.
    const std::string shown = reader.layout();
    // A menu label on the bus uses a single underscore to mark an access key, so one that belongs
    // to the title must be doubled: "English_UK" is sent as "English__UK". Lookups by label below
    // have to use the doubled form.
    EXPECT_NE(shown.find("'label': <'English__UK'>"), std::string::npos) << shown;
    const int englishID = entryID(shown, "English__UK");
    const int chineseID = entryID(shown, "Chinese");
    const int settingsID = entryID(shown, "Settings…");
    ASSERT_GT(englishID, 0) << shown;
    ASSERT_GT(chineseID, 0) << shown;
    const std::string group = reader.menu(
        "GetGroupProperties", g_variant_new("(@ai@as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &chineseID, 1,
                                                                                  sizeof(int)),
                                            g_variant_new_strv(nullptr, 0)));
    EXPECT_NE(group.find("'toggle-type': <'checkmark'>"), std::string::npos) << group;
    EXPECT_NE(group.find("'toggle-state': <1>"), std::string::npos) << group;
    EXPECT_EQ(reader.menu("GetProperty", g_variant_new("(is)", englishID, "label")), "(<'English__UK'>,)");
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with "error: ". The id 4242 stands for an entry the menu does not have.
    EXPECT_EQ(reader.menu("GetProperty", g_variant_new("(is)", 4242, "label")).rfind("error: ", 0), 0U);
    EXPECT_EQ(reader.menu("AboutToShow", g_variant_new("(i)", 0)), "(false,)");

    // Two events, one for an entry the menu does not have: that one is named back, the other's action waits for
    // the main queue.
    std::thread::id actedOn;
    // Set before the event is sent, so whichever thread runs the action is the one recorded.
    target.onAction = [&] { actedOn = std::this_thread::get_id(); };
    const std::string events =
        reader.menu("EventGroup", g_variant_new_parsed("([(%i, 'clicked', <0>, uint32 0), (4242, 'clicked', <0>, uint32 0)],)",
                                                       settingsID));
    EXPECT_EQ(events, "([4242],)");
    // Nothing has pumped since the event was sent, so an action already recorded here would have
    // run on the thread that answers the bus.
    EXPECT_TRUE(target.actions.empty());
    EXPECT_TRUE(pumpUntil([&] { return target.actions == std::vector<std::string>{"openSettings"}; }));
    EXPECT_EQ(actedOn, std::this_thread::get_id());

    // Entries renamed and checked: one signal with what changed, the ids the host has kept.
    reader.signals.clear();
    chinese->state = MenuItemState::off;
    english->state = MenuItemState::on;
    english->title = "English_US";
    item->menuDidChange();
    queue_.advance(StatusNotifierStatusBar::menuChangeDelay);
    ASSERT_TRUE(pumpUntil([&] { return !reader.signals.empty(); })) << reader.layout();
    const std::string properties = reader.signals[0];
    EXPECT_EQ(properties.rfind("ItemsPropertiesUpdated ", 0), 0U) << properties;
    // The signal carries two lists, changed properties and removed ones. English gains a check
    // mark, so its toggle type is sent along with the state and the new label.
    EXPECT_NE(properties.find("(" + std::to_string(englishID) + ", {'label': <'English__US'>, 'toggle-type': "
                                                               "<'checkmark'>, 'toggle-state': <1>})"),
              std::string::npos)
        << properties;
    // An unchecked entry has no toggle properties at all. Chinese going from on to off therefore
    // appears in the removed list, with both names, and not as a state of 0.
    EXPECT_NE(properties.find("(" + std::to_string(chineseID) + ", ['toggle-type', 'toggle-state'])"),
              std::string::npos)
        << properties;
    EXPECT_EQ(entryID(reader.layout(), "English__US"), englishID);

    // A new entry: a new layout revision, read afresh.
    const std::string before = reader.layout();
    reader.signals.clear();
    auto help = std::make_shared<MenuItem>("Help", "help");
    // Adds to the menu object the item already holds, so no setMenu is needed, only menuDidChange.
    // One more entry changes the shape, which a property update cannot express.
    menu->addItem(help);
    item->menuDidChange();
    queue_.advance(StatusNotifierStatusBar::menuChangeDelay);
    ASSERT_TRUE(pumpUntil([&] { return !reader.signals.empty(); }));
    EXPECT_EQ(reader.signals[0].rfind("LayoutUpdated ", 0), 0U) << reader.signals[0];
    const std::string after = reader.layout();
    // A layout reads "(revision, (0, {…}, […]))".
    EXPECT_GT(std::atol(after.c_str() + 1), std::atol(before.c_str() + 1)) << before << after;
    EXPECT_GT(entryID(after, "Help"), 0) << after;
    EXPECT_TRUE(console_->errorLines().empty());
}

// A tray started after the program still gets the item, and so does a tray that starts again.
TEST_F(ShellTest, AWatcherThatAppearsLaterTakesTheItemAndReadsItsMenu) {
    REQUIRE_DESKTOP();
    ASSERT_FALSE(Watcher::owned());
    StatusNotifierStatusBar bar(queue_, "kestrova_test_late", console_);
    RecordingTarget target;
    std::shared_ptr<MenuItem> chinese;
    std::shared_ptr<MenuItem> english;
    auto item = bar.makeSquareStatusItem();
    item->setMenu(sampleMenu(target, chinese, english));
    // Waits until the bar has reported that there is no tray, so the first watcher below really
    // does come after that.
    ASSERT_TRUE(pumpUntil([&] { return !console_->errorLines().empty(); }));

    testing::TemporaryDirectory folder;
    for (const char* name : {"first", "second"}) {
        // A file for each watcher: a line left by the first could otherwise pass for a
        // registration with the second. The watcher and reader are destroyed at the end of each
        // turn, so the second turn starts a new tray process.
        const auto itemsFile = folder / name;
        Watcher watcher(itemsFile);
        TrayReader reader;
        ASSERT_TRUE(reader.findItem(itemsFile, [this](const std::function<bool()>& done) { return pumpUntil(done); }))
            << name;
        EXPECT_FALSE(entry(reader.layout(), "Settings…").empty()) << name;
    }
    // Still the one line from before the first watcher: neither losing a tray nor finding one
    // again adds another.
    EXPECT_EQ(console_->errorLines().size(), 1U);
}

// The applications the accessibility registry lists: the bus name of each, by process.
std::multimap<long, std::string> accessibleApplications(const std::function<std::string(const std::string&)>& run) {
    std::string address = commandOutput("dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus "
                                 "org.a11y.Bus.GetAddress");
    // Trims the blanks dbus-send prints around the address. Output of nothing but blanks becomes
    // empty: the first erase clears it, and the second gets npos + 1, which is 0, and is harmless.
    // An empty address gives an empty map.
    address.erase(0, address.find_first_not_of(" \n"));
    address.erase(address.find_last_not_of(" \n") + 1);
    std::multimap<long, std::string> applications;
    if (address.empty()) return applications;
    const std::string children =
        run("gdbus call --address '" + address + "' --dest org.a11y.atspi.Registry --object-path "
            "/org/a11y/atspi/accessible/root --method org.a11y.atspi.Accessible.GetChildren");
    // Unique bus names begin with a colon and object paths with a slash, so "':" finds just the
    // names. From "[(':1.5', '/a')]" the text after the quote up to the next quote is ":1.5".
    for (std::size_t at = children.find("':"); at != std::string::npos; at = children.find("':", at + 1)) {
        const std::string name = children.substr(at + 1, children.find('\'', at + 1) - at - 1);
        const std::string answer =
            run("gdbus call --address '" + address + "' --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                "--method org.freedesktop.DBus.GetConnectionUnixProcessID '" + name + "'");
        // The reply reads "(uint32 4321,)"; skipping the 7 characters of "uint32 " leaves atol at
        // 4321. A connection that has gone by now gives no number and is left out.
        if (const std::size_t number = answer.find("uint32 "); number != std::string::npos) {
            applications.emplace(std::atol(answer.c_str() + number + 7), name);
        }
    }
    return applications;
}

// Screen readers see the shell's windows through GTK's accessibility bridge, which answers on the main thread over
// a connection of its own: libatspi's remembered connection, which the thread reading other applications' fields
// takes, is a different one. Programs we start are not told to keep their accessibility off.
TEST_F(ShellTest, TheShellsWindowsReachScreenReadersOverAConnectionOfTheirOwn) {
    REQUIRE_DESKTOP();
    const char* editor = std::getenv("KESTROVA_FIXTURE_EDITOR_PID");
    if (!editor) GTEST_SKIP() << "the fixture has no editor";
    GtkApplicationShell shell(queue_, console_);
    auto panel = shell.show({"Kestrova accessibility", 320, 120, "A panel of our own", 13, false, "", nullptr});
    ASSERT_TRUE(panel);
    ASSERT_TRUE(pumpUntil([&] { return !commandOutput("xdotool search --onlyvisible --name 'Kestrova accessibility'").empty(); }));
    const auto run = [this](const std::string& command) { return outputWhilePumping(command); };
    std::multimap<long, std::string> applications;
    // The fixture's editor is awaited along with this process: its presence shows that the
    // registry answers and lists applications, so a missing entry for this process means
    // something. `run` pumps inside the condition, which lets this process answer meanwhile.
    ASSERT_TRUE(pumpUntil([&] {
        applications = accessibleApplications(run);
        return applications.count(std::atol(editor)) > 0 && applications.count(::getpid()) > 0;
    })) << "this process is not among the registry's applications";
    EXPECT_EQ(std::getenv("NO_AT_BRIDGE"), nullptr);

    DBusConnection* reader = atspi_get_a11y_bus();
    ASSERT_NE(reader, nullptr);
    const std::string readerName = dbus_bus_get_unique_name(reader);
    // Goes through each connection this process has on the accessibility bus, since it may have
    // more than one. None of those listed as an application may be the one libatspi reads with.
    const auto [first, last] = applications.equal_range(::getpid());
    for (auto it = first; it != last; ++it) EXPECT_NE(it->second, readerName);
    panel->close();
}

TEST_F(ShellTest, AnAlertAnswersTheIndexOfTheButtonClicked) {
    REQUIRE_DESKTOP();
    GtkApplicationShell shell(queue_, console_);
    // Clicks "Second" once the alert is on screen; runs inside the alert's own loop.
    g_timeout_add(50, [](gpointer) -> gboolean {
        // Must be set up before runModal, which does not return until the alert is answered. It
        // tries again every 50 ms while the button is missing or unmapped, and removes itself once
        // a click was started, so the alert gets a single click.
        return clickWidget(findButtonInToplevels("Second")) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }, nullptr);
    const int answer = shell.runModal({AlertStyle::warning, "Replace the text?", "It cannot be undone.",
                                       {"First", "Second", "Third"}});
    // Answers count from 0 in the order the labels were given, so "Second" is 1.
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(findButtonInToplevels("Second"), nullptr); // the alert is gone
}

TEST_F(ShellTest, AUtilityPanelShowsItsContentAndItsButtonRunsOnTheMainQueue) {
    REQUIRE_DESKTOP();
    GtkApplicationShell shell(queue_, console_);
    shell.setActivationPolicy(ApplicationActivationPolicy::accessory);
    EXPECT_EQ(shell.activationPolicy(), ApplicationActivationPolicy::accessory);
    int pressed = 0;
    auto panel = shell.show({"Kestrova update", 320, 120, "Downloading the update…", 13, true, "Cancel download",
                             [&] { ++pressed; }});
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    std::string window;
    ASSERT_TRUE(pumpUntil([&] {
        // xdotool prints one window id to a line and nothing while no such window is visible. The
        // xprop check below uses the first line only.
        window = commandOutput("xdotool search --onlyvisible --name 'Kestrova update'");
        return !window.empty();
    }));
    // Not in the task bar: the application is an accessory.
    EXPECT_NE(commandOutput("xprop -id " + window.substr(0, window.find('\n')) + " _NET_WM_STATE")
                  .find("_NET_WM_STATE_SKIP_TASKBAR"),
              std::string::npos);
    // The wait ends with the first click that was started; whether it reached the button is the
    // next wait's concern.
    ASSERT_TRUE(pumpUntil([&] { return clickWidget(findButtonInToplevels("Cancel download")); }));
    EXPECT_TRUE(pumpUntil([&] { return pressed == 1; }));
    shell.activate(true);
    EXPECT_TRUE(panel->isVisible());
    panel->close();
    // The panel counts as hidden as soon as close() returns, without pumping. The X server learns
    // of it later, so the xdotool check after this has to wait.
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(pumpUntil([&] { return commandOutput("xdotool search --onlyvisible --name 'Kestrova update'").empty(); }));
}

TEST_F(ShellTest, TheFoundUpdateWindowOffersInstallThenShowsProgressAndItsOutcome) {
    REQUIRE_DESKTOP();
    GtkUpdateFoundWindowPresenter presenter(queue_);
    int installs = 0;
    int laters = 0;
    auto window = presenter.show({"Kestrova software update", "Kestrova 0.2.0 is available.", "Faster start.",
                                  "Install", "Later", [&] { ++installs; }, [&] { ++laters; }});
    ASSERT_TRUE(pumpUntil([&] {
        return !commandOutput("xdotool search --onlyvisible --name 'Kestrova software update'").empty();
    }));
    // A button just added may still be settling into place: the click is repeated until it lands.
    const auto clickUntil = [&](const std::string& label, const std::function<bool()>& landed) {
        // Starting one second in the past makes the first click wait about half a second, since
        // 1500 ms must have gone by; that gives a new button time to settle. Later clicks are at
        // least 1.5 s apart, and the time moves only when a click was really started, so a button
        // not yet mapped is tried again on the next turn.
        auto lastClick = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        return pumpUntil([&] {
            if (landed()) return true;
            const auto now = std::chrono::steady_clock::now();
            if (now - lastClick > std::chrono::milliseconds(1500) && clickWidget(findButtonInToplevels(label))) {
                lastClick = now;
            }
            return false;
        });
    };
    ASSERT_TRUE(clickUntil("Install", [&] { return installs >= 1; }));
    EXPECT_EQ(installs, 1);
    window->showProgress("Downloading Kestrova 0.2.0…", 0.5);
    // Checked without pumping in between: showProgress itself must have taken the buttons away,
    // not some later callback.
    EXPECT_EQ(findButtonInToplevels("Install"), nullptr) << "the buttons go while it downloads";
    // -1 is no button's index, so index 0 for "Restart Kestrova" can be told apart from no answer.
    int pressed = -1;
    window->showOutcome("Kestrova 0.2.0 is installed.", {"Restart Kestrova", "Later"},
                        [&](int index) { pressed = index; });
    ASSERT_TRUE(clickUntil("Restart Kestrova", [&] { return pressed == 0; }));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(laters, 0) << "closing after the outcome is not Later";

    // Closed by the window manager before installing: Later.
    auto second = presenter.show({"Kestrova software update", "Kestrova 0.2.0 is available.", "", "Install",
                                  "Later", [&] { ++installs; }, [&] { ++laters; }});
    ASSERT_TRUE(pumpUntil([&] { return second->isVisible(); }));
    // As the window manager's close button does: a delete event, whose default handling destroys the window.
    GList* toplevels = gtk_window_list_toplevels();
    // Titles may be null, so that is tested before the comparison. gtk_window_close only schedules
    // the delete event, so no window is destroyed while the list is walked; the Later callback
    // comes when the wait below pumps.
    for (GList* item = toplevels; item; item = item->next) {
        const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
        if (title && std::string(title) == "Kestrova software update") gtk_window_close(GTK_WINDOW(item->data));
    }
    g_list_free(toplevels);
    EXPECT_TRUE(pumpUntil([&] { return laters == 1; }));
    // Still the one install from the first window: closing the second must not count as choosing
    // Install.
    EXPECT_EQ(installs, 1);
}

} // namespace
} // namespace kestrova
