#include "InsertionDesktopFixture.h"

#include <mutex>
#include <thread>

#include "KestrovaCore/Insertion/FocusedTextInsertionError.h"

namespace kestrova::testing {
namespace {

// The desktop's pasteboard, whose item reads answer later and from another thread, as the X11 clipboard's do.
class LaterReadingPasteboard final : public Pasteboard {
public:
    explicit LaterReadingPasteboard(Pasteboard& inner) : inner_(inner) {}

    std::int64_t changeCount() const override { return inner_.changeCount(); }
    std::optional<std::vector<PasteboardItem>> pasteboardItems() const override { return inner_.pasteboardItems(); }
    std::int64_t clearContents() override { return inner_.clearContents(); }
    bool writeObjects(const std::vector<PasteboardItem>& items) override { return inner_.writeObjects(items); }
    bool setString(std::string_view text, std::string_view type) override { return inner_.setString(text, type); }
    std::optional<std::string> string(std::string_view type) const override { return inner_.string(type); }
    void readItems(double, ItemsCompletion completion, PasteboardReadCancellation) const override {
        std::lock_guard lock(mutex_);
        pending_ = std::move(completion);
    }

    bool isReading() const {
        std::lock_guard lock(mutex_);
        return pending_ != nullptr;
    }
    // Answers the read under way, from another thread: the items, or none (they could not be read).
    void answer(bool readable) {
        ItemsCompletion completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::move(pending_);
            pending_ = nullptr;
        }
        auto items = readable ? inner_.pasteboardItems() : std::nullopt;
        std::thread([&] { completion(items); }).join();
    }

private:
    Pasteboard& inner_;
    mutable std::mutex mutex_;
    mutable ItemsCompletion pending_;
};

class ClipboardBorrowing : public InsertionDesktopTest {
public:
    using Answer = std::shared_ptr<std::optional<SelectedTextQuestionDetection>>;

    // Starts a selected-text question in the editor (its copy probe holds the pasteboard for 0.16 s once it has its
    // turn); the detection lands in the answer.
    Answer askSelectedTextQuestion() {
        auto detection = std::make_shared<std::optional<SelectedTextQuestionDetection>>();
        inserter->selectedTextQuestionDetection(app(editorPID),
                                                [detection](SelectedTextQuestionDetection d) { *detection = d; });
        return detection;
    }

    // Inserts " one" into the editor, waits `before` seconds, starts a selected-text question and waits `during`
    // seconds more.
    Answer insertThenProbe(double before, double during) {
        inserter->insert(" one", app(editorPID));
        queue.advance(before);
        Answer detection = askSelectedTextQuestion();
        queue.advance(during);
        return detection;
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
        {"probe during a pending restore waits for it",
         [](ClipboardBorrowing& t) {
             auto detection = t.insertThenProbe(0.3, 0.2);
             EXPECT_FALSE(*detection) << "the probe waits until the user's items are back";
             EXPECT_EQ(t.desktop.pasteboard().string(), std::optional<std::string>("one"));
             t.queue.advance(0.9); // the restore at 1.2 s, then the probe's 0.16 s
             ASSERT_TRUE(*detection);
             EXPECT_EQ((*detection)->clipboardRestoreSucceeded, std::optional<bool>(true));
             EXPECT_EQ(t.desktop.pasteboardContents(), userClipboard()) << "right after the probe";
         },
         userClipboard(), "Hello worldone"},
        {"paste restore falls due while a probe waits",
         [](ClipboardBorrowing& t) {
             auto detection = t.insertThenProbe(1.1, 0.2);
             EXPECT_FALSE(*detection);
             t.queue.advance(0.1);
             ASSERT_TRUE(*detection);
             EXPECT_EQ((*detection)->clipboardRestoreSucceeded, std::optional<bool>(true));
             EXPECT_EQ(t.desktop.pasteboardContents(), userClipboard()) << "right after the probe";
         },
         userClipboard(), "Hello worldone"},
        {"restore now while a probe holds the user's items",
         [](ClipboardBorrowing& t) {
             // The restore ran at 1.2 s; the probe has held the pasteboard since.
             t.insertThenProbe(1.1, 0.15);
             ASSERT_NE(t.desktop.pasteboardContents(), userClipboard()) << "the probe's sentinel";
             t.inserter->restorePasteboardNow();
             EXPECT_EQ(t.desktop.pasteboardContents(), userClipboard()) << "at once";
         },
         userClipboard(), "Hello worldone"},
        {"second insertion while a probe waits for a pending restore",
         [](ClipboardBorrowing& t) {
             t.insertThenProbe(0.3, 0.05);
             // It takes its turn after the probe, and saves the user's items, put back by then.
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

// A type whose data cannot be read (a format its owner is too slow to convert) could not be put back: the clipboard
// counts as one that cannot be saved, so a paste leaves it whole instead of restoring a part of it.
TEST_F(ClipboardBorrowing, AClipboardWithATypeThatCannotBeReadIsLeftWhole) {
    PasteboardItem promised;
    promised.representations = {{"public.utf8-plain-text", "visible"}, {"com.example.promise", std::nullopt}};
    desktop.setText(editorField, "Hello world");
    desktop.userCopies({promised});
    const std::int64_t countBefore = desktop.pasteboard().changeCount();
    try {
        inserter->insert("pasted", app(editorPID));
        ADD_FAILURE() << "the paste went ahead over a clipboard it could not save whole";
    } catch (const FocusedTextInsertionError& error) {
        EXPECT_EQ(error.kind(), FocusedTextInsertionError::Kind::pasteboardWriteFailed);
    }
    queue.advance(2);
    EXPECT_EQ(desktop.pasteboardContents(), std::vector<PasteboardItem>{promised});
    EXPECT_EQ(desktop.pasteboard().changeCount(), countBefore) << "never cleared";
    EXPECT_EQ(desktop.text(editorField), "Hello world");
}

// The user's items are read off the main queue: the write returns at once and sends nothing until the read has
// answered; an answer of none leaves the clipboard alone and reports that the text did not land.
TEST_F(ClipboardBorrowing, TheClipboardIsReadOffTheMainQueueAndAFailedReadIsReported) {
    struct Case {
        const char* name;
        bool readable;
        std::string expectedField;
        FocusedTextInserter::WriteOutcome expectedOutcome;
    };
    const Case cases[] = {
        {"a read that answers the items", true, "Hello worldone", FocusedTextInserter::WriteOutcome::sentUnverified},
        {"a read that could not read them", false, "Hello world", FocusedTextInserter::WriteOutcome::notLanded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Fresh : ClipboardBorrowing {
            void TestBody() override {}
        } t;
        t.desktop.setText(t.editorField, "Hello world");
        t.desktop.userCopies(userClipboard());
        LaterReadingPasteboard pasteboard(t.desktop.pasteboard());
        FocusedTextInserter inserter(FocusedTextInserterPlatform{
            t.desktop.accessibility(), pasteboard, t.desktop.keyEventPoster(), t.desktop.workspace(),
            t.desktop.selectedTextRetriever(), t.urlOpener, t.queue, t.activator,
            [&t] { return t.desktop.mouseLocation(); }, t.clock, &t.logger});
        std::optional<FocusedTextInserter::WriteOutcome> outcome;
        inserter.insert(" one", t.app(editorPID), [&](FocusedTextInserter::WriteOutcome o) { outcome = o; });
        t.queue.advance(1);
        EXPECT_TRUE(pasteboard.isReading());
        EXPECT_TRUE(t.desktop.postedKeys().empty()) << "nothing is sent before the user's items are saved";
        EXPECT_FALSE(outcome);

        pasteboard.answer(c.readable);
        t.queue.advance(3);
        EXPECT_EQ(t.desktop.text(t.editorField), c.expectedField);
        EXPECT_EQ(outcome, std::optional(c.expectedOutcome));
        EXPECT_EQ(t.desktop.pasteboardContents(), userClipboard());
    }
}

// A probe asked for inside a paste's window (before its Command-V went out) waits for the paste and its restore:
// the paste puts our text in the field, never the probe's sentinel, and the probe saves and restores the user's items.
TEST_F(ClipboardBorrowing, AProbeAskedForDuringAPasteWaitsUntilTheUsersItemsAreBack) {
    desktop.setText(editorField, "Hello world");
    desktop.userCopies(userClipboard());
    inserter->insert(" one", app(editorPID));
    queue.advance(0.04); // Command-V is due at 0.08
    Answer detection = askSelectedTextQuestion();
    queue.advance(0.1);
    EXPECT_EQ(desktop.text(editorField), "Hello worldone");
    EXPECT_FALSE(*detection);
    queue.advance(1.3);
    ASSERT_TRUE(*detection);
    EXPECT_FALSE((*detection)->context) << "nothing is selected; our pasted text is not the user's selection";
    EXPECT_EQ((*detection)->clipboardRestoreSucceeded, std::optional<bool>(true));
    EXPECT_EQ(desktop.text(editorField), "Hello worldone");
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
    queue.advance(3);
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
}

// A paste asked for while a probe waits for its copy waits until the probe has read the copy and put the user's
// items back: the probe reports the user's selection, and Command-V pastes our text, not the user's clipboard.
TEST_F(ClipboardBorrowing, APasteAskedForDuringAProbeWaitsForTheProbeToEnd) {
    desktop.setText(editorField, "Hello world");
    desktop.userCopies(userClipboard());
    desktop.setSelection(editorField, AXRange{6, 5}); // "world"
    Answer detection = askSelectedTextQuestion();
    queue.advance(0.1); // the probe reads its copy at 0.16
    EXPECT_NO_THROW(inserter->insert(" one", app(editorPID)));
    queue.advance(0.5);
    ASSERT_TRUE(*detection);
    ASSERT_TRUE((*detection)->context);
    EXPECT_EQ((*detection)->context->text, "world");
    EXPECT_EQ((*detection)->source, "clipboard_copy");
    EXPECT_EQ(desktop.text(editorField), "Hello one");
    queue.advance(2);
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
    for (const auto& key : desktop.postedKeys()) EXPECT_EQ(key.frontmostProcess, std::optional<std::int32_t>(editorPID));
}

// Two pastes whose windows overlap take turns: the second one's text goes to the pasteboard only after the first
// one's Command-V went out, and the user's items are restored once, after the last paste.
TEST_F(ClipboardBorrowing, APasteAskedForBeforeTheLastOnesKeysWentOutWaitsForThem) {
    desktop.setText(editorField, "Hello world");
    desktop.userCopies(userClipboard());
    inserter->insert(" one", app(editorPID));
    queue.advance(0.03);
    inserter->insert(" two", app(editorPID));
    EXPECT_EQ(desktop.pasteboard().string(), std::optional<std::string>("one"));
    queue.advance(0.5);
    EXPECT_EQ(desktop.text(editorField), "Hello worldonetwo");
    queue.advance(3);
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
}

// A verified replacement that waits for its turn times its read-back from its own keys; cancelled before its turn,
// it is not made at all.
TEST_F(ClipboardBorrowing, AVerifiedWriteWaitingForItsTurnLandsAfterTheProbeAndCanBeWithdrawn) {
    desktop.userCopies(userClipboard());
    desktop.setFrontmostApplication(electronPID);
    auto ignore = [](SelectedTextQuestionDetection) {};
    inserter->selectedTextQuestionDetectionForQuickShortcut(app(electronPID), ignore);
    queue.advance(0.01); // the selection service answers nothing: the copy probe holds the pasteboard
    std::optional<std::optional<FocusedDraftWriteVerification>> outcome;
    inserter->replaceFocusedDraftAndVerify("new draft", app(electronPID),
                                           [&](std::optional<FocusedDraftWriteVerification> r) { outcome = r; });
    queue.advance(1);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::optional(FocusedDraftWriteVerification::matched));
    EXPECT_EQ(desktop.text(electronField), "new draft");

    queue.advance(2);
    outcome.reset();
    inserter->selectedTextQuestionDetectionForQuickShortcut(app(electronPID), ignore);
    queue.advance(0.01);
    auto write = inserter->replaceFocusedDraftAndVerify(
        "withdrawn", app(electronPID), [&](std::optional<FocusedDraftWriteVerification> r) { outcome = r; });
    write.cancel();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::nullopt);
    queue.advance(3);
    EXPECT_EQ(desktop.text(electronField), "new draft");
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
}

TEST_F(ClipboardBorrowing, AProbeCancelledWhileWaitingForItsTurnAnswersAtOnceAndTouchesNothing) {
    desktop.setText(editorField, "Hello world");
    desktop.userCopies(userClipboard());
    inserter->insert(" one", app(editorPID));
    queue.advance(0.2);
    Answer detection = std::make_shared<std::optional<SelectedTextQuestionDetection>>();
    auto operation = inserter->selectedTextQuestionDetection(
        app(editorPID), [detection](SelectedTextQuestionDetection d) { *detection = d; });
    queue.advance(0.1);
    std::size_t keysBefore = desktop.postedKeys().size();
    operation.cancel();
    ASSERT_TRUE(*detection);
    EXPECT_FALSE((*detection)->clipboardDidChange) << "no probe was made";
    queue.advance(3);
    EXPECT_EQ(desktop.postedKeys().size(), keysBefore) << "no Command-C";
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
    EXPECT_EQ(desktop.text(editorField), "Hello worldone");
}

// A clipboard whose items cannot be read could not be put back: it is never cleared or overwritten. A write falls
// back to the field's value where that means the same, else fails with the pasteboard error; the probe finds nothing.
TEST_F(ClipboardBorrowing, AClipboardThatCannotBeSavedIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::function<void(ClipboardBorrowing&)> act;
        bool throws;
        SimulatedDesktop::ElementID InsertionDesktopTest::*field;
        std::string expectedText;
        std::optional<FocusedTextAccessMethod> expectedMethod;
    };
    const Case cases[] = {
        {"insertion at the caret of a field with text",
         [](ClipboardBorrowing& t) { t.inserter->insert(" one", t.app(editorPID)); }, true,
         &InsertionDesktopTest::editorField, "Hello world", FocusedTextAccessMethod::keyboardInsert},
        {"insertion into an empty field that takes a value",
         [](ClipboardBorrowing& t) {
             t.desktop.setText(t.editorField, "");
             t.inserter->insert(" one", t.app(editorPID));
         },
         false, &ClipboardBorrowing::editorField, "one", FocusedTextAccessMethod::axSetValue},
        {"draft replacement in an Electron-like field that takes a value",
         [](ClipboardBorrowing& t) {
             t.desktop.setFrontmostApplication(electronPID);
             t.inserter->replaceFocusedDraft("new draft", t.app(electronPID));
         },
         false, &InsertionDesktopTest::electronField, "new draft", FocusedTextAccessMethod::axSetValue},
        {"draft replacement in a composer that refuses a value",
         [](ClipboardBorrowing& t) {
             t.desktop.setFrontmostApplication(chatPID);
             t.inserter->replaceFocusedDraft("reply", t.app(chatPID));
         },
         true, &InsertionDesktopTest::chatComposer, "draft reply", std::nullopt},
        {"replacing our last paste",
         [](ClipboardBorrowing& t) {
             t.desktop.setPasteboardItemsUnreadable(false);
             t.inserter->insert(" one", t.app(editorPID));
             t.queue.advance(2); // pasted and restored
             t.desktop.setPasteboardItemsUnreadable(true);
             t.inserter->replaceRecentInsertion("uno", t.app(editorPID));
         },
         true, &ClipboardBorrowing::editorField, "Hello worldone", FocusedTextAccessMethod::keyboardInsert},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Fresh : ClipboardBorrowing {
            void TestBody() override {}
        } t;
        t.desktop.setText(t.editorField, "Hello world");
        t.desktop.userCopies(userClipboard());
        t.desktop.setPasteboardItemsUnreadable(true);
        const std::int64_t countBefore = t.desktop.pasteboard().changeCount();
        bool threw = false;
        try {
            c.act(t);
        } catch (const FocusedTextInsertionError& error) {
            threw = true;
            EXPECT_EQ(error.kind(), FocusedTextInsertionError::Kind::pasteboardWriteFailed);
        }
        EXPECT_EQ(threw, c.throws);
        t.queue.advance(3);
        EXPECT_EQ(t.desktop.text(t.*c.field), c.expectedText);
        EXPECT_EQ(t.inserter->latestInsertionMethod(), c.expectedMethod);
        t.desktop.setPasteboardItemsUnreadable(false);
        EXPECT_EQ(t.desktop.pasteboardContents(), userClipboard());
        if (std::string(c.name) != "replacing our last paste") {
            EXPECT_EQ(t.desktop.pasteboard().changeCount(), countBefore) << "never cleared";
        }
    }
}

// A write that waited for its turn and then finds a clipboard it cannot save sends no key over it, and a verified
// write says the text did not land.
TEST_F(ClipboardBorrowing, AWriteWhoseTurnComesOverAClipboardThatCannotBeSavedIsWithheld) {
    desktop.setText(editorField, "Hello world");
    desktop.userCopies(userClipboard());
    askSelectedTextQuestion();
    queue.advance(0.05); // the probe holds the pasteboard until 0.16
    std::optional<std::optional<FocusedDraftWriteVerification>> outcome;
    // The composer refuses a value, so its draft is replaced by select-all and paste, which waits for the probe.
    inserter->replaceFocusedDraftAndVerify("reply", app(chatPID),
                                           [&](std::optional<FocusedDraftWriteVerification> r) { outcome = r; });
    queue.advance(0.05);
    desktop.setPasteboardItemsUnreadable(true);
    const std::size_t keysBefore = desktop.postedKeys().size();
    queue.advance(2);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::optional(FocusedDraftWriteVerification::mismatched));
    EXPECT_EQ(desktop.postedKeys().size(), keysBefore);
    EXPECT_EQ(desktop.text(chatComposer), "draft reply");
    desktop.setPasteboardItemsUnreadable(false);
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
}

TEST_F(ClipboardBorrowing, AProbeOverAClipboardThatCannotBeSavedReportsNoSelection) {
    desktop.setText(editorField, "Hello world");
    desktop.userCopies(userClipboard());
    desktop.setPasteboardItemsUnreadable(true);
    desktop.setSelection(editorField, AXRange{6, 5});
    const std::int64_t countBefore = desktop.pasteboard().changeCount();
    const std::size_t keysBefore = desktop.postedKeys().size();
    Answer detection = askSelectedTextQuestion();
    queue.advance(1);
    ASSERT_TRUE(*detection);
    EXPECT_FALSE((*detection)->context);
    EXPECT_EQ(desktop.postedKeys().size(), keysBefore) << "no Command-C";
    EXPECT_EQ(desktop.pasteboard().changeCount(), countBefore);
    desktop.setPasteboardItemsUnreadable(false);
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
}

} // namespace
} // namespace kestrova::testing
