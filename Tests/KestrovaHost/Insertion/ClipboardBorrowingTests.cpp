#include "InsertionDesktopFixture.h"

#include "KestrovaCore/Insertion/FocusedTextInsertionError.h"

namespace kestrova::testing {
namespace {

class ClipboardBorrowing : public InsertionDesktopTest {
public:
    // Inserts " one" into the editor, waits `before` seconds, starts a selected-text question (its copy probe holds
    // the pasteboard for 0.16 s) and waits `during` seconds more; the detection, if it has answered by then.
    std::optional<SelectedTextQuestionDetection> insertThenProbe(double before, double during) {
        inserter->insert(" one", app(editorPID));
        queue.advance(before);
        auto detection = std::make_shared<std::optional<SelectedTextQuestionDetection>>();
        inserter->selectedTextQuestionDetection(app(editorPID),
                                                [detection](SelectedTextQuestionDetection d) { *detection = d; });
        queue.advance(during);
        return *detection;
    }
};

// Each row starts with the user's two-item clipboard and the editor in front holding "Hello world" with the caret at
// the end, acts, lets every scheduled step run, and checks what the user is left with.
TEST_F(ClipboardBorrowing, TheUsersClipboardIsNeverLost) {
    const std::vector<PasteboardItem> userCopyMeanwhile{item({{"public.utf8-plain-text", "copied later"}})};
    struct Case {
        const char* name;
        std::function<void(ClipboardBorrowing&)> act;
        std::vector<PasteboardItem> expectedPasteboard;
        std::string expectedField;
    };
    const Case cases[] = {
        {"failed write puts the user's items back",
         [](ClipboardBorrowing& t) {
             t.desktop.setPasteboardRefusesStrings(true);
             EXPECT_THROW(t.inserter->insert("lost?", t.app(editorPID)), FocusedTextInsertionError);
             EXPECT_EQ(t.desktop.pasteboardContents(), userClipboard()) << "before the error reached the caller";
             t.desktop.setPasteboardRefusesStrings(false);
         },
         userClipboard(), "Hello world"},
        {"failed second write within the window restores the original, not the first text",
         [](ClipboardBorrowing& t) {
             t.inserter->insert(" one", t.app(editorPID));
             t.queue.advance(0.5);
             t.desktop.setPasteboardRefusesStrings(true);
             EXPECT_THROW(t.inserter->insert(" two", t.app(editorPID)), FocusedTextInsertionError);
             t.desktop.setPasteboardRefusesStrings(false);
         },
         userClipboard(), "Hello worldone"},
        {"second insertion within the restore window",
         [](ClipboardBorrowing& t) {
             t.inserter->insert(" one", t.app(editorPID));
             t.queue.advance(0.5);
             t.inserter->insert(" two", t.app(editorPID));
             t.queue.advance(0.9);
             // The first restore is gone; the second is due 1.2 s after the second write.
             EXPECT_EQ(t.desktop.pasteboard().string(), std::optional<std::string>("two"));
         },
         userClipboard(), "Hello worldonetwo"},
        {"second insertion after the user copied in between keeps the new copy",
         [&](ClipboardBorrowing& t) {
             t.inserter->insert(" one", t.app(editorPID));
             t.queue.advance(0.5);
             t.desktop.userCopies(userCopyMeanwhile);
             t.inserter->insert(" two", t.app(editorPID));
         },
         userCopyMeanwhile, "Hello worldonetwo"},
        {"probe during a pending restore",
         [](ClipboardBorrowing& t) {
             auto detection = t.insertThenProbe(0.3, 0.2);
             ASSERT_TRUE(detection);
             EXPECT_EQ(detection->clipboardRestoreSucceeded, std::optional<bool>(true));
             // The probe put back what it found (our text); the paste restore is still due.
             EXPECT_EQ(t.desktop.pasteboard().string(), std::optional<std::string>("one"));
         },
         userClipboard(), "Hello worldone"},
        {"paste restore falls due while a probe holds the pasteboard",
         [](ClipboardBorrowing& t) {
             // The restore is due at 1.2 s, inside the probe's wait (1.1 s to 1.26 s).
             auto detection = t.insertThenProbe(1.1, 0.2);
             ASSERT_TRUE(detection);
             EXPECT_EQ(detection->clipboardRestoreSucceeded, std::optional<bool>(true));
             EXPECT_EQ(t.desktop.pasteboardContents(), userClipboard()) << "right after the probe";
         },
         userClipboard(), "Hello worldone"},
        {"restore now while a probe holds a restore that fell due",
         [](ClipboardBorrowing& t) {
             t.insertThenProbe(1.1, 0.12);
             t.inserter->restorePasteboardNow();
             EXPECT_EQ(t.desktop.pasteboardContents(), userClipboard()) << "at once";
         },
         userClipboard(), "Hello worldone"},
        {"second insertion while a probe holds a pending restore",
         [](ClipboardBorrowing& t) {
             t.insertThenProbe(0.3, 0.05);
             // The pasteboard holds the probe's sentinel now; the user's items are still the ones saved at first.
             t.inserter->insert(" two", t.app(editorPID));
         },
         userClipboard(), "Hello worldonetwo"},
        {"user copy meanwhile wins",
         [&](ClipboardBorrowing& t) {
             t.inserter->insert(" one", t.app(editorPID));
             t.queue.advance(0.5);
             t.desktop.userCopies(userCopyMeanwhile);
         },
         userCopyMeanwhile, "Hello worldone"},
        {"restore now with a restore pending",
         [](ClipboardBorrowing& t) {
             t.inserter->insert(" one", t.app(editorPID));
             t.queue.advance(0.1);
             t.inserter->restorePasteboardNow();
             EXPECT_EQ(t.desktop.pasteboardContents(), userClipboard()) << "at once";
             t.desktop.userCopies({item({{"public.utf8-plain-text", "after"}})});
             t.queue.advance(2);
             EXPECT_EQ(t.desktop.pasteboard().string(), std::optional<std::string>("after")) << "no second restore";
             t.desktop.userCopies(userClipboard());
         },
         userClipboard(), "Hello worldone"},
        {"frontmost app changes before the scheduled paste",
         [](ClipboardBorrowing& t) {
             std::size_t postedBefore = t.desktop.postedKeys().size();
             t.inserter->insert(" one", t.app(editorPID));
             t.queue.advance(0.05);
             t.desktop.setFrontmostApplication(otherPID);
             t.queue.advance(1);
             EXPECT_EQ(t.desktop.postedKeys().size(), postedBefore);
             t.desktop.setFrontmostApplication(editorPID);
         },
         userClipboard(), "Hello world"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start = queue.uptime();
        desktop.setFrontmostApplication(editorPID);
        desktop.setText(editorField, "Hello world");
        desktop.userCopies(userClipboard());
        std::size_t keysBefore = desktop.postedKeys().size();
        c.act(*this);
        queue.advance(3);
        EXPECT_EQ(desktop.pasteboardContents(), c.expectedPasteboard);
        EXPECT_EQ(desktop.text(editorField), c.expectedField);
        // Every key we posted went to the editor.
        auto keys = desktop.postedKeys();
        for (std::size_t index = keysBefore; index < keys.size(); ++index) {
            EXPECT_EQ(keys[index].frontmostProcess, std::optional<std::int32_t>(editorPID));
        }
    }
}

TEST_F(ClipboardBorrowing, VerifiedWriteWhoseKeysWereWithheldReportsMismatch) {
    desktop.setFrontmostApplication(electronPID);
    std::optional<std::optional<FocusedDraftWriteVerification>> outcome;
    inserter->replaceFocusedDraftAndVerify("new draft", app(electronPID),
                                           [&](std::optional<FocusedDraftWriteVerification> r) { outcome = r; });
    queue.advance(0.1); // Command-A went out at 0.03
    desktop.setFrontmostApplication(otherPID);
    desktop.setFrontmostApplication(electronPID);
    // Back in front before 0.12 s: the paste is still sent, the write lands.
    queue.advance(0.5);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::optional(FocusedDraftWriteVerification::matched));

    outcome.reset();
    inserter->replaceFocusedDraftAndVerify("other draft", app(electronPID),
                                           [&](std::optional<FocusedDraftWriteVerification> r) { outcome = r; });
    queue.advance(0.1);
    desktop.setFrontmostApplication(otherPID);
    queue.advance(0.02); // the paste is due now and is withheld
    desktop.setFrontmostApplication(electronPID);
    queue.advance(0.5);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::optional(FocusedDraftWriteVerification::mismatched));
    EXPECT_EQ(desktop.text(electronField), "new draft");
    // Command-A of the second write reached the field; its paste did not.
    EXPECT_EQ(desktop.selection(electronField), (AXRange{0, 9}));
}

TEST_F(ClipboardBorrowing, TypesWhoseDataCannotBeReadAreLeftOutOfTheRestore) {
    PasteboardItem promised;
    promised.representations = {{"public.utf8-plain-text", "visible"}, {"com.example.promise", std::nullopt}};
    desktop.setText(editorField, "Hello world");
    desktop.userCopies({promised});
    inserter->insert("pasted", app(editorPID));
    queue.advance(2);
    EXPECT_EQ(desktop.pasteboardContents(), std::vector<PasteboardItem>{item({{"public.utf8-plain-text", "visible"}})});
    EXPECT_EQ(desktop.text(editorField), "Hello worldpasted");
}

} // namespace
} // namespace kestrova::testing
