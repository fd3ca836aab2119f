// Given an accessibility queue (the real desktop, where a frozen application holds a call up to its deadline), the
// inserter's asynchronous reads never ask the accessibility interface from the main thread, and their answers come
// back on the main queue.
#include "InsertionDesktopFixture.h"
#include "Support/ThreadWatchingAccessibility.h"

namespace kestrova::testing {
namespace {

class AccessibilityOffMainThread : public InsertionDesktopTest {
public:
    AccessibilityOffMainThread() : watching(desktop.accessibility()) {
        offMain = std::make_unique<FocusedTextInserter>(FocusedTextInserterPlatform{
            watching, desktop.pasteboard(), desktop.keyEventPoster(), desktop.workspace(),
            desktop.selectedTextRetriever(), urlOpener, queue, activator, [this] { return desktop.mouseLocation(); },
            clock, &logger, std::make_shared<SerialQueue>("test.accessibility")});
    }
    ~AccessibilityOffMainThread() override { offMain.reset(); }

    // Lets the reads queued so far finish, then runs what they handed back to the main queue.
    void settle() {
        offMain->accessibilityQueue()->waitUntilIdle();
        queue.runUntilIdle();
    }
    // Virtual time going by in small steps, each after the accessibility queue has answered what it was given.
    void runFor(double seconds) {
        for (double done = 0; done < seconds; done += 0.01) {
            settle();
            queue.advance(0.01);
        }
        settle();
    }

    ThreadWatchingAccessibility watching;
    std::unique_ptr<FocusedTextInserter> offMain;
};

TEST_F(AccessibilityOffMainThread, TheSelectionSearchReadsOffTheMainThread) {
    desktop.setSelection(editorField, AXRange{0, 5});
    std::optional<SelectedTextQuestionDetection> found;
    offMain->selectedTextQuestionDetectionForQuickShortcut(
        app(editorPID), [&](SelectedTextQuestionDetection detection) { found = std::move(detection); });
    EXPECT_FALSE(found) << "answered before the read ran";
    settle();
    queue.runUntilIdle();
    ASSERT_TRUE(found && found->context);
    EXPECT_EQ(found->context->text, "Hello");
    EXPECT_EQ(found->source, "focused_chain");
    EXPECT_EQ(watching.mainThreadCalls, 0);
    EXPECT_GT(watching.otherThreadCalls, 0);
}

// Every write's calls into the accessibility interface (the activation write, the trust check, the terminal and
// empty-field checks, value writes with their caret moves, the verified writes' read-back) are made off the main
// thread; the write still lands as it would in the call.
TEST_F(AccessibilityOffMainThread, WritesCallTheAccessibilityInterfaceOnlyOffTheMainThread) {
    using Self = AccessibilityOffMainThread;
    struct Case {
        const char* name;
        std::function<void(Self&)> write;
        std::function<void(Self&)> check;
    };
    auto verified = std::make_shared<std::optional<std::optional<FocusedDraftWriteVerification>>>();
    const Case cases[] = {
        {"a paste at the caret (the terminal check)",
         [](Self& t) {
             t.desktop.setSelection(t.editorField, AXRange{11, 0});
             t.offMain->insert("again", t.app(editorPID));
         },
         [](Self& t) {
             EXPECT_EQ(t.desktop.text(t.editorField), "Hello worldagain");
             EXPECT_EQ(t.offMain->latestInsertionMethod(), std::optional(FocusedTextAccessMethod::keyboardInsert));
         }},
        {"a value write into an empty field in place of a paste the clipboard cannot make",
         [](Self& t) {
             t.desktop.setText(t.editorField, "");
             t.desktop.setPasteboardItemsUnreadable(true);
             t.offMain->insert("Dear Sam", t.app(editorPID));
         },
         [](Self& t) {
             t.desktop.setPasteboardItemsUnreadable(false);
             EXPECT_EQ(t.desktop.text(t.editorField), "Dear Sam");
             EXPECT_EQ(t.offMain->latestInsertionMethod(), std::optional(FocusedTextAccessMethod::axSetValue));
         }},
        {"a whole-draft replacement through the value",
         [](Self& t) { t.offMain->replaceFocusedDraft("Rewritten body", t.app(editorPID)); },
         [](Self& t) {
             EXPECT_EQ(t.desktop.text(t.editorField), "Rewritten body");
             EXPECT_EQ(t.offMain->latestInsertionMethod(), std::optional(FocusedTextAccessMethod::axSetValue));
             EXPECT_EQ(t.desktop.selection(t.editorField), (AXRange{14, 0}));
         }},
        {"a replacement of our last value write",
         [](Self& t) { t.offMain->replaceRecentInsertion("Second body", t.app(editorPID)); },
         [](Self& t) { EXPECT_EQ(t.desktop.text(t.editorField), "Second body"); }},
        {"a verified replacement and its read-back",
         [verified](Self& t) {
             t.offMain->replaceFocusedDraftAndVerify(
                 "Verified body", t.app(editorPID),
                 [verified](std::optional<FocusedDraftWriteVerification> answer) { *verified = answer; });
         },
         [verified](Self& t) {
             ASSERT_TRUE(*verified);
             EXPECT_EQ(**verified, std::optional(FocusedDraftWriteVerification::matched));
             EXPECT_EQ(t.offMain->latestDraftReadMethod(), std::optional(FocusedTextAccessMethod::axValue));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        watching.reset();
        c.write(*this);
        runFor(2);
        EXPECT_EQ(watching.mainThreadCalls, 0);
        EXPECT_GT(watching.otherThreadCalls, 0);
        c.check(*this);
    }
}

// A terminal that only its focused element names as one is asked off the main thread, and still gets Ctrl+Shift+V.
TEST_F(AccessibilityOffMainThread, ATerminalKnownByItsFocusedElementIsAskedOffTheMainThread) {
    const RunningApplication vt{508, "com.example.vt", "VT", "/opt/vt/vt"};
    desktop.addApplication({vt});
    const auto windowID = desktop.addWindow(vt.processIdentifier, group("AXWindow", AXRect{0, 0, 400, 300}));
    Spec prompt = field("AXTextArea", AXRect{0, 0, 400, 300}, "$ ");
    prompt.selection = AXRange{2, 0};
    prompt.subrole = "AXTerminal";
    const auto promptID = desktop.addElement(windowID, prompt);
    desktop.setFocusedElement(vt.processIdentifier, promptID);
    desktop.setFrontmostApplication(vt.processIdentifier);
    watching.reset();
    offMain->insert("ls -la\nthe docs", app(vt.processIdentifier));
    runFor(2);
    EXPECT_EQ(watching.mainThreadCalls, 0);
    EXPECT_EQ(desktop.text(promptID), "$ ls -la the docs");
    ASSERT_FALSE(desktop.postedKeys().empty());
    EXPECT_EQ(desktop.postedKeys().front().flags, eventflags::maskCommand | eventflags::maskShift);
}

TEST_F(AccessibilityOffMainThread, TrustedDraftFactsAreReadOffTheMainThread) {
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> facts;
    offMain->readTrustedDraftFacts(app(editorPID), [&](std::optional<std::string> title,
                                                       std::optional<std::string> signature) {
        facts.emplace(std::move(title), std::move(signature));
    });
    settle();
    EXPECT_EQ(watching.mainThreadCalls, 0);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->first, std::optional<std::string>("Notes.txt"));
    // The same signature a call in place reads.
    EXPECT_EQ(facts->second, offMain->focusedElementSignature(app(editorPID)));
}

} // namespace
} // namespace kestrova::testing
