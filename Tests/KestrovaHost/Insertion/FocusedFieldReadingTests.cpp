/*
 * Checks what the inserter reads from fields on a simulated desktop: draft text, preview, frame,
 * signature, window title and emptiness. Tests build accessibility elements from a Spec, then
 * either focus them or leave the focus unset so that a search has to find the input, and compare
 * the inserter's answer. Several tests are tables run against one desktop and one inserter, so
 * focus, frontmost application and last read method carry over from row to row; rows that depend
 * on them set them first.
 */
#include "InsertionDesktopFixture.h"

#include <cmath>
#include <limits>

namespace kestrova::testing {
namespace {

constexpr std::int32_t cursorPID = 606;
constexpr std::int32_t heavyPID = 707;

// The Cursor-like application gets a window here but no focused element, so a test that reads from
// it has to focus something first, as focusNew does.
class FocusedFieldReading : public InsertionDesktopTest {
public:
    FocusedFieldReading() {
        desktop.addApplication({RunningApplication{cursorPID, "com.cursor.editor", "Cursor", std::nullopt}});
        cursorWindow = desktop.addWindow(cursorPID, group("AXWindow", AXRect{{0, 0}, {800, 600}}));
    }
    // Focuses a new element built from `spec` in the editor (or the Cursor-like app).
    SimulatedDesktop::ElementID focusNew(const Spec& spec, std::int32_t pid = editorPID) {
        // A pid other than editorPID puts the element in the Cursor-like window while the focus is
        // set for the pid given. Pass just editorPID or cursorPID, or an application ends up
        // focused on an element in another application's window.
        auto element = desktop.addElement(pid == editorPID ? editorWindow : cursorWindow, spec);
        desktop.setFocusedElement(pid, element);
        return element;
    }
    SimulatedDesktop::ElementID cursorWindow = 0;
};

TEST_F(FocusedFieldReading, SnapshotTakesSelectionValueOrRangeAndSkipsPlaceholders) {
    using Method = FocusedTextAccessMethod;
    struct Case {
        const char* name;
        std::function<Spec()> spec;
        std::int32_t pid;
        // No value means the field is skipped altogether. A snapshot with empty text is a
        // different answer: a field was found and it holds nothing.
        std::optional<FocusedDraftSnapshot> expected;
    };
    auto base = [] { return InsertionDesktopTest::field("AXTextArea", AXRect{{20, 40}, {700, 300}}, "Hello world"); };
    const Case cases[] = {
        {"selection wins", [&] { Spec s = base(); s.selection = {6, 5}; return s; }, editorPID,
         FocusedDraftSnapshot{"world", Method::axValue, false}},
        {"empty value", [&] { Spec s = base(); s.text = ""; return s; }, editorPID,
         FocusedDraftSnapshot{"", Method::axValue, false}},
        {"unreadable value, 42 characters", [&] {
             // With the value unreadable, the reported count tells how much to ask for: 42
             // characters, range 0 to 42, read through the string-for-range call. The method in
             // the snapshot shows which of the two routes gave the text.
             Spec s = base();
             s.text = std::string(42, 'q');
             s.valueReadable = false;
             s.reportsCharacterCount = true;
             return s;
         }, editorPID, FocusedDraftSnapshot{std::string(42, 'q'), Method::axStringForRange, false}},
        {"unreadable value, visible range", [&] {
             // No count is switched on here, so the visible range supplies the bounds: {0, 5} of
             // "Hello world" gives "Hello", the part on screen and not the whole text.
             Spec s = base();
             s.valueReadable = false;
             s.overrides["AXVisibleCharacterRange"] = AccessibilityValue(AXRange{0, 5});
             return s;
         }, editorPID, FocusedDraftSnapshot{"Hello", Method::axStringForRange, false}},
        {"visible range of length 0 skips the field", [&] {
             // A visible range of length 0 gives nothing to read and does not prove that the field
             // is empty, so the result is no snapshot, not an empty one.
             Spec s = base();
             s.valueReadable = false;
             s.overrides["AXVisibleCharacterRange"] = AccessibilityValue(AXRange{0, 0});
             return s;
         }, editorPID, std::nullopt},
        {"electron placeholder without count", [&] { Spec s = base(); s.text = "Ask a follow-up"; return s; }, cursorPID,
         std::nullopt},
        {"electron placeholder with count 0", [&] {
             // The value still reads "Ask a follow-up", but a count of 0 shows that this is
             // placeholder text, so the draft is reported as empty. The row above has the same
             // text and no count to settle the matter, so there the field is skipped.
             Spec s = base();
             s.text = "Ask a follow-up";
             s.overrides["AXNumberOfCharacters"] = AccessibilityValue(std::int64_t{0});
             return s;
         }, cursorPID, FocusedDraftSnapshot{"", Method::axValue, true}},
        {"secure field", [&] { Spec s = base(); s.subrole = "AXSecureTextField"; s.secure = true; return s; }, editorPID,
         std::nullopt},
        {"secure field with a character count", [&] {
             // The secure flag is set without the secure subrole, and a count is offered that
             // could otherwise open the range route. Neither may let the text out.
             Spec s = base();
             s.secure = true;
             s.reportsCharacterCount = true;
             return s;
         }, editorPID, std::nullopt},
        {"not editable", [&] {
             // Role, value and selection are all changed together: a field with just one of them
             // altered might still pass as editable.
             Spec s = base();
             s.role = "AXStaticText";
             s.valueSettable = false;
             s.selectionSettable = false;
             return s;
         }, editorPID, std::nullopt},
        {"inside a web area", [&] { Spec s = base(); s.text = "web"; return s; }, -1,
         FocusedDraftSnapshot{"web", Method::axValue, true}},
    };
    // Shared parent for the row marked with pid -1. That row uses the editor's own pid, so the
    // trust flag it expects comes from the web area around the field and not from the application.
    auto webArea = desktop.addElement(editorWindow, group("AXWebArea"));
    for (const Case& c : cases) {
        std::int32_t pid = c.pid == -1 ? editorPID : c.pid;
        desktop.setFrontmostApplication(pid);
        auto element = c.pid == -1 ? desktop.addElement(webArea, c.spec()) : focusNew(c.spec(), pid);
        // focusNew has already set this focus, but the web area element was added directly and
        // would otherwise stay unfocused, leaving the previous row's element to be read.
        desktop.setFocusedElement(pid, element);
        EXPECT_EQ(inserter->focusedDraftSnapshotResult(app(pid)), c.expected) << c.name;
        // The inserter is shared by the rows, so a row without a snapshot also proves that the
        // method left by an earlier successful read is cleared.
        EXPECT_EQ(inserter->latestDraftReadMethod(),
                  c.expected ? std::optional(c.expected->method) : std::nullopt) << c.name;
    }
}

TEST_F(FocusedFieldReading, TrustValidationFollowsBundlesAndWebAreas) {
    struct Case {
        const char* name;
        std::optional<std::string> bundle;
        bool expected;
    };
    // Bundle identifiers are compared with their case: "com.google.Chrome" needs validation and
    // "com.google.chrome" does not. For the todesktop family the prefix is enough, whatever
    // follows it.
    const Case cases[] = {
        {"Chrome", "com.google.Chrome", true},
        {"Arc", "company.thebrowser.Browser", true},
        {"todesktop prefix", "com.todesktop.x", true},
        {"Chrome in lower case", "com.google.chrome", false},
        {"plain editor", "com.example.TextEditor", false},
    };
    for (const Case& c : cases) {
        // The pid stays the editor's, so each row reads the same focused field and the bundle
        // identifier is the one thing that can change the flag.
        RunningApplication probe{editorPID, c.bundle, "Editor", std::nullopt};
        auto snapshot = inserter->focusedDraftSnapshotResult(probe);
        ASSERT_TRUE(snapshot) << c.name;
        EXPECT_EQ(snapshot->requiresTrustValidation, c.expected) << c.name;
    }
}

TEST_F(FocusedFieldReading, SessionSnapshotAtDictationStart) {
    VoicePersonalDictionary dictionary;
    auto plain = inserter->captureTranscriptionSessionContext(app(editorPID), dictionary, false);
    EXPECT_FALSE(plain.hasEditableSelection);
    EXPECT_EQ(plain.focusedDraft, (FocusedDraftSnapshot{"Hello world", FocusedTextAccessMethod::axValue, false}));
    EXPECT_EQ(plain.rewriteContext.focusedTextPreview(), std::optional<std::string>("Hello world"));
    EXPECT_EQ(plain.rewriteContext.focusedElementRole(), std::optional<std::string>("AXTextArea"));
    EXPECT_EQ(plain.rewriteContext.focusedElementDescription(), std::optional<std::string>("Body"));
    EXPECT_EQ(plain.rewriteContext.sourceApplicationName(), std::optional<std::string>("Text Editor"));

    // Selecting "Hello" changes the shape of the context: the preview becomes the selected text,
    // and no draft is captured beside it.
    desktop.setSelection(editorField, AXRange{0, 5});
    auto selected = inserter->captureTranscriptionSessionContext(app(editorPID), dictionary, true);
    EXPECT_TRUE(selected.hasEditableSelection);
    EXPECT_FALSE(selected.focusedDraft);
    EXPECT_EQ(selected.rewriteContext.focusedTextPreview(), std::optional<std::string>("Hello"));
    EXPECT_TRUE(selected.rewriteContext.selectedTextMode());

    desktop.addApplication({RunningApplication{heavyPID, "com.tencent.xinWeChat", "WeChat", std::nullopt}});
    auto heavyWindow = desktop.addWindow(heavyPID, group("AXWindow", AXRect{{0, 0}, {800, 600}}));
    // The field is focused and readable and holds "hi", so the missing role, preview and draft
    // below come from how this application is treated, not from an empty desktop. The
    // application's identity is still recorded.
    desktop.setFocusedElement(heavyPID, desktop.addElement(heavyWindow, field("AXTextArea", AXRect{{0, 500}, {700, 40}}, "hi")));
    auto heavy = inserter->captureTranscriptionSessionContext(app(heavyPID), dictionary, false);
    EXPECT_FALSE(heavy.hasEditableSelection);
    EXPECT_FALSE(heavy.focusedDraft);
    EXPECT_EQ(heavy.rewriteContext.focusedTextPreview(), std::nullopt);
    EXPECT_EQ(heavy.rewriteContext.focusedElementRole(), std::nullopt);
    EXPECT_EQ(heavy.rewriteContext.sourceApplicationBundleIdentifier(), std::optional<std::string>("com.tencent.xinWeChat"));

    // A secure field's text never reaches the context.
    Spec password = field("AXTextField", AXRect{{20, 40}, {300, 24}}, "hunter2");
    password.secure = true;
    password.subrole = "AXSecureTextField";
    focusNew(password);
    auto secure = inserter->captureTranscriptionSessionContext(app(editorPID), dictionary, false);
    EXPECT_FALSE(secure.focusedDraft);
    EXPECT_EQ(secure.rewriteContext.focusedTextPreview(), std::nullopt);
    // The rewrite context can also be built without a session capture, so the secure field is
    // checked on that route too.
    EXPECT_EQ(inserter->rewriteContext(app(editorPID), false, dictionary).focusedTextPreview(), std::nullopt);
}

TEST_F(FocusedFieldReading, ChatComposerIsFoundByTheBottomInputSearch) {
    desktop.setFrontmostApplication(chatPID);
    auto snapshot = inserter->focusedDraftSnapshotResult(app(chatPID));
    EXPECT_EQ(snapshot, (FocusedDraftSnapshot{"draft reply", FocusedTextAccessMethod::axValue, false}));
    EXPECT_EQ(inserter->focusedTextPreview(app(chatPID)), std::optional<std::string>("draft reply"));
    // Text, preview and frame have to come from the same element; a frame taken from elsewhere
    // would point at the wrong part of the window.
    EXPECT_EQ(inserter->focusedInputFrame(app(chatPID)), (AXRect{{110, 560}, {700, 40}}));
}

TEST_F(FocusedFieldReading, BottomCandidateChoiceAndFrameLimits) {
    struct Case {
        const char* name;
        AXRect first;
        AXRect second;
        int expectedIndex;
    };
    // Tops 5 apart count as level, so the width decides: 300 beats 200 in either order. Tops 20
    // apart do not, and the lower field wins although it is 150 wide against 300. On a full tie
    // the field added first stays chosen.
    const Case cases[] = {
        {"tops 5 apart: wider wins", {{0, 500}, {200, 40}}, {{0, 505}, {300, 40}}, 1},
        {"tops 5 apart: narrower later loses", {{0, 500}, {300, 40}}, {{0, 505}, {200, 40}}, 0},
        {"tops 20 apart: lower wins", {{0, 500}, {300, 40}}, {{0, 520}, {150, 40}}, 1},
        {"equal: first wins", {{0, 500}, {300, 40}}, {{0, 500}, {300, 40}}, 0},
    };
    std::int32_t pid = 800;
    for (const Case& c : cases) {
        // A new application for each row keeps the fields of earlier rows out of the search.
        ++pid;
        desktop.addApplication({RunningApplication{pid, "com.example.c" + std::to_string(pid), "C", std::nullopt}});
        auto window = desktop.addWindow(pid, group("AXWindow", AXRect{{0, 0}, {800, 600}}));
        auto first = desktop.addElement(window, field("AXTextArea", c.first, "first"));
        auto second = desktop.addElement(window, field("AXTextArea", c.second, "second"));
        (void)first;
        (void)second;
        // Nothing is focused anywhere, so the system-wide focus gives nothing either.
        desktop.setFrontmostApplication(pid);
        auto snapshot = inserter->focusedDraftSnapshotResult(app(pid));
        ASSERT_TRUE(snapshot) << c.name;
        EXPECT_EQ(snapshot->text, c.expectedIndex == 0 ? "first" : "second") << c.name;
    }

    using Reader = insertion::AccessibilityReader;
    // This window covers y 100 to 700. A top at 370 lies 270 below the window's top, 45 % of its
    // height, and is accepted; 369 is just short of that, and 800 is past the bottom edge. Without
    // a window the size limits still hold: a height of 520 passes and 521 does not.
    AXRect window{{0, 100}, {800, 600}};
    EXPECT_FALSE(Reader::isLikelyBottomInputFrame({{0, 500}, {119, 40}}, window));
    EXPECT_FALSE(Reader::isLikelyBottomInputFrame({{0, 500}, {300, 17}}, window));
    EXPECT_FALSE(Reader::isLikelyBottomInputFrame({{0, 500}, {300, 521}}, std::nullopt));
    EXPECT_TRUE(Reader::isLikelyBottomInputFrame({{0, 500}, {300, 520}}, std::nullopt));
    EXPECT_TRUE(Reader::isLikelyBottomInputFrame({{0, 370}, {300, 40}}, window));
    EXPECT_FALSE(Reader::isLikelyBottomInputFrame({{0, 369}, {300, 40}}, window));
    EXPECT_FALSE(Reader::isLikelyBottomInputFrame({{0, 800}, {300, 40}}, window));
}

TEST_F(FocusedFieldReading, CandidateSearchStopsAtItsNodeAndTimeLimits) {
    struct Case {
        const char* name;
        int fillers;
        double readCost;
        bool expectFound;
    };
    // At 0.002 s a read, 0.25 s is used up after 125 reads. Forty fillers get past that once each
    // is read four times (160 reads, 0.32 s), while five would need more than 25 reads each. The
    // 520 free fillers use up the node limit instead.
    const Case cases[] = {
        {"small tree", 50, 0, true},
        {"beyond 500 nodes", 520, 0, false},
        {"slow tree beyond 0.25 s", 40, 0.002, false},
        {"slow but small enough", 5, 0.002, true},
    };
    std::int32_t pid = 900;
    for (const Case& c : cases) {
        ++pid;
        desktop.addApplication({RunningApplication{pid, "com.example.deep" + std::to_string(pid), "Deep", std::nullopt}});
        auto window = desktop.addWindow(pid, group("AXWindow", AXRect{{0, 0}, {800, 600}}));
        auto parent = window;
        // In a single chain the text field is the last node whether the search goes by depth or by
        // breadth, so the number of fillers alone decides how many nodes come before it.
        for (int index = 0; index < c.fillers; ++index) {
            Spec filler = group("AXGroup");
            filler.readCostSeconds = c.readCost;
            // A deep chain: every filler nests inside the previous one.
            parent = desktop.addElement(parent, filler);
        }
        desktop.addElement(parent, field("AXTextArea", AXRect{{10, 500}, {700, 40}}, "found"));
        desktop.setFrontmostApplication(pid);
        auto snapshot = inserter->focusedDraftSnapshotResult(app(pid));
        EXPECT_EQ(snapshot.has_value(), c.expectFound) << c.name;
    }
}

TEST_F(FocusedFieldReading, SignatureTitleAndEmptiness) {
    auto signature = inserter->focusedElementSignature(app(editorPID));
    ASSERT_TRUE(signature);
    // Parts are joined by bars, and a part without a value is left out: this field shows neither a
    // subrole nor an identifier. Position and size are written as whole numbers.
    EXPECT_EQ(*signature, "h" + std::to_string(desktop.accessibility().hash(AccessibilityElement(editorField))) +
                              "|r:AXTextArea|p:20,40|s:760x500");

    // Fractions are cut toward zero, not rounded or floored: -3.7 becomes -3, 8.9 becomes 8 and
    // 300.5x24.2 becomes 300x24. The empty identifier has to drop its part instead of leaving a
    // bare "id:".
    Spec odd = field("AXTextField", AXRect{{-3.7, 8.9}, {300.5, 24.2}}, "x");
    odd.subrole = "AXSearchField";
    odd.overrides["AXIdentifier"] = AccessibilityValue("");
    focusNew(odd);
    signature = inserter->focusedElementSignature(app(editorPID));
    ASSERT_TRUE(signature);
    EXPECT_NE(signature->find("|r:AXTextField|sr:AXSearchField|p:-3,8|s:300x24"), std::string::npos) << *signature;
    EXPECT_EQ(signature->find("id:"), std::string::npos);

    Spec infinite = field("AXTextField", AXRect{{0, 0}, {300, 24}}, "x");
    // Infinity and NaN have no integer form. One such coordinate drops the whole pair even though
    // the other is 4, and the signature is still produced from the remaining parts.
    infinite.overrides["AXPosition"] = AccessibilityValue(AXPoint{std::numeric_limits<double>::infinity(), 4});
    infinite.overrides["AXSize"] = AccessibilityValue(AXSize{std::nan(""), 4});
    focusNew(infinite);
    signature = inserter->focusedElementSignature(app(editorPID));
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->find("p:"), std::string::npos) << *signature;
    EXPECT_EQ(signature->find("s:"), std::string::npos) << *signature;

    EXPECT_EQ(inserter->focusedWindowTitle(app(editorPID)), std::optional<std::string>("Notes.txt"));
    Spec spaces = group("AXWindow", AXRect{{0, 0}, {100, 100}});
    // A title of blanks comes back unchanged; it is neither trimmed nor taken for a missing title.
    spaces.title = "   ";
    desktop.setFocusedWindow(editorPID, desktop.addWindow(editorPID, spaces));
    EXPECT_EQ(inserter->focusedWindowTitle(app(editorPID)), std::optional<std::string>("   "));

    struct EmptyCase {
        const char* name;
        std::function<Spec()> spec;
        // Three answers are possible: false for text, true for an empty field, and no value when
        // nothing editable has the focus, so callers must not read "no value" as empty.
        std::optional<bool> expected;
    };
    const EmptyCase emptyCases[] = {
        {"text", [] { return field("AXTextArea", AXRect{{0, 0}, {300, 40}}, "text"); }, false},
        {"only its placeholder", [] {
             Spec s = field("AXTextArea", AXRect{{0, 0}, {300, 40}}, "Message");
             // The value equals the field's own placeholder, so it does not count as something the
             // user typed.
             s.placeholderValue = "Message";
             return s;
         }, true},
        {"unreadable with zero characters", [] {
             // The value cannot be read, so the answer has to come from the character count, which
             // is 0.
             Spec s = field("AXTextArea", AXRect{{0, 0}, {300, 40}}, "");
             s.valueReadable = false;
             s.reportsCharacterCount = true;
             return s;
         }, true},
        {"nothing editable", [] { return group("AXStaticText"); }, std::nullopt},
    };
    for (const EmptyCase& c : emptyCases) {
        focusNew(c.spec());
        EXPECT_EQ(inserter->focusedEditableIsEmpty(app(editorPID)), c.expected) << c.name;
    }
}

TEST_F(FocusedFieldReading, PreviewOfAnEmptyFieldIsEmptyTextAndNothingFoundLeavesNoMethod) {
    desktop.setText(editorField, "");
    EXPECT_EQ(inserter->focusedTextPreview(app(editorPID)), std::optional<std::string>(""));
    // This tests that a snapshot exists, not that it has text: the optional is true although the
    // draft inside is empty.
    EXPECT_TRUE(inserter->focusedDraftSnapshotResult(app(editorPID)));
    EXPECT_EQ(inserter->latestDraftReadMethod(), FocusedTextAccessMethod::axValue);
    // The read above left axValue behind, so the last check shows that a search finding nothing
    // resets the method.
    desktop.setFrontmostApplication(otherPID);
    EXPECT_FALSE(inserter->focusedDraftSnapshotResult(app(otherPID)));
    EXPECT_EQ(inserter->latestDraftReadMethod(), std::nullopt);
}

TEST_F(FocusedFieldReading, PermissionRequestWhenTrustedOpensNothing) {
    // Starts without a value so that a callback that did not run cannot be mistaken for the answer
    // false.
    std::optional<bool> trusted;
    inserter->requestAccessibilityPermission([&](bool answer) { trusted = answer; });
    // One second is ample for a late pane to show up: the refused insert in the writing tests
    // opens its pane 0.2 s after the call.
    queue.advance(1);
    EXPECT_EQ(trusted, std::optional<bool>(true));
    EXPECT_TRUE(urlOpener.requestedURLs().empty());
    EXPECT_EQ(desktop.accessibilityPromptCount(), 0);
}

} // namespace
} // namespace kestrova::testing
