// A simulated desktop with the applications the insertion tests play: a plain text editor, a chat app whose
// composer only the bottom-input search finds, and an Electron-like app that answers only after
// "AXManualAccessibility" is set. The inserter runs on the desktop's main queue (virtual time).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "KestrovaHost/Insertion/AccessibilityActivator.h"
#include "KestrovaHost/Insertion/FocusedTextInserter.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticsLogger.h"
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova::testing {

// Each simulated application needs a process ID of its own, since windows, focus and lookups are
// addressed by it. The detection tests that add applications count from 1000 upward to stay clear
// of these four.
inline constexpr std::int32_t editorPID = 101;
inline constexpr std::int32_t chatPID = 202;
inline constexpr std::int32_t electronPID = 303;
inline constexpr std::int32_t otherPID = 404;

// Members are built in declaration order and destroyed in reverse, and several hold references to
// earlier ones: the desktop needs the queue, the activator and logger need the clock, and the
// inserter needs nearly all of them. Keep that order when adding a member.
class InsertionDesktopTest : public ::testing::Test {
public:
    using Spec = SimulatedDesktop::ElementSpec;

    // Leaves the editor in front with its field focused. A test that is about another application
    // has to bring that one to the front itself.
    InsertionDesktopTest()
        : desktop(queue),
          activator(desktop.accessibility(), desktop.workspace(), clock),
          logger(temporary / "ContinuousRewrite.jsonl", clock) {
        // The inserter gets this same clock further down, so the time a simulated accessibility
        // read costs counts against the inserter's own limits. The slow tree case depends on it.
        desktop.setAccessibilityClock(&clock);
        buildEditor();
        buildChat();
        buildElectron();
        // Has neither a window nor an element; it serves as an application that can be in front
        // while a different one is the target.
        desktop.addApplication({RunningApplication{otherPID, "com.example.other", "Other", std::nullopt}});
        desktop.setFrontmostApplication(editorPID);
        // The pointer is passed as a function, so a test may move the mouse after construction and
        // the inserter still sees the new place.
        inserter = std::make_unique<FocusedTextInserter>(FocusedTextInserterPlatform{
            desktop.accessibility(), desktop.pasteboard(), desktop.keyEventPoster(), desktop.workspace(),
            desktop.selectedTextRetriever(), urlOpener, queue, activator, [this] { return desktop.mouseLocation(); },
            clock, &logger});
    }

    // The inserter goes while the queue, desktop and logger it refers to are still alive.
    ~InsertionDesktopTest() override { inserter.reset(); }

    // Editable in both ways, by value and by selection. A test that needs a field refusing one of
    // them turns that flag off afterwards, as the chat composer does.
    static Spec field(std::string role, AXRect frame, std::string text = "") {
        Spec spec;
        spec.role = std::move(role);
        spec.frame = frame;
        spec.hasText = true;
        spec.text = std::move(text);
        spec.valueSettable = true;
        spec.selectionSettable = true;
        return spec;
    }
    // Sets no text and no settable flags, so it suits containers; read-only text is made from it
    // by adding text.
    static Spec group(std::string role = "AXGroup", std::optional<AXRect> frame = std::nullopt) {
        Spec spec;
        spec.role = std::move(role);
        spec.frame = frame;
        return spec;
    }

    std::optional<RunningApplication> app(std::int32_t pid) const { return desktop.application(pid); }

    // Keys posted so far as (virtual seconds since the test's start, key code), key-downs only.
    std::vector<std::pair<double, KeyCode>> keyDowns() const {
        // Uptimes are taken relative to the start, so expectations don't depend on where the
        // queue's time begins.
        std::vector<std::pair<double, KeyCode>> downs;
        for (const auto& key : desktop.postedKeys()) {
            if (key.keyDown) downs.emplace_back(key.uptime - start, key.keyCode);
        }
        return downs;
    }

    static PasteboardItem item(std::vector<std::pair<std::string, std::string>> representations) {
        PasteboardItem result;
        for (auto& [type, data] : representations) result.representations.emplace_back(type, data);
        return result;
    }
    // Two items of several types: what the user had copied.
    static std::vector<PasteboardItem> userClipboard() {
        // The length is given because these are raw bytes rather than text: 0x89, three letters,
        // CR and LF make 6. A restore has to bring them back unchanged, along with the split into
        // two items.
        return {item({{"public.utf8-plain-text", "user text"}, {"public.html", "<b>user</b>"}}),
                item({{"public.png", std::string("\x89PNG\r\n", 6)}})};
    }

    TemporaryDirectory temporary;
    ManualMainQueue queue;
    ManualClock clock;
    double start = queue.uptime();
    SimulatedDesktop desktop;
    RecordingWorkspaceURLOpener urlOpener;
    AccessibilityActivator activator;
    ContinuousRewriteDiagnosticsLogger logger;
    std::unique_ptr<FocusedTextInserter> inserter;

    SimulatedDesktop::ElementID editorWindow = 0;
    SimulatedDesktop::ElementID editorField = 0;
    SimulatedDesktop::ElementID chatWindow = 0;
    SimulatedDesktop::ElementID chatComposer = 0;
    SimulatedDesktop::ElementID chatMessage = 0;
    SimulatedDesktop::ElementID electronField = 0;

private:
    // With the field focused, the focused chain has three links: field, window, application.
    void buildEditor() {
        desktop.addApplication({RunningApplication{editorPID, "com.example.TextEditor", "Text Editor", std::nullopt}});
        Spec window = group("AXWindow", AXRect{{0, 0}, {800, 600}});
        window.title = "Notes.txt";
        editorWindow = desktop.addWindow(editorPID, window);
        Spec text = field("AXTextArea", AXRect{{20, 40}, {760, 500}}, "Hello world");
        text.reportsCharacterCount = true;
        text.description = "Body";
        editorField = desktop.addElement(editorWindow, text);
        desktop.setFocusedElement(editorPID, editorField);
    }
    // Nothing is focused here, so the focused chain is empty and the composer has to be found by
    // searching the window.
    void buildChat() {
        desktop.addApplication({RunningApplication{chatPID, "com.example.chat", "Chat", std::nullopt}});
        chatWindow = desktop.addWindow(chatPID, group("AXWindow", AXRect{{100, 100}, {800, 600}}));
        auto history = desktop.addElement(chatWindow, group("AXScrollArea", AXRect{{100, 100}, {800, 450}}));
        Spec message = group("AXStaticText", AXRect{{120, 120}, {400, 40}});
        message.hasText = true;
        message.text = "Lunch at noon?";
        chatMessage = desktop.addElement(history, message);
        // A second editable field near the top of the window, which the search must not take for
        // the composer at y = 560.
        Spec search = field("AXTextField", AXRect{{120, 110}, {300, 24}});
        desktop.addElement(chatWindow, search);
        Spec composer = field("AXTextArea", AXRect{{110, 560}, {700, 40}}, "draft reply");
        // The composer's value can't be set, though its selection can.
        composer.valueSettable = false;
        chatComposer = desktop.addElement(chatWindow, composer);
    }
    // Focus is set from the start, but the trailing true keeps the tree from answering until the
    // attribute named at the top is set.
    void buildElectron() {
        desktop.addApplication({RunningApplication{electronPID, "com.todesktop.example", "Desk", std::nullopt}, true});
        auto window = desktop.addWindow(electronPID, group("AXWindow", AXRect{{0, 0}, {900, 700}}));
        electronField = desktop.addElement(window, field("AXTextArea", AXRect{{10, 600}, {880, 60}}, "old draft"));
        desktop.setFocusedElement(electronPID, electronField);
    }
};

} // namespace kestrova::testing
