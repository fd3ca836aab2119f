/*
 * Checks how the inserter puts text into a target: by setting the field's value, by pasting with
 * Command keys, or by typing keys into terminals. A write picks its route and records its method
 * during the call, while keys, clipboard restore and verification run later on a simulated queue.
 * Tests therefore check some results at once, then advance the queue and look at keys, field text
 * and pasteboard. The last write is remembered by the inserter and decides how a recent insertion
 * is replaced, so the order of writes within a test matters.
 */
#include "InsertionDesktopFixture.h"

#include "KestrovaCore/Insertion/FocusedTextInsertionError.h"

namespace kestrova::testing {
namespace {

using Kind = FocusedTextInsertionError::Kind;
using Verification = FocusedDraftWriteVerification;

class FocusedTextWriting : public InsertionDesktopTest {
protected:
    // Returns the kind of the insertion error that the write throws; an exception of another type
    // passes through and fails the test. If nothing is thrown, the failure is recorded and a kind
    // is returned that no caller here expects, so the caller's comparison fails as well.
    Kind errorOf(const std::function<void()>& write) {
        try {
            write();
        } catch (const FocusedTextInsertionError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "no error thrown";
        return Kind::focusedDraftReplacementUnsupported;
    }
};

TEST_F(FocusedTextWriting, InsertPastesAtPlusEightyMillisecondsAndRestoresEveryItemAfterOnePointTwoSeconds) {
    desktop.userCopies(userClipboard());
    // A caret with no selection right after "Hello", so the paste goes in between the words and
    // replaces nothing.
    desktop.setSelection(editorField, AXRange{5, 0});
    inserter->insert("  你好\n", app(editorPID));
    EXPECT_EQ(inserter->latestInsertionMethod(), FocusedTextAccessMethod::keyboardInsert);
    // The trimmed text is on the pasteboard before the call returns, and the paste key follows
    // 0.08 s later. The order matters because the target reads the pasteboard when the key
    // arrives.
    EXPECT_EQ(desktop.pasteboard().string(), std::optional<std::string>("你好"));

    queue.advanceTo(start + 0.079);
    EXPECT_TRUE(keyDowns().empty());
    queue.advanceTo(start + 0.08);
    ASSERT_EQ(keyDowns().size(), 1u);
    // Key times are counted from `start`, not from the queue's own zero, which is why 0.08 is
    // compared here while the queue is advanced to start + 0.08.
    EXPECT_NEAR(keyDowns()[0].first, 0.08, 1e-9);
    EXPECT_EQ(keyDowns()[0].second, 9);
    EXPECT_EQ(desktop.postedKeys()[0].flags, eventflags::maskCommand);
    EXPECT_EQ(desktop.text(editorField), "Hello你好 world");

    // Our text has to stay on the pasteboard until the target has had time to read it. Restoring
    // before the paste is handled would insert the user's old clipboard.
    queue.advanceTo(start + 1.199);
    EXPECT_EQ(desktop.pasteboard().string(), std::optional<std::string>("你好"));
    queue.advanceTo(start + 1.2);
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
}

TEST_F(FocusedTextWriting, EmptyPasteboardStaysEmptyAndBlankTextIsRefused) {
    // The user had nothing on the clipboard, so the restore must clear it; skipping the restore
    // because nothing was saved would leave "x" behind.
    desktop.userCopies({});
    inserter->insert("x", app(editorPID));
    queue.advance(1.2);
    EXPECT_TRUE(desktop.pasteboardContents().empty());

    // Blank text is trimmed to nothing and refused with an error during the call, so a replacement
    // cannot wipe the field by accident.
    EXPECT_EQ(errorOf([&] { inserter->insert(" \n\t", app(editorPID)); }), Kind::emptyText);
    EXPECT_EQ(errorOf([&] { inserter->replaceFocusedDraft("", app(editorPID)); }), Kind::emptyText);
}

TEST_F(FocusedTextWriting, WithoutAccessibilityTrustNothingIsWrittenAndThePaneOpens) {
    desktop.setAccessibilityTrusted(false);
    desktop.userCopies(userClipboard());
    // The error and the one system prompt come during the call; the settings pane follows on the
    // queue at 0.19 + 0.01 = 0.2 s.
    EXPECT_EQ(errorOf([&] { inserter->insert("hi", app(editorPID)); }), Kind::accessibilityPermissionRequired);
    EXPECT_EQ(desktop.accessibilityPromptCount(), 1);
    queue.advance(0.19);
    EXPECT_TRUE(urlOpener.requestedURLs().empty());
    queue.advance(0.01);
    // The older pane link first, then the newer one since the first did not open.
    EXPECT_EQ(urlOpener.requestedURLs().size(), 2u);
    // Runs past the 0.08 s of a paste and the 1.2 s of a restore, so a write that had been
    // scheduled despite the error would show up in the checks below.
    queue.advance(2);
    EXPECT_EQ(desktop.pasteboardContents(), userClipboard());
    EXPECT_TRUE(keyDowns().empty());
}

TEST_F(FocusedTextWriting, ValueReplacementPutsTheCaretAtTheUTF16EndWithoutKeys) {
    inserter->replaceFocusedDraft(" 😀 done ", app(editorPID));
    EXPECT_EQ(inserter->latestInsertionMethod(), FocusedTextAccessMethod::axSetValue);
    EXPECT_EQ(desktop.text(editorField), "😀 done");
    // The emoji takes two UTF-16 units, the space one and "done" four, so the caret belongs at 7.
    // Counting code points would give 6 and leave it before the last letter.
    EXPECT_EQ(desktop.selection(editorField), (AXRange{7, 0}));
    queue.advance(2);
    EXPECT_TRUE(keyDowns().empty());
}

TEST_F(FocusedTextWriting, ElectronLikeTargetIsReplacedBySelectAllThenPaste) {
    desktop.setFrontmostApplication(electronPID);
    inserter->replaceFocusedDraft("new draft", app(electronPID));
    queue.advance(0.5);
    // Select all (key 0) goes out first and paste (key 9) 0.09 s later. Sent the other way round,
    // the new text would be added to the old draft and then merely selected.
    std::vector<std::pair<double, KeyCode>> expected{{0.03, 0}, {0.12, 9}};
    ASSERT_EQ(keyDowns().size(), 2u);
    for (std::size_t index = 0; index < 2; ++index) {
        EXPECT_NEAR(keyDowns()[index].first, expected[index].first, 1e-9);
        EXPECT_EQ(keyDowns()[index].second, expected[index].second);
    }
    EXPECT_EQ(desktop.text(electronField), "new draft");
    EXPECT_EQ(inserter->latestInsertionMethod(), FocusedTextAccessMethod::keyboardInsert);
    // The activator set both attributes before the write.
    auto writes = desktop.applicationAttributeWrites();
    // Further attribute writes may follow; the first two and their order are what is fixed here.
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], (std::pair<std::int32_t, std::string>{electronPID, "AXManualAccessibility"}));
    EXPECT_EQ(writes[1], (std::pair<std::int32_t, std::string>{electronPID, "AXEnhancedUserInterface"}));
}

// Each row acts on the editor holding "Hello world" (caret at the end) and checks which Command keys went out when
// (seconds after the write), what the field holds and how the write is recorded.
TEST_F(FocusedTextWriting, KeyedWritesSendTheirKeysAtTheirOwnDelaysFromTheCall) {
    struct Case {
        const char* name;
        std::function<void(FocusedTextWriting&)> prepare;
        std::function<void(FocusedTextWriting&)> write;
        // Seconds are counted from the write under test, not from the preparation.
        std::vector<std::pair<double, KeyCode>> keys;
        std::string field;
    };
    const Case cases[] = {
        {"recent insertion: undo our paste, then paste",
         [](FocusedTextWriting& t) {
             // The trimmed " one" makes the field "Hello worldone". The undo (key 6) takes that
             // back to "Hello world", and the trimmed "two " then gives "Hello worldtwo". The 2 s
             // wait lets the first write's paste and clipboard restore finish before the second
             // begins.
             t.inserter->insert(" one", t.app(editorPID));
             t.queue.advance(2);
         },
         [](FocusedTextWriting& t) { t.inserter->replaceRecentInsertion("two ", t.app(editorPID)); },
         {{0.03, 6}, {0.15, 9}}, "Hello worldtwo"},
        {"draft in a field that refuses its value: select all, then paste",
         [](FocusedTextWriting& t) {
             Spec refusing = field("AXTextArea", AXRect{{20, 40}, {760, 500}}, "old draft");
             // A value that cannot be set rules out the direct write and forces the keyed route,
             // even though this is the ordinary editor application.
             refusing.valueSettable = false;
             // The fixture's field is replaced as well, because the loop reads its final text
             // through editorField.
             t.editorField = t.desktop.addElement(t.editorWindow, refusing);
             t.desktop.setFocusedElement(editorPID, t.editorField);
         },
         [](FocusedTextWriting& t) { t.inserter->replaceFocusedDraft("\nnew draft", t.app(editorPID)); },
         {{0.03, 0}, {0.12, 9}}, "new draft"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.setFocusedElement(editorPID, editorField);
        desktop.setText(editorField, "Hello world");
        c.prepare(*this);
        // The preparation may have sent keys of its own. Counting them here and moving `start` on
        // the next line keeps them out of the comparison and sets the clock to zero for this
        // write.
        std::size_t before = keyDowns().size();
        start = queue.uptime();
        c.write(*this);
        EXPECT_EQ(inserter->latestInsertionMethod(), FocusedTextAccessMethod::keyboardInsert);
        queue.advance(2);
        auto downs = keyDowns();
        // Stops the test if a key is missing, so that the loop below does not index past the end.
        ASSERT_EQ(downs.size() - before, c.keys.size());
        for (std::size_t index = 0; index < c.keys.size(); ++index) {
            EXPECT_NEAR(downs[before + index].first, c.keys[index].first, 1e-9);
            EXPECT_EQ(downs[before + index].second, c.keys[index].second);
        }
        EXPECT_EQ(desktop.text(editorField), c.field);
    }
}

// Command-Z takes back the target's last recorded edit; only a paste of ours is such an edit. After a value write
// (or before any write of ours) an undo would take back something else, so the value is replaced instead.
TEST_F(FocusedTextWriting, RecentInsertionIsUndoneOnlyWhenOurLastWriteWasAPaste) {
    struct Case {
        const char* name;
        std::function<void(FocusedTextWriting&)> previousWrite;
        std::vector<KeyCode> keys;
        std::string field;
        FocusedTextAccessMethod method;
    };
    // The recorded method and the keys have to agree: a row with keyboardInsert expects undo and
    // paste, and a row with axSetValue expects no key at all. In the value rows the whole field
    // becomes "second", since there the old text is overwritten, not added to.
    const Case cases[] = {
        {"after a paste: undo, then paste",
         [](FocusedTextWriting& t) { t.inserter->insert(" first", t.app(editorPID)); }, {6, 9}, "Hello worldsecond",
         FocusedTextAccessMethod::keyboardInsert},
        {"after a value write: the value is written again",
         [](FocusedTextWriting& t) { t.inserter->replaceFocusedDraft("first", t.app(editorPID)); }, {}, "second",
         FocusedTextAccessMethod::axSetValue},
        {"after a select-all paste: undo, then paste",
         [](FocusedTextWriting& t) {
             Spec refusing = field("AXTextArea", AXRect{{20, 40}, {760, 500}}, "Hello world");
             refusing.valueSettable = false;
             t.editorField = t.desktop.addElement(t.editorWindow, refusing);
             t.desktop.setFocusedElement(editorPID, t.editorField);
             // This paste replaced the whole text. For the field to end as "second" and not "Hello
             // worldsecond", the undo has to bring the old text back selected, so that the next
             // paste replaces it again.
             t.inserter->replaceFocusedDraft("first", t.app(editorPID));
         },
         {6, 9}, "second", FocusedTextAccessMethod::keyboardInsert},
        {"with no write of ours yet: the value is written", [](FocusedTextWriting&) {}, {}, "second",
         FocusedTextAccessMethod::axSetValue},
    };
    // The third row points editorField at its own field, so the original is kept here and put back
    // at the start of each row.
    const SimulatedDesktop::ElementID editor = editorField;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        editorField = editor;
        // A new inserter has no memory of a last write. Without it the final row would inherit the
        // paste of the row before and take the undo route.
        inserter = std::make_unique<FocusedTextInserter>(FocusedTextInserterPlatform{
            desktop.accessibility(), desktop.pasteboard(), desktop.keyEventPoster(), desktop.workspace(),
            desktop.selectedTextRetriever(), urlOpener, queue, activator, [this] { return desktop.mouseLocation(); },
            clock, &logger});
        desktop.setFocusedElement(editorPID, editorField);
        desktop.setText(editorField, "Hello world");
        c.previousWrite(*this);
        // Lets the earlier write complete, including its clipboard restore, so that the keys
        // counted next belong to the replacement alone.
        queue.advance(2);
        std::size_t before = keyDowns().size();
        inserter->replaceRecentInsertion("second", app(editorPID));
        EXPECT_EQ(inserter->latestInsertionMethod(), c.method);
        queue.advance(2);
        std::vector<KeyCode> keys;
        for (std::size_t index = before; index < keyDowns().size(); ++index) keys.push_back(keyDowns()[index].second);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(desktop.text(editorField), c.field);
    }
}

TEST_F(FocusedTextWriting, VerifiedWritesReportWhatTheFieldHoldsAfterwards) {
    struct Case {
        const char* name;
        std::function<void(InsertionDesktopTest&)> prepare;
        bool recent;
        Verification expected;
        // Seconds from the call to the answer. A value write is checked after 0.12 s. The
        // select-all route pastes at 0.12 s and answers at 0.42, which leaves the target 0.30 s to
        // take the paste in.
        double wait;
    };
    // The order of the rows matters, because they share one inserter. The two recent rows follow
    // writes that went out as pastes, so they undo and paste; straight after the value write in
    // the first row they would overwrite the whole value, and "Answer: " would be gone before the
    // check.
    const Case cases[] = {
        {"value write matched after 0.12 s", [](InsertionDesktopTest&) {}, false, Verification::matched, 0.12},
        {"field refuses value and paste", [](InsertionDesktopTest& t) {
             Spec stubborn = field("AXTextArea", AXRect{{20, 40}, {760, 500}}, "keep");
             stubborn.valueSettable = false;
             // The keys go out, but the field ignores them. Its text can still be read as "keep",
             // so the answer is a definite mismatch.
             stubborn.acceptsPaste = false;
             auto element = t.desktop.addElement(t.editorWindow, stubborn);
             t.desktop.setFocusedElement(editorPID, element);
         }, false, Verification::mismatched, 0.42},
        {"unreadable field", [](InsertionDesktopTest& t) {
             Spec blind = field("AXTextArea", AXRect{{20, 40}, {760, 500}}, "x");
             blind.valueSettable = false;
             blind.valueReadable = false;
             // Both ways of reading are closed, so the paste may have landed without anyone being
             // able to tell. That is unavailable, not mismatched.
             blind.answersStringForRange = false;
             auto element = t.desktop.addElement(t.editorWindow, blind);
             t.desktop.setFocusedElement(editorPID, element);
         }, false, Verification::unavailable, 0.42},
        {"recent insertion after a greeting", [](InsertionDesktopTest& t) {
             // The paste makes the field "Hi, Answer". A recent insertion may have other text
             // around it, so finding "Answer" once is enough; the field need not equal it.
             t.desktop.setText(t.editorField, "Hi, ");
         }, true, Verification::matched, 0.48},
        {"recent insertion found twice", [](InsertionDesktopTest& t) {
             // The field becomes "Answer: Answer". With two occurrences it is not clear which one
             // the write produced, so this does not count as a match.
             t.desktop.setText(t.editorField, "Answer: ");
         }, true, Verification::mismatched, 0.48},
    };
    for (const Case& c : cases) {
        desktop.setFocusedElement(editorPID, editorField);
        desktop.setText(editorField, "Hello world");
        c.prepare(*this);
        // The outer optional tells whether the callback ran and the inner one what it reported.
        // Assigning an empty result still fills the outer one, so "called without a verdict" and
        // "not called" stay apart.
        std::optional<std::optional<Verification>> outcome;
        double began = queue.uptime();
        double answeredAfter = -1;
        auto record = [&](std::optional<Verification> result) {
            outcome = result;
            answeredAfter = queue.uptime() - began;
        };
        if (c.recent) {
            inserter->replaceRecentInsertionAndVerify("Answer", app(editorPID), record);
        } else {
            inserter->replaceFocusedDraftAndVerify("Answer", app(editorPID), record);
        }
        queue.advance(1.0);
        ASSERT_TRUE(outcome.has_value()) << c.name;
        EXPECT_EQ(*outcome, std::optional<Verification>(c.expected)) << c.name;
        EXPECT_NEAR(answeredAfter, c.wait, 1e-9) << c.name;
        // Verification answers within half a second, but the clipboard restore comes 1.2 s after a
        // write; the extra time keeps it from running into the next row.
        queue.advance(2);
    }
}

TEST_F(FocusedTextWriting, CancellingAVerifiedWriteEndsItsWaitAfterTheWrite) {
    std::optional<std::optional<Verification>> outcome;
    auto operation = inserter->replaceFocusedDraftAndVerify("Answer", app(editorPID),
                                                            [&](std::optional<Verification> result) { outcome = result; });
    // 0.05 s is after the value was written, which happens during the call, and before the check
    // due at 0.12 s, so the cancel catches the operation while it waits.
    queue.advance(0.05);
    operation.cancel();
    // The callback has run although the queue has not moved since the cancel: cancelling answers
    // at once with no verdict. The text already written is not taken back.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_EQ(desktop.text(editorField), "Answer");
    queue.advance(1);
    EXPECT_TRUE(operation.isFinished());
}

TEST_F(FocusedTextWriting, AWholeDraftWriteKeepsTheTextsOwnEndsOnlyWhenAsked) {
    // A field rebuilt around a replaced segment keeps the user's spacing; every other write trims.
    using Ends = FocusedTextInserter::TextEnds;
    struct Case {
        const char* name;
        bool electron;
        Ends ends;
        const char* expected;
    };
    // Blanks at both ends and blank lines inside: trimming may remove the former but has to leave
    // the latter alone.
    const std::string composed = "  Notes:\n\nAnswer\n\nThanks  \n";
    const Case cases[] = {
        {"value write, ends kept", false, Ends::kept, "  Notes:\n\nAnswer\n\nThanks  \n"},
        {"value write, trimmed", false, Ends::trimmed, "Notes:\n\nAnswer\n\nThanks"},
        {"select-all and paste, ends kept", true, Ends::kept, "  Notes:\n\nAnswer\n\nThanks  \n"},
    };
    for (const Case& c : cases) {
        const std::int32_t pid = c.electron ? electronPID : editorPID;
        const auto element = c.electron ? electronField : editorField;
        desktop.setFrontmostApplication(pid);
        desktop.setText(element, "old");
        std::optional<std::optional<Verification>> outcome;
        // Verification compares with the text as it was really written, so the trimmed row also
        // reports a match although the field differs from `composed`.
        inserter->replaceFocusedDraftAndVerify(composed, app(pid),
                                               [&](std::optional<Verification> result) { outcome = result; }, c.ends);
        queue.advance(1.0);
        EXPECT_EQ(desktop.text(element), c.expected) << c.name;
        ASSERT_TRUE(outcome.has_value()) << c.name;
        EXPECT_EQ(*outcome, std::optional<Verification>(Verification::matched)) << c.name;
        queue.advance(2);
    }
    // Keeping the ends does not make blank text acceptable. It is refused by an exception from the
    // call itself, so a caller has to handle that besides the callback.
    EXPECT_THROW(inserter->replaceFocusedDraftAndVerify(" \n ", app(editorPID), [](auto) {}, Ends::kept),
                 FocusedTextInsertionError);
}

} // namespace
} // namespace kestrova::testing

namespace kestrova::testing {
namespace {

// A terminal passes Ctrl+V through as the byte 0x16: the text must reach it another way, as one line (a Return
// would run the prompt), and a typed text is only ever reported sent.
TEST_F(FocusedTextWriting, TerminalsGetShiftedPasteOrTypedKeysAndOneLine) {
    using Outcome = FocusedTextInserter::WriteOutcome;
    struct Case {
        const char* name;
        RunningApplication info;
        bool terminalRole;
        bool typed;        // the text was typed as keys
        EventFlags pasteFlags; // the paste's flags when pasted
    };
    // The rows cover different ways of recognising a terminal: the executable, the desktop entry
    // and, for a program not otherwise known, the role of its field. Being a terminal does not
    // settle the method: the first two are typed into, the next two get paste with Shift. The
    // flags of 0 in the typed rows are not compared.
    const Case cases[] = {
        {"xterm, by its executable", {505, "debian-xterm", "XTerm", "/usr/bin/xterm"}, false, true, 0},
        {"urxvt, by its desktop entry", {506, "urxvt", "URxvt", std::nullopt}, false, true, 0},
        {"GNOME Terminal, by its desktop entry", {507, "org.gnome.Terminal", "Terminal", "/usr/libexec/gnome-terminal-server"},
         false, false, eventflags::maskCommand | eventflags::maskShift},
        {"an unknown program whose field is a terminal", {508, "com.example.vt", "VT", "/opt/vt/vt"}, true, false,
         eventflags::maskCommand | eventflags::maskShift},
        {"an ordinary editor", {509, "com.example.notes", "Notes", "/usr/bin/notes"}, false, false,
         eventflags::maskCommand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.addApplication({c.info});
        Spec window = group("AXWindow", AXRect{0, 0, 400, 300});
        const auto windowID = desktop.addWindow(c.info.processIdentifier, window);
        Spec text = field("AXTextArea", AXRect{0, 0, 400, 300}, "$ ");
        // Puts the caret behind the two characters of the prompt, so the inserted text follows "$
        // ".
        text.selection = AXRange{2, 0};
        if (c.terminalRole) text.subrole = "AXTerminal";
        const auto fieldID = desktop.addElement(windowID, text);
        desktop.setFocusedElement(c.info.processIdentifier, fieldID);
        desktop.setFrontmostApplication(c.info.processIdentifier);
        // The desktop keeps the keys and texts of earlier rows, so each row compares against the
        // counts taken here.
        const auto keysBefore = desktop.postedKeys().size();
        const auto typedBefore = desktop.typedTexts().size();

        std::optional<Outcome> outcome;
        // The line break shows the difference: a terminal gets "ls -la the docs folder" with a
        // space in its place, and the ordinary editor keeps both lines.
        inserter->insert("ls -la\nthe docs folder", app(c.info.processIdentifier),
                         [&](Outcome result) { outcome = result; });
        // Whether the text is typed is settled during the call, before the queue has run.
        EXPECT_EQ(inserter->latestInsertionWasTyped(), c.typed);
        queue.advance(6);

        const auto keys = desktop.postedKeys();
        const auto typed = desktop.typedTexts();
        if (c.typed) {
            EXPECT_EQ(keys.size(), keysBefore) << "no paste key may reach a terminal that types ^V";
            ASSERT_EQ(typed.size(), typedBefore + 1);
            EXPECT_EQ(typed.back().text, "ls -la the docs folder");
            EXPECT_EQ(typed.back().frontmostProcess, c.info.processIdentifier);
            EXPECT_EQ(outcome, Outcome::sentUnverified);
        } else {
            EXPECT_EQ(typed.size(), typedBefore);
            ASSERT_GT(keys.size(), keysBefore);
            EXPECT_EQ(keys[keysBefore].keyCode, 9);
            EXPECT_EQ(keys[keysBefore].flags, c.pasteFlags);
            // Among the pasted rows Shift is set for the terminals alone, so the flag also tells
            // which text to expect.
            const bool terminal = c.pasteFlags & eventflags::maskShift;
            EXPECT_EQ(desktop.text(fieldID), terminal ? "$ ls -la the docs folder" : "$ ls -la\nthe docs folder");
        }
    }
}

// Typing withheld when another application came to the front: nothing typed, and the write did not land.
TEST_F(FocusedTextWriting, TypingIntoATerminalIsWithheldWhenAnotherApplicationIsInFront) {
    const RunningApplication xterm{505, "debian-xterm", "XTerm", "/usr/bin/xterm"};
    desktop.addApplication({xterm});
    // No window or field is added, so the application's own details are enough to choose typing.
    // It is in front during the call, so the call itself has no reason to refuse.
    desktop.setFrontmostApplication(xterm.processIdentifier);
    std::optional<FocusedTextInserter::WriteOutcome> outcome;
    inserter->insert("make test", app(xterm.processIdentifier), [&](auto result) { outcome = result; });
    // The queue has not moved since the call, so the typing is still pending. The front
    // application has to be checked again when the keys are due; otherwise "make test" would go
    // into the other program.
    desktop.setFrontmostApplication(otherPID);
    queue.advance(1);
    EXPECT_TRUE(desktop.typedTexts().empty());
    EXPECT_EQ(outcome, FocusedTextInserter::WriteOutcome::notLanded);
}

} // namespace
} // namespace kestrova::testing
