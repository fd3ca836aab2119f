/*
 * Asks the inserter which text is selected in an application and checks the text, its source, the
 * anchor rectangle and the counters reported with them. A question looks through the accessibility
 * tree first, then asks the selection service, and last sends Command-C with a sentinel on the
 * pasteboard and puts the user's items back. Each stage runs only if the earlier ones gave no
 * usable text, so a test picks its stage by what it lets the simulated application answer. Time is
 * virtual: nothing is delivered until the queue runs or the operation is cancelled. The last test
 * covers the lookup of the input field's frame.
 */
#include "InsertionDesktopFixture.h"

namespace kestrova::testing {
namespace {

class SelectedTextDetection : public InsertionDesktopTest {
public:
    // Turns the callback into a return value by moving virtual time on by one second, far beyond
    // the 160 ms the copy takes below. The callback writes to a local, so the answer has to arrive
    // within that second. If none comes, the expectation fails and an empty detection is returned,
    // which lets the caller's checks go on without reading an empty optional.
    SelectedTextQuestionDetection run(std::int32_t pid, bool quickShortcut) {
        std::optional<SelectedTextQuestionDetection> result;
        auto done = [&](SelectedTextQuestionDetection detection) { result = std::move(detection); };
        if (quickShortcut) inserter->selectedTextQuestionDetectionForQuickShortcut(app(pid), done);
        else inserter->selectedTextQuestionDetection(app(pid), done);
        queue.advance(1);
        EXPECT_TRUE(result.has_value());
        return result.value_or(SelectedTextQuestionDetection{});
    }
    SimulatedDesktop::ElementID addToChat(Spec spec) {
        auto element = desktop.addElement(chatWindow, std::move(spec));
        desktop.setFrontmostApplication(chatPID);
        return element;
    }
};

// One selection in an editable field, asked for in both ways. The quick command accepts it
// straight from the focused chain; the question notes it only as a signal that something is
// selected and takes the text from the copy.
TEST_F(SelectedTextDetection, QuickCommandTakesTheFieldSelectionWhileTheQuestionGoesOnToTheCopy) {
    // The pointer differs from the field's origin, so the anchors show which path answered: the
    // field's frame for the quick command, an empty rectangle at the pointer for the copied text.
    desktop.setMouseLocation({500, 300});
    desktop.setSelection(editorField, AXRange{0, 5});
    desktop.userCopies(userClipboard());

    SelectedTextQuestionDetection quick = run(editorPID, true);
    ASSERT_TRUE(quick.context);
    EXPECT_EQ(quick.context->text, "Hello");
    EXPECT_EQ(quick.context->anchorRect, (AXRect{{20, 40}, {760, 500}}));
    EXPECT_EQ(quick.source, "focused_chain");
    EXPECT_EQ(quick.focusedChainCount, 3); // field, window, application
    EXPECT_EQ(quick.searchRootCount, 0);
    EXPECT_FALSE(quick.didUseRecursiveScan);
    EXPECT_TRUE(quick.didSeeAXSelectionSignal);

    SelectedTextQuestionDetection question = run(editorPID, false);
    ASSERT_TRUE(question.context);
    EXPECT_EQ(question.source, "clipboard_copy");
    EXPECT_EQ(question.context->text, "Hello");
    EXPECT_EQ(question.context->anchorRect, (AXRect{{500, 300}, {0, 0}}));
    EXPECT_FALSE(question.shouldFallbackToMouseContext);
    // Roots: the chain (3), the focused window and the window list; the field itself is skipped, the window and
    // the application are visited again as roots.
    EXPECT_EQ(question.searchRootCount, 5);
    // Visits are counted, not distinct elements: the application, its window and the field are
    // just three, but the roots overlap and reach them repeatedly.
    EXPECT_EQ(question.scannedNodeCount, 9);
    EXPECT_TRUE(question.didUseRecursiveScan);
    EXPECT_TRUE(question.didSeeAXSelectionSignal);
    EXPECT_EQ(question.clipboardDidChange, std::optional<bool>(true));
    EXPECT_EQ(question.clipboardTextCharacters, std::optional<int>(5));
    EXPECT_EQ(question.clipboardRestoreSucceeded, std::optional<bool>(true));
    ASSERT_TRUE(question.clipboardDurationMs);
    // The wait passes in virtual time, hence the tight tolerance.
    EXPECT_NEAR(*question.clipboardDurationMs, 160, 1e-6);
    // One request for two detections: the quick command was answered before it came to the
    // service.
    EXPECT_EQ(desktop.selectionServiceRequestCount(), 1);
    // The copy replaced the pasteboard with "Hello"; both of the user's items must be back with
    // all their types.
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
}

// First a read-only selection that the scan finds, then two trees without any selection, which end
// the scan by node count and by time.
TEST_F(SelectedTextDetection, ScanFindsReadOnlySelectionAndStopsAtItsLimits) {
    desktop.setSelection(chatMessage, AXRange{0, 5});
    desktop.setFrontmostApplication(chatPID);
    SelectedTextQuestionDetection found = run(chatPID, false);
    ASSERT_TRUE(found.context);
    EXPECT_EQ(found.source, "non_editable_scan");
    EXPECT_EQ(found.context->text, "Lunch");
    EXPECT_EQ(found.context->anchorRect, (AXRect{{120, 120}, {400, 40}}));
    EXPECT_EQ(found.focusedChainCount, 0);
    // The chain is empty, so what remains are the two roots added to it: the focused window and
    // the window list.
    EXPECT_EQ(found.searchRootCount, 2);
    // The scan ends at the first hit. The history was added before the search field and the
    // composer, so neither of those is counted.
    EXPECT_EQ(found.scannedNodeCount, 3); // window, history, message
    // The scan already had the text, so the service was not asked.
    EXPECT_EQ(desktop.selectionServiceRequestCount(), 0);

    struct Case {
        const char* name;
        int nodes;
        double readCost;
        std::string source;
        int scanned;
    };
    // The first tree has 750 texts and must stop at exactly 700. The second has 200, well under
    // that limit, but at 0.01 s a read it runs out of time. How far it gets depends on the reads
    // made per node, so -1 means only that fewer than 200 are expected.
    const Case cases[] = {
        {"more than 700 nodes", 750, 0, "not_found", 700},
        {"slow tree", 200, 0.01, "timed_out", -1},
    };
    std::int32_t pid = 1000;
    for (const Case& c : cases) {
        // A new application per row keeps the trees apart.
        ++pid;
        desktop.addApplication({RunningApplication{pid, "com.example.big" + std::to_string(pid), "Big", std::nullopt, },
                                false, false, std::nullopt, true});
        auto window = desktop.addWindow(pid, group("AXWindow", AXRect{{0, 0}, {800, 600}}));
        for (int index = 0; index < c.nodes; ++index) {
            Spec text = group("AXStaticText");
            text.readCostSeconds = c.readCost;
            desktop.addElement(window, text);
        }
        desktop.setFrontmostApplication(pid);
        SelectedTextQuestionDetection detection = run(pid, false);
        EXPECT_FALSE(detection.context) << c.name;
        EXPECT_EQ(detection.source, c.source) << c.name;
        EXPECT_TRUE(detection.shouldFallbackToMouseContext) << c.name;
        if (c.scanned >= 0) EXPECT_EQ(detection.scannedNodeCount, c.scanned) << c.name;
        else EXPECT_LT(detection.scannedNodeCount, c.nodes) << c.name;
    }
}

// The anchor is the bounds of the selected ranges if the element reports them, else the element's
// frame if that is large enough, else an empty rectangle at the pointer.
TEST_F(SelectedTextDetection, AnchorsFollowBoundsThenFrameThenPointer) {
    desktop.setMouseLocation({7, 9});
    struct Case {
        const char* name;
        std::function<Spec()> spec;
        std::string text;
        AXRect anchor;
    };
    // "Hello" is selected in "Hello world". Bounds for a range are not answered unless a row turns
    // them on, so by default the frame is the best anchor on offer.
    auto readOnly = [](AXRect frame) {
        Spec s = group("AXStaticText", frame);
        s.hasText = true;
        s.text = "Hello world";
        s.selection = {0, 5};
        return s;
    };
    const Case cases[] = {
        {"two ranges joined, bounds united", [&] {
             // The selected text is withheld and the main range is empty, which leaves the range
             // list: {0, 5} gives "Hello" and {6, 5} gives "world", joined by a line break. The
             // expected 88 x 16 is smaller than the 300 x 40 frame, which shows that the bounds
             // were used.
             Spec s = readOnly({{100, 200}, {300, 40}});
             s.answersBoundsForRange = true;
             s.overrides["AXSelectedText"] = std::nullopt;
             s.overrides["AXSelectedTextRange"] = AccessibilityValue(AXRange{0, 0});
             s.overrides["AXSelectedTextRanges"] =
                 AccessibilityValue(AccessibilityValue::Array{AXRange{0, 5}, AXRange{6, 5}});
             return s;
         }, "Hello\nworld", {{100, 200}, {88, 16}}},
        {"main range only a space: the range list is read", [&] {
             Spec s = readOnly({{100, 200}, {300, 40}});
             // Range {5, 1} is the space between the words. It is blank, so it counts neither as
             // the main range nor as an entry of the list, and only "world" is left, without a
             // leading line break.
             s.overrides["AXSelectedText"] = std::nullopt;
             s.overrides["AXSelectedTextRange"] = AccessibilityValue(AXRange{5, 1});
             s.overrides["AXSelectedTextRanges"] =
                 AccessibilityValue(AccessibilityValue::Array{AXRange{5, 1}, AXRange{6, 5}});
             return s;
         }, "world", {{100, 200}, {300, 40}}},
        {"no bounds, element 300 x 40", [&] { return readOnly({{100, 200}, {300, 40}}); }, "Hello",
         {{100, 200}, {300, 40}}},
        {"element 20 wide", [&] { return readOnly({{100, 200}, {20, 40}}); }, "Hello", {{7, 9}, {0, 0}}},
        {"element 10 tall", [&] { return readOnly({{100, 200}, {300, 10}}); }, "Hello", {{7, 9}, {0, 0}}},
    };
    std::int32_t pid = 1100;
    for (const Case& c : cases) {
        ++pid;
        desktop.addApplication({RunningApplication{pid, "com.example.doc" + std::to_string(pid), "Doc", std::nullopt}});
        auto window = desktop.addWindow(pid, group("AXWindow", AXRect{{0, 0}, {800, 600}}));
        // The text sits two levels below the window, so the scan has to go down through the web
        // area to reach it.
        desktop.addElement(desktop.addElement(window, group("AXWebArea")), c.spec());
        desktop.setFrontmostApplication(pid);
        SelectedTextQuestionDetection detection = run(pid, false);
        ASSERT_TRUE(detection.context) << c.name;
        EXPECT_EQ(detection.context->text, c.text) << c.name;
        EXPECT_EQ(detection.context->anchorRect, c.anchor) << c.name;
    }
}

// The chat has no selection, so the scan comes up empty and the service is next.
TEST_F(SelectedTextDetection, SelectionServiceAnswersBeforeTheProbe) {
    desktop.setMouseLocation({3, 4});
    desktop.setFrontmostApplication(chatPID);
    desktop.setSelectionServiceAnswer({" picked \n", false});
    SelectedTextQuestionDetection detection = run(chatPID, false);
    ASSERT_TRUE(detection.context);
    EXPECT_EQ(detection.source, "selected_text_service");
    // Surrounding whitespace is trimmed before the text is used and counted: " picked \n" becomes
    // 6 characters.
    EXPECT_EQ(detection.context->text, "picked");
    EXPECT_EQ(detection.context->anchorRect, (AXRect{{3, 4}, {0, 0}}));
    EXPECT_EQ(detection.clipboardTextCharacters, std::optional<int>(6));
    // These two check that the optionals are empty, not that a value is false: no probe ran, so
    // there is nothing to report about the clipboard.
    EXPECT_FALSE(detection.clipboardDidChange);
    EXPECT_FALSE(detection.clipboardDurationMs);
    EXPECT_TRUE(desktop.postedKeys().empty());

    // A failing service counts as no text: the probe runs.
    desktop.setSelectionServiceAnswer({"ignored", true});
    detection = run(chatPID, false);
    EXPECT_EQ(detection.source, "not_found");
    // Here the value is present and false: the probe did run, and the application copied nothing.
    EXPECT_EQ(detection.clipboardDidChange, std::optional<bool>(false));
}

// Each row fixes what the application does on Command-C and what was on the pasteboard before.
// Whatever the outcome, the earlier contents must be back afterwards.
TEST_F(SelectedTextDetection, CopyProbeOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> copied; // what the app's Command-C writes; none = ignores the copy
        bool selectionSignal;
        std::vector<PasteboardItem> before;
        std::string source;
        bool fallback;
        std::optional<int> characters;
    };
    // Whitespace still counts as a change of the clipboard but as 0 characters of text. Whether it
    // leads to the mouse context depends on the scan: if a selection was seen, the result is a
    // failed read and no fallback. "copied words" is 12 characters, and in that row restoring
    // means leaving the pasteboard empty again.
    const Case cases[] = {
        {"copy changes nothing", std::nullopt, false, userClipboard(), "not_found", true, 70},
        {"whitespace copied, selection seen", " \n", true, userClipboard(), "selection_read_failed", false, 0},
        {"whitespace copied, no selection seen", " \n", false, userClipboard(), "not_found", true, 0},
        {"text copied into an empty pasteboard", "copied words", false, {}, "clipboard_copy", false, 12},
    };
    std::int32_t pid = 1200;
    for (const Case& c : cases) {
        ++pid;
        SimulatedDesktop::ApplicationSpec spec{RunningApplication{pid, "com.example.p" + std::to_string(pid), "P",
                                                                  std::nullopt}};
        spec.copiedText = c.copied;
        // An application with nothing to copy must leave the pasteboard alone, which is a
        // different case from copying blank text.
        spec.ignoresCopy = !c.copied;
        desktop.addApplication(spec);
        auto window = desktop.addWindow(pid, group("AXWindow", AXRect{{0, 0}, {800, 600}}));
        if (c.selectionSignal) {
            // A selection that cannot be read as text.
            Spec hidden = group("AXStaticText", AXRect{{10, 10}, {300, 40}});
            hidden.hasText = true;
            hidden.text = "secret";
            hidden.selection = {0, 6};
            // The range {0, 6} is still reported, so the scan sees a selection, but neither the
            // value nor a string for the range gives its text. Leaving either one readable would
            // let the scan answer and the probe would not run.
            hidden.valueReadable = false;
            hidden.answersStringForRange = false;
            desktop.addElement(window, hidden);
        }
        // Another application is in front, so the check on the key's frontmost process below
        // passes only if the probe activates the target first.
        desktop.setFrontmostApplication(otherPID);
        desktop.userCopies(c.before);
        SelectedTextQuestionDetection detection = run(pid, false);
        EXPECT_EQ(detection.source, c.source) << c.name;
        EXPECT_EQ(detection.shouldFallbackToMouseContext, c.fallback) << c.name;
        EXPECT_EQ(detection.clipboardTextCharacters, c.characters) << c.name;
        EXPECT_EQ(detection.clipboardDidChange, std::optional<bool>(c.copied.has_value())) << c.name;
        EXPECT_EQ(detection.clipboardRestoreSucceeded, std::optional<bool>(true)) << c.name;
        EXPECT_EQ(detection.didSeeAXSelectionSignal, c.selectionSignal) << c.name;
        EXPECT_EQ(desktop.pasteboardContents(), c.before) << c.name;
        // The probe brought the target to the front and sent Command-C to it.
        ASSERT_FALSE(desktop.postedKeys().empty()) << c.name;
        // Key code 8 is the C key.
        EXPECT_EQ(desktop.postedKeys().back().keyCode, 8) << c.name;
        EXPECT_EQ(desktop.postedKeys().back().frontmostProcess, std::optional<std::int32_t>(pid)) << c.name;
    }
}

// Two ways for the probe to end before any key is sent: no accessibility permission, and a
// pasteboard that won't take the sentinel.
TEST_F(SelectedTextDetection, ProbeSkipsWithoutTrustAndRestoresWhenTheSentinelIsRefused) {
    desktop.setFrontmostApplication(chatPID);
    desktop.userCopies(userClipboard());
    desktop.setAccessibilityTrusted(false);
    SelectedTextQuestionDetection untrusted = run(chatPID, false);
    EXPECT_EQ(untrusted.source, "not_found");
    // Without trust the tree isn't read and the service isn't asked either.
    EXPECT_EQ(untrusted.focusedChainCount, 0);
    EXPECT_FALSE(untrusted.clipboardDidChange);
    EXPECT_EQ(desktop.selectionServiceRequestCount(), 0);

    desktop.setAccessibilityTrusted(true);
    // Only strings are refused, so the user's items can still be written back after the sentinel
    // fails.
    desktop.setPasteboardRefusesStrings(true);
    SelectedTextQuestionDetection refused = run(chatPID, false);
    EXPECT_EQ(refused.source, "not_found");
    EXPECT_FALSE(refused.clipboardDidChange);
    // Covers both runs, as nothing clears the posted keys between them.
    EXPECT_TRUE(desktop.postedKeys().empty());
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
}

// Cancelling cuts the wait short but still delivers a result and restores the pasteboard.
TEST_F(SelectedTextDetection, CancellingTheProbeWaitReadsAtOnce) {
    desktop.setFrontmostApplication(chatPID);
    desktop.userCopies(userClipboard());
    std::optional<SelectedTextQuestionDetection> result;
    auto operation = inserter->selectedTextQuestionDetection(app(chatPID),
                                                             [&](SelectedTextQuestionDetection d) { result = d; });
    queue.runUntilIdle(); // the service answers; the probe starts its wait
    ASSERT_FALSE(result);
    // The callback runs inside cancel(); the queue is not run again before the result is checked.
    operation.cancel();
    ASSERT_TRUE(result);
    // No virtual time has passed since the wait began, so the duration is 0. The -1 makes a
    // missing duration fail.
    EXPECT_NEAR(result->clipboardDurationMs.value_or(-1), 0, 1e-9);
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
}

// The second detection starts while the first still holds the pasteboard. If it saved the contents
// at that point, it would take the first one's sentinel for the user's data and restore that in
// the end.
TEST_F(SelectedTextDetection, OverlappingProbesTakeTurnsOnThePasteboard) {
    // The window has no text, so the scan finds nothing and both detections come to the copy.
    SimulatedDesktop::ApplicationSpec reader{RunningApplication{1400, "com.example.reader", "Reader", std::nullopt}};
    reader.copiedText = "copied words";
    desktop.addApplication(reader);
    desktop.addWindow(1400, group("AXWindow", AXRect{{0, 0}, {800, 600}}));
    desktop.setFrontmostApplication(1400);
    desktop.userCopies(userClipboard());

    std::vector<SelectedTextQuestionDetection> results;
    auto record = [&](SelectedTextQuestionDetection detection) { results.push_back(std::move(detection)); };
    inserter->selectedTextQuestionDetection(app(1400), record);
    queue.runUntilIdle(); // the first probe has its sentinel on the pasteboard now
    // 0.05 s is well inside the first probe's wait.
    queue.advance(0.05);
    inserter->selectedTextQuestionDetection(app(1400), record);
    // Enough for both probes to run one after the other.
    queue.advance(1);

    ASSERT_EQ(results.size(), 2u);
    for (const SelectedTextQuestionDetection& detection : results) {
        EXPECT_EQ(detection.source, "clipboard_copy");
        ASSERT_TRUE(detection.context);
        EXPECT_EQ(detection.context->text, "copied words");
        EXPECT_EQ(detection.clipboardRestoreSucceeded, std::optional<bool>(true));
    }
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
}

// The editor's frame comes from its focused field. The chat has no focus, so its composer is found
// by the search at the bottom of the window.
TEST_F(SelectedTextDetection, InputFrame) {
    EXPECT_EQ(inserter->focusedInputFrame(app(editorPID)), (AXRect{{20, 40}, {760, 500}}));
    desktop.setFrontmostApplication(chatPID);
    EXPECT_EQ(inserter->focusedInputFrame(app(chatPID)), (AXRect{{110, 560}, {700, 40}}));
    desktop.addApplication({RunningApplication{1300, "com.tencent.xinWeChat", "WeChat", std::nullopt}});
    auto window = desktop.addWindow(1300, group("AXWindow", AXRect{{0, 0}, {800, 600}}));
    // An editable text area lies at the bottom here too, yet no frame is expected for this
    // application.
    desktop.addElement(window, field("AXTextArea", AXRect{{0, 500}, {700, 40}}, ""));
    desktop.setFrontmostApplication(1300);
    EXPECT_EQ(inserter->focusedInputFrame(app(1300)), std::nullopt);
}

} // namespace
} // namespace kestrova::testing
