/*
 * Simulates a desktop in memory: applications with element trees, a pasteboard, key events,
 * activation and a selection service. The state sits in one State object, and five adapters, each
 * serving one platform interface, work on it by reference under its mutex. What goes in through
 * one interface shows up in another: a posted Command-V reads the pasteboard and edits the focused
 * field of the frontmost application, whose new text the accessibility adapter then reports. The
 * SimulatedDesktop methods at the end set the scene and read back what was recorded. Completions
 * are posted to the MainQueue after the mutex is released.
 */
#include "KestrovaPlatform/Simulated/SimulatedDesktop.h"

#include <algorithm>

#include <unicode/unistr.h>

namespace kestrova {

namespace {

constexpr std::uint64_t systemWideID = 1;

// Ranges and lengths here count UTF-16 units, while texts are stored as UTF-8, so range arithmetic
// goes through this conversion. One emoji outside the basic plane is four bytes but two units.
std::u16string utf16(const std::string& text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    return std::u16string(reinterpret_cast<const char16_t*>(unicode.getBuffer()),
                          static_cast<std::size_t>(unicode.length()));
}

// ICU turns half of a surrogate pair into U+FFFD, so a range that cuts through an emoji does not
// keep the half.
std::string utf8(const std::u16string& text) {
    icu::UnicodeString unicode(reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()));
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::int64_t utf16Length(const std::string& text) { return static_cast<std::int64_t>(utf16(text).size()); }

// Pulls a range into the text. With length 5, {3, 10} becomes {3, 2} and {9, 1} becomes {5, 0}.
// The location is settled first, so the upper bound for the length is never negative, as
// std::clamp requires.
AXRange clamped(AXRange range, std::int64_t length) {
    std::int64_t location = std::clamp<std::int64_t>(range.location, 0, length);
    std::int64_t rangeLength = std::clamp<std::int64_t>(range.length, 0, length - location);
    return AXRange{location, rangeLength};
}

// Refuses a bad range where clamped would trim it: of "abc", {1, 2} gives "bc" and {2, 5} gives
// nothing.
std::optional<std::string> substring(const std::string& text, AXRange range) {
    std::u16string units = utf16(text);
    auto length = static_cast<std::int64_t>(units.size());
    // Written as a subtraction because location + length could overflow for a huge length; the
    // earlier tests keep length - location from going negative.
    if (range.location < 0 || range.length < 0 || range.location > length || range.length > length - range.location) {
        return std::nullopt;
    }
    return utf8(units.substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length)));
}

} // namespace

// The helpers in here take no lock; their callers already hold the mutex.
struct SimulatedDesktop::State {
    // One element of a tree. The spec is live state, not just the initial description: edits
    // change its text and selection in place.
    struct Node {
        ElementSpec spec;
        std::int32_t process = 0;
        std::optional<ElementID> parent;
        std::vector<ElementID> children;
        // Marks the root node of an application, whose attributes are answered mostly from the
        // Application record.
        bool isApplication = false;
        // (text, selection) before each of our changes, for Command-Z.
        std::vector<std::pair<std::string, AXRange>> undo;
    };
    struct Application {
        ApplicationSpec spec;
        // Id of the root node in nodes, under which addWindow hangs the windows.
        ElementID element = 0;
        std::optional<ElementID> focusedElement;
        std::optional<ElementID> focusedWindow;
        std::vector<ElementID> windows;
        // Matters only when the spec requires manual accessibility; until it is true, the
        // application's elements answer no reads.
        bool manualAccessibilitySet = false;
        // Order of addition, so later applications' windows lie in front.
        std::uint64_t addedOrder = 0;
    };
    // Kept apart from the nodes and created on the first setter call; a window without an entry
    // keeps the snapshot's own defaults.
    struct WindowServerState {
        int layer = 0;
        bool onScreen = true;
    };
    std::map<ElementID, WindowServerState> windowServer;
    std::uint64_t applicationsAdded = 0;

    explicit State(MainQueue& queue) : queue(queue) {}

    MainQueue& queue;
    // Recursive because addWindow calls addElement while holding it.
    mutable std::recursive_mutex mutex;
    // Ids count up from here, clear of systemWideID and of 0, which addWindow and addElement
    // return when they add nothing.
    ElementID nextID = 100;
    // A std::map does not move its entries on insertion, so a Node pointer stays valid while
    // others are added.
    std::map<ElementID, Node> nodes;
    std::map<std::int32_t, Application> applications;
    // May name a process that was never added, so users look the application up and handle a miss.
    std::optional<std::int32_t> frontmost;
    bool trusted = true;
    ManualClock* accessibilityClock = nullptr;
    ScreenPoint mouse;
    std::set<std::string> files;

    std::vector<PasteboardItem> pasteboardItems;
    // Raised by clearing alone. Writing strings or items leaves it as it is, so a clear followed
    // by a write counts as one change.
    std::int64_t changeCount = 1;
    bool refusesStrings = false;
    bool refusesItems = false;
    // Affects only the pasteboardItems call; reading a string by type still works.
    bool itemsUnreadable = false;

    SelectedTextRetrieval selectionAnswer;
    int selectionRequests = 0;

    std::vector<PostedKey> posted;
    std::vector<TypedText> typed;
    std::vector<std::pair<std::int32_t, std::string>> applicationWrites;
    std::vector<std::int32_t> activations;
    int prompts = 0;

    Node* node(ElementID id) {
        auto found = nodes.find(id);
        return found == nodes.end() ? nullptr : &found->second;
    }
    Application* application(std::int32_t process) {
        auto found = applications.find(process);
        return found == applications.end() ? nullptr : &found->second;
    }
    // The node behind an element, when its application answers accessibility calls; charges the read cost.
    Node* answeringNode(const AccessibilityElement& element) {
        // Without trust nothing answers, and no read cost is charged.
        if (!trusted) return nullptr;
        Node* found = node(element.identifier());
        if (!found) return nullptr;
        Application* owner = application(found->process);
        // An application that requires manual accessibility stays silent, its root node included,
        // until setAttributeValue has turned the flag on.
        if (!owner || (owner->spec.requiresManualAccessibility && !owner->manualAccessibilitySet)) return nullptr;
        // Charged last, so a refused call takes no simulated time. Settable queries, writes and
        // toolkitName that come through here pay the same cost as reads.
        if (accessibilityClock && found->spec.readCostSeconds > 0) accessibilityClock->advance(found->spec.readCostSeconds);
        return found;
    }
    // The target of the Command keys. Null when nothing is frontmost, the application has no
    // focus, or the focused id has no node.
    Node* focusedNodeOfFrontmost() {
        if (!frontmost) return nullptr;
        Application* front = application(*frontmost);
        if (!front || !front->focusedElement) return nullptr;
        return node(*front->focusedElement);
    }
    void clearPasteboard() {
        ++changeCount;
        pasteboardItems.clear();
    }
    void putString(const std::string& text, std::string_view type) {
        // Strings go into the first item. An existing representation of the same type is
        // overwritten, so a type set twice through here appears once.
        if (pasteboardItems.empty()) pasteboardItems.emplace_back();
        auto& representations = pasteboardItems.front().representations;
        auto existing = std::find_if(representations.begin(), representations.end(),
                                     [&](const auto& entry) { return entry.first == type; });
        if (existing != representations.end()) existing->second = text;
        else representations.emplace_back(std::string(type), text);
    }
    std::optional<std::string> pasteboardString(std::string_view type) const {
        for (const PasteboardItem& item : pasteboardItems) {
            for (const auto& [itemType, data] : item.representations) {
                // The first item that has data for the type wins; a representation without data is
                // passed over and the search goes on.
                if (itemType == type && data) return data;
            }
        }
        return std::nullopt;
    }
    // Replaces the selected units and leaves a caret after the insertion. "hello world" with {6,
    // 5} selected and "you" inserted becomes "hello you" with selection {9, 0}. An empty selection
    // makes it a plain insertion at the caret.
    void replaceSelection(Node& field, const std::string& insertion) {
        std::u16string units = utf16(field.spec.text);
        AXRange range = clamped(field.spec.selection, static_cast<std::int64_t>(units.size()));
        // Saved before the text changes, so Command-Z brings back both the text and the old
        // selection.
        field.undo.emplace_back(field.spec.text, field.spec.selection);
        std::u16string inserted = utf16(insertion);
        units.replace(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length), inserted);
        field.spec.text = utf8(units);
        field.spec.selection = AXRange{range.location + static_cast<std::int64_t>(inserted.size()), 0};
    }
    // Carries out the shortcut at once, inside the postKeyEvent call, so its effect is visible
    // when that call returns.
    void commandKey(KeyCode keyCode) {
        if (!frontmost) return;
        Application* front = application(*frontmost);
        Node* field = focusedNodeOfFrontmost();
        switch (keyCode) {
        case 9: // V
            // A field that refuses paste, or a pasteboard without a string, leaves the text and
            // the undo list untouched.
            if (field && field->spec.hasText && field->spec.acceptsPaste) {
                if (auto text = pasteboardString(pasteboardTypeString)) replaceSelection(*field, *text);
            }
            break;
        case 0: // A
            if (field && field->spec.hasText) field->spec.selection = AXRange{0, utf16Length(field->spec.text)};
            break;
        case 6: // Z
            // Each press takes back one step and drops it, so there is no redo. Values set through
            // accessibility are undone here as well, since they push onto the same list.
            if (field && !field->undo.empty()) {
                field->spec.text = field->undo.back().first;
                field->spec.selection = field->undo.back().second;
                field->undo.pop_back();
            }
            break;
        case 8: { // C
            if (!front || front->spec.ignoresCopy) break;
            // A text given in the application's spec wins over the field's selection and needs no
            // focused field.
            std::optional<std::string> copied = front->spec.copiedText;
            // A secure field gives nothing to copy, and neither does a bare caret.
            if (!copied && field && field->spec.hasText && !field->spec.secure && field->spec.selection.length > 0) {
                // Clamped because the selection may come straight from a spec and reach past the
                // text, which substring would refuse.
                copied = substring(field->spec.text, clamped(field->spec.selection, utf16Length(field->spec.text)));
            }
            // With nothing to copy the pasteboard keeps its contents and its change count, which
            // is how a caller can tell that the copy had no effect.
            if (copied) {
                clearPasteboard();
                putString(*copied, pasteboardTypeString);
            }
            break;
        }
        default:
            break;
        }
    }
};

// MARK: Accessibility

class SimulatedDesktop::AccessibilityAdapter final : public AccessibilityAPI {
public:
    explicit AccessibilityAdapter(State& state) : s_(state) {}

    AccessibilityElement applicationElement(std::int32_t processIdentifier) override {
        std::lock_guard lock(s_.mutex);
        // For an unknown process the id is far above those handed out from 100, so the later node
        // lookup finds nothing.
        State::Application* application = s_.application(processIdentifier);
        // Like the real call, an element is made for any identifier; one without an application answers nothing.
        return AccessibilityElement(application ? application->element : 0x7fff0000ULL + static_cast<std::uint32_t>(processIdentifier));
    }

    AccessibilityElement systemWideElement() override { return AccessibilityElement(systemWideID); }

    // Answers in a fixed order: the trust check, the system-wide element, the spec's overrides,
    // application attributes, and then those of ordinary elements. Nothing comes back for an
    // attribute that is unknown or that the element does not have.
    std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement& element,
                                                         std::string_view attribute) override {
        std::lock_guard lock(s_.mutex);
        if (!s_.trusted) return std::nullopt;
        // The system-wide element has no node. It knows only the focused element of the frontmost
        // application, and asking costs no simulated time.
        if (element.identifier() == systemWideID) {
            if (attribute != "AXFocusedUIElement" || !s_.frontmost) return std::nullopt;
            State::Application* front = s_.application(*s_.frontmost);
            if (!front || !front->focusedElement) return std::nullopt;
            // The same gate as in answeringNode, repeated because this path does not go through
            // it.
            if (front->spec.requiresManualAccessibility && !front->manualAccessibilitySet) return std::nullopt;
            return AccessibilityValue(AccessibilityElement(*front->focusedElement));
        }
        State::Node* node = s_.answeringNode(element);
        if (!node) return std::nullopt;
        // Overrides come before the built-in answers, so they can replace an application's
        // attributes or the hidden value of a secure field.
        if (auto override = node->spec.overrides.find(attribute); override != node->spec.overrides.end()) {
            return override->second;
        }
        if (node->isApplication) return applicationAttribute(*node, attribute);
        const ElementSpec& spec = node->spec;
        // Hides the value and the selected text only. A secure field still reports its selection
        // range and, if the spec allows, its character count.
        bool textReadable = spec.hasText && spec.valueReadable && !spec.secure;
        if (attribute == "AXRole") return spec.role.empty() ? std::nullopt : std::optional<AccessibilityValue>(spec.role);
        if (attribute == "AXSubrole") return optionalText(spec.subrole);
        if (attribute == "AXIdentifier") return optionalText(spec.identifier);
        if (attribute == "AXDescription") return optionalText(spec.description);
        if (attribute == "AXTitle") return optionalText(spec.title);
        if (attribute == "AXHelp") return optionalText(spec.help);
        if (attribute == "AXPlaceholderValue") return optionalText(spec.placeholderValue);
        if (attribute == "AXDocument") return optionalText(spec.document);
        if (attribute == "AXParent") {
            if (!node->parent) return std::nullopt;
            return AccessibilityValue(AccessibilityElement(*node->parent));
        }
        if (attribute == "AXChildren") {
            AccessibilityValue::Array children;
            // In order of addition, which is also the order windowsFrontToBack walks them.
            for (ElementID child : node->children) children.emplace_back(AccessibilityElement(child));
            return AccessibilityValue(std::move(children));
        }
        if (attribute == "AXPosition" && spec.frame) return AccessibilityValue(spec.frame->origin);
        if (attribute == "AXSize" && spec.frame) return AccessibilityValue(spec.frame->size);
        if (attribute == "AXValue" && textReadable) return AccessibilityValue(spec.text);
        if (attribute == "AXSelectedText" && textReadable) {
            // After clamping, substring cannot refuse, so a bare caret yields an empty string and
            // not a missing value.
            return optionalText(substring(spec.text, clamped(spec.selection, utf16Length(spec.text))));
        }
        if (attribute == "AXSelectedTextRange" && spec.hasText) return AccessibilityValue(spec.selection);
        if (attribute == "AXSelectedTextRanges" && spec.hasText) {
            return AccessibilityValue(AccessibilityValue::Array{AccessibilityValue(spec.selection)});
        }
        if (attribute == "AXSingleLine" && spec.hasText) return AccessibilityValue(spec.singleLine);
        if (attribute == "AXNumberOfCharacters" && spec.hasText && spec.reportsCharacterCount) {
            // In UTF-16 units, to match the ranges: "né" counts 2 although it takes three bytes.
            return AccessibilityValue(utf16Length(spec.text));
        }
        return std::nullopt;
    }

    std::optional<AccessibilityValue> copyParameterizedAttributeValue(const AccessibilityElement& element,
                                                                      std::string_view attribute,
                                                                      const AccessibilityValue& parameter) override {
        std::lock_guard lock(s_.mutex);
        State::Node* node = s_.answeringNode(element);
        // Null when the parameter holds a type other than a range; the call then goes unanswered.
        const AXRange* range = parameter.get<AXRange>();
        if (!node || !range || !node->spec.hasText) return std::nullopt;
        const ElementSpec& spec = node->spec;
        if (attribute == "AXStringForRange" && spec.answersStringForRange && !spec.secure) {
            // Not clamped, unlike AXSelectedText: a range that reaches past the end gets no answer
            // at all.
            return optionalText(substring(spec.text, *range));
        }
        // With the frame's origin at x 100, the range {3, 4} gives x 124 and width 32. The range
        // is not compared with the text, so one past the end still gets a rectangle.
        if (attribute == "AXBoundsForRange" && spec.answersBoundsForRange && spec.frame) {
            // Fixed-pitch text on one line: 8 points per unit, 16 points high.
            return AccessibilityValue(AXRect{{spec.frame->origin.x + 8.0 * static_cast<double>(range->location),
                                              spec.frame->origin.y},
                                             {8.0 * static_cast<double>(range->length), 16.0}});
        }
        return std::nullopt;
    }

    // Nothing means the element did not answer; false means it answered and the attribute cannot
    // be set.
    std::optional<bool> isAttributeSettable(const AccessibilityElement& element, std::string_view attribute) override {
        std::lock_guard lock(s_.mutex);
        if (!s_.trusted) return std::nullopt;
        State::Node* found = s_.node(element.identifier());
        // Looked up with node and not answeringNode, so an application that still waits for manual
        // accessibility can be asked whether the switch exists.
        if (found && found->isApplication) {
            return attribute == "AXManualAccessibility" || attribute == "AXEnhancedUserInterface";
        }
        State::Node* node = s_.answeringNode(element);
        if (!node) return std::nullopt;
        if (attribute == "AXValue") return node->spec.hasText && node->spec.valueSettable;
        if (attribute == "AXSelectedTextRange") return node->spec.hasText && node->spec.selectionSettable;
        return false;
    }

    // Writes to an application root are recorded and accepted; writes to other elements need a
    // text field and the matching permission in its spec.
    bool setAttributeValue(const AccessibilityElement& element, std::string_view attribute,
                           const AccessibilityValue& value) override {
        std::lock_guard lock(s_.mutex);
        if (!s_.trusted) return false;
        State::Node* found = s_.node(element.identifier());
        // Handled before answeringNode, which would refuse an application whose manual
        // accessibility is still off, and the flag could then never be turned on.
        if (found && found->isApplication) {
            // Recorded whatever the attribute or value, for applicationAttributeWrites to return.
            s_.applicationWrites.emplace_back(found->process, std::string(attribute));
            const bool* flag = value.get<bool>();
            // Only a bool changes the flag, and false silences the application again. A value of
            // another type is still recorded and reported as accepted.
            if (attribute == "AXManualAccessibility" && flag) {
                if (State::Application* application = s_.application(found->process)) {
                    application->manualAccessibilitySet = *flag;
                }
            }
            return true;
        }
        State::Node* node = s_.answeringNode(element);
        if (!node || !node->spec.hasText) return false;
        if (attribute == "AXValue") {
            const std::string* text = value.get<std::string>();
            if (!node->spec.valueSettable || !text) return false;
            // Pushed only once the write is known to be allowed, so a refused one leaves no undo
            // step.
            node->undo.emplace_back(node->spec.text, node->spec.selection);
            node->spec.text = *text;
            // Setting the value leaves the caret at the start, as many fields do; callers move it themselves.
            node->spec.selection = AXRange{0, 0};
            return true;
        }
        if (attribute == "AXSelectedTextRange") {
            const AXRange* range = value.get<AXRange>();
            if (!node->spec.selectionSettable || !range) return false;
            // For "abcd" the range {2, 9} is stored as {2, 2}; the call succeeds, so a caller that
            // needs the exact range has to read it back.
            node->spec.selection = clamped(*range, utf16Length(node->spec.text));
            return true;
        }
        return false;
    }

    std::uint64_t hash(const AccessibilityElement& element) override {
        // Multiplying by an odd constant modulo 2^64 maps distinct ids to distinct hashes, and
        // equal elements hash alike. No state is read, so no lock is taken.
        return element.identifier() * 0x9E3779B97F4A7C15ULL;
    }

    std::optional<std::string> toolkitName(const AccessibilityElement& element) override {
        std::lock_guard lock(s_.mutex);
        State::Node* node = s_.answeringNode(element);
        if (!node) return std::nullopt;
        // The name belongs to the application, so its elements give the same answer at whatever
        // depth.
        State::Application* application = s_.application(node->process);
        return application ? application->spec.toolkitName : std::nullopt;
    }

    bool isProcessTrusted() override {
        std::lock_guard lock(s_.mutex);
        return s_.trusted;
    }

    bool isProcessTrustedWithPrompt() override {
        std::lock_guard lock(s_.mutex);
        // Counts the prompts that would have appeared. Trust does not change here; only
        // setAccessibilityTrusted grants it.
        if (!s_.trusted) ++s_.prompts;
        return s_.trusted;
    }

private:
    // Only a missing text is unanswered; an empty one is returned as an empty string.
    static std::optional<AccessibilityValue> optionalText(const std::optional<std::string>& text) {
        if (!text) return std::nullopt;
        return AccessibilityValue(*text);
    }

    // Reached only after answeringNode, with the mutex held. A focused element or window that is
    // not set falls through to the end and gives no answer.
    std::optional<AccessibilityValue> applicationAttribute(const State::Node& node, std::string_view attribute) {
        State::Application* application = s_.application(node.process);
        if (!application) return std::nullopt;
        if (attribute == "AXRole") return AccessibilityValue("AXApplication");
        if (attribute == "AXTitle") return optionalText(application->spec.info.localizedName);
        if (attribute == "AXFocusedUIElement" && application->focusedElement) {
            return AccessibilityValue(AccessibilityElement(*application->focusedElement));
        }
        if (attribute == "AXFocusedWindow" && application->focusedWindow) {
            return AccessibilityValue(AccessibilityElement(*application->focusedWindow));
        }
        if (attribute == "AXWindows") {
            AccessibilityValue::Array windows;
            for (ElementID window : application->windows) windows.emplace_back(AccessibilityElement(window));
            return AccessibilityValue(std::move(windows));
        }
        if (attribute == "AXChildren") {
            AccessibilityValue::Array children;
            for (ElementID child : node.children) children.emplace_back(AccessibilityElement(child));
            return AccessibilityValue(std::move(children));
        }
        return std::nullopt;
    }

    State& s_;
};

// MARK: Pasteboard

class SimulatedDesktop::PasteboardAdapter final : public Pasteboard {
public:
    explicit PasteboardAdapter(State& state) : s_(state) {}

    std::int64_t changeCount() const override {
        std::lock_guard lock(s_.mutex);
        return s_.changeCount;
    }
    std::optional<std::vector<PasteboardItem>> pasteboardItems() const override {
        std::lock_guard lock(s_.mutex);
        // Nothing here means the items could not be read, which callers can tell from an empty
        // list, meaning an empty pasteboard.
        if (s_.itemsUnreadable) return std::nullopt;
        return s_.pasteboardItems;
    }
    std::int64_t clearContents() override {
        std::lock_guard lock(s_.mutex);
        s_.clearPasteboard();
        return s_.changeCount;
    }
    // Appends to what is there and does not raise the change count; callers that want to replace
    // the contents call clearContents first.
    bool writeObjects(const std::vector<PasteboardItem>& items) override {
        std::lock_guard lock(s_.mutex);
        if (s_.refusesItems) return false;
        for (const PasteboardItem& item : items) {
            PasteboardItem stored;
            for (const auto& entry : item.representations) {
                // Representations without data are dropped. An item that had only such ones is
                // still stored, with no representations.
                if (entry.second) stored.representations.push_back(entry);
            }
            s_.pasteboardItems.push_back(std::move(stored));
        }
        return true;
    }
    bool setString(std::string_view text, std::string_view type) override {
        std::lock_guard lock(s_.mutex);
        if (s_.refusesStrings) return false;
        s_.putString(std::string(text), type);
        return true;
    }
    std::optional<std::string> string(std::string_view type) const override {
        std::lock_guard lock(s_.mutex);
        return s_.pasteboardString(type);
    }

private:
    State& s_;
};

// MARK: Keys, workspace, selection service

class SimulatedDesktop::KeyAdapter final : public KeyEventPoster {
public:
    explicit KeyAdapter(State& state) : s_(state) {}
    bool postKeyEvent(KeyCode keyCode, bool keyDown, EventFlags flags) override {
        std::lock_guard lock(s_.mutex);
        // Recorded before the shortcut runs, with the application that was frontmost at that
        // moment. Key-ups and keys without Command are recorded too.
        s_.posted.push_back(PostedKey{s_.queue.uptime(), keyCode, keyDown, flags, s_.frontmost});
        // Only the key-down acts, so a down and up pair for Command-V pastes once.
        if (keyDown && (flags & eventflags::maskCommand) != 0) s_.commandKey(keyCode);
        return true;
    }
    // Typed text reaches no field here (terminals have none); it is recorded, and reported sent on the queue.
    bool typeText(const std::string& text, std::function<void(bool)> done) override {
        {
            // The inner scope releases the mutex before the completion is posted, so the queue is
            // not entered with it held.
            std::lock_guard lock(s_.mutex);
            s_.typed.push_back(TypedText{s_.queue.uptime(), text, s_.frontmost});
        }
        s_.queue.post([done = std::move(done)] {
            // An empty callback is allowed and skipped.
            if (done) done(true);
        });
        return true;
    }

private:
    State& s_;
};

class SimulatedDesktop::WorkspaceAdapter final : public Workspace {
public:
    explicit WorkspaceAdapter(State& state) : s_(state) {}
    std::optional<RunningApplication> frontmostApplication() const override {
        std::lock_guard lock(s_.mutex);
        if (!s_.frontmost) return std::nullopt;
        State::Application* front = s_.application(*s_.frontmost);
        // The frontmost process may have been set without such an application being added; that
        // reads as no frontmost application.
        if (!front) return std::nullopt;
        return front->spec.info;
    }
    bool activate(const RunningApplication& application) override {
        std::lock_guard lock(s_.mutex);
        // Recorded before the checks, so activations also lists attempts that were refused or
        // named an unknown process.
        s_.activations.push_back(application.processIdentifier);
        State::Application* target = s_.application(application.processIdentifier);
        if (!target || target->spec.refusesActivation) return false;
        s_.frontmost = application.processIdentifier;
        return true;
    }
    bool fileExists(const std::string& path) const override {
        std::lock_guard lock(s_.mutex);
        // Compares the exact path with those given to addFile; the real file system is not
        // consulted.
        return s_.files.contains(path);
    }

private:
    State& s_;
};

class SimulatedDesktop::SelectionAdapter final : public SelectedTextRetriever {
public:
    explicit SelectionAdapter(State& state) : s_(state) {}
    // The answer is copied under the mutex at the time of the request, so a later
    // setSelectionServiceAnswer does not alter one already posted.
    void currentSelection(std::function<void(SelectedTextRetrieval)> completion) override {
        SelectedTextRetrieval answer;
        {
            std::lock_guard lock(s_.mutex);
            ++s_.selectionRequests;
            answer = s_.selectionAnswer;
        }
        s_.queue.post([completion = std::move(completion), answer] { completion(answer); });
    }

private:
    State& s_;
};

// MARK: SimulatedDesktop

SimulatedDesktop::SimulatedDesktop(MainQueue& queue)
    : state_(std::make_unique<State>(queue)),
      accessibility_(std::make_unique<AccessibilityAdapter>(*state_)),
      pasteboard_(std::make_unique<PasteboardAdapter>(*state_)),
      keys_(std::make_unique<KeyAdapter>(*state_)),
      workspace_(std::make_unique<WorkspaceAdapter>(*state_)),
      selection_(std::make_unique<SelectionAdapter>(*state_)) {}

// Defined here, where State and the adapters are complete types, as unique_ptr needs in order to
// delete them.
SimulatedDesktop::~SimulatedDesktop() = default;

AccessibilityAPI& SimulatedDesktop::accessibility() { return *accessibility_; }
Pasteboard& SimulatedDesktop::pasteboard() { return *pasteboard_; }
KeyEventPoster& SimulatedDesktop::keyEventPoster() { return *keys_; }
Workspace& SimulatedDesktop::workspace() { return *workspace_; }
SelectedTextRetriever& SimulatedDesktop::selectedTextRetriever() { return *selection_; }
// The mouse callback captures this and the adapters belong to this object, so the bundle must not
// be used after the desktop is gone.
InsertionDesktop SimulatedDesktop::interfaces() {
    return InsertionDesktop{*accessibility_, *pasteboard_, *keys_, *workspace_, *selection_,
                            [this] { return mouseLocation(); }};
}

void SimulatedDesktop::addApplication(ApplicationSpec spec) {
    std::lock_guard lock(state_->mutex);
    // Read before spec is moved into the record below, since it is needed afterwards as the map
    // key.
    std::int32_t process = spec.info.processIdentifier;
    ElementID element = state_->nextID++;
    // The application gets a node of its own, so its windows have a parent and accessibility calls
    // can address it like other elements.
    State::Node node;
    node.spec.role = "AXApplication";
    node.process = process;
    node.isApplication = true;
    state_->nodes[element] = std::move(node);
    State::Application application;
    application.spec = std::move(spec);
    application.element = element;
    application.addedOrder = ++state_->applicationsAdded;
    state_->applications[process] = std::move(application);
}

// Returns 0 for an unknown process. The new window is both a child of the application's node and
// an entry in its window list, and the first one becomes the focused window.
SimulatedDesktop::ElementID SimulatedDesktop::addWindow(std::int32_t processIdentifier, ElementSpec spec) {
    std::lock_guard lock(state_->mutex);
    State::Application* application = state_->application(processIdentifier);
    if (!application) return 0;
    if (spec.role.empty()) spec.role = "AXWindow";
    ElementID window = addElement(application->element, std::move(spec));
    application->windows.push_back(window);
    if (!application->focusedWindow) application->focusedWindow = window;
    return window;
}

// Returns 0 for an unknown parent. The process is inherited from the parent, which ties a whole
// subtree to one application.
SimulatedDesktop::ElementID SimulatedDesktop::addElement(ElementID parent, ElementSpec spec) {
    std::lock_guard lock(state_->mutex);
    State::Node* parentNode = state_->node(parent);
    if (!parentNode) return 0;
    ElementID element = state_->nextID++;
    State::Node node;
    node.spec = std::move(spec);
    node.process = parentNode->process;
    node.parent = parent;
    parentNode->children.push_back(element);
    state_->nodes[element] = std::move(node);
    return element;
}

// The id is stored without a check, and nothing clears the focus. An unknown process is ignored.
void SimulatedDesktop::setFocusedElement(std::int32_t processIdentifier, std::optional<ElementID> element) {
    std::lock_guard lock(state_->mutex);
    if (State::Application* application = state_->application(processIdentifier)) application->focusedElement = element;
}

void SimulatedDesktop::setFocusedWindow(std::int32_t processIdentifier, std::optional<ElementID> window) {
    std::lock_guard lock(state_->mutex);
    if (State::Application* application = state_->application(processIdentifier)) application->focusedWindow = window;
}

void SimulatedDesktop::setFrontmostApplication(std::optional<std::int32_t> processIdentifier) {
    std::lock_guard lock(state_->mutex);
    state_->frontmost = processIdentifier;
}

void SimulatedDesktop::setAccessibilityTrusted(bool trusted) {
    std::lock_guard lock(state_->mutex);
    state_->trusted = trusted;
}

// The clock is not owned and must outlive its use here. Null turns the read costs off.
void SimulatedDesktop::setAccessibilityClock(ManualClock* clock) {
    std::lock_guard lock(state_->mutex);
    state_->accessibilityClock = clock;
}

void SimulatedDesktop::setMouseLocation(ScreenPoint location) {
    std::lock_guard lock(state_->mutex);
    state_->mouse = location;
}

ScreenPoint SimulatedDesktop::mouseLocation() const {
    std::lock_guard lock(state_->mutex);
    return state_->mouse;
}

void SimulatedDesktop::addFile(std::string path) {
    std::lock_guard lock(state_->mutex);
    state_->files.insert(std::move(path));
}

// Reads the node directly, so neither trust, secure fields nor read costs matter. An unknown id
// gives an empty string.
std::string SimulatedDesktop::text(ElementID element) const {
    std::lock_guard lock(state_->mutex);
    State::Node* node = state_->node(element);
    return node ? node->spec.text : std::string();
}

AXRange SimulatedDesktop::selection(ElementID element) const {
    std::lock_guard lock(state_->mutex);
    State::Node* node = state_->node(element);
    return node ? node->spec.selection : AXRange{};
}

void SimulatedDesktop::setText(ElementID element, std::string text) {
    std::lock_guard lock(state_->mutex);
    if (State::Node* node = state_->node(element)) {
        // Measured before the text is moved away. The caret lands at the end: "héllo" gives {5,
        // 0}, counting units and not its six bytes.
        node->spec.selection = AXRange{utf16Length(text), 0};
        node->spec.text = std::move(text);
        // The new text is a fresh start, so Command-Z cannot go back to what stood there before.
        node->undo.clear();
    }
}

void SimulatedDesktop::setSelection(ElementID element, AXRange selection) {
    std::lock_guard lock(state_->mutex);
    if (State::Node* node = state_->node(element)) node->spec.selection = clamped(selection, utf16Length(node->spec.text));
}

std::optional<RunningApplication> SimulatedDesktop::application(std::int32_t processIdentifier) const {
    std::lock_guard lock(state_->mutex);
    State::Application* application = state_->application(processIdentifier);
    if (!application) return std::nullopt;
    return application->spec.info;
}

void SimulatedDesktop::userCopies(std::vector<PasteboardItem> items) {
    std::lock_guard lock(state_->mutex);
    // Raises the change count by one before the items are replaced, so the copy shows as a single
    // change.
    state_->clearPasteboard();
    state_->pasteboardItems = std::move(items);
}

// Returns the items even while setPasteboardItemsUnreadable makes the adapter withhold them.
std::vector<PasteboardItem> SimulatedDesktop::pasteboardContents() const {
    std::lock_guard lock(state_->mutex);
    return state_->pasteboardItems;
}

// Affects only setString on the adapter; Command-C stores its text through putString and still
// succeeds.
void SimulatedDesktop::setPasteboardRefusesStrings(bool refuses) {
    std::lock_guard lock(state_->mutex);
    state_->refusesStrings = refuses;
}

// Affects only writeObjects; setString and userCopies go on working.
void SimulatedDesktop::setPasteboardRefusesItems(bool refuses) {
    std::lock_guard lock(state_->mutex);
    state_->refusesItems = refuses;
}

void SimulatedDesktop::setPasteboardItemsUnreadable(bool unreadable) {
    std::lock_guard lock(state_->mutex);
    state_->itemsUnreadable = unreadable;
}

void SimulatedDesktop::setSelectionServiceAnswer(SelectedTextRetrieval answer) {
    std::lock_guard lock(state_->mutex);
    state_->selectionAnswer = std::move(answer);
}

int SimulatedDesktop::selectionServiceRequestCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->selectionRequests;
}

std::vector<SimulatedDesktop::PostedKey> SimulatedDesktop::postedKeys() const {
    std::lock_guard lock(state_->mutex);
    return state_->posted;
}

std::vector<SimulatedDesktop::TypedText> SimulatedDesktop::typedTexts() const {
    std::lock_guard lock(state_->mutex);
    return state_->typed;
}

std::vector<std::pair<std::int32_t, std::string>> SimulatedDesktop::applicationAttributeWrites() const {
    std::lock_guard lock(state_->mutex);
    return state_->applicationWrites;
}

std::vector<std::int32_t> SimulatedDesktop::activations() const {
    std::lock_guard lock(state_->mutex);
    return state_->activations;
}

int SimulatedDesktop::accessibilityPromptCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->prompts;
}

void SimulatedDesktop::setWindowLayer(ElementID window, int layer) {
    std::lock_guard lock(state_->mutex);
    // The index operator creates a missing entry with layer 0 and on screen, so setting one
    // property leaves the other at its default.
    state_->windowServer[window].layer = layer;
}

void SimulatedDesktop::setWindowOnScreen(ElementID window, bool onScreen) {
    std::lock_guard lock(state_->mutex);
    state_->windowServer[window].onScreen = onScreen;
}

// Builds one snapshot per window, with the visible texts found beneath it. The layer is reported
// but plays no part in the order.
std::vector<SimulatedDesktop::WindowSnapshot> SimulatedDesktop::windowsFrontToBack() const {
    std::lock_guard lock(state_->mutex);
    std::vector<const State::Application*> order;
    for (const auto& [process, application] : state_->applications) order.push_back(&application);
    // The frontmost application comes first, then the latest added. With A, B and C added in turn
    // and A frontmost, the order is A, C, B. Windows of one application keep their order of
    // addition.
    std::stable_sort(order.begin(), order.end(), [this](const State::Application* a, const State::Application* b) {
        const bool aFront = state_->frontmost == a->spec.info.processIdentifier;
        const bool bFront = state_->frontmost == b->spec.info.processIdentifier;
        if (aFront != bFront) return aFront;
        return a->addedOrder > b->addedOrder;
    });
    std::vector<WindowSnapshot> result;
    for (const State::Application* application : order) {
        for (ElementID windowID : application->windows) {
            const State::Node* window = state_->node(windowID);
            if (!window) continue;
            WindowSnapshot snapshot;
            snapshot.window = windowID;
            snapshot.processIdentifier = application->spec.info.processIdentifier;
            snapshot.title = window->spec.title;
            snapshot.frame = window->spec.frame;
            if (auto found = state_->windowServer.find(windowID); found != state_->windowServer.end()) {
                snapshot.layer = found->second.layer;
                snapshot.onScreen = found->second.onScreen;
            }
            // A stack for a depth-first walk. Children go on in reverse so that the first is
            // popped first: with children a and b, and c under a, the visit order is a, c, b.
            std::vector<ElementID> pending(window->children.rbegin(), window->children.rend());
            while (!pending.empty()) {
                const ElementID id = pending.back();
                pending.pop_back();
                const State::Node* node = state_->node(id);
                if (!node) continue;
                const ElementSpec& spec = node->spec;
                std::optional<std::string> shown;
                if (spec.hasText) {
                    // A secure field shows nothing, not even its placeholder. An empty ordinary
                    // field shows the placeholder if it has one.
                    if (!spec.secure) shown = spec.text.empty() ? spec.placeholderValue : spec.text;
                } else {
                    shown = spec.title;
                }
                // A text without a frame has no place on screen and is left out, as is an empty
                // one.
                if (spec.frame && shown && !shown->empty()) snapshot.texts.push_back({*spec.frame, *shown});
                // Done whether or not the node itself showed a text, so plain containers do not
                // hide what lies inside them.
                pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
            }
            result.push_back(std::move(snapshot));
        }
    }
    return result;
}

} // namespace kestrova
