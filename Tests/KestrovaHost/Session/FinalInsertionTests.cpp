/*
 * Drives the last step of a voice session, handing rewritten text to the focused application,
 * against a simulated desktop whose clock moves only when a test advances it. A test usually fills
 * the session state, calls insert() or insertRewrittenText(), then reads the outcome from that
 * state, the status panel, the learning monitor, the quality samples and the JSON log. Order
 * matters: the state and the record change during the call, the paste key follows at 0.08 s, the
 * field is read back at 0.35 s, and the clipboard is given back later. State, log and stored
 * samples last through a whole test, so the table-driven tests reset what they depend on and
 * compare counts taken before and after each case.
 */
#include "InsertionSessionFixture.h"
#include "QualityStoreReading.h"

#include <chrono>
#include <functional>

#include "KestrovaCore/Insertion/FocusedTextInsertionError.h"
#include "KestrovaCore/Shared/Dates.h"

namespace kestrova::testing {
namespace {

using Setting = VoiceQualityPrivacySetting;

class FinalInsertion : public InsertionSessionTest {
protected:
    // What a running session holds when its rewrite hands the text over.
    void openSession() {
        // Flags are set to true and optional fields are filled, so the checks that follow an
        // insertion can tell a session that was closed from one that was never opened. A test that
        // needs another value overwrites it after this call.
        state().isRewritingCurrentSession = true;
        state().isQuickShortcutCommandSession = true;
        state().rewriteContextForCurrentSession = context();
        state().focusedDraftForCurrentSession = "Hello world";
        state().focusedDraftReadMethodForCurrentSession = FocusedTextAccessMethod::axStringForRange;
        state().focusedDraftIsTrustedForCurrentSession = true;
        state().focusedDraftMutationGenerationForCurrentSession = 0;
        state().hasEditableSelectionForCurrentSession = true;
        state().latestRecoverableASRText = "ni hao";
        state().contextQuestionCaptureIDForCurrentSession = "capture";
        state().contextQuestionStartedAt = shell.clock.now();
        state().didReleaseHeldContextQuestion = true;
    }

    // Builds a language swap candidate left by an earlier insertion. Target and generation are
    // parameters because the read-back compares both before it touches the candidate; the request
    // ID "R" is fixed so a test can recognise the same candidate afterwards.
    PostInsertionLanguageSwapState swapState(std::optional<RunningApplication> target, std::uint64_t generation) {
        PostInsertionLanguageSwapState swap{"R", "R", PostInsertionLanguageSwapGenerationInput::rewrite("earlier"),
                                            context()};
        // The target is taken by value and moved in, so the caller's optional is left untouched.
        // An empty optional gives a candidate without a target application.
        swap.targetApplication = std::move(target);
        swap.mutationGeneration = generation;
        swap.displayedText = "earlier";
        return swap;
    }

    std::vector<std::string> overlayCallsStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& call : panel->calls) {
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test and does not find the prefix further inside a call. An empty prefix matches
            // every call, and the order of the calls is kept.
            if (call.rfind(prefix, 0) == 0) found.push_back(call);
        }
        return found;
    }
};

// Follows one paste from start to finish on the virtual clock: what changes during the call, the
// key at 0.08 s, the clipboard afterwards and the stored quality sample. The quality start times
// are set back from insertedAt, so the expected latencies follow from simple subtraction.
TEST_F(FinalInsertion, InsertionAtTheCaretPastesGivesTheClipboardBackAndRecordsTheOutcome) {
    // Two representations of one item, so that giving back the plain text alone would fail the
    // comparison at the end.
    const PasteboardItem copied{{{"public.utf8-plain-text", "user text"}, {"public.html", "<b>user</b>"}}};
    desktop.userCopies({copied});
    // Sampling needs the user's consent; with this setting off, no sample would be stored for the
    // checks at the end.
    setPrivacy(Setting::localQualitySampling, true);
    openSession();
    const WallTime insertedAt = shell.clock.now();
    state().qualitySessionStartedAtForCurrentSession = after(insertedAt, -3);
    // 1.2505 s before the insertion is 1250.5 ms, and the sample is expected to hold 1250, so the
    // half millisecond must not be rounded up. The session start 3 s back gives a total of 3000
    // ms.
    state().qualityRewriteStartedAtForCurrentSession = after(insertedAt, -1.2505);
    state().qualityASRLatencyMsForCurrentSession = 420;
    state().outputLanguageForCurrentSession = VoiceOutputLanguage::english;

    insert("你好");

    // An insertion at the caret opens a window of 0.22 s, which covers the paste key at 0.08 s.
    // Both replacing modes get 0.3 s, as later tests check.
    EXPECT_EQ(state().draftMutationInvalidationSuppressedUntil, after(insertedAt, 0.22));
    // The session is closed before the write.
    EXPECT_FALSE(state().isRewritingCurrentSession);
    EXPECT_FALSE(state().isQuickShortcutCommandSession);
    EXPECT_FALSE(state().rewriteContextForCurrentSession);
    EXPECT_FALSE(state().focusedDraftForCurrentSession);
    EXPECT_FALSE(state().focusedDraftReadMethodForCurrentSession);
    EXPECT_FALSE(state().focusedDraftIsTrustedForCurrentSession);
    EXPECT_FALSE(state().focusedDraftMutationGenerationForCurrentSession);
    EXPECT_FALSE(state().hasEditableSelectionForCurrentSession);
    EXPECT_FALSE(state().latestRecoverableASRText);
    EXPECT_FALSE(state().contextQuestionCaptureIDForCurrentSession);
    EXPECT_FALSE(state().contextQuestionStartedAt);
    EXPECT_FALSE(state().didReleaseHeldContextQuestion);
    EXPECT_EQ(state().insertedTextPreview, std::optional<std::string>("你好"));

    // No virtual time has passed yet, so the record, the learning observation and the panel's text
    // are in place before the paste key goes out. Code that runs in between already sees the new
    // text as the trusted draft.
    ASSERT_TRUE(state().latestTrustedFocusedDraftRecord);
    const TrustedFocusedDraftRecord& record = *state().latestTrustedFocusedDraftRecord;
    EXPECT_EQ(record.text, "你好");
    EXPECT_EQ(record.processIdentifier, std::optional<std::int32_t>(editorPID));
    EXPECT_EQ(record.bundleIdentifier, std::optional<std::string>("com.example.TextEditor"));
    EXPECT_EQ(record.focusedWindowTitle, std::optional<std::string>("Notes.txt"));
    EXPECT_TRUE(record.focusedElementSignature);
    EXPECT_EQ(record.recordedAt, insertedAt);

    const auto& observation = delegate().dictionaryLearningMonitor().observation();
    ASSERT_TRUE(observation);
    EXPECT_EQ(observation->insertedText, "你好");
    EXPECT_EQ(observation->rewrittenText, "你好");
    // The observation keeps the recognised text although latestRecoverableASRText was cleared
    // above, so it has to come from the call's arguments or a copy, not from the closed session.
    EXPECT_EQ(observation->originalASRText, "ni hao");
    EXPECT_EQ(observation->targetApplication, editor());
    EXPECT_EQ(panel->insertedTexts, std::vector<std::string>{"你好"});

    shell.pump();
    // The two steps pin the delay from both sides: no key at 0.079 s, exactly one at 0.08 s. A
    // change to the delay in either direction fails here.
    shell.mainQueue.advanceTo(start + 0.079);
    EXPECT_TRUE(keyDowns().empty());
    shell.mainQueue.advanceTo(start + 0.08);
    ASSERT_EQ(keyDowns().size(), 1u);
    EXPECT_NEAR(keyDowns()[0].first, 0.08, 1e-9);
    EXPECT_EQ(keyDowns()[0].second, 9);
    EXPECT_EQ(desktop.text(editorField), "Hello world你好");
    // Right after the key the clipboard still holds our text, because the target reads it when it
    // handles the paste. Giving the user's items back too early would make the target paste those
    // instead.
    EXPECT_EQ(desktop.pasteboard().string(), std::optional<std::string>("你好"));
    shell.advance(1.2);
    EXPECT_EQ(desktop.pasteboardContents(), std::vector<PasteboardItem>{copied});

    const auto& samples = storedQualitySamples(delegate(), shell.clock.now());
    ASSERT_EQ(samples.count("session-1"), 1u);
    const VoiceQualitySampleRecord& sample = samples.at("session-1");
    EXPECT_EQ(sample.id, "session-1");
    EXPECT_EQ(sample.createdAt, asStoredInQualitySample(after(insertedAt, -3)));
    // More than a second has passed since the insertion when the sample is read, yet updatedAt is
    // the moment of the insertion. Both times are compared in the form the store keeps.
    EXPECT_EQ(sample.updatedAt, asStoredInQualitySample(insertedAt));
    EXPECT_EQ(sample.applicationBundle, std::optional<std::string>("com.example.TextEditor"));
    EXPECT_EQ(sample.browserDomain, std::optional<std::string>("docs.example.com"));
    EXPECT_EQ(sample.workflowID, std::optional<std::string>("general"));
    EXPECT_EQ(sample.outputLanguage, std::optional<std::string>("english"));
    EXPECT_EQ(sample.asrText, "ni hao");
    EXPECT_EQ(sample.rewrittenText, "你好");
    // No edit has been observed at this point, so the final text is absent and the status is
    // pending.
    EXPECT_FALSE(sample.userFinalText);
    EXPECT_EQ(sample.asrLatencyMs, std::optional<int>(420));
    EXPECT_EQ(sample.rewriteLatencyMs, std::optional<int>(1250));
    EXPECT_EQ(sample.totalLatencyMs, std::optional<int>(3000));
    EXPECT_EQ(sample.editObservationStatus, VoiceQualitySampleEditStatus::pending);
    EXPECT_TRUE(sample.learningCandidates.empty());
}

// Checks the log line as written without the plain text setting: lengths, counts and method names,
// but no previews. The line exists before any virtual time passes, so readbackAvailable is false;
// the field is read later and gets a line of its own.
TEST_F(FinalInsertion, TheInsertedLineCarriesTheFixedFieldsAndNoText) {
    openSession();
    const WallTime insertedAt = shell.clock.now();
    insert("第一段\n\n第二段", Mode::insertAtCursor, "di yi duan di er duan");

    std::vector<nlohmann::json> lines = logLines("inserted");
    ASSERT_EQ(lines.size(), 1u);
    const nlohmann::json& line = lines[0];
    EXPECT_EQ(line["timestamp"], dates::iso8601(insertedAt));
    EXPECT_EQ(line["appName"], "Text Editor");
    EXPECT_EQ(line["bundleIdentifier"], "com.example.TextEditor");
    // A successful insertion reports false here although openSession set the flag to true. The
    // line for a failed insertion reports true for the same session, so the two must not be
    // expected to agree.
    EXPECT_EQ(line["hasEditableSelection"], false);
    EXPECT_EQ(line["focusedDraftCharacters"], 0);
    EXPECT_EQ(line["newTranscriptCharacters"], 21);
    EXPECT_EQ(line["insertionMode"], "insertAtCursor");
    EXPECT_EQ(line["draftReadMethod"], "axStringForRange");
    // A paste at the caret is logged under this name; writing the field's value directly is logged
    // as axSetValue.
    EXPECT_EQ(line["actualInsertionMethod"], "keyboardInsert");
    // Characters are counted, not bytes: three, two line breaks and three make 8, where the UTF-8
    // text is 20 bytes long. The two breaks in a row enclose one blank line.
    EXPECT_EQ(line["insertedTextCharacters"], 8);
    EXPECT_EQ(line["insertedTextNewlineCount"], 2);
    EXPECT_EQ(line["insertedTextBlankLineCount"], 1);
    EXPECT_EQ(line["insertedTextContainsBlankLine"], true);
    EXPECT_EQ(line["readbackAvailable"], false);
    // These fields must be missing, not null. They are tested with contains because line is const,
    // and operator[] on a const nlohmann::json requires the key to exist.
    for (const char* absent : {"focusedDraftTrusted", "focusedDraftPreview", "newTranscriptPreview", "readbackMethod",
                               "readbackMatchesInsertedText", "errorDescription", "readbackCharacters"}) {
        EXPECT_FALSE(line.contains(absent)) << absent;
    }
}

TEST_F(FinalInsertion, WithPlainTextDiagnosticsTheTranscriptIsPreviewedUpTo360Characters) {
    setPrivacy(Setting::plaintextDiagnostics, true);
    struct Case {
        const char* name;
        std::string transcript;
        std::string preview;
    };
    std::string exactly360;
    std::string first360;
    // Each of these characters takes three bytes in UTF-8, so 360 of them are 1080 bytes. A limit
    // counted in bytes would cut the text much earlier and could split a character.
    for (int index = 0; index < 360; ++index) exactly360 += "字";
    first360 = exactly360;
    std::string fourHundred = exactly360;
    for (int index = 0; index < 40; ++index) fourHundred += "句";
    // 400 characters are cut to 360 plus "...", while exactly 360 stay whole without dots, so the
    // cut applies only above the limit. In the last case the outer blanks and breaks go, and the
    // inner \r\n becomes \n.
    const Case cases[] = {
        {"400 characters", fourHundred, first360 + "..."},
        {"exactly 360 characters", exactly360, exactly360},
        {"Windows line endings, trimmed", "\r\n line one\r\nline two \r\n", "line one\nline two"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps the lines of earlier cases, so each case checks that it added exactly one
        // and then looks at the last.
        const std::size_t before = logLines("inserted").size();
        insert("done", Mode::insertAtCursor, c.transcript);
        std::vector<nlohmann::json> lines = logLines("inserted");
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back()["newTranscriptPreview"], c.preview);
    }
}

// Replacing the whole draft writes the field's value directly, so no paste key is ever pressed,
// and even with consent no quality sample is taken. The field has its new text as soon as the call
// returns; the read-back at 0.35 s then confirms it.
TEST_F(FinalInsertion, ReplacingTheDraftWritesTheValueTakesNoSampleAndReadsTheFieldBack) {
    setPrivacy(Setting::localQualitySampling, true);
    openSession();
    const WallTime insertedAt = shell.clock.now();
    insert("Answer", Mode::replaceFocusedDraft);
    EXPECT_EQ(state().draftMutationInvalidationSuppressedUntil, after(insertedAt, 0.3));
    // Holds without advancing the clock, unlike a paste, whose text arrives only with the key at
    // 0.08 s.
    EXPECT_EQ(desktop.text(editorField), "Answer");
    ASSERT_TRUE(state().latestTrustedFocusedDraftRecord);
    EXPECT_EQ(state().latestTrustedFocusedDraftRecord->text, "Answer");
    EXPECT_TRUE(delegate().dictionaryLearningMonitor().observation());

    shell.advance(0.3);
    EXPECT_TRUE(logLines("post_insert_readback").empty());
    // Virtual time: 0.35 s after the write, give or take the sum's rounding.
    shell.advance(0.051);
    std::vector<nlohmann::json> lines = logLines("post_insert_readback");
    ASSERT_EQ(lines.size(), 1u);
    const nlohmann::json& line = lines[0];
    EXPECT_EQ(line["timestamp"], dates::iso8601(shell.clock.now()));
    EXPECT_EQ(line["readbackAvailable"], true);
    EXPECT_EQ(line["readbackMethod"], "axValue");
    EXPECT_EQ(line["readbackCharacters"], 6);
    // The field now holds nothing but "Answer", so the whole field and the inserted text agree.
    // After an insertion at the caret the field also holds the older text, and this value is
    // false.
    EXPECT_EQ(line["readbackMatchesInsertedText"], true);
    EXPECT_EQ(line["actualInsertionMethod"], "axSetValue");
    EXPECT_EQ(line["insertionMode"], "replaceFocusedDraft");
    EXPECT_EQ(line["draftReadMethod"], "axStringForRange");
    EXPECT_EQ(line["hasEditableSelection"], false);
    EXPECT_FALSE(line.contains("newTranscriptPreview"));

    shell.advance(2);
    EXPECT_TRUE(keyDowns().empty());
    EXPECT_TRUE(storedQualitySamples(delegate(), shell.clock.now()).empty());
}

// Command-Z takes back our previous write only when that write was a paste the target recorded.
TEST_F(FinalInsertion, TheRecentInsertionIsUndoneAfterAPasteAndRewrittenAfterAValueWrite) {
    struct Case {
        const char* name;
        Mode firstWrite;
        // Keys expected from the second write alone: 6 is the undo and 9 the paste that follows
        // it. After a value write no key at all is expected, since an undo there could take back
        // something other than our write.
        std::vector<KeyCode> keys;
        std::string field;
    };
    const Case cases[] = {
        {"after a paste", Mode::insertAtCursor, {6, 9}, "Hello worldsecond"},
        {"after a value write", Mode::replaceFocusedDraft, {}, "second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case leaves its own text in the field, so each case starts again from the
        // same draft.
        desktop.setText(editorField, "Hello world");
        insert("first", c.firstWrite);
        // Lets the first write finish, its paste key included, before the keys are counted;
        // otherwise that key would be counted with those of the second write.
        shell.advance(2);
        const std::size_t before = keyDowns().size();
        const WallTime replacedAt = shell.clock.now();
        insert("second", Mode::replaceRecentInsertion);
        EXPECT_EQ(state().draftMutationInvalidationSuppressedUntil, after(replacedAt, 0.3));
        shell.advance(2);
        std::vector<KeyCode> keys;
        for (std::size_t index = before; index < keyDowns().size(); ++index) keys.push_back(keyDowns()[index].second);
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(desktop.text(editorField), c.field);
        ASSERT_TRUE(state().latestTrustedFocusedDraftRecord);
        EXPECT_EQ(state().latestTrustedFocusedDraftRecord->text, "second");
    }
}

// A write the clipboard could not carry (it refused our text, or its items could not be saved) leaves the user's
// clipboard as it was and keeps the transcript for Retry.
TEST_F(FinalInsertion, AFailedInsertionShowsInputFailedAndRecordsNothing) {
    struct Case {
        const char* name;
        // Takes the fixture as a parameter, so the table can be built from lambdas without
        // captures and the fault is switched on only when the loop calls it.
        std::function<void(FinalInsertion&)> breakWrite;
        FocusedTextInsertionError::Kind error;
        bool plaintext;
        // True where the clipboard was the obstacle: the status then carries a Retry action, stays
        // for 10 s instead of 1.4 s, and the transcript is kept.
        bool offersRetry;
    };
    const Case cases[] = {
        {"Accessibility not trusted", [](FinalInsertion& t) { t.desktop.setAccessibilityTrusted(false); },
         FocusedTextInsertionError::Kind::accessibilityPermissionRequired, false, false},
        {"the pasteboard refuses the text", [](FinalInsertion& t) { t.desktop.setPasteboardRefusesStrings(true); },
         FocusedTextInsertionError::Kind::pasteboardWriteFailed, true, true},
        {"the clipboard's items cannot be read",
         [](FinalInsertion& t) { t.desktop.setPasteboardItemsUnreadable(true); },
         FocusedTextInsertionError::Kind::pasteboardWriteFailed, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults stay switched on in the simulated desktop, so the previous case's fault is
        // cleared first. The order matters: the user's copy and the session are set up on a
        // working desktop, and the fault comes in just before the insertion.
        desktop.setAccessibilityTrusted(true);
        desktop.setPasteboardRefusesStrings(false);
        desktop.setPasteboardItemsUnreadable(false);
        PasteboardItem copied;
        copied.representations = {{"public.utf8-plain-text", "user text"}};
        desktop.userCopies({copied});
        setPrivacy(Setting::plaintextDiagnostics, c.plaintext);
        setPrivacy(Setting::localQualitySampling, true);
        delegate().dictionaryLearningMonitor().cancelObservation();
        // Leaves an earlier record, a swap candidate and a pending language toggle behind, so the
        // checks below show that a failed write neither replaces nor clears them. A successful
        // insertion would have replaced the record.
        delegate().rememberTrustedFocusedDraft("earlier", editor());
        const std::optional<TrustedFocusedDraftRecord> earlierRecord = state().latestTrustedFocusedDraftRecord;
        state().postInsertionLanguageSwapState = swapState(editor(), state().draftMutationGeneration);
        state().pendingOutputLanguageToggleTarget = VoiceOutputLanguage::english;
        openSession();
        c.breakWrite(*this);
        const std::size_t keysBefore = keyDowns().size();
        const std::size_t failedBefore = logLines("insertion_failed").size();
        panel->statuses.clear();
        panel->insertedTexts.clear();

        insert("你好", Mode::insertAtCursor, "ni hao ya");

        // The clock has not moved, so these failures are reported during the call itself. A paste
        // that is lost later can only be reported after some time, which has a test of its own.
        ASSERT_EQ(panel->statuses.size(), 1u);
        EXPECT_EQ(panel->statuses[0].message, zh(VoiceInterfaceStringKey::statusInputFailed));
        EXPECT_TRUE(panel->statuses[0].isError);
        EXPECT_DOUBLE_EQ(panel->statuses[0].autoHideDelay, c.offersRetry ? 10 : 1.4);
        EXPECT_FALSE(panel->statuses[0].anchorRect);
        EXPECT_TRUE(panel->insertedTexts.empty());
        if (c.offersRetry) {
            EXPECT_EQ(panel->statuses[0].actionTitle, std::optional(zh(VoiceInterfaceStringKey::statusRetry)));
            ASSERT_TRUE(state().pendingFailedTranscriptionRetry);
            EXPECT_EQ(state().pendingFailedTranscriptionRetry->originalText, "ni hao ya");
        } else {
            EXPECT_FALSE(panel->statuses[0].actionTitle);
        }
        // Makes the items readable again before the clipboard is compared with what the user
        // copied.
        desktop.setPasteboardItemsUnreadable(false);
        EXPECT_EQ(desktop.pasteboardContents(), std::vector<PasteboardItem>{copied});
        // The session is over all the same; nothing of the failed write is recorded.
        EXPECT_FALSE(state().isRewritingCurrentSession);
        EXPECT_EQ(state().latestTrustedFocusedDraftRecord, earlierRecord);
        ASSERT_TRUE(state().postInsertionLanguageSwapState);
        EXPECT_EQ(state().postInsertionLanguageSwapState->requestID, "R");
        EXPECT_EQ(state().pendingOutputLanguageToggleTarget, std::optional(VoiceOutputLanguage::english));
        EXPECT_FALSE(delegate().dictionaryLearningMonitor().observation());
        EXPECT_TRUE(storedQualitySamples(delegate(), shell.clock.now()).empty());

        // Two seconds go past both the paste at 0.08 s and the read-back at 0.35 s, so the checks
        // below also show that the failed write left neither of them scheduled.
        shell.advance(2);
        EXPECT_EQ(keyDowns().size(), keysBefore);
        EXPECT_EQ(desktop.text(editorField), "Hello world");
        std::vector<nlohmann::json> failed = logLines("insertion_failed");
        ASSERT_EQ(failed.size(), failedBefore + 1);
        const nlohmann::json& line = failed.back();
        EXPECT_EQ(line["readbackAvailable"], false);
        EXPECT_EQ(line["hasEditableSelection"], true);
        EXPECT_EQ(line["focusedDraftCharacters"], 0);
        EXPECT_EQ(line["insertionMode"], "insertAtCursor");
        // The error text and the transcript preview appear only under the plain text setting;
        // without it the line still records the failure, but gives neither.
        EXPECT_EQ(line.contains("errorDescription"), c.plaintext);
        EXPECT_EQ(line.contains("newTranscriptPreview"), c.plaintext);
        if (c.plaintext) {
            EXPECT_EQ(line["errorDescription"], FocusedTextInsertionError(c.error).what());
            EXPECT_EQ(line["newTranscriptPreview"], "ni hao ya");
        }
        EXPECT_TRUE(logLines("inserted").empty());
        EXPECT_TRUE(logLines("post_insert_readback").empty());
    }
}

// xterm takes no paste from the clipboard: the text is typed, and nothing can read it back, so the log says the text
// was sent, unverified, never that it was inserted.
TEST_F(FinalInsertion, TextTypedIntoATerminalIsLoggedAsSentUnverified) {
    const RunningApplication xterm{505, "debian-xterm", "XTerm", "/usr/bin/xterm"};
    desktop.addApplication({xterm});
    desktop.setFrontmostApplication(xterm.processIdentifier);
    openSession();
    // Calls the delegate directly because the target here is xterm. The last argument decides
    // whether an existing swap candidate is kept.
    delegate().insertRewrittenText("make check", "make check", std::nullopt, context(), xterm, Mode::insertAtCursor,
                                   true, true, false);
    shell.advance(2);
    ASSERT_EQ(desktop.typedTexts().size(), 1u);
    EXPECT_EQ(desktop.typedTexts()[0].text, "make check");
    EXPECT_TRUE(logLines("inserted").empty());
    const auto lines = logLines("sent, unverified");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["bundleIdentifier"], "debian-xterm");
    EXPECT_TRUE(logLines("insertion_failed").empty());
}

// A paste that returned but never reached its target (here another application came to the front before Command-V,
// so the key was withheld) is a failure: the log says so and the text stays reachable through Retry.
TEST_F(FinalInsertion, APasteThatNeverLandsIsReportedAsFailedWithRetry) {
    PasteboardItem copied;
    copied.representations = {{"public.utf8-plain-text", "user text"}};
    desktop.userCopies({copied});
    setPrivacy(Setting::plaintextDiagnostics, true);
    openSession();
    panel->statuses.clear();
    const std::size_t keysBefore = keyDowns().size();

    // The call returns with the paste still to come. Changing the front application before 0.08 s
    // puts the switch exactly between preparing the clipboard and pressing the key.
    insert("你好", Mode::insertAtCursor, "ni hao ya");
    desktop.setFrontmostApplication(otherPID);
    // Waits a second beyond the restore delay, so that the loss has been noticed and the clipboard
    // given back before the checks.
    shell.advance(PasteboardBorrower::restoreDelay + 1);

    EXPECT_EQ(keyDowns().size(), keysBefore) << "no Command-V went elsewhere";
    EXPECT_EQ(desktop.text(editorField), "Hello world");
    ASSERT_FALSE(panel->statuses.empty());
    EXPECT_EQ(panel->statuses.back().message, zh(VoiceInterfaceStringKey::statusInputFailed));
    EXPECT_EQ(panel->statuses.back().actionTitle, std::optional(zh(VoiceInterfaceStringKey::statusRetry)));
    ASSERT_TRUE(state().pendingFailedTranscriptionRetry);
    // Retry keeps the transcript, not the rewritten text "你好", so a retry can start again from
    // what was recognised.
    EXPECT_EQ(state().pendingFailedTranscriptionRetry->originalText, "ni hao ya");
    const std::vector<nlohmann::json> failed = logLines("insertion_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.back()["newTranscriptPreview"], "ni hao ya");
    EXPECT_EQ(desktop.pasteboardContents(), std::vector<PasteboardItem>{copied});
}

// The final rewrite hands over the session's own fields, which closing the session resets.
TEST_F(FinalInsertion, TheSessionsOwnFieldsSurviveClosingTheSession) {
    setPrivacy(Setting::localQualitySampling, true);
    openSession();
    state().targetApplicationForCurrentSession = editor();
    // These arguments are read straight out of the optionals that closing the session empties.
    // Should the callee hold references to them, it must copy what it needs before the close, or
    // the text and the context would be gone by the time they are written and recorded.
    delegate().insertRewrittenText(*state().latestRecoverableASRText, *state().latestRecoverableASRText, std::nullopt,
                                   *state().rewriteContextForCurrentSession,
                                   state().targetApplicationForCurrentSession, Mode::insertAtCursor, true, true,
                                   false);
    shell.advance(0.5);
    const auto& observation = delegate().dictionaryLearningMonitor().observation();
    ASSERT_TRUE(observation);
    EXPECT_EQ(observation->insertedText, "ni hao");
    EXPECT_EQ(observation->context, context());
    ASSERT_EQ(storedQualitySamples(delegate(), shell.clock.now()).count("session-1"), 1u);
    EXPECT_EQ(storedQualitySamples(delegate(), shell.clock.now()).at("session-1").asrText, "ni hao");
    EXPECT_EQ(desktop.text(editorField), "Hello worldni hao");
}

// A cancelled session is left before anything happens: no key, no record, no status, no log line.
// It is not closed either, so isRewritingCurrentSession stays true, and whoever cancelled it
// remains responsible for the rest of its state.
TEST_F(FinalInsertion, ACancelledSessionInsertsAndRecordsNothing) {
    openSession();
    state().isCurrentSessionCancelled = true;
    // Taken after the session is set up and without a filter, so that a line of any kind written
    // by the insertion would show up in the comparison.
    const auto launchLines = logLines(); // the launch's own, such as the curated seed
    insert("你好");
    shell.advance(2);
    EXPECT_TRUE(keyDowns().empty());
    EXPECT_EQ(desktop.text(editorField), "Hello world");
    EXPECT_FALSE(state().insertedTextPreview);
    EXPECT_FALSE(state().latestTrustedFocusedDraftRecord);
    EXPECT_TRUE(state().isRewritingCurrentSession);
    EXPECT_TRUE(panel->insertedTexts.empty());
    EXPECT_TRUE(panel->statuses.empty());
    EXPECT_FALSE(delegate().dictionaryLearningMonitor().observation());
    EXPECT_EQ(logLines(), launchLines);
}

// The read-back finds the inserted segment in the whole field and stores where it lies on the swap candidate, but
// only for a candidate of the same target and generation, and never after a whole-draft replacement.
TEST_F(FinalInsertion, TheReadBackStoresTheSegmentOnTheSwapCandidateOfTheSameTarget) {
    enum class Target { editor, other };
    struct Case {
        const char* name;
        Mode mode;
        Target swapTarget;
        // Raises the generation after the candidate was built, so the candidate carries the older
        // number when the insertion starts.
        bool userEditedBefore;
        bool projected;
        // Compares the whole field with the inserted text, so it is true only for the replaced
        // draft. It is independent of projected: at the caret the segment is found, yet the field
        // as a whole differs.
        bool matches;
    };
    const Case cases[] = {
        {"inserted at the caret", Mode::insertAtCursor, Target::editor, false, true, false},
        {"whole draft replaced", Mode::replaceFocusedDraft, Target::editor, false, false, true},
        {"candidate of another application", Mode::insertAtCursor, Target::other, false, false, false},
        {"candidate of an older generation", Mode::insertAtCursor, Target::editor, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The leading blank shows that the projection keeps the field's text exactly, while the
        // trusted record is trimmed.
        desktop.setText(editorField, " Hello world");
        const std::uint64_t generation = state().draftMutationGeneration;
        state().postInsertionLanguageSwapState =
            swapState(c.swapTarget == Target::editor ? editor() : other(), generation);
        if (c.userEditedBefore) ++state().draftMutationGeneration;
        const std::size_t before = logLines("post_insert_readback").size();

        // The final true keeps the candidate alive through the insertion; with false it would be
        // dropped and there would be nothing to store a projection on. The line break at the end
        // of the text does not prevent a match, since the replaced draft still counts as equal.
        delegate().insertRewrittenText("你好\n", "ni hao", std::nullopt, context(), editor(), c.mode, true, true, true);
        shell.advance(0.35);

        ASSERT_TRUE(state().postInsertionLanguageSwapState);
        const auto& projection = state().postInsertionLanguageSwapState->textProjection;
        ASSERT_TRUE(state().latestTrustedFocusedDraftRecord);
        if (c.projected) {
            // The projection holds what stands before and after the segment: " Hello world" before
            // it and nothing after it, as the text went in at the end of the field.
            EXPECT_EQ(projection, std::optional(VoiceInsertedTextProjection{" Hello world", ""}));
            // The whole field is now the text we vouch for.
            EXPECT_EQ(state().latestTrustedFocusedDraftRecord->text, "Hello world你好");
        } else {
            EXPECT_FALSE(projection);
            EXPECT_EQ(state().latestTrustedFocusedDraftRecord->text, "你好");
        }
        std::vector<nlohmann::json> lines = logLines("post_insert_readback");
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back()["readbackMatchesInsertedText"], c.matches);
        // Lets the paste and the return of the clipboard finish, so that nothing from this case
        // runs into the next one.
        shell.advance(2);
    }
}

// A target without a field still gets its read-back line, marked as not available and without a
// method or a match, because there is nothing to compare. The swap candidate has the right target
// and generation here, so only the missing text keeps the projection empty.
TEST_F(FinalInsertion, AReadBackThatFindsNoFieldSaysSoAndLeavesTheSwapStateAlone) {
    // A viewer whose window holds no field at all.
    constexpr std::int32_t viewerPID = 505;
    desktop.addApplication({RunningApplication{viewerPID, "com.example.viewer", "Viewer", std::nullopt}});
    desktop.addWindow(viewerPID, group("AXWindow", AXRect{{0, 0}, {400, 300}}));
    desktop.setFrontmostApplication(viewerPID);
    const std::optional<RunningApplication> viewer = desktop.application(viewerPID);
    state().postInsertionLanguageSwapState = swapState(viewer, state().draftMutationGeneration);

    delegate().insertRewrittenText("你好", "ni hao", std::nullopt, context(), viewer, Mode::insertAtCursor, true, true,
                                   true);
    shell.advance(0.35);
    std::vector<nlohmann::json> lines = logLines("post_insert_readback");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["readbackAvailable"], false);
    EXPECT_EQ(lines[0]["appName"], "Viewer");
    EXPECT_FALSE(lines[0].contains("readbackMethod"));
    EXPECT_FALSE(lines[0].contains("readbackMatchesInsertedText"));
    EXPECT_FALSE(state().postInsertionLanguageSwapState->textProjection);
}

// The first read-back would be due at 0.35 s and the second at 0.2 + 0.35 = 0.55 s. Nothing is
// logged by 0.4 s, so the first was dropped, and the one line at 0.55 s has the 6 characters of
// "second", not the 5 of "first".
TEST_F(FinalInsertion, ANewerInsertionSupersedesTheOlderReadBack) {
    insert("first");
    shell.advance(0.2);
    insert("second");
    shell.advance(0.2);
    EXPECT_TRUE(logLines("post_insert_readback").empty());
    shell.advance(0.15);
    std::vector<nlohmann::json> lines = logLines("post_insert_readback");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["insertedTextCharacters"], 6);
}

// Candidate, pending toggle, its request time and the prefetch are dropped or kept together, as
// the last argument of the call decides. Dropping the prefetch must also cancel its task, or the
// translation would go on running with nobody to use the result.
TEST_F(FinalInsertion, WithoutASeedTheSwapStateIsDroppedUnlessItIsToBeKept) {
    for (bool preserve : {false, true}) {
        SCOPED_TRACE(preserve ? "preserved" : "dropped");
        state().postInsertionLanguageSwapState = swapState(editor(), state().draftMutationGeneration);
        state().pendingOutputLanguageToggleTarget = VoiceOutputLanguage::english;
        state().pendingOutputLanguageToggleRequestedAt = shell.clock.now();
        // The sleeper is a parameter and not a capture: captures live in the lambda object, not in
        // the coroutine, whereas the parameter refers to the fixture's sleeper. The sleep is far
        // longer than the test, so the task can finish only by being cancelled.
        auto waitForever = [](TaskSleeper& sleeper) -> Task<void> { co_await sleeper.sleep(1'000'000); };
        TaskHandle translation = spawnTask(shell.context, waitForever(shell.sleeper));
        state().postInsertionLanguageSwapPrefetch =
            PostInsertionLanguageSwapPrefetch{"R", VoiceOutputLanguage::english, translation, nullptr};
        // Lets the task reach its sleep first, so that the insertion meets a translation that is
        // really under way.
        shell.pump();

        delegate().insertRewrittenText("你好", "ni hao", std::nullopt, context(), editor(), Mode::insertAtCursor, true,
                                       true, preserve);
        // Gives a cancelled task the chance to run to its end before isFinished is read.
        shell.pump();

        EXPECT_EQ(state().postInsertionLanguageSwapState.has_value(), preserve);
        EXPECT_EQ(state().pendingOutputLanguageToggleTarget.has_value(), preserve);
        EXPECT_EQ(state().pendingOutputLanguageToggleRequestedAt.has_value(), preserve);
        EXPECT_EQ(state().postInsertionLanguageSwapPrefetch.has_value(), preserve);
        EXPECT_EQ(translation.isFinished(), !preserve);
        // When the prefetch was kept, its task is still asleep; it is ended here so that it does
        // not carry over into the next round.
        translation.cancel();
        state().postInsertionLanguageSwapPrefetch.reset();
        shell.advance(2);
    }
}

TEST_F(FinalInsertion, OnlyAFreshInsertionWithConsentAndASessionIdentifierTakesAQualitySample) {
    struct Case {
        const char* name;
        bool consent;
        Mode mode;
        std::optional<std::string> contextSessionID;
        std::optional<std::string> qualitySessionID;
        // The identifier the sample is expected under, or nothing if no sample is due. The
        // context's session wins over the quality session, which is used only when the context has
        // none.
        std::optional<std::string> sampled;
    };
    const Case cases[] = {
        {"the context's session", true, Mode::insertAtCursor, "session-1", "quality-7", "session-1"},
        {"the quality session when the context has none", true, Mode::insertAtCursor, std::nullopt, "quality-7",
         "quality-7"},
        {"no session identifier at all", true, Mode::insertAtCursor, std::nullopt, std::nullopt, std::nullopt},
        {"no consent", false, Mode::insertAtCursor, "session-1", std::nullopt, std::nullopt},
        {"a replacement of the recent insertion", true, Mode::replaceRecentInsertion, "session-1", std::nullopt,
         std::nullopt},
    };
    // Samples from earlier cases stay in the store, so the expected size grows over the loop: 1,
    // 2, 2, 2, 2. Withdrawing consent in the fourth case stops new samples but leaves the two
    // stored ones.
    std::size_t expectedSamples = 0;
    std::size_t skippedBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setPrivacy(Setting::localQualitySampling, c.consent);
        state().qualitySessionIDForCurrentSession = c.qualitySessionID;
        // Ends the observation of the previous case; otherwise the check for one below could be
        // satisfied by a leftover.
        delegate().dictionaryLearningMonitor().cancelObservation();
        insert("你好", c.mode, "ni hao", c.contextSessionID);
        shell.pump();
        const auto& samples = storedQualitySamples(delegate(), shell.clock.now());
        if (c.sampled) {
            ++expectedSamples;
            EXPECT_EQ(samples.count(*c.sampled), 1u);
        }
        EXPECT_EQ(samples.size(), expectedSamples);
        // Learning is handed every successful insertion, whatever its mode; without any consent the monitor only
        // notes that it skipped it.
        const auto skipped = [&] {
            // Counts from the file anew on each call. A log that does not exist yet gives 0, and a
            // line that is not valid JSON makes parse throw and fails the test.
            std::size_t count = 0;
            std::ifstream log(VoiceDictionaryAutoLearningMonitor::defaultLogFileURL(shell.environment));
            for (std::string line; std::getline(log, line);) {
                if (nlohmann::json::parse(line)["event"] == "observation_skipped_without_consent") ++count;
            }
            return count;
        };
        EXPECT_EQ(skipped(), c.consent ? skippedBefore : skippedBefore + 1);
        EXPECT_EQ(delegate().dictionaryLearningMonitor().observation().has_value(), c.consent);
        skippedBefore = skipped();
        shell.advance(2);
    }
}

TEST_F(FinalInsertion, TextOfSpacesAndLineBreaksOnlyKeepsThePreviousRecord) {
    delegate().rememberTrustedFocusedDraft("earlier", editor());
    const std::optional<TrustedFocusedDraftRecord> earlier = state().latestTrustedFocusedDraftRecord;
    // Moves the clock and, in the next call, changes the target too, so a record that was wrongly
    // replaced would differ in its time and its application as well as in its text.
    shell.clock.advance(1);
    delegate().rememberTrustedFocusedDraft(" \r\n\t \n", other());
    EXPECT_EQ(state().latestTrustedFocusedDraftRecord, earlier);
}

// Starts each case from a fresh record for the editor, changes one thing and asks whether the
// target is still the same. An edit, another field, another window or another application makes it
// unstable, and without a record the answer is no.
TEST_F(FinalInsertion, TheTargetIsStableUntilTheUserOrTheFocusMovesOn) {
    struct Case {
        const char* name;
        std::function<void(FinalInsertion&)> change;
        bool otherApplication;
        bool expected;
    };
    const Case cases[] = {
        {"nothing changed", [](FinalInsertion&) {}, false, true},
        {"the user edited the field", [](FinalInsertion& t) { ++t.state().draftMutationGeneration; }, false, false},
        {"the element's signature cannot be read",
         [](FinalInsertion& t) { t.desktop.setFocusedElement(editorPID, std::nullopt); }, false, true},
        {"focus moved to another field",
         [](FinalInsertion& t) { t.desktop.setFocusedElement(editorPID, t.secondField); }, false, false},
        {"another window in front", [](FinalInsertion& t) { t.desktop.setFocusedWindow(editorPID, t.secondWindow); },
         false, false},
        {"asked about another application", [](FinalInsertion&) {}, true, false},
        {"no record", [](FinalInsertion& t) { t.state().latestTrustedFocusedDraftRecord.reset(); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.setFocusedWindow(editorPID, editorWindow);
        desktop.setFocusedElement(editorPID, editorField);
        // Taken anew for each case, with the generation of that moment: the edit case leaves the
        // generation raised, and the case after it still expects a stable target.
        delegate().rememberTrustedFocusedDraft("Hello world", editor());
        c.change(*this);
        const std::optional<RunningApplication> target = c.otherApplication ? other() : editor();
        EXPECT_EQ(delegate().isPostInsertionFocusedTargetStable(target, targetFacts(target, false)), c.expected);
    }
}

// Needs no fixture because the function is static and depends only on its argument. Runs of
// blanks, tabs and line breaks become one space and the ends are trimmed, so text of whitespace
// alone gives an empty string; the ideographic space U+3000 counts as whitespace too.
TEST(FinalInsertionComparison, DraftsAreComparedWithEveryWhitespaceRunMadeOneSpace) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {" a \n\n b\t c ", "a b c"},
        {"line one\r\nline two", "line one line two"},
        {"\r\n\t", ""},
        {"一\u3000二", "一 二"},
        {"same", "same"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppDelegate::normalizedDraftForInsertionComparison(c.text), c.expected) << c.text;
    }
}

} // namespace
} // namespace kestrova::testing
