/*
 * Checks how the delegate remembers the text it last wrote into a field and when it still relies
 * on it. rememberTrustedFocusedDraft stores a record tied to the application, the time and the
 * current draft generation. isFocusedDraftTrusted compares a fresh read with that record and
 * leaves it alone, while accumulatedSessionDraft hands the recorded text out and drops it, with a
 * logged reason, once a freshness check fails. resolvedInsertionMode builds on the record when the
 * field itself cannot be read. The rows of a table share one fixture, clock and log, so each row
 * records anew before it changes anything.
 */
#include "InsertionSessionFixture.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

namespace kestrova::testing {
namespace {

class DraftTracking : public InsertionSessionTest {};

// Each row records a draft, lets time pass and asks whether a draft read now is ours.
TEST_F(DraftTracking, ADraftIsTrustedOnlyWhileItStillOpensWithWhatWeWroteThereWithinFiveSeconds) {
    // none stands for passing no application at all, which matches only a record that was also
    // made without one.
    enum class Target { editor, other, none };
    struct Case {
        const char* name;
        Target recordedFor;
        std::string draft;
        Target readFrom;
        double elapsed;
        bool userEditedMeanwhile;
        bool expected;
        bool requiresTrustValidation = true;
    };
    // The record is the 17 characters "line one\nline two", and a draft must begin with all of
    // them. "line one\nline two and more" does, "line one\nline tw0 and more" differs at the 17th,
    // and "line one" is too short. The last row turns validation off, so neither its text,
    // application, age nor edit counts.
    const Case cases[] = {
        {"the same text", Target::editor, "line one\nline two", Target::editor, 1, false, true},
        {"Windows line endings and a trailing newline", Target::editor, "line one\r\nline two\r\n", Target::editor, 1,
         false, true},
        {"a lone carriage return", Target::editor, "line one\rline two", Target::editor, 1, false, true},
        {"the user went on typing after our text", Target::editor, "line one\nline two and more", Target::editor, 1,
         false, true},
        {"differs before the end of our text", Target::editor, "line one\nline tw0 and more", Target::editor, 1, false,
         false},
        {"only the start of our text", Target::editor, "line one", Target::editor, 1, false, false},
        {"an empty field", Target::editor, " \n", Target::editor, 1, false, false},
        {"read exactly 5.0 s later", Target::editor, "line one\nline two", Target::editor, 5.0, false, true},
        {"read later than 5 s", Target::editor, "line one\nline two", Target::editor, 5.001, false, false},
        {"the user edited the field meanwhile", Target::editor, "line one\nline two", Target::editor, 1, true, false},
        {"another application", Target::editor, "line one\nline two", Target::other, 1, false, false},
        {"no application asked, record made for one", Target::editor, "line one\nline two", Target::none, 1, false,
         false},
        {"no application asked nor recorded", Target::none, "line one\nline two", Target::none, 1, false, true},
        {"an application asked, record made without one", Target::none, "line one\nline two", Target::editor, 1, false,
         false},
        {"a draft that needs no validation", Target::editor, "typed by the user", Target::other, 60, true, true,
         false},
    };
    auto application = [this](Target target) -> std::optional<RunningApplication> {
        if (target == Target::editor) return editor();
        if (target == Target::other) return other();
        return std::nullopt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset, a record left by the row before could satisfy the assertion below
        // even if this row stored nothing.
        state().latestTrustedFocusedDraftRecord.reset();
        // The text goes in with Windows line endings and a final newline, and is stored with plain
        // newlines and no final one. Drafts read later are compared in that same form.
        delegate().rememberTrustedFocusedDraft("line one\r\nline two\n", application(c.recordedFor));
        ASSERT_TRUE(state().latestTrustedFocusedDraftRecord.has_value());
        EXPECT_EQ(state().latestTrustedFocusedDraftRecord->text, "line one\nline two");
        const TrustedFocusedDraftRecord recorded = *state().latestTrustedFocusedDraftRecord;
        // The clock runs on from row to row, but age counts from this row's own record: 5.0 s is
        // still accepted, 5.001 s is not.
        shell.clock.advance(c.elapsed);
        // The record keeps the generation it was made under, so one step makes it stale. Later
        // rows are unaffected, because they record under the new number.
        if (c.userEditedMeanwhile) ++state().draftMutationGeneration;

        FocusedDraftSnapshot draft{c.draft, FocusedTextAccessMethod::axValue, c.requiresTrustValidation};
        EXPECT_EQ(delegate().isFocusedDraftTrusted(draft, application(c.readFrom)), c.expected);
        // Asking never clears the record, even a stale one.
        EXPECT_EQ(state().latestTrustedFocusedDraftRecord, std::optional<TrustedFocusedDraftRecord>(recorded));
    }
}

// Each row records "Hello world" in the focused editor field, changes something and asks for the recorded text.
TEST_F(DraftTracking, TheRecordedDraftStandsInForTheFieldUntilAFreshnessCheckFails) {
    // clearedBecause is the reason expected in the log. Without one, the record must survive and
    // nothing may be logged.
    struct Case {
        const char* name;
        std::function<void(DraftTracking&)> change;
        double referenceOffset;
        std::optional<std::string> expected;
        std::optional<std::string> clearedBecause;
    };
    // The last row differs from the others that change the desktop: with no focused element to
    // compare, there is no proof that the focus moved, so the text is still given out. Only a
    // difference that was actually seen clears the record.
    const Case cases[] = {
        {"nothing changed", [](DraftTracking&) {}, 1, "Hello world", std::nullopt},
        {"exactly 5 s later", [](DraftTracking&) {}, 5.0, "Hello world", std::nullopt},
        {"more than 5 s later", [](DraftTracking&) {}, 5.001, std::nullopt, "expired_after_5s"},
        {"focus moved to another field",
         [](DraftTracking& t) { t.desktop.setFocusedElement(editorPID, t.secondField); }, 1, std::nullopt,
         "focused_element_changed"},
        {"another window in front",
         [](DraftTracking& t) { t.desktop.setFocusedWindow(editorPID, t.secondWindow); }, 1, std::nullopt,
         "window_title_changed"},
        {"the field was emptied", [](DraftTracking& t) { t.desktop.setText(t.editorField, ""); }, 1, std::nullopt,
         "editable_became_empty"},
        {"the element can no longer be identified",
         [](DraftTracking& t) { t.desktop.setFocusedElement(editorPID, std::nullopt); }, 1, "Hello world",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows move the focus and empty the field, so the desktop is put back before recording;
        // otherwise the record would describe the state the previous row left.
        desktop.setFocusedWindow(editorPID, editorWindow);
        desktop.setFocusedElement(editorPID, editorField);
        desktop.setText(editorField, "Hello world");
        delegate().rememberTrustedFocusedDraft("Hello world", editor());
        const WallTime recordedAt = shell.clock.now();
        const std::size_t linesBefore = logLines("accumulated_session_draft_cleared").size();
        c.change(*this);

        // The age is taken from the time passed in, not from the clock, which stands still here:
        // recordedAt plus 5.001 s is enough to expire the record. targetFacts is called after the
        // change, so it describes the field as it is now.
        EXPECT_EQ(delegate().accumulatedSessionDraft(editor(), after(recordedAt, c.referenceOffset), targetFacts(editor())),
                  c.expected);
        EXPECT_EQ(state().latestTrustedFocusedDraftRecord.has_value(), !c.clearedBecause.has_value());
        std::vector<nlohmann::json> lines = logLines("accumulated_session_draft_cleared");
        // The log keeps the lines of earlier rows, so only the growth counts. The assertion also
        // guarantees a line for lines.back() below.
        ASSERT_EQ(lines.size() - linesBefore, c.clearedBecause ? 1u : 0u);
        if (c.clearedBecause) {
            EXPECT_EQ(lines.back()["reason"], *c.clearedBecause);
            EXPECT_EQ(lines.back()["appName"], "Text Editor");
            EXPECT_EQ(lines.back()["bundleIdentifier"], "com.example.TextEditor");
        }
    }
}

TEST_F(DraftTracking, AFieldWhoseEmptinessCannotBeToldKeepsTheRecordedText) {
    // With both the value and the string for a range refused, the field gives no text. That must
    // not be taken for an empty field, which would clear the record as "editable_became_empty".
    Spec blind = field(AXRect{{20, 40}, {760, 400}}, "Hello world");
    blind.valueReadable = false;
    blind.answersStringForRange = false;
    desktop.setFocusedElement(editorPID, desktop.addElement(editorWindow, blind));
    delegate().rememberTrustedFocusedDraft("Hello world", editor());
    EXPECT_EQ(delegate().accumulatedSessionDraft(editor(), shell.clock.now(), targetFacts(editor())),
              std::optional<std::string>("Hello world"));
    EXPECT_TRUE(state().latestTrustedFocusedDraftRecord.has_value());
}

TEST_F(DraftTracking, ARecordOfAnotherTargetOrGenerationIsNeitherReturnedNorCleared) {
    delegate().rememberTrustedFocusedDraft("Hello world", editor());
    // A record that belongs elsewhere is only withheld, since it may still serve its own
    // application. An expired or visibly outdated one is cleared instead.
    EXPECT_EQ(delegate().accumulatedSessionDraft(other(), shell.clock.now(), targetFacts(other())), std::nullopt);
    EXPECT_EQ(delegate().accumulatedSessionDraft(std::nullopt, shell.clock.now(), targetFacts(std::nullopt)), std::nullopt);
    // The application matches again in the next call and no time has passed, so the generation
    // alone makes it return nothing.
    ++state().draftMutationGeneration;
    EXPECT_EQ(delegate().accumulatedSessionDraft(editor(), shell.clock.now(), targetFacts(editor())), std::nullopt);
    EXPECT_TRUE(state().latestTrustedFocusedDraftRecord.has_value());
    EXPECT_TRUE(logLines("accumulated_session_draft_cleared").empty());
}

TEST_F(DraftTracking, ClearingWithoutAnApplicationNamesTheRecordedBundleAndKeepsTheGeneration) {
    state().draftMutationGeneration = 7;
    delegate().rememberTrustedFocusedDraft("Hello world", editor());
    // With no application given, the bundle identifier comes from the record, so it has to be read
    // before the record is dropped. The application's name is left out of the line.
    delegate().clearAccumulatedSessionDraft("user_keyboard_or_pointer_input", std::nullopt);
    EXPECT_FALSE(state().latestTrustedFocusedDraftRecord.has_value());
    EXPECT_EQ(state().draftMutationGeneration, 7u);
    // Without a record there is no bundle to name either.
    delegate().clearAccumulatedSessionDraft("user_keyboard_or_pointer_input", std::nullopt);

    std::vector<nlohmann::json> lines = logLines("accumulated_session_draft_cleared");
    // The second call had nothing to clear and still logs its reason.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["reason"], "user_keyboard_or_pointer_input");
    EXPECT_EQ(lines[0]["bundleIdentifier"], "com.example.TextEditor");
    EXPECT_FALSE(lines[0].contains("appName"));
    EXPECT_FALSE(lines[1].contains("bundleIdentifier"));
}

TEST_F(DraftTracking, SuppressionWindowsOnlyGrow) {
    const WallTime now = shell.clock.now();
    delegate().suppressDraftMutationInvalidation(0.3);
    delegate().suppressDraftMutationInvalidation(0.22);
    // The window ends at the later of its old end and now plus the new duration. 0.22 s cannot
    // shorten the 0.3 s already granted, but asked for again 0.2 s later it reaches 0.42 s.
    EXPECT_EQ(state().draftMutationInvalidationSuppressedUntil, after(now, 0.3));
    shell.clock.advance(0.2);
    delegate().suppressDraftMutationInvalidation(0.22);
    EXPECT_EQ(state().draftMutationInvalidationSuppressedUntil, after(now, 0.42));
    // Nonsense durations leave the window as it is.
    for (double seconds : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        delegate().suppressDraftMutationInvalidation(seconds);
        EXPECT_EQ(state().draftMutationInvalidationSuppressedUntil, after(now, 0.42)) << seconds;
    }
}

// A field that cannot be read at the end of a draft replacement: the lease taken at the start stands in for it while
// nothing has changed (however old the record), else the recorded draft is asked for, which a newer generation or an
// expired record does not give. With `waitingAccessibility` (the real desktop's case) every call the decision makes
// into the accessibility interface is made off the main thread, and it decides the same.
void judgeAnUnreadableField(InsertionSessionTest& t, bool waitingAccessibility) {
    using Mode = InsertionSessionTest::Mode;
    struct Case {
        const char* name;
        FocusedTextAccessMethod readMethod;
        bool userTypedSinceStart;
        double elapsed;
        Mode expected;
        bool recordKept;
    };
    // The lease needs a draft that came from the session accumulator and an unchanged generation;
    // age does not matter, so it holds at 6 s. After typing, generation 4 no longer matches 3,
    // which rules out both lease and record, yet the record is kept. A draft read through axValue
    // has no lease and depends on the record: fresh at 1 s, expired and cleared at 6 s.
    const Case cases[] = {
        {"a valid lease", FocusedTextAccessMethod::sessionAccumulator, false, 1, Mode::replaceRecentInsertion, true},
        {"a valid lease on a record older than 5 s", FocusedTextAccessMethod::sessionAccumulator, false, 6,
         Mode::replaceRecentInsertion, true},
        {"the user typed since the start", FocusedTextAccessMethod::sessionAccumulator, true, 1, Mode::insertAtCursor,
         true},
        {"read from the field at the start, record fresh", FocusedTextAccessMethod::axValue, false, 1,
         Mode::replaceRecentInsertion, true},
        {"read from the field at the start, record expired", FocusedTextAccessMethod::axValue, false, 6,
         Mode::insertAtCursor, false},
    };
    // An application whose only field cannot be read, so that no other field stands in for it.
    constexpr std::int32_t blindPID = 505;
    SimulatedDesktop& desktop = t.desktop;
    desktop.addApplication({RunningApplication{blindPID, "com.example.Blind", "Blind", std::nullopt}});
    InsertionSessionTest::Spec window = InsertionSessionTest::group("AXWindow", AXRect{{0, 0}, {800, 600}});
    window.title = "Blind.txt";
    const auto blindWindow = desktop.addWindow(blindPID, window);
    InsertionSessionTest::Spec blind = InsertionSessionTest::field(AXRect{{20, 40}, {760, 400}}, "Hello world");
    blind.valueReadable = false;
    blind.answersStringForRange = false;
    desktop.setFocusedWindow(blindPID, blindWindow);
    desktop.setFocusedElement(blindPID, desktop.addElement(blindWindow, blind));
    desktop.setFrontmostApplication(blindPID);
    const std::optional<RunningApplication> target = desktop.application(blindPID);
    // If the field could be read after all, the rows would be decided by its text and would test
    // neither the lease nor the record.
    ASSERT_FALSE(t.delegate().textInserter().readFocusedDraft(target).has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before recording, because the record takes the generation current at that moment. It
        // also undoes the 4 left by the row in which the user typed.
        t.state().draftMutationGeneration = 3;
        t.delegate().rememberTrustedFocusedDraft("Hello world", target);
        // The record's title and signature, read off the main thread where the calls wait, join it first.
        ASSERT_TRUE(t.shell.pumpUntil([&] {
            return t.state().latestTrustedFocusedDraftRecord->focusedElementSignature.has_value();
        }));
        // These four values are what the start of a session would have left behind; together they
        // form the lease.
        t.state().focusedDraftForCurrentSession = "Hello world";
        t.state().focusedDraftIsTrustedForCurrentSession = true;
        t.state().focusedDraftReadMethodForCurrentSession = c.readMethod;
        t.state().focusedDraftMutationGenerationForCurrentSession = 3u;
        if (c.userTypedSinceStart) t.state().draftMutationGeneration = 4;
        t.shell.clock.advance(c.elapsed);
        // Recording and the check above also call the accessibility interface, so the counts start
        // again here and cover the decision alone.
        t.watching.reset();

        std::optional<Mode> resolved;
        // The lambda captures nothing and takes what it needs as parameters: a coroutine keeps its
        // parameters in its own frame, while captures stay in the lambda object. The application
        // is passed by value, so the frame holds its own copy across the await.
        auto resolve = [](AppDelegate& self, std::optional<RunningApplication> application,
                          std::optional<Mode>& result) -> Task<void> {
            result = co_await self.resolvedInsertionMode(Mode::replaceFocusedDraft, "new words",
                                                           std::string("Hello world"), application);
        };
        spawnTask(t.shell.context, resolve(t.delegate(), target, resolved));
        // The field read may finish off the main thread: wait for the answer, not only for the queue to go idle.
        ASSERT_TRUE(t.shell.pumpUntil([&] { return resolved.has_value(); }));
        EXPECT_EQ(*resolved, c.expected);
        EXPECT_EQ(t.state().latestTrustedFocusedDraftRecord.has_value(), c.recordKept);
        if (waitingAccessibility) {
            EXPECT_EQ(t.watching.mainThreadCalls, 0);
            // Without this, the zero above would also hold if the decision had made no calls at
            // all.
            EXPECT_GT(t.watching.otherThreadCalls, 0);
        }
    }
}

TEST_F(DraftTracking, AnUnreadableFieldIsJudgedByTheStartLeaseElseByTheRecordedDraft) {
    judgeAnUnreadableField(*this, false);
}

class DraftTrackingWithWaitingAccessibility : public InsertionSessionTest {
public:
    // TEST_F builds its fixture without arguments, so switching to waiting accessibility calls
    // takes a class of its own.
    DraftTrackingWithWaitingAccessibility() : InsertionSessionTest(true) {}
};

TEST_F(DraftTrackingWithWaitingAccessibility, AnUnreadableFieldIsJudgedOffTheMainThread) {
    judgeAnUnreadableField(*this, true);
}

} // namespace
} // namespace kestrova::testing
