/*
 * Answers questions about other applications' interface elements, asked with AX attribute names,
 * by translating them into AT-SPI calls. A public method that queries or changes an element copies
 * its arguments and a shared pointer to Core into a closure, runs it on the accessibility thread
 * and waits for a limited time. In Core, the number in a handle leads through `entries` to a
 * GObject, while guarded and beginCall time the calls so that a slow application is left alone for
 * a while. Offsets are converted between the interface's UTF-16 units and AT-SPI's code points.
 * Core's maps have no lock, so they must be touched on that thread only.
 */
#include "KestrovaPlatform/Linux/AtspiAccessibility.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <array>
#include <chrono>
#include <map>
#include <utility>

#include "KestrovaPlatform/Linux/Internal/AtspiThread.h"
#include "KestrovaPlatform/Linux/Internal/UnicodeOffsets.h"

namespace kestrova {

using linuxdesktop::AtspiThread;
using linuxdesktop::codePointOffsetFromUTF16;
using linuxdesktop::utf16Length;
using linuxdesktop::utf16OffsetFromCodePoints;

namespace {

// Numbers given to other elements start at 2 (see nextIdentifier), so none can collide with this
// one.
constexpr std::uint64_t systemWideIdentifier = 1;
// Bounds the climb through parents in the AXWindow attribute: each step costs calls into the
// application, and a tree whose parents form a loop would otherwise never end it.
constexpr std::size_t maximumAncestorDepth = 64;
// A call into an application that took this long has all but reached libatspi's own timeout: the application is
// treated as frozen from then on (for `unresponsiveSeconds`).
constexpr double slowCallSeconds = 0.75 * AtspiThread::callTimeoutSeconds;

// Thrown between two calls of one operation once the first has marked its application unresponsive; the operation
// (see Core::guarded) then answers nothing without making its remaining calls.
struct ApplicationUnresponsive {};

// Seconds on the steady clock, so setting the system time neither lengthens nor shortens an
// application's time out of use. Values compare only with other results of this function.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Owns one reference of a GObject.
template <typename T>
struct GRef {
    T* object = nullptr;
    GRef() = default;
    // Takes over a reference that the caller already owns and adds none. A borrowed pointer needs
    // g_object_ref first, or it is released once too often.
    explicit GRef(T* adopted) : object(adopted) {}
    GRef(const GRef& other) : object(other.object) { if (object) g_object_ref(object); }
    GRef(GRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
    // The parameter is already a copy or a moved value; after the swap it carries the old object
    // away and releases it. Assigning an object to itself works for the same reason.
    GRef& operator=(GRef other) { std::swap(object, other.object); return *this; }
    ~GRef() { if (object) g_object_unref(object); }
    T* get() const { return object; }
    explicit operator bool() const { return object != nullptr; }
};

// Owns the error of the latest GLib call and frees it at the end of the scope.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() { if (error) g_error_free(error); }
    // Clears an earlier error first, because GLib expects an empty location. As a result failed()
    // speaks of the most recent call that was given out(), not of the whole series.
    GError** out() { if (error) { g_error_free(error); error = nullptr; } return &error; }
    bool failed() const { return error != nullptr; }
};

// Takes ownership of the string and frees it with g_free. Null becomes nothing, while an empty
// string stays an empty string; optionalText is the one that treats both alike.
std::optional<std::string> takeString(gchar* text) {
    if (!text) return std::nullopt;
    std::string result(text);
    g_free(text);
    return result;
}

// These are the same five roles that mappedRole calls AXWindow. Keep both in step, or the window
// attributes will disagree with the role reported.
bool isWindowRole(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG
        || role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

// None of these roles is in mappedRole's table, so a role taken out here would be reported as
// AXUnknown unless it is added there.
bool isTextRole(AtspiRole role) {
    return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT
        || role == ATSPI_ROLE_DOCUMENT_TEXT || role == ATSPI_ROLE_PARAGRAPH || role == ATSPI_ROLE_TERMINAL
        || role == ATSPI_ROLE_EDITBAR || role == ATSPI_ROLE_SPIN_BUTTON;
}

// AT-SPI roles as the interface names them; text roles are decided by their states (see roleName).
const char* mappedRole(AtspiRole role) {
    // Built once, on the first call. Several roles share a name, so the mapping cannot be turned
    // round.
    static const std::map<AtspiRole, const char*> table{
        {ATSPI_ROLE_APPLICATION, "AXApplication"}, {ATSPI_ROLE_FRAME, "AXWindow"},
        {ATSPI_ROLE_WINDOW, "AXWindow"}, {ATSPI_ROLE_DIALOG, "AXWindow"}, {ATSPI_ROLE_ALERT, "AXWindow"},
        {ATSPI_ROLE_FILE_CHOOSER, "AXWindow"}, {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
        {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"}, {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
        {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"}, {ATSPI_ROLE_COMBO_BOX, "AXComboBox"},
        {ATSPI_ROLE_LABEL, "AXStaticText"}, {ATSPI_ROLE_STATIC, "AXStaticText"},
        {ATSPI_ROLE_MENU_BAR, "AXMenuBar"}, {ATSPI_ROLE_MENU, "AXMenu"}, {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
        {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"}, {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
        {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"}, {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
        {ATSPI_ROLE_LIST, "AXList"}, {ATSPI_ROLE_LIST_BOX, "AXList"}, {ATSPI_ROLE_TABLE, "AXTable"},
        {ATSPI_ROLE_TREE, "AXOutline"}, {ATSPI_ROLE_TREE_TABLE, "AXOutline"},
        {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"}, {ATSPI_ROLE_LINK, "AXLink"}, {ATSPI_ROLE_IMAGE, "AXImage"},
        {ATSPI_ROLE_TOOL_BAR, "AXToolbar"}, {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
        {ATSPI_ROLE_SLIDER, "AXSlider"}, {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
        {ATSPI_ROLE_HEADING, "AXHeading"}, {ATSPI_ROLE_PANEL, "AXGroup"}, {ATSPI_ROLE_FILLER, "AXGroup"},
        {ATSPI_ROLE_SECTION, "AXGroup"}, {ATSPI_ROLE_FORM, "AXGroup"}, {ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup"},
        {ATSPI_ROLE_PAGE_TAB, "AXRadioButton"}, {ATSPI_ROLE_STATUS_BAR, "AXGroup"},
    };
    auto found = table.find(role);
    // ATSPI_ROLE_INVALID ends here too, so an element whose role could not be read is reported as
    // AXUnknown.
    return found == table.end() ? "AXUnknown" : found->second;
}

} // namespace

// Everything below runs on the accessibility thread only.
struct AtspiAccessibility::Core {
    // What a handle's number stands for. Ordinary elements have an object from the start and
    // process id 0; application elements made by process id may have no object yet.
    struct Entry {
        GRef<AtspiAccessible> object;
        // An application element asked for by process id: resolved again on each use until the application exists.
        std::int32_t processIdentifier = 0;
        // The object's role once asked (an element's role does not change); invalid until then.
        AtspiRole role = ATSPI_ROLE_INVALID;
    };

    // Called on the accessibility thread, so whatever the application supplies here has to work
    // there.
    std::function<std::optional<std::int32_t>()> frontProcess;
    // Entries are added and not removed, so a handle keeps its meaning, and its object a
    // reference, as long as Core lives.
    std::map<std::uint64_t, Entry> entries;
    // Lets an object met again by another route get the number it already has, so equal elements
    // have equal identifiers.
    std::map<std::pair<std::string, std::string>, std::uint64_t> identifiers; // (bus name, path) -> identifier
    std::map<std::int32_t, std::uint64_t> applicationIdentifiers;
    // Times are on the clock of now(). An entry whose time has passed stays in place and simply no
    // longer counts.
    std::map<std::string, double> unresponsiveUntil; // bus name -> time
    // The operation under way (one at a time, on this thread): which application it calls into, and when its
    // current call began.
    struct Operation {
        std::string bus;
        double callStartedAt = 0;
    };
    std::optional<Operation> operation;
    std::uint64_t nextIdentifier = 2;
    // The element that last gained the focus in each application (by bus name), from the focus events: finding it
    // by a Collection match walks the whole tree inside the application, which costs hundreds of milliseconds on
    // a tree of thousands of nodes.
    std::map<std::string, GRef<AtspiAccessible>> focusedByBus;
    AtspiEventListener* focusListener = nullptr;

    ~Core() {
        // The listener carries a raw pointer to this Core, so it has to be deregistered before the
        // maps it writes to are destroyed.
        if (focusListener) {
            atspi_event_listener_deregister(focusListener, "object:state-changed:focused", nullptr);
            g_object_unref(focusListener);
        }
    }

    static void onFocusEvent(AtspiEvent* event, void* data) {
        auto* core = static_cast<Core*>(data);
        // Only a gain of focus (detail1 equal to 1) is recorded. A loss leaves the old entry in
        // place, and focusedElement finds out by asking the element for its state.
        if (event->source && event->detail1 == 1) {
            // The event owns its source and is freed below, so the map needs a reference of its
            // own.
            core->focusedByBus[key(event->source).first] =
                GRef<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
        }
        // The callback owns the event it is given, also when it had no use for it.
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    // Registers once, at the first question about focus, and later calls return at once. If
    // registration fails, focusedElement can still find its answer through the Collection search.
    void listenForFocus() {
        if (focusListener) return;
        focusListener = atspi_event_listener_new(&Core::onFocusEvent, this, nullptr);
        GErrorHolder error;
        atspi_event_listener_register(focusListener, "object:state-changed:focused", error.out());
    }

    // A path is unique only within one bus connection, hence the pair. Missing parts become empty
    // strings. Besides building the key, this makes sure that the application's private connection
    // is dispatched on this thread.
    static std::pair<std::string, std::string> key(AtspiAccessible* object) {
        auto* base = ATSPI_OBJECT(object);
        // The application's private connection, opened by libatspi on the default context, is dispatched here.
        if (base->app && base->app->bus) AtspiThread::shared().dispatchHere(base->app->bus);
        std::string bus = (base->app && base->app->bus_name) ? base->app->bus_name : "";
        return {bus, base->path ? base->path : ""};
    }

    // Gives an object its handle, the existing one if its bus name and path are known. The pointer
    // is only borrowed: a new entry takes its own reference and the caller keeps the duty to
    // release its own.
    AccessibilityElement element(AtspiAccessible* object) {
        if (!object) return {};
        auto objectKey = key(object);
        if (auto found = identifiers.find(objectKey); found != identifiers.end()) return AccessibilityElement(found->second);
        std::uint64_t identifier = nextIdentifier++;
        identifiers.emplace(objectKey, identifier);
        entries[identifier].object = GRef<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(object)));
        return AccessibilityElement(identifier);
    }

    // For objects whose reference the caller hands over. `held` releases it on return, by which
    // time a new entry has taken another.
    AccessibilityElement adopt(AtspiAccessible* owned) {
        GRef<AtspiAccessible> held(owned);
        return element(owned);
    }

    // Walks the desktop's children, which are the applications on the accessibility bus, until one
    // has the process id. Nothing is returned when none matches.
    GRef<AtspiAccessible> applicationByProcess(std::int32_t processIdentifier) {
        GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
        if (!desktop) return {};
        GErrorHolder error;
        const int count = atspi_accessible_get_child_count(desktop.get(), error.out());
        for (int index = 0; index < count; ++index) {
            GRef<AtspiAccessible> application(atspi_accessible_get_child_at_index(desktop.get(), index, error.out()));
            // A child may be missing if its application left the bus since the count was taken. An
            // application marked unresponsive is skipped, so it counts as not found until its mark
            // expires.
            if (!application || isUnresponsive(application.get())) continue;
            const guint process = atspi_accessible_get_process_id(application.get(), error.out());
            // out() cleared any earlier error, so this tests the process id query alone; without
            // the test, a failed query's result could be taken for a process id.
            if (!error.failed() && static_cast<std::int32_t>(process) == processIdentifier) return application;
        }
        return {};
    }

    // Runs `body` as one guarded operation (see guarded) on the object behind an element; nothing for an unknown
    // element or an application not on the bus.
    template <typename Body>
    auto onObject(const AccessibilityElement& handle, Body body) -> decltype(body(nullptr)) {
        using Answer = decltype(body(nullptr));
        auto found = entries.find(handle.identifier());
        if (found == entries.end()) return Answer{};
        Entry& entry = found->second;
        // Only entries made by process id take this path. Other elements keep the object they were
        // created with.
        if (entry.processIdentifier != 0) {
            // An application asked for by process id may have ended (and come back) since it was found.
            if (entry.object && !isUnresponsive(entry.object.get())) {
                AtspiAccessible* application = entry.object.get();
                // Asks the role just to see whether the object still answers. There are three
                // outcomes: true for an answer, false for an error, and nothing when guarded gave
                // the operation up.
                const std::optional<bool> answered = guarded(application, [&]() -> std::optional<bool> {
                    GErrorHolder error;
                    beginCall();
                    atspi_accessible_get_role(application, error.out());
                    return !error.failed();
                });
                // Only an error drops the object. An empty result means that the application was
                // too slow, which does not show that it has ended, so the object is kept.
                if (answered == false) entry.object = {};
            }
            // Looks the process up again, either because it was never found or because its old
            // object was just dropped. If it is still absent, the entry stays empty and the next
            // use tries once more.
            if (!entry.object) entry.object = applicationByProcess(entry.processIdentifier);
        }
        // A separate reference keeps the object alive through `body`, whatever happens to the
        // entry meanwhile.
        GRef<AtspiAccessible> held = entry.object;
        // The system-wide entry has neither object nor process id and ends here, which is why
        // attribute() deals with that handle before it calls onObject.
        if (!held) return Answer{};
        return guarded(held.get(), [&] { return body(held.get()); });
    }

    bool isUnresponsive(AtspiAccessible* object) {
        auto found = unresponsiveUntil.find(key(object).first);
        return found != unresponsiveUntil.end() && now() < found->second;
    }

    // Runs one operation on an object of an application: nothing when the application is marked unresponsive, and
    // the application is marked at the operation's first call that (all but) timed out, after which the operation
    // makes no further call. An operation begun inside another belongs to the outer one.
    template <typename Body>
    auto guarded(AtspiAccessible* object, Body body) -> decltype(body()) {
        using Answer = decltype(body());
        // Answer{} is the type's empty value: no value for an optional, false for bool. Callers
        // cannot tell it from a plain lack of an answer.
        if (isUnresponsive(object)) return Answer{};
        // A nested operation leaves timing, cleanup and the catch to the outer one. If a call
        // inside it is too slow, the exception passes through and ends the outer operation as
        // well.
        if (operation) return body();
        // The clock starts here, so the first beginCall measures only the time since the operation
        // began.
        operation = Operation{key(object).first, now()};
        try {
            Answer answer = body();
            // The last call counts too; what it answered, however late, stands.
            if (now() - operation->callStartedAt >= slowCallSeconds) markUnresponsive(operation->bus);
            operation.reset();
            return answer;
        } catch (const ApplicationUnresponsive&) {
            // Must be cleared on this way out too; otherwise the next operation would be taken for
            // a nested one and run with an old start time and bus name.
            operation.reset();
            return Answer{};
        }
    }

    // Marks the whole application, since all its elements share the bus name. A new mark replaces
    // the old one and starts the time again.
    void markUnresponsive(const std::string& bus) {
        unresponsiveUntil[bus] = now() + AtspiAccessibility::unresponsiveSeconds;
    }

    // Called right before each call into the application of the operation under way: when the previous call took
    // as long as a timeout, the application is marked and the operation ends here.
    void beginCall() {
        // Calls made outside an operation are not timed.
        if (!operation) return;
        const double at = now();
        // Measures from the start of the previous call to now, so local work in between counts
        // too. If the call timeout were 1 second, a gap of 0.75 seconds would be enough to mark
        // the application.
        if (at - operation->callStartedAt >= slowCallSeconds) {
            markUnresponsive(operation->bus);
            throw ApplicationUnresponsive{};
        }
        operation->callStartedAt = at;
    }

    // Every read of an element asks its role first (an application answers other attributes, a password field
    // hides its text): asked of the application once per element handed out, then kept.
    AtspiRole role(AtspiAccessible* object) {
        Entry* entry = nullptr;
        // An object without a handle has no entry to cache in, so its role is asked of the
        // application each time.
        if (auto known = identifiers.find(key(object)); known != identifiers.end()) {
            // The entry must hold this very proxy: another object with the same bus name and path
            // neither reads nor fills the cached role.
            if (auto found = entries.find(known->second); found != entries.end() && found->second.object.get() == object) {
                entry = &found->second;
                if (entry->role != ATSPI_ROLE_INVALID) return entry->role;
            }
        }
        GErrorHolder error;
        beginCall();
        AtspiRole value = atspi_accessible_get_role(object, error.out());
        // A failure is not stored, so the next read asks again instead of keeping the invalid role
        // for good.
        if (error.failed()) return ATSPI_ROLE_INVALID;
        if (entry) entry->role = value;
        return value;
    }

    // An element's states as one call reads them (none when it answers nothing).
    GRef<AtspiStateSet> stateSet(AtspiAccessible* object) {
        beginCall();
        return GRef<AtspiStateSet>(atspi_accessible_get_state_set(object));
    }

    // A missing state set counts as having no states, so callers need no null test.
    static bool contains(const GRef<AtspiStateSet>& states, AtspiStateType state) {
        return states && atspi_state_set_contains(states.get(), state);
    }

    // Costs a call each time. Where two states of one element matter, read stateSet once and use
    // contains, so that both come from the same moment.
    bool hasState(AtspiAccessible* object, AtspiStateType state) { return contains(stateSet(object), state); }

    bool isPassword(AtspiAccessible* object) {
        return role(object) == ATSPI_ROLE_PASSWORD_TEXT;
    }

    // Empty when the object does not offer the Text interface, which is how callers recognise
    // elements without text.
    GRef<AtspiText> textInterface(AtspiAccessible* object) {
        beginCall();
        return GRef<AtspiText>(atspi_accessible_get_text_iface(object));
    }

    std::optional<std::string> fullText(AtspiText* text) {
        GErrorHolder error;
        beginCall();
        // The range 0 to -1 means the whole text. An empty field gives an empty string, and only a
        // failed call gives nothing.
        auto value = takeString(atspi_text_get_text(text, 0, -1, error.out()));
        if (error.failed()) return std::nullopt;
        return value.value_or("");
    }

    std::optional<AXRect> extents(AtspiAccessible* object) {
        // Two calls into the application, one for the interface and one for the rectangle, so each
        // gets its own beginCall.
        beginCall();
        GRef<AtspiComponent> component(atspi_accessible_get_component_iface(object));
        if (!component) return std::nullopt;
        GErrorHolder error;
        beginCall();
        AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out());
        if (!rect) return std::nullopt;
        AXRect frame{{double(rect->x), double(rect->y)}, {double(rect->width), double(rect->height)}};
        // Freed before the error test, so that both ways out release it.
        g_free(rect);
        if (error.failed()) return std::nullopt;
        return frame;
    }

    // The selection (or the caret) in code points.
    std::optional<std::pair<int, int>> selectionInCodePoints(AtspiText* text) {
        GErrorHolder error;
        beginCall();
        const int count = atspi_text_get_n_selections(text, error.out());
        // Only the first selection is read, even if the application reports several.
        if (!error.failed() && count > 0) {
            beginCall();
            AtspiRange* range = atspi_text_get_selection(text, 0, error.out());
            if (range && !error.failed()) {
                // The ends may come in reverse order, so they are sorted: 7 and 3 become (3, 7).
                // Callers subtract the first from the second and need a length that is not
                // negative.
                std::pair<int, int> answer{std::min(range->start_offset, range->end_offset),
                                           std::max(range->start_offset, range->end_offset)};
                g_free(range);
                return answer;
            }
            g_free(range);
        }
        // Reached without a usable selection. The caret at 5 is then reported as (5, 5), a
        // selection of length zero; a negative offset means that no caret is known.
        beginCall();
        const int caret = atspi_text_get_caret_offset(text, error.out());
        if (error.failed() || caret < 0) return std::nullopt;
        return std::pair<int, int>{caret, caret};
    }

    // Tries the remembered element first and searches only when that fails. The bus name is the
    // key, so each application has its own remembered element.
    std::optional<AccessibilityElement> focusedElement(AtspiAccessible* application) {
        listenForFocus();
        const std::string bus = key(application).first;
        if (auto known = focusedByBus.find(bus); known != focusedByBus.end()) {
            // One call confirms that the remembered element still has the focus, since a loss of
            // focus is not recorded. If it does not, the entry is dropped and the search decides.
            if (hasState(known->second.get(), ATSPI_STATE_FOCUSED)) return element(known->second.get());
            focusedByBus.erase(known);
        }
        auto matched = focusedElementByCollection(application);
        if (matched) {
            if (auto found = entries.find(matched->identifier()); found != entries.end() && found->second.object) {
                // Remembers the search result, so the next question costs a state check instead of
                // another search.
                focusedByBus[bus] = found->second.object;
            }
        }
        return matched;
    }

    std::optional<AccessibilityElement> focusedElementByCollection(AtspiAccessible* application) {
        GRef<AtspiCollection> collection(atspi_accessible_get_collection_iface(application));
        if (!collection) return std::nullopt;
        // The rule asks for the focused state alone; attributes, roles and interfaces are passed
        // as empty criteria.
        AtspiStateSet* states = atspi_state_set_new(nullptr);
        atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
        AtspiMatchRule* rule = atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr,
                                                    ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                    nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
        // The rule holds its own reference to the states, so ours can go now.
        g_object_unref(states);
        GErrorHolder error;
        beginCall();
        // Asks for at most one match, as an application has one focused element to report.
        GArray* matches = atspi_collection_get_matches(collection.get(), rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                       1, TRUE, error.out());
        g_object_unref(rule);
        std::optional<AccessibilityElement> answer;
        if (matches) {
            // The references in the array belong to us: the first passes to adopt, any others are
            // released one by one, because g_array_free frees the storage and not the objects.
            if (matches->len > 0) answer = adopt(g_array_index(matches, AtspiAccessible*, 0));
            for (guint index = 1; index < matches->len; ++index) g_object_unref(g_array_index(matches, AtspiAccessible*, index));
            g_array_free(matches, TRUE);
        }
        return answer;
    }

    // Makes one call for the count and one for each child, each with its own beginCall, so an
    // application that freezes midway ends the operation instead of costing a timeout per child.
    std::vector<GRef<AtspiAccessible>> children(AtspiAccessible* object) {
        std::vector<GRef<AtspiAccessible>> list;
        GErrorHolder error;
        beginCall();
        const int count = atspi_accessible_get_child_count(object, error.out());
        // Stops at the first failed call and keeps the children read so far; a child that is null
        // without an error is skipped.
        for (int index = 0; index < count && !error.failed(); ++index) {
            beginCall();
            GRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(object, index, error.out()));
            if (child) list.push_back(std::move(child));
        }
        return list;
    }

    // A field that holds one line only. Toolkits mark it with the single-line state; an entry or password field
    // that carries neither state is one line too, but an entry marked multi-line (a browser's textarea) is not.
    static bool isSingleLine(const GRef<AtspiStateSet>& states, AtspiRole value) {
        const bool single = contains(states, ATSPI_STATE_SINGLE_LINE);
        const bool multi = contains(states, ATSPI_STATE_MULTI_LINE);
        // Single-line wins if both states are set. With neither, the role decides: an entry counts
        // as one line, a plain text element does not.
        if (single || multi) return single;
        return value == ATSPI_ROLE_ENTRY || value == ATSPI_ROLE_PASSWORD_TEXT;
    }

    // Combines role and states into one name. An editable entry marked multi-line becomes
    // AXTextArea, the same entry without that mark AXTextField, and a text element that cannot be
    // edited AXStaticText.
    std::string roleName(AtspiAccessible* object) {
        const AtspiRole value = role(object);
        // Settled before any state is read, so a password field is a text field even when it is
        // not editable. Its subrole tells it apart.
        if (value == ATSPI_ROLE_PASSWORD_TEXT) return "AXTextField";
        if (isTextRole(value)) {
            // Whether the field is editable and whether it holds one line come from one reading of its states.
            const GRef<AtspiStateSet> states = stateSet(object);
            if (!contains(states, ATSPI_STATE_EDITABLE)) return "AXStaticText";
            // isSingleLine falls back to one line only for entries and password fields, so a spin
            // button without the single-line state would otherwise be called a text area.
            if (value == ATSPI_ROLE_SPIN_BUTTON) return "AXTextField";
            return isSingleLine(states, value) ? "AXTextField" : "AXTextArea";
        }
        return mappedRole(value);
    }

    // Handles the attributes of an application object; elementAttribute serves all other roles.
    // Names that are not listed give nothing.
    std::optional<AccessibilityValue> applicationAttribute(AtspiAccessible* application, std::string_view attribute) {
        GErrorHolder error;
        if (attribute == "AXRole") return AccessibilityValue("AXApplication");
        if (attribute == "AXTitle") {
            beginCall();
            return optionalText(takeString(atspi_accessible_get_name(application, error.out())));
        }
        if (attribute == "AXFocusedUIElement") {
            if (auto focused = focusedElement(application)) return AccessibilityValue(*focused);
            return std::nullopt;
        }
        if (attribute == "AXWindows" || attribute == "AXChildren" || attribute == "AXFocusedWindow") {
            AccessibilityValue::Array windows;
            std::optional<AccessibilityElement> active;
            for (const auto& child : children(application)) {
                // AXChildren keeps every child; the other two attributes keep windows only.
                if (attribute != "AXChildren" && !isWindowRole(role(child.get()))) continue;
                if (!active && hasState(child.get(), ATSPI_STATE_ACTIVE)) active = element(child.get());
                windows.emplace_back(element(child.get()));
            }
            if (attribute != "AXFocusedWindow") return AccessibilityValue(std::move(windows));
            if (active) return AccessibilityValue(*active);
            // When no window is marked active, the first one stands in as the focused window.
            if (!windows.empty()) return windows.front();
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Treats an empty string like a missing one, so callers never receive an empty title,
    // description, identifier or placeholder.
    static std::optional<AccessibilityValue> optionalText(std::optional<std::string> text) {
        if (!text || text->empty()) return std::nullopt;
        return AccessibilityValue(std::move(*text));
    }

    std::optional<AccessibilityValue> attribute(const AccessibilityElement& handle, std::string_view attribute) {
        // The system-wide element answers a single attribute: the front process id leads to its
        // application on the bus, and that to its focused element. If any step finds nothing, so
        // does the attribute.
        if (handle.identifier() == systemWideIdentifier) {
            if (attribute != "AXFocusedUIElement" || !frontProcess) return std::nullopt;
            const std::optional<std::int32_t> front = frontProcess();
            if (!front) return std::nullopt;
            GRef<AtspiAccessible> application = applicationByProcess(*front);
            if (!application) return std::nullopt;
            // This path does not go through onObject, so it has to open the guarded operation
            // itself; without it the calls below would not be timed.
            return guarded(application.get(), [&]() -> std::optional<AccessibilityValue> {
                if (auto focused = focusedElement(application.get())) return AccessibilityValue(*focused);
                return std::nullopt;
            });
        }
        return onObject(handle, [&](AtspiAccessible* target) -> std::optional<AccessibilityValue> {
            // The role decides which set of attributes applies. It is cached for elements that
            // have a handle, so this seldom costs a call.
            if (role(target) == ATSPI_ROLE_APPLICATION) return applicationAttribute(target, attribute);
            return elementAttribute(target, attribute);
        });
    }

    // Each test returns as soon as its attribute is served. Those that need no text come first, so
    // the Text interface is asked for only when the name has matched none of them.
    std::optional<AccessibilityValue> elementAttribute(AtspiAccessible* target, std::string_view attribute) {
        GErrorHolder error;
        if (attribute == "AXRole") return AccessibilityValue(roleName(target));
        if (attribute == "AXSubrole") {
            // roleName reports the same field as AXTextField; this subrole is what tells callers
            // that its text is withheld.
            if (isPassword(target)) return AccessibilityValue("AXSecureTextField");
            // A terminal's text is its screen: insertion must not paste into it as into a field.
            if (role(target) == ATSPI_ROLE_TERMINAL) return AccessibilityValue("AXTerminal");
            return std::nullopt;
        }
        if (attribute == "AXTitle") {
            beginCall();
            return optionalText(takeString(atspi_accessible_get_name(target, error.out())));
        }
        if (attribute == "AXDescription") {
            beginCall();
            return optionalText(takeString(atspi_accessible_get_description(target, error.out())));
        }
        if (attribute == "AXIdentifier") {
            beginCall();
            return optionalText(takeString(atspi_accessible_get_accessible_id(target, error.out())));
        }
        if (attribute == "AXPlaceholderValue") {
            beginCall();
            GHashTable* attributes = atspi_accessible_get_attributes(target, error.out());
            if (!attributes) return std::nullopt;
            std::optional<AccessibilityValue> answer;
            if (auto* text = static_cast<const char*>(g_hash_table_lookup(attributes, "placeholder-text"))) {
                // The string belongs to the table, so it is copied before the table is released
                // below.
                answer = optionalText(std::string(text));
            }
            g_hash_table_unref(attributes);
            return answer;
        }
        if (attribute == "AXParent") {
            beginCall();
            GRef<AtspiAccessible> parent(atspi_accessible_get_parent(target, error.out()));
            if (!parent) return std::nullopt;
            return AccessibilityValue(element(parent.get()));
        }
        if (attribute == "AXChildren") {
            AccessibilityValue::Array list;
            // Every child gets a handle here, so reading the children also adds entries for those
            // not met before.
            for (const auto& child : children(target)) list.emplace_back(element(child.get()));
            return AccessibilityValue(std::move(list));
        }
        if (attribute == "AXWindow") {
            // GRef adopts, hence the extra reference on a borrowed pointer. The climb starts at
            // the element itself, so a window answers with its own handle.
            GRef<AtspiAccessible> current(static_cast<AtspiAccessible*>(g_object_ref(target)));
            for (std::size_t depth = 0; current && depth < maximumAncestorDepth; ++depth) {
                if (isWindowRole(role(current.get()))) return AccessibilityValue(element(current.get()));
                beginCall();
                current = GRef<AtspiAccessible>(atspi_accessible_get_parent(current.get(), error.out()));
            }
            // Reached when the top of the tree, or the limit of 64 steps, comes before any window.
            return std::nullopt;
        }
        if (attribute == "AXPosition" || attribute == "AXSize") {
            // Position and size are each cut from a fresh reading, so two separate questions may
            // see the element before and after a move.
            auto frame = extents(target);
            if (!frame) return std::nullopt;
            if (attribute == "AXPosition") return AccessibilityValue(frame->origin);
            return AccessibilityValue(frame->size);
        }
        if (attribute == "AXEditable") return AccessibilityValue(hasState(target, ATSPI_STATE_EDITABLE));
        if (attribute == "AXSingleLine") {
            const AtspiRole value = role(target);
            // No answer for elements that hold no text, as opposed to false for a text field with
            // several lines.
            if (!isTextRole(value)) return std::nullopt;
            return AccessibilityValue(isSingleLine(stateSet(target), value));
        }
        if (attribute == "AXFocused") return AccessibilityValue(hasState(target, ATSPI_STATE_FOCUSED));

        // From here on, only attributes of the text are left; names that nobody knows also get
        // this far and fall through to the end.
        GRef<AtspiText> text = textInterface(target);
        if (!text) return std::nullopt;
        // Each text attribute below also requires this to be false, so a password field gives
        // neither its text nor its length or selection.
        const bool password = isPassword(target);
        if (attribute == "AXNumberOfCharacters" && !password) {
            auto value = fullText(text.get());
            if (!value) return std::nullopt;
            // Counted in UTF-16 units: a letter followed by an emoji outside the basic plane is 2
            // code points but gives 3.
            return AccessibilityValue(utf16Length(*value));
        }
        if (attribute == "AXValue" && !password) {
            auto value = fullText(text.get());
            if (!value) return std::nullopt;
            return AccessibilityValue(std::move(*value));
        }
        if ((attribute == "AXSelectedText" || attribute == "AXSelectedTextRange" || attribute == "AXSelectedTextRanges"
             || attribute == "AXVisibleCharacterRange") && !password) {
            // The whole text is needed even for a range, because converting an offset means
            // counting the characters before it.
            auto value = fullText(text.get());
            if (!value) return std::nullopt;
            // The entire text is reported as visible; no scroll position is taken into account.
            if (attribute == "AXVisibleCharacterRange") return AccessibilityValue(AXRange{0, utf16Length(*value)});
            auto selection = selectionInCodePoints(text.get());
            if (!selection) return std::nullopt;
            // Example: the text is an emoji outside the basic plane followed by "ab", and "a" is
            // selected. Code points 1 to 2 become UTF-16 offsets 2 to 3, so the range is location
            // 2, length 1.
            const std::int64_t start = utf16OffsetFromCodePoints(*value, selection->first);
            const std::int64_t end = utf16OffsetFromCodePoints(*value, selection->second);
            if (attribute == "AXSelectedText") {
                beginCall();
                // AT-SPI counts in code points, so the unconverted offsets belong here. A null
                // result becomes an empty string, which focusedSelection takes as no selection.
                gchar* selected = atspi_text_get_text(text.get(), selection->first, selection->second, error.out());
                return AccessibilityValue(takeString(selected).value_or(""));
            }
            AXRange range{start, end - start};
            if (attribute == "AXSelectedTextRange") return AccessibilityValue(range);
            // A list of exactly one range, since only the first selection was read.
            return AccessibilityValue(AccessibilityValue::Array{AccessibilityValue(range)});
        }
        return std::nullopt;
    }

    std::optional<AccessibilityValue> parameterized(const AccessibilityElement& handle, std::string_view attribute,
                                                    const AccessibilityValue& parameter) {
        const AXRange* range = parameter.get<AXRange>();
        // Refuses a parameter that is not a range, or has a negative part, before any call is
        // made.
        if (!range || range->location < 0 || range->length < 0) return std::nullopt;
        return onObject(handle, [&](AtspiAccessible* target) -> std::optional<AccessibilityValue> {
            if (isPassword(target)) return std::nullopt;
            GRef<AtspiText> text = textInterface(target);
            if (!text) return std::nullopt;
            auto value = fullText(text.get());
            if (!value) return std::nullopt;
            const std::int64_t length = utf16Length(*value);
            // Written as a subtraction so that a huge length cannot overflow a sum. With 10 units
            // of text and location 4, a length up to 6 passes; location 10 with length 0 is still
            // allowed.
            if (range->location > length || range->length > length - range->location) return std::nullopt;
            // From UTF-16 units to code points, the reverse of what the selection attributes do.
            // The check above keeps the sum on the next line within the text.
            const auto start = static_cast<int>(codePointOffsetFromUTF16(*value, range->location));
            const auto end = static_cast<int>(codePointOffsetFromUTF16(*value, range->location + range->length));
            GErrorHolder error;
            if (attribute == "AXStringForRange") {
                beginCall();
                auto answer = takeString(atspi_text_get_text(text.get(), start, end, error.out()));
                if (!answer || error.failed()) return std::nullopt;
                return AccessibilityValue(std::move(*answer));
            }
            if (attribute == "AXBoundsForRange") {
                beginCall();
                // The rectangle is in screen coordinates, like the one that extents reads for
                // AXPosition and AXSize.
                AtspiRect* rect = atspi_text_get_range_extents(text.get(), start, end, ATSPI_COORD_TYPE_SCREEN, error.out());
                if (!rect) return std::nullopt;
                AXRect frame{{double(rect->x), double(rect->y)}, {double(rect->width), double(rect->height)}};
                g_free(rect);
                if (error.failed()) return std::nullopt;
                return AccessibilityValue(frame);
            }
            return std::nullopt;
        });
    }

    std::optional<bool> settable(const AccessibilityElement& handle, std::string_view attribute) {
        return onObject(handle, [&](AtspiAccessible* target) -> std::optional<bool> {
            const AtspiRole value = role(target);
            // An unreadable role gives no answer, which differs from a definite "not settable".
            if (value == ATSPI_ROLE_INVALID) return std::nullopt;
            if (value == ATSPI_ROLE_APPLICATION) {
                // The same two switches that writeTo accepts; keep the lists equal.
                return attribute == "AXManualAccessibility" || attribute == "AXEnhancedUserInterface";
            }
            // Holds for every attribute, the selection included, and agrees with the refusal in
            // writeTo.
            if (value == ATSPI_ROLE_PASSWORD_TEXT) return false;
            if (attribute == "AXValue") {
                beginCall();
                GRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(target));
                // Both are required: an element may offer the editing interface while its current
                // state does not allow edits.
                return editable && hasState(target, ATSPI_STATE_EDITABLE);
            }
            if (attribute == "AXSelectedTextRange") return static_cast<bool>(textInterface(target));
            return false;
        });
    }

    bool write(const AccessibilityElement& handle, std::string_view attribute, const AccessibilityValue& value) {
        // When the element is unknown, or its application is absent or unresponsive, onObject
        // returns the empty bool, so the write counts as failed.
        return onObject(handle, [&](AtspiAccessible* target) { return writeTo(target, attribute, value); });
    }

    bool writeTo(AtspiAccessible* target, std::string_view attribute, const AccessibilityValue& value) {
        const AtspiRole targetRole = role(target);
        if (targetRole == ATSPI_ROLE_APPLICATION) {
            const bool* flag = value.get<bool>();
            // Only a true value is accepted. Writing false returns false and leaves the desktop's
            // switch as it is.
            if ((attribute == "AXManualAccessibility" || attribute == "AXEnhancedUserInterface") && flag && *flag) {
                return enableAccessibility();
            }
            return false;
        }
        // A role that could not be read is refused along with password fields, since nothing then
        // shows what kind of element would be changed.
        if (targetRole == ATSPI_ROLE_PASSWORD_TEXT || targetRole == ATSPI_ROLE_INVALID) return false;
        GErrorHolder error;
        if (attribute == "AXValue") {
            const std::string* text = value.get<std::string>();
            beginCall();
            GRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(target));
            if (!text || !editable || !hasState(target, ATSPI_STATE_EDITABLE)) return false;
            beginCall();
            // Replaces the whole contents of the field; nothing is merged with the text that was
            // there.
            const gboolean written = atspi_editable_text_set_text_contents(editable.get(), text->c_str(), error.out());
            return written && !error.failed();
        }
        if (attribute == "AXSelectedTextRange") {
            const AXRange* range = value.get<AXRange>();
            if (!range || range->location < 0 || range->length < 0) return false;
            GRef<AtspiText> text = textInterface(target);
            if (!text) return false;
            auto contents = fullText(text.get());
            if (!contents) return false;
            // Selection calls take code points, so the UTF-16 range is converted against the text
            // as it stands now.
            const auto start = static_cast<int>(codePointOffsetFromUTF16(*contents, range->location));
            const auto end = static_cast<int>(codePointOffsetFromUTF16(*contents, range->location + range->length));
            beginCall();
            const int count = atspi_text_get_n_selections(text.get(), error.out());
            // An empty range means placing the caret. Existing selections are removed first, so
            // that none remains beside it.
            if (start == end) {
                // Goes from the last to the first, because removing a selection shifts the numbers
                // of those after it: with three, the order is 2, 1, 0.
                for (int index = count - 1; index >= 0; --index) {
                    beginCall();
                    atspi_text_remove_selection(text.get(), index, error.out());
                }
                beginCall();
                const gboolean moved = atspi_text_set_caret_offset(text.get(), start, error.out());
                return moved && !error.failed();
            }
            beginCall();
            // Changes the first selection if there is one and adds one otherwise; any further
            // selections stay as they are.
            const gboolean selected = count > 0 ? atspi_text_set_selection(text.get(), 0, start, end, error.out())
                                                : atspi_text_add_selection(text.get(), start, end, error.out());
            return selected && !error.failed();
        }
        return false;
    }

    // Applications that keep their accessibility tree off until asked (Chromium, Electron, Qt) watch this switch.
    static bool enableAccessibility() {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            if (error) g_error_free(error);
            return false;
        }
        // Goes over the session bus and not into the application, so beginCall has no part in it;
        // the limit of 800 milliseconds bounds the wait instead. The call takes over the floating
        // parameter variant, which therefore needs no release.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 800, nullptr, &error);
        // Gives back our reference only; the session connection is shared within the process.
        g_object_unref(bus);
        if (reply) g_variant_unref(reply);
        if (error) {
            g_error_free(error);
            return false;
        }
        return true;
    }

    std::optional<std::string> toolkit(const AccessibilityElement& handle) {
        return onObject(handle, [&](AtspiAccessible* target) -> std::optional<std::string> {
            GErrorHolder error;
            beginCall();
            auto name = takeString(atspi_accessible_get_toolkit_name(target, error.out()));
            // An empty name counts as no answer, so callers get either a usable name or nothing.
            if (error.failed() || !name || name->empty()) return std::nullopt;
            return name;
        });
    }

    std::optional<std::string> focusedSelection(bool& failed) {
        // Failed: the accessibility bus does not answer; nothing: no focused element or no selection.
        GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
        GErrorHolder error;
        // The child count is asked only for its error: the comma drops the number and keeps
        // whether the call failed. Without a desktop the call is not made at all.
        failed = !desktop || (atspi_accessible_get_child_count(desktop.get(), error.out()), error.failed());
        if (failed) return std::nullopt;
        // Goes through the same two attribute reads that an outside caller would use, so the
        // limits on slow applications and the refusal for password fields apply here as well.
        auto focused = attribute(AccessibilityElement(systemWideIdentifier), "AXFocusedUIElement");
        const AccessibilityElement* handle = focused ? focused->get<AccessibilityElement>() : nullptr;
        if (!handle) return std::nullopt;
        auto selected = attribute(*handle, "AXSelectedText");
        const std::string* text = selected ? selected->get<std::string>() : nullptr;
        // An empty selection, such as a bare caret, is reported as nothing with `failed` false.
        if (!text || text->empty()) return std::nullopt;
        return *text;
    }
};

AtspiAccessibility::AtspiAccessibility(std::function<std::optional<std::int32_t>()> frontProcess)
    : core_(std::make_shared<Core>()) {
    core_->frontProcess = std::move(frontProcess);
    // An entry with no object and no process id; the system-wide handle is resolved in
    // attribute().
    core_->entries[systemWideIdentifier] = Core::Entry{};
}

AtspiAccessibility::~AtspiAccessibility() {
    // The objects are released on the thread that uses them.
    AtspiThread::shared().post([core = std::move(core_)]() mutable { core.reset(); });
}

AccessibilityElement AtspiAccessibility::applicationElement(std::int32_t processIdentifier) {
    // The closure owns a share of Core, so Core survives even if the wait below ends before the
    // closure has run.
    auto core = core_;
    return AtspiThread::shared()
        .call<AccessibilityElement>(
            [core, processIdentifier] {
                // Asking twice for the same process gives the same handle, including for a process
                // that was not on the bus the first time.
                if (auto found = core->applicationIdentifiers.find(processIdentifier);
                    found != core->applicationIdentifiers.end()) {
                    return AccessibilityElement(found->second);
                }
                GRef<AtspiAccessible> application = core->applicationByProcess(processIdentifier);
                if (application) {
                    AccessibilityElement handle = core->element(application.get());
                    // Storing the process id makes onObject check the application on every use and
                    // find it again after a restart.
                    core->entries[handle.identifier()].processIdentifier = processIdentifier;
                    core->applicationIdentifiers[processIdentifier] = handle.identifier();
                    return handle;
                }
                // Like the system's call, an element is made for any process; it answers once the application
                // appears on the bus.
                std::uint64_t identifier = core->nextIdentifier++;
                // The entry has no object yet; onObject searches for the process each time the
                // handle is used.
                core->entries[identifier].processIdentifier = processIdentifier;
                core->applicationIdentifiers[processIdentifier] = identifier;
                return AccessibilityElement(identifier);
            },
            callDeadlineSeconds)
        .value_or(AccessibilityElement());
}

AccessibilityElement AtspiAccessibility::systemWideElement() { return AccessibilityElement(systemWideIdentifier); }

std::optional<AccessibilityValue> AtspiAccessibility::copyAttributeValue(const AccessibilityElement& element,
                                                                         std::string_view attribute) {
    auto core = core_;
    // The name is copied because a string_view does not own its characters, and they might be gone
    // when the closure runs on the other thread.
    std::string name(attribute);
    auto answer = AtspiThread::shared().call<std::optional<AccessibilityValue>>(
        [core, element, name] { return core->attribute(element, name); }, callDeadlineSeconds);
    // Two layers are flattened: the outer one is empty when no answer came within the deadline,
    // the inner one when the attribute has no value. Callers see nothing in both cases.
    return answer ? *answer : std::nullopt;
}

std::optional<AccessibilityValue> AtspiAccessibility::copyParameterizedAttributeValue(
    const AccessibilityElement& element, std::string_view attribute, const AccessibilityValue& parameter) {
    // Range parameters are in UTF-16 units; parameterized checks and converts them on the
    // accessibility thread.
    auto core = core_;
    std::string name(attribute);
    auto answer = AtspiThread::shared().call<std::optional<AccessibilityValue>>(
        [core, element, name, parameter] { return core->parameterized(element, name, parameter); }, callDeadlineSeconds);
    return answer ? *answer : std::nullopt;
}

std::optional<bool> AtspiAccessibility::isAttributeSettable(const AccessibilityElement& element,
                                                            std::string_view attribute) {
    auto core = core_;
    std::string name(attribute);
    auto answer = AtspiThread::shared().call<std::optional<bool>>(
        [core, element, name] { return core->settable(element, name); }, callDeadlineSeconds);
    // Nothing means unknown, for instance because of a timeout or an unreadable role, and should
    // not be read as false.
    return answer ? *answer : std::nullopt;
}

bool AtspiAccessibility::setAttributeValue(const AccessibilityElement& element, std::string_view attribute,
                                           const AccessibilityValue& value) {
    auto core = core_;
    std::string name(attribute);
    // False covers refusal, failure and a missed deadline alike.
    return AtspiThread::shared()
        .call<bool>([core, element, name, value] { return core->write(element, name, value); }, callDeadlineSeconds)
        .value_or(false);
}

std::uint64_t AtspiAccessibility::hash(const AccessibilityElement& element) {
    // Multiplying by an odd constant is one-to-one in 64-bit arithmetic, so different identifiers
    // never share a hash. Elements with equal identifiers hash alike, as a hash table requires.
    return element.identifier() * 0x9E3779B97F4A7C15ULL;
}

std::optional<std::string> AtspiAccessibility::toolkitName(const AccessibilityElement& application) {
    // The toolkit name is read from the application on each call; nothing here caches it.
    auto core = core_;
    auto answer = AtspiThread::shared().call<std::optional<std::string>>(
        [core, application] { return core->toolkit(application); }, callDeadlineSeconds);
    return answer ? *answer : std::nullopt;
}

// Trust here means that the accessibility bus answers: the desktop's child count is requested just
// to see whether the call succeeds. It uses no Core state, and a missed deadline counts as false.
bool AtspiAccessibility::isProcessTrusted() {
    return AtspiThread::shared()
        .call<bool>(
            [] {
                GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
                if (!desktop) return false;
                GErrorHolder error;
                atspi_accessible_get_child_count(desktop.get(), error.out());
                return !error.failed();
            },
            callDeadlineSeconds)
        .value_or(false);
}

// Shows no prompt; it repeats the plain check.
bool AtspiAccessibility::isProcessTrustedWithPrompt() { return isProcessTrusted(); }

// Returns at once instead of waiting. The completion runs on the accessibility thread, so it has
// to move to another thread itself for work that belongs there. Its second argument is true only
// when the bus did not answer.
void AtspiAccessibility::focusedSelection(std::function<void(std::optional<std::string>, bool)> completion) {
    auto core = core_;
    AtspiThread::shared().post([core, completion = std::move(completion)] {
        bool failed = false;
        std::optional<std::string> text = core->focusedSelection(failed);
        completion(std::move(text), failed);
    });
}

} // namespace kestrova
