// An in-process desktop for the facilities this system drives in other applications but Linux here lacks:
// running applications and the front one, their windows and interface elements (text fields with value, caret,
// selection, placeholder, secure flag, frame, which attributes are settable), the pasteboard, posted key events and
// the selected-text service. Tests and the headless run build a desktop, hand its interfaces to the services, and
// assert on what it records. Key events act at once on the focused element of the front application:
// Command-V pastes the pasteboard's text, Command-A selects all, Command-Z undoes our last change, Command-C copies.
// All state is guarded by one lock, so the interfaces may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KestrovaPlatform/Accessibility/AccessibilityAPI.h"
#include "KestrovaPlatform/Accessibility/SelectedTextRetriever.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Keyboard/DesktopContext.h"
#include "KestrovaPlatform/Keyboard/KeyEventPoster.h"
#include "KestrovaPlatform/Pasteboard/Pasteboard.h"
#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "KestrovaPlatform/Workspace/InsertionDesktop.h"
#include "KestrovaPlatform/Workspace/Workspace.h"

namespace kestrova {

class SimulatedDesktop {
public:
    using ElementID = std::uint64_t;

    struct ElementSpec {
        std::string role;
        std::optional<std::string> subrole;
        std::optional<std::string> identifier;
        std::optional<std::string> description;
        std::optional<std::string> title;
        std::optional<std::string> help;
        std::optional<std::string> placeholderValue;
        std::optional<std::string> document;
        std::optional<AXRect> frame;
        // The text model of a field. Ranges count UTF-16 units.
        bool hasText = false;
        std::string text;
        AXRange selection{};
        bool valueReadable = true;         // "AXValue" and "AXSelectedText" answer the text
        bool reportsCharacterCount = false; // "AXNumberOfCharacters"
        bool answersStringForRange = true;
        bool answersBoundsForRange = false;
        bool secure = false; // a password field: its text is never answered
        // A one-line field (an entry): "AXSingleLine" answers true; other text fields answer false. Pasted line
        // breaks are kept either way, as some toolkits' entries keep them as glyphs.
        bool singleLine = false;
        bool valueSettable = false;
        bool selectionSettable = false;
        bool acceptsPaste = true;
        // Virtual seconds each attribute read of this element costs on the accessibility clock.
        double readCostSeconds = 0;
        // Attributes answered as given instead of from the model; a none value makes the attribute missing.
        std::map<std::string, std::optional<AccessibilityValue>, std::less<>> overrides;
    };

    struct ApplicationSpec {
        RunningApplication info;
        // Electron-like: answers no accessibility call until "AXManualAccessibility" is set to true.
        bool requiresManualAccessibility = false;
        bool refusesActivation = false;
        // What Command-C puts on the pasteboard; none copies the focused field's selection.
        std::optional<std::string> copiedText;
        bool ignoresCopy = false;
        // The toolkit the application reports to accessibility clients ("GTK", "Chromium", ...).
        std::optional<std::string> toolkitName;
    };

    // What the window server shows of one window: what a screen capture lists and draws. Frames are Quartz points
    // (origin at the top left of the primary screen, y down), as element frames are.
    struct WindowSnapshot {
        struct Text {
            AXRect frame;
            std::string text;
        };
        ElementID window = 0;
        std::int32_t processIdentifier = 0;
        std::optional<std::string> title;
        std::optional<AXRect> frame;
        int layer = 0;
        bool onScreen = true;
        // Every element inside the window that has a frame and shows text, in tree order: a field's text (its
        // placeholder when empty; nothing for a secure field), else the element's title.
        std::vector<Text> texts;
    };

    struct PostedKey {
        double uptime = 0;
        KeyCode keyCode = 0;
        bool keyDown = true;
        EventFlags flags = 0;
        std::optional<std::int32_t> frontmostProcess;
        bool operator==(const PostedKey&) const = default;
    };

    struct TypedText {
        double uptime = 0;
        std::string text;
        std::optional<std::int32_t> frontmostProcess;
        bool operator==(const TypedText&) const = default;
    };

    explicit SimulatedDesktop(MainQueue& queue);
    ~SimulatedDesktop();
    SimulatedDesktop(const SimulatedDesktop&) = delete;
    SimulatedDesktop& operator=(const SimulatedDesktop&) = delete;

    // The platform interfaces over this desktop; they live as long as it does.
    AccessibilityAPI& accessibility();
    Pasteboard& pasteboard();
    KeyEventPoster& keyEventPoster();
    Workspace& workspace();
    SelectedTextRetriever& selectedTextRetriever();
    // All of the above and the pointer, as insertion takes them.
    InsertionDesktop interfaces();

    // Building the scene.
    void addApplication(ApplicationSpec spec);
    ElementID addWindow(std::int32_t processIdentifier, ElementSpec spec);
    ElementID addElement(ElementID parent, ElementSpec spec);
    // A window's level in the window server (0: normal application windows) and whether it is on screen.
    void setWindowLayer(ElementID window, int layer);
    void setWindowOnScreen(ElementID window, bool onScreen);
    void setFocusedElement(std::int32_t processIdentifier, std::optional<ElementID> element);
    void setFocusedWindow(std::int32_t processIdentifier, std::optional<ElementID> window);
    void setFrontmostApplication(std::optional<std::int32_t> processIdentifier);
    void setAccessibilityTrusted(bool trusted);
    // Element reads with a cost advance this clock (the slow-tree fixture); none leaves time alone.
    void setAccessibilityClock(ManualClock* clock);
    void setMouseLocation(ScreenPoint location);
    ScreenPoint mouseLocation() const;
    void addFile(std::string path);

    // Field state.
    std::string text(ElementID element) const;
    AXRange selection(ElementID element) const;
    // The user's own edit: the caret goes to the end and the undo history of our changes is gone.
    void setText(ElementID element, std::string text);
    void setSelection(ElementID element, AXRange selection);
    std::optional<RunningApplication> application(std::int32_t processIdentifier) const;
    // All windows from front to back: the front application's windows first, then the other applications' with
    // the most recently added in front; within an application, in the order they were added.
    std::vector<WindowSnapshot> windowsFrontToBack() const;

    // Pasteboard.
    // Another application (the user) copies: clears the pasteboard and writes these items.
    void userCopies(std::vector<PasteboardItem> items);
    std::vector<PasteboardItem> pasteboardContents() const;
    void setPasteboardRefusesStrings(bool refuses);
    void setPasteboardRefusesItems(bool refuses);
    void setPasteboardItemsUnreadable(bool unreadable);

    // Selected-text service: its answer to every request (default: nothing), delivered on the main queue.
    void setSelectionServiceAnswer(SelectedTextRetrieval answer);
    int selectionServiceRequestCount() const;

    // What the system did to the desktop.
    std::vector<PostedKey> postedKeys() const;
    std::vector<TypedText> typedTexts() const;
    // Application-level attribute writes, as (process, attribute) in order.
    std::vector<std::pair<std::int32_t, std::string>> applicationAttributeWrites() const;
    std::vector<std::int32_t> activations() const;
    int accessibilityPromptCount() const;

private:
    class AccessibilityAdapter;
    class PasteboardAdapter;
    class KeyAdapter;
    class WorkspaceAdapter;
    class SelectionAdapter;
    struct State;

    std::unique_ptr<State> state_;
    std::unique_ptr<AccessibilityAdapter> accessibility_;
    std::unique_ptr<PasteboardAdapter> pasteboard_;
    std::unique_ptr<KeyAdapter> keys_;
    std::unique_ptr<WorkspaceAdapter> workspace_;
    std::unique_ptr<SelectionAdapter> selection_;
};

} // namespace kestrova
