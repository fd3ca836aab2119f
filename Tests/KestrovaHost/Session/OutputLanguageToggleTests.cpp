// The Shift output-language toggle: the flip during a dictation, and after an insertion the swap of the inserted
// text (prefetched translation, window, queued taps, the field check, segment swaps, failures and retry, and swaps
// that were cancelled or overtaken).
#include "LanguageSwapTestSupport.h"

namespace kestrova::testing {
namespace {

using Route = std::pair<std::string, std::string>;

// Seeding a candidate with both texts lets a swap run without asking the model, for the tests
// where translation is not the point.
const std::map<VoiceOutputLanguage, std::string> bothKnown{{VoiceOutputLanguage::simplifiedChinese, chineseText},
                                                           {VoiceOutputLanguage::english, englishText}};

// Searches the whole route log of the test, including entries of earlier table cases, so a check
// for a missing route depends on the order of the cases.
bool containsRoute(const std::vector<Route>& routes, const Route& wanted) {
    return std::find(routes.begin(), routes.end(), wanted) != routes.end();
}

// Fixture for the Shift key on top of the language-swap support: it adds ways to place a tap at an
// exact point of the window and to hold a swap in the middle of its translation.
class OutputLanguageToggle : public LanguageSwapTest {
public:
    // Moves time so that it is `seconds` after the candidate's window opened.
    void advanceToWindowOffset(double seconds) {
        // The window may open in the future, at the time the field becomes ready. If it opens 0.3
        // s from now, an offset of 5 moves the clock by 5.3 s; if it opened 1 s ago, by 4 s. A
        // candidate has to exist.
        const WallTime opened = state().postInsertionLanguageSwapState->lastInteractionAt;
        shell.advance(std::chrono::duration<double>(opened - shell.clock.now()).count() + seconds);
    }
    // Writes Chinese text, registers it with its English translation held at the server, and taps a second later:
    // the swap then waits on the prefetch. False when the prefetch request never arrived.
    bool startSwapWaitingOnHeldTranslation() {
        delegate().resetCurrentSessionState();
        // Replies are held before the text is registered, since registering starts the prefetch
        // and its answer could otherwise arrive before the tap.
        setHoldReplies(true);
        const std::size_t before = rewrite.server.requestCount();
        writeValue(chineseText);
        remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese));
        // Waiting for the request to reach the server proves that the prefetch is under way, so
        // the tap joins it and does not start a request of its own.
        if (!waitForRequests(before + 1)) return false;
        shell.advance(1.0);
        tap();
        shell.pump();
        return true;
    }
    // Reads the persisted setting rather than the session state, so tests can tell whether a
    // change was saved. A missing or non-string value gives nothing.
    std::optional<std::string> storedLanguage() {
        const auto value = shell.defaults->object("selectedOutputLanguage");
        return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
    }
};

// The full path of a swap that succeeds: prefetched text, field check, write, read-back, then the
// saved language and the logged events, followed by a swap back.
TEST_F(OutputLanguageToggle, ShiftAfterOneSecondSwapsWithThePrefetchedTextAndKeepsTheLanguage) {
    insertChineseAndPrefetch();
    // Taken before the tap, because the success event has to name the generation of the text that
    // was swapped.
    const std::string generation = state().postInsertionLanguageSwapState->sourceGeneration;
    ASSERT_EQ(rewrite.server.requestCount(), 1u);

    shell.advance(1.0);
    const WallTime tappedAt = shell.clock.now();
    tap();
    EXPECT_TRUE(state().isRewritingCurrentSession);
    finishSwap();

    EXPECT_EQ(fieldText(), englishText);
    // Still the prefetch's single request: the tap used its result.
    EXPECT_EQ(rewrite.server.requestCount(), 1u);
    // The translation was known at the tap, so there was nothing to wait for and no loading state
    // to show.
    EXPECT_TRUE(panel->loadingMessages.empty());
    ASSERT_FALSE(panel->insertedTexts.empty());
    EXPECT_EQ(panel->insertedTexts.back(), englishText);
    EXPECT_EQ(state().selectedOutputLanguage, VoiceOutputLanguage::english);
    EXPECT_EQ(storedLanguage(), "english");
    EXPECT_FALSE(state().isRewritingCurrentSession);
    EXPECT_FALSE(state().rewriteTask.has_value());
    // Bound only after the swap has finished, so it refers to the candidate in its final state.
    const PostInsertionLanguageSwapState& candidate = *state().postInsertionLanguageSwapState;
    EXPECT_EQ(candidate.displayedLanguage, VoiceOutputLanguage::english);
    EXPECT_EQ(candidate.displayedText, englishText);
    EXPECT_FALSE(candidate.inFlightTargetLanguage.has_value());
    // Success restarts the window, so both times are set to the same moment, later than the tap.
    // The next five seconds count from here.
    EXPECT_EQ(candidate.lastSuccessfulToggleAt, candidate.lastInteractionAt);
    EXPECT_GT(candidate.lastInteractionAt, tappedAt);
    const auto found = routes();
    EXPECT_TRUE(containsRoute(found, {"output_language_toggled_after_insertion_requested", "english"}));
    EXPECT_TRUE(containsRoute(found, {"output_language_toggled_after_insertion_succeeded", "english"}));
    EXPECT_EQ(diagnosticReasons("post_insert_language_swap_validated"),
              std::vector<std::string>{"draft_matches_simplifiedChinese"});
    // Two canonical texts are known at this point, the Chinese source and its English translation.
    EXPECT_EQ(diagnosticReasons("post_insert_language_swap_succeeded"),
              std::vector<std::string>{"readback_matched,source_generation=" + generation +
                                       ",language=english,canonical_count=2"});
    const auto changes = settingChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].at("source"), "shift_post_insert");
    EXPECT_EQ(changes[0].at("from_language"), "simplifiedChinese");
    EXPECT_EQ(changes[0].at("to_language"), "english");

    // A second tap inside the new window swaps back from the known text, without the model.
    shell.advance(1.0);
    tap();
    finishSwap();
    EXPECT_EQ(fieldText(), chineseText);
    EXPECT_EQ(rewrite.server.requestCount(), 1u);
    EXPECT_EQ(storedLanguage(), "simplifiedChinese");
}

// Brackets the window's end: a tap at exactly 5.0 s still swaps, while one at 5.5 s is refused and
// drops the candidate.
TEST_F(OutputLanguageToggle, ATapMoreThanFiveSecondsAfterTheReadyTimeEndsTheCandidate) {
    struct Case {
        const char* name;
        double offset;
        bool swaps;
    };
    // The swapping case has to come first, since it checks that no expired route has been logged
    // yet.
    const Case cases[] = {{"at 5.0 s", 5.0, true}, {"at 5.5 s", 5.5, false}};
    for (const Case& c : cases) {
        writeValue(chineseText);
        remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese, bothKnown));
        // Counts from the candidate's opening time and not from the registration, so the field's
        // ready delay does not shift the limit.
        advanceToWindowOffset(c.offset);
        tap();
        finishSwap();
        EXPECT_EQ(fieldText(), c.swaps ? englishText : chineseText) << c.name;
        EXPECT_EQ(state().postInsertionLanguageSwapState.has_value(), c.swaps) << c.name;
        EXPECT_EQ(containsRoute(routes(), {"output_language_toggle_skipped", "expired"}), !c.swaps) << c.name;
    }
    // The expired candidate is gone: a later tap finds nothing.
    tap();
    EXPECT_TRUE(containsRoute(routes(), {"output_language_toggle_skipped", "no_post_insert_candidate"}));
    EXPECT_FALSE(state().postInsertionLanguageSwapPrefetch.has_value());
}

// While a swap waits for its translation, a tap only changes the target that is queued behind it;
// the outcome is decided once the translation arrives.
TEST_F(OutputLanguageToggle, TapsDuringASwapQueueAndASecondTapTakesTheQueuedOneBack) {
    struct Case {
        const char* name;
        int tapsDuringSwap;
        std::vector<std::string> queued;
        std::string finalText;
    };
    // The swap under way goes to English. One tap queues Chinese, which is already in the field,
    // so the swap is dropped. A second tap queues English again, which agrees with the swap, so it
    // goes on.
    const Case cases[] = {
        {"one tap back: dropped", 1, {"simplifiedChinese"}, chineseText},
        {"two taps: the swap goes on", 2, {"simplifiedChinese", "english"}, englishText},
    };
    for (const Case& c : cases) {
        // The panel keeps the messages of all cases, so each one compares with its own starting
        // count.
        const std::size_t loadingBefore = panel->loadingMessages.size();
        ASSERT_TRUE(startSwapWaitingOnHeldTranslation()) << c.name;
        // No known English text yet: the overlay shows the loading state.
        EXPECT_EQ(panel->loadingMessages.size(), loadingBefore + 1) << c.name;
        for (int index = 0; index < c.tapsDuringSwap; ++index) tap();
        // Read while the reply is still held, so these routes show the effect of the taps alone.
        const auto routesBeforeRelease = routes();
        std::vector<std::string> queued;
        for (const auto& [event, action] : routesBeforeRelease) {
            if (event == "output_language_toggle_queued") queued.push_back(action);
        }
        // Takes only this case's entries from the end of the log. In the second case the log holds
        // Chinese from the first case, then Chinese and English, and the last two are compared.
        // The minimum keeps the start in range if fewer were logged.
        EXPECT_EQ(
            std::vector<std::string>(queued.end() - std::min<long>(queued.size(), c.tapsDuringSwap), queued.end()),
            c.queued)
            << c.name;
        // Lets the held translation through, after which the swap decides whether to write.
        setHoldReplies(false);
        finishSwap();
        EXPECT_EQ(fieldText(), c.finalText) << c.name;
        const PostInsertionLanguageSwapState& candidate = *state().postInsertionLanguageSwapState;
        // The translation stays known either way.
        EXPECT_EQ(candidate.canonicalOutputs.at(VoiceOutputLanguage::english), englishText) << c.name;
        EXPECT_FALSE(candidate.pendingTargetLanguage.has_value()) << c.name;
        EXPECT_FALSE(candidate.inFlightTargetLanguage.has_value()) << c.name;
        EXPECT_FALSE(state().rewriteTask.has_value()) << c.name;
        EXPECT_FALSE(state().isRewritingCurrentSession) << c.name;
    }
    // Checked after both cases: the first must have logged the cancellation and the second the
    // success.
    const auto found = routes();
    EXPECT_TRUE(containsRoute(found, {"output_language_toggle_inflight_cancelled", "simplifiedChinese"}));
    EXPECT_TRUE(containsRoute(found, {"output_language_toggled_after_insertion_succeeded", "english"}));
}

// A running recognizer alone is no reason to queue here. The tap is kept only when text is about
// to land, because the recognizer is finishing or a rewrite is in progress.
TEST_F(OutputLanguageToggle, WithoutACandidateATapQueuesOnlyWhileTextIsOnItsWay) {
    struct Case {
        const char* name;
        RealtimeTranscriptionState recognizer;
        bool rewriting;
        std::optional<VoiceOutputLanguage> queued;
    };
    const Case cases[] = {
        {"idle", RealtimeTranscriptionState::idle, false, std::nullopt},
        {"only running", RealtimeTranscriptionState::running, false, std::nullopt},
        {"finishing", RealtimeTranscriptionState::finishing, false, VoiceOutputLanguage::english},
        {"rewriting", RealtimeTranscriptionState::idle, true, VoiceOutputLanguage::english},
    };
    for (const Case& c : cases) {
        // Clears what the case before may have queued, so that each expectation starts from no
        // target.
        state().pendingOutputLanguageToggleTarget.reset();
        shell.recognizer->current = c.recognizer;
        state().isRewritingCurrentSession = c.rewriting;
        tap();
        EXPECT_EQ(state().pendingOutputLanguageToggleTarget, c.queued) << c.name;
        const Route expected = c.queued ? Route{"output_language_toggle_queued", "english"}
                                        : Route{"output_language_toggle_skipped", "no_post_insert_candidate"};
        // Compares the last route only, which must come from the tap just made.
        EXPECT_EQ(routes().back(), expected) << c.name;
    }
}

// The tap comes before there is any text to swap. It waits in the session state and moves to the
// candidate once the text is registered.
TEST_F(OutputLanguageToggle, ATapQueuedBeforeTheTextLandedIsHandedToTheNewCandidate) {
    // However often the user tapped, the swap goes to the language the field does not show.
    struct Case {
        const char* name;
        int taps;
        VoiceOutputLanguage queued;
    };
    // Each tap flips the queued target: from Chinese the first gives English and the second gives
    // Chinese.
    const Case cases[] = {{"one tap", 1, VoiceOutputLanguage::english},
                          {"two taps", 2, VoiceOutputLanguage::simplifiedChinese}};
    for (const Case& c : cases) {
        delegate().resetCurrentSessionState();
        // The swap of the previous case made English the chosen language.
        state().selectedOutputLanguage = VoiceOutputLanguage::simplifiedChinese;
        // Marks text as on its way; without this mark the taps would be skipped instead of queued.
        state().isRewritingCurrentSession = true;
        for (int index = 0; index < c.taps; ++index) tap();
        // Virtual time stands still between the taps, so this is the time of each of them and can
        // be compared exactly below.
        const WallTime tappedAt = shell.clock.now();
        EXPECT_EQ(state().pendingOutputLanguageToggleTarget, c.queued) << c.name;
        state().isRewritingCurrentSession = false;

        writeValue(chineseText);
        remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese, bothKnown));
        // Moves both the target and the tap time from the session to the candidate, which is why
        // both session fields must be empty afterwards.
        delegate().consumePendingOutputLanguageToggleIfNeeded();
        EXPECT_FALSE(state().pendingOutputLanguageToggleTarget.has_value()) << c.name;
        EXPECT_FALSE(state().pendingOutputLanguageToggleRequestedAt.has_value()) << c.name;
        EXPECT_EQ(state().postInsertionLanguageSwapState->pendingTargetLanguage, c.queued) << c.name;
        EXPECT_EQ(state().postInsertionLanguageSwapState->pendingToggleRequestedAt, tappedAt) << c.name;
        finishSwap();
        // Also holds for two taps, where the queued target was Chinese: the field shows Chinese,
        // so the swap still goes to English.
        EXPECT_EQ(fieldText(), englishText) << c.name;
        EXPECT_EQ(state().postInsertionLanguageSwapState->displayedLanguage, VoiceOutputLanguage::english) << c.name;
    }
}

// Before writing, a swap checks that the same application is in front and the field still holds
// the registered text. If either fails, nothing is written and the candidate goes back to idle.
TEST_F(OutputLanguageToggle, AFieldThatNoLongerHoldsOurTextIsLeftAlone) {
    struct Case {
        const char* name;
        // Takes the fixture as a parameter, so the table can be built once and each change is
        // applied only when its own case runs.
        std::function<void(OutputLanguageToggle&)> change;
        std::string reason;
    };
    const Case cases[] = {
        {"edited without monitored input", [](OutputLanguageToggle& t) {
             t.desktop.setText(t.field, "Something the user typed instead.");
         }, "draft_user_modified"},
        {"another application in front", [](OutputLanguageToggle& t) { t.desktop.setFrontmostApplication(otherPID); },
         "frontmost_app_changed"},
    };
    for (const Case& c : cases) {
        // Puts the editor in front for each case, so no case depends on what another one did to
        // the desktop.
        desktop.setFrontmostApplication(editorPID);
        writeValue(chineseText);
        remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese, bothKnown));
        c.change(*this);
        // Read after the change, so for an edited field the user's own text is what must survive.
        const std::string fieldBefore = fieldText();
        // Tapped before the field is ready: the check, and the refusal, come at the ready time.
        const WallTime tappedAt = shell.clock.now();
        tap();
        finishSwap();
        EXPECT_EQ(fieldText(), fieldBefore) << c.name;
        EXPECT_EQ(diagnosticReasons("post_insert_language_swap_skipped").back(), c.reason) << c.name;
        ASSERT_FALSE(panel->insertedTexts.empty()) << c.name;
        // The overlay goes back to the inserted Chinese text and does not stay on a swap that did
        // not happen.
        EXPECT_EQ(panel->insertedTexts.back(), chineseText) << c.name;
        // The candidate stays, idle, with its window restarted at the refusal.
        const PostInsertionLanguageSwapState& candidate = *state().postInsertionLanguageSwapState;
        EXPECT_FALSE(candidate.inFlightTargetLanguage.has_value()) << c.name;
        EXPECT_GT(candidate.lastInteractionAt, tappedAt) << c.name;
        // The tap came before the ready time, so the refusal falls exactly on that time and the
        // restarted window begins there.
        EXPECT_EQ(candidate.lastInteractionAt, candidate.initialWriteReadyAt) << c.name;
        EXPECT_EQ(candidate.displayedLanguage, VoiceOutputLanguage::simplifiedChinese) << c.name;
        EXPECT_FALSE(state().isRewritingCurrentSession) << c.name;
        EXPECT_FALSE(state().rewriteTask.has_value()) << c.name;
        EXPECT_EQ(state().selectedOutputLanguage, VoiceOutputLanguage::simplifiedChinese) << c.name;
    }
    // The success log is empty over both cases, so neither refusal was also counted as a swap.
    EXPECT_TRUE(diagnosticReasons("post_insert_language_swap_succeeded").empty());
}

// Only the inserted segment is registered, while the field holds the user's own text on both
// sides. The swap must replace the segment and leave each space and line break around it
// unchanged.
TEST_F(OutputLanguageToggle, ASegmentSwapKeepsTheUsersSpacesAndLineBreaksAroundIt) {
    const std::string prefix = "  Notes:\n\n";
    const std::string suffix = "\n\nThanks  \n";
    desktop.setText(field, prefix + chineseText + suffix);
    remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese, bothKnown));
    shell.advance(1.0);
    tap();
    finishSwap();
    EXPECT_EQ(fieldText(), prefix + englishText + suffix);
    // The reason names a projected segment instead of the whole draft, which shows that the text
    // was found inside a larger field.
    EXPECT_EQ(diagnosticReasons("post_insert_language_swap_validated"),
              std::vector<std::string>{"projected_segment_matches_simplifiedChinese"});
    const auto& projection = state().postInsertionLanguageSwapState->textProjection;
    ASSERT_TRUE(projection.has_value());
    // Compared character by character, including the leading spaces and the trailing line break;
    // trimmed values would lose the user's layout on the next write.
    EXPECT_EQ(projection->prefix, prefix);
    EXPECT_EQ(projection->suffix, suffix);

    // And back, through the stored projection.
    shell.advance(1.0);
    tap();
    finishSwap();
    EXPECT_EQ(fieldText(), prefix + chineseText + suffix);
}

// Both the prefetch and the tap's own request fail here, so the error reaches the user. The table
// then checks which errors offer Retry and whether a click still falls inside the window.
TEST_F(OutputLanguageToggle, AFailedTranslationIsShownAndARetryableOneOffersRetry) {
    struct Case {
        const char* name;
        int status;
        VoiceInterfaceStringKey message;
        bool retryable;
        // Measured from the restarted window: 1.0 s lies inside the five seconds and 6.0 s lies
        // past them.
        double clickAfter; // seconds after the failure
        bool retrySwaps;
    };
    const Case cases[] = {
        {"server error, retry in time", 500, VoiceInterfaceStringKey::statusAIServiceUnavailable, true, 1.0, true},
        {"server error, retry too late", 500, VoiceInterfaceStringKey::statusAIServiceUnavailable, true, 6.0, false},
        {"rate limited", 429, VoiceInterfaceStringKey::statusAIRateLimited, false, 0, false},
    };
    for (const Case& c : cases) {
        delegate().resetCurrentSessionState();
        // Set before the text is registered, so that the prefetch fails as well and leaves no
        // translation behind for the tap to use.
        setFailStatus(c.status);
        writeValue(chineseText);
        remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese));
        // Waits until the failed prefetch has been cleared; a tap before that would wait on it and
        // send no request of its own.
        ASSERT_TRUE(shell.pumpUntil([this] { return !state().postInsertionLanguageSwapPrefetch.has_value(); }))
            << c.name;
        shell.advance(1.0);
        const std::size_t statusesBefore = panel->statuses.size();
        const WallTime tappedAt = shell.clock.now();
        // The reply is held while virtual time moves on, so the failure comes later than the tap on any machine.
        const std::size_t requestsBefore = rewrite.server.requestCount();
        setHoldReplies(true);
        tap();
        // This request is the tap's, so the swap is known to be under way before time moves on.
        ASSERT_TRUE(waitForRequests(requestsBefore + 1)) << c.name;
        shell.advance(0.2);
        setHoldReplies(false);
        finishSwap();
        EXPECT_EQ(fieldText(), chineseText) << c.name;
        ASSERT_EQ(panel->statuses.size(), statusesBefore + 1) << c.name;
        // A copy, so its action can still be called after the panel has received further statuses.
        const auto status = panel->statuses.back();
        EXPECT_EQ(status.message, zh(c.message)) << c.name;
        EXPECT_TRUE(status.isError) << c.name;
        // A status with a Retry button stays for 12 s to leave time for the click; a plain error
        // goes after 2.4 s.
        EXPECT_EQ(status.autoHideDelay, c.retryable ? 12.0 : 2.4) << c.name;
        EXPECT_EQ(status.actionTitle, c.retryable ? std::optional<std::string>(zh(VoiceInterfaceStringKey::statusRetry))
                                                  : std::nullopt)
            << c.name;
        // The HTTP status becomes part of the code, for example code=http_500.
        EXPECT_EQ(diagnosticReasons("post_insert_language_swap_failed").back(),
                  "generation_failed,code=http_" + std::to_string(c.status))
            << c.name;
        ASSERT_TRUE(state().postInsertionLanguageSwapState.has_value()) << c.name;
        // The window restarts at the failure.
        EXPECT_GT(state().postInsertionLanguageSwapState->lastInteractionAt, tappedAt) << c.name;
        EXPECT_FALSE(state().isRewritingCurrentSession) << c.name;
        // The rest exercises the Retry button, which a rate-limit error does not have.
        if (!c.retryable) continue;

        // Zero turns the simulated failure off, so a retry inside the window can succeed.
        setFailStatus(0);
        advanceToWindowOffset(c.clickAfter);
        status.action();
        finishSwap();
        EXPECT_EQ(fieldText(), c.retrySwaps ? englishText : chineseText) << c.name;
        if (!c.retrySwaps) {
            // Retry obeys the same window as a tap, so a late click is logged as expired and the
            // field stays Chinese.
            EXPECT_EQ(routes().back(), Route("output_language_toggle_skipped", "expired")) << c.name;
        }
    }
}

// Interrupts a swap while it waits for its translation, then lets the translation arrive. The old
// swap must not write to the field or clear marks that now belong to something newer.
TEST_F(OutputLanguageToggle, ACancelledOrOvertakenSwapWritesNothingAndLeavesNewerMarks) {
    struct Case {
        const char* name;
        std::function<void(OutputLanguageToggle&)> interrupt;
        // Whether the interruption left a task of its own in the rewrite handle.
        bool newerTask;
    };
    // Declared outside the table, because the third case fills it by reference and the loop
    // compares the handle afterwards.
    std::optional<TaskHandle> newer;
    // Sleeps for 1000 s of virtual time, far more than the test advances, so the task is still
    // alive when its handle is checked.
    auto longTask = [](TaskSleeper& sleeper) -> Task<void> { co_await sleeper.sleep(1000); };
    const Case cases[] = {
        {"reset between scenarios", [](OutputLanguageToggle& t) { t.delegate().resetCurrentSessionState(); }, false},
        {"a new insertion", [](OutputLanguageToggle& t) {
             t.remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese, bothKnown));
         }, false},
        {"a newer task took the handle", [&](OutputLanguageToggle& t) {
             newer = spawnTask(t.shell.context, longTask(t.shell.sleeper));
             // Replaces the handle without cancelling the old swap, which therefore runs on and
             // has to notice by itself that the handle is no longer its own.
             t.state().rewriteTask = newer;
             t.state().isRewritingCurrentSession = true;
             t.state().postInsertionLanguageSwapState.reset();
         }, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(startSwapWaitingOnHeldTranslation()) << c.name;
        ASSERT_TRUE(state().rewriteTask.has_value()) << c.name;
        c.interrupt(*this);
        setHoldReplies(false);
        // A swap that does nothing gives no signal to wait for. The condition is never true, so
        // this simply pumps for half a second to let the released reply arrive.
        shell.pumpUntil([] { return false; }, 0.5);
        shell.advance(1.0);
        EXPECT_EQ(fieldText(), chineseText) << c.name;
        if (c.newerTask) {
            ASSERT_TRUE(state().rewriteTask.has_value()) << c.name;
            // Compares the task itself and not just its presence, so a handle that was cleared and
            // set again would be noticed.
            EXPECT_TRUE(*state().rewriteTask == *newer) << c.name;
            EXPECT_TRUE(state().isRewritingCurrentSession) << c.name;
            // The long task is ended here and its marks are removed, so it does not reach the
            // teardown.
            newer->cancel();
            state().rewriteTask.reset();
            state().isRewritingCurrentSession = false;
        } else {
            // In the other cases nothing newer owns the marks, so they must be cleared.
            EXPECT_FALSE(state().rewriteTask.has_value()) << c.name;
            EXPECT_FALSE(state().isRewritingCurrentSession) << c.name;
        }
    }
    EXPECT_TRUE(diagnosticReasons("post_insert_language_swap_succeeded").empty());
    EXPECT_EQ(state().selectedOutputLanguage, VoiceOutputLanguage::simplifiedChinese);
}

// First checks which sessions may flip their language, then flips one session twice. These flips
// act on the running dictation and need no inserted text.
TEST_F(OutputLanguageToggle, DuringADictationShiftFlipsOnlyThatSessionsLanguage) {
    struct Case {
        const char* name;
        RealtimeTranscriptionState recognizer;
        std::function<void(VoiceSessionState&)> session;
        bool eligible;
    };
    // The recognizer has to be running, since finishing is already too late. A capture mode alone
    // rules the flip out, as for the mouse question, but a screen reply instruction stays eligible
    // in spite of one.
    const Case cases[] = {
        {"dictation", RealtimeTranscriptionState::running, [](VoiceSessionState &) {}, true},
        {"finishing", RealtimeTranscriptionState::finishing, [](VoiceSessionState &) {}, false},
        {"quick command", RealtimeTranscriptionState::running,
         [](VoiceSessionState &s) { s.isQuickShortcutCommandSession = true; }, false},
        {"question about selected text", RealtimeTranscriptionState::running,
         [](VoiceSessionState &s) {
             s.selectedTextContextForCurrentSession = SelectedTextContext{"picked", {}};
         },
         false},
        {"screen reply instruction with a capture mode", RealtimeTranscriptionState::running,
         [](VoiceSessionState &s) {
             s.isScreenReplyInstructionSession = true;
             s.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::focusedInputScreenReply;
         },
         true},
        {"mouse question", RealtimeTranscriptionState::running,
         [](VoiceSessionState &s) {
             s.contextCaptureInteractionModeForCurrentSession = ContextCaptureInteractionMode::mouseContextQuestion;
         },
         false},
    };
    for (const Case& c : cases) {
        // The reset has to come before the session marks are set, because they would otherwise
        // carry over from case to case.
        delegate().resetCurrentSessionState();
        shell.recognizer->current = c.recognizer;
        c.session(state());
        EXPECT_EQ(delegate().isEligibleForSessionOutputLanguageToggle(), c.eligible) << c.name;
    }

    delegate().resetCurrentSessionState();
    shell.recognizer->current = RealtimeTranscriptionState::running;
    delegate().handleOutputLanguageToggleDuringVoiceInput();
    EXPECT_EQ(state().outputLanguageForCurrentSession, VoiceOutputLanguage::english);
    // The panel is told about the flip too, so the overlay shows the language this dictation will
    // use.
    EXPECT_EQ(panel->sessionLanguages.back(), VoiceOutputLanguage::english);
    delegate().handleOutputLanguageToggleDuringVoiceInput();
    EXPECT_EQ(state().outputLanguageForCurrentSession, VoiceOutputLanguage::simplifiedChinese);
    // Read after two flips, when the session is back at the language it started with.
    EXPECT_EQ(state().selectedOutputLanguage, VoiceOutputLanguage::simplifiedChinese);
    EXPECT_EQ(storedLanguage(), "simplifiedChinese");
    const auto found = routes();
    EXPECT_TRUE(containsRoute(found, {"output_language_toggled_during_voice_input", "english"}));
    EXPECT_TRUE(containsRoute(found, {"output_language_toggled_during_voice_input", "simplifiedChinese"}));
    const auto changes = settingChanges();
    ASSERT_EQ(changes.size(), 2u);
    // The source tells the two uses of the key apart: shift during a dictation, shift_post_insert
    // for a swap after insertion.
    EXPECT_EQ(changes[0].at("source"), "shift");
    EXPECT_EQ(changes[0].at("to_language"), "english");
    EXPECT_EQ(changes[1].at("to_language"), "simplifiedChinese");
}

} // namespace
} // namespace kestrova::testing
