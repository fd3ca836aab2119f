// The preparation of the Shift language swap: the candidate an insertion leaves, its ready time and toggle window,
// the label of a text written in the other language, the prefetched translation and its replacement, and the check
// of the field right before a swap writes.
#include "LanguageSwapTestSupport.h"

namespace kestrova::testing {
namespace {

using Validation = PostInsertionLanguageSwapValidationResult;
using Scope = PostInsertionLanguageSwapWriteScope;

// Signed and in fractional seconds: positive when `to` is the later time. The double keeps
// sub-second parts such as 0.22, which a cast to whole seconds would drop.
double secondsBetween(WallTime from, WallTime to) { return std::chrono::duration<double>(to - from).count(); }

// Turns a result into one comparable string, so a failed expectation prints the refusal's reason.
// Whatever is not a refusal becomes "allowed", and its own reason is lost here; the table tests
// read that reason from the Allowed value instead.
std::string rejectionOf(const Validation& result) {
    const auto* refused = std::get_if<Validation::Rejected>(&result.value);
    return refused ? refused->reason : "allowed";
}

// Registers a candidate on the virtual clock once after a paste and once after a value write. It
// then measures the ready time from the registration and probes both sides of the window's end.
TEST_F(LanguageSwapTest, TheWriteIsReadyLaterAfterAPasteAndTheWindowCountsFromThen) {
    struct Case {
        const char* name;
        bool pasted;
        double readyAfter;
    };
    // The seconds count from `registeredAt`, which is read after the helper's own advance (0.1 in
    // `paste`, 0.05 in `writeValue`), so that advance is not part of 0.22 or 0.05.
    const Case cases[] = {{"pasted", true, 0.22}, {"value written", false, 0.05}};
    const auto known = std::map<VoiceOutputLanguage, std::string>{{VoiceOutputLanguage::simplifiedChinese, chineseText},
                                                                  {VoiceOutputLanguage::english, englishText}};
    for (const Case& c : cases) {
        if (c.pasted) {
            // `paste` inserts at the caret, so text already in the field would stay beside the new
            // text and break the equality check below. `writeValue` replaces the whole text and
            // needs no clearing.
            desktop.setText(field, "");
            paste(chineseText);
        } else {
            writeValue(chineseText);
        }
        // Stops the test if the text did not land, since a candidate for text that is not in the
        // field would make the later checks meaningless.
        ASSERT_EQ(fieldText(), chineseText) << c.name;
        const WallTime registeredAt = shell.clock.now();
        remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese, known));
        // A copy, so that the ready time and the two window probes all come from the same snapshot
        // of the candidate.
        const PostInsertionLanguageSwapState candidate = *state().postInsertionLanguageSwapState;
        EXPECT_NEAR(secondsBetween(registeredAt, candidate.initialWriteReadyAt), c.readyAfter, 1e-6) << c.name;
        // The window starts at the ready time, not at the registration. For the paste, five
        // seconds of window therefore end 5.22 seconds after registering.
        EXPECT_EQ(candidate.lastInteractionAt, candidate.initialWriteReadyAt) << c.name;
        EXPECT_EQ(candidate.requestID, candidate.sourceGeneration) << c.name;

        // The cast is needed because adding a double duration would give a time point of another
        // type than the WallTime the check is given.
        const auto at = [&](double seconds) {
            return candidate.initialWriteReadyAt + std::chrono::duration_cast<WallTime::duration>(
                                                       std::chrono::duration<double>(seconds));
        };
        // The end of the window is inclusive: exactly 5.0 seconds after the ready time still
        // passes and 5.01 is refused. The time is an argument, so the clock does not have to be
        // moved there.
        EXPECT_EQ(rejectionOf(run(delegate().validatedPostInsertionLanguageSwapTarget(candidate, at(5.0)))), "allowed")
            << c.name;
        EXPECT_EQ(rejectionOf(run(delegate().validatedPostInsertionLanguageSwapTarget(candidate, at(5.01)))), "expired")
            << c.name;
    }
    // Both languages were known: nothing was prefetched.
    EXPECT_FALSE(state().postInsertionLanguageSwapPrefetch.has_value());
    // The server's count covers the whole test, so zero holds for both cases together.
    EXPECT_EQ(rewrite.server.requestCount(), 0u);
}

// The seed claims Chinese, but the inserted text is English, and the visible text has to win.
// Otherwise the swap would take Chinese as already shown and translate in the wrong direction.
TEST_F(LanguageSwapTest, EnglishTextUnderAChineseSeedIsFiledAsEnglishAndPrefetchesChinese) {
    paste(englishText);
    // The known entry is the English text under the Chinese key, with spaces before it and a
    // newline after it. The candidate is expected to end with a single entry, English with the
    // unpadded text, which leaves Chinese as the language to fetch.
    remember(englishText, seed(VoiceOutputLanguage::simplifiedChinese,
                               {{VoiceOutputLanguage::simplifiedChinese, "  " + englishText + "\n"}}));
    const PostInsertionLanguageSwapState& candidate = *state().postInsertionLanguageSwapState;
    EXPECT_EQ(candidate.displayedLanguage, VoiceOutputLanguage::english);
    EXPECT_EQ(candidate.canonicalOutputs,
              (std::map<VoiceOutputLanguage, std::string>{{VoiceOutputLanguage::english, englishText}}));
    // Nothing has been pumped since `remember`, so the prefetch must already be recorded when that
    // call returns.
    ASSERT_TRUE(state().postInsertionLanguageSwapPrefetch.has_value());
    EXPECT_EQ(state().postInsertionLanguageSwapPrefetch->language, VoiceOutputLanguage::simplifiedChinese);
    // Copied before the shell is pumped, because the prefetch's log record below must name the
    // generation the candidate had when the prefetch started.
    const std::string generation = candidate.sourceGeneration;

    // Waits for the stored text rather than for the request, which reaches the server before its
    // answer has come back.
    ASSERT_TRUE(shell.pumpUntil([this] {
        return state().postInsertionLanguageSwapState->canonicalOutputs.contains(
            VoiceOutputLanguage::simplifiedChinese);
    }));
    EXPECT_EQ(state().postInsertionLanguageSwapState->canonicalOutputs.at(VoiceOutputLanguage::simplifiedChinese),
              chineseText);
    EXPECT_FALSE(state().postInsertionLanguageSwapPrefetch.has_value());
    const auto requests = rewrite.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The test server picks its answer from the user prompt alone, so it would return Chinese even
    // if the wrong target were requested. Only this check of the system prompt proves the
    // direction.
    EXPECT_NE(requests[0].systemPrompt().find("TRANSLATE to simplifiedChinese"), std::string::npos);
    // Comparing whole vectors also proves that the event was logged exactly once.
    EXPECT_EQ(diagnosticReasons("post_insert_language_label_reconciled"),
              std::vector<std::string>{"declared=simplifiedChinese,visible=english"});
    EXPECT_EQ(diagnosticReasons("post_insert_language_prewarm_ready"),
              std::vector<std::string>{"source_generation=" + generation + ",language=simplifiedChinese"});
    for (const auto& line : diagnostics()) {
        if (line.value("event", "") == "curated_technical_hotwords_seeded") continue; // the launch's own
        // A record without the field yields an empty string and fails too, so the check also
        // catches records that lack a bundle identifier.
        EXPECT_EQ(line.value("bundleIdentifier", ""), "com.example.TextEditor") << line.dump();
    }
}

// Holds the first candidate's answer on the server, replaces the candidate meanwhile, then lets
// the answer go. The late text must not reach the new candidate.
TEST_F(LanguageSwapTest, APrefetchReplacedByANewCandidateStoresNothingWhenItsAnswerComesLate) {
    setHoldReplies(true);
    paste(chineseText);
    remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese));
    // The request has to be at the server before the candidate is replaced. Otherwise there might
    // be no late answer, and the test would pass without testing anything.
    ASSERT_TRUE(waitForRequests(1));
    shell.pump();

    // The next insertion knows both texts, so it starts no prefetch of its own.
    const std::string ownEnglish = "Our own English words.";
    // The English text given here differs from the server's translation, so a late answer that
    // overwrote it would show in the comparison below.
    remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese,
                               {{VoiceOutputLanguage::simplifiedChinese, chineseText},
                                {VoiceOutputLanguage::english, ownEnglish}}));
    EXPECT_FALSE(state().postInsertionLanguageSwapPrefetch.has_value());
    setHoldReplies(false);
    // The predicate never holds, so this pumps for the full limit. The expected outcome is that
    // nothing happens, which leaves no event to wait for.
    shell.pumpUntil([] { return false; }, 0.5);

    EXPECT_EQ(state().postInsertionLanguageSwapState->canonicalOutputs.at(VoiceOutputLanguage::english), ownEnglish);
    EXPECT_FALSE(state().postInsertionLanguageSwapPrefetch.has_value());
    // The replaced prefetch ends silently: it is logged neither as ready nor, in the next check,
    // as failed.
    EXPECT_TRUE(diagnosticReasons("post_insert_language_prewarm_ready").empty());
    EXPECT_TRUE(diagnosticReasons("post_insert_language_prewarm_failed").empty());
    EXPECT_EQ(rewrite.server.requestCount(), 1u);
}

// Each row registers a fresh candidate for the English text, disturbs the field, the state or the
// front application, and then runs the check. The result is either a refusal or a scope saying how
// much of the field may be written.
TEST_F(LanguageSwapTest, TheFieldCheckDecidesHowMuchASwapMayReplace) {
    // Shares the editor's bundle identifier and name and differs only in its process, so the row
    // that uses it shows that a matching bundle is not enough.
    const std::int32_t twinPID = 505;
    desktop.addApplication({RunningApplication{twinPID, "com.example.TextEditor", "Text Editor", std::nullopt}});
    // Doubles the first space only, giving "Hello  world, the weather...". The field then differs
    // from the registered text in whitespace alone.
    std::string doubled = englishText;
    doubled.replace(doubled.find(' '), 1, "  ");
    struct Case {
        const char* name;
        std::function<void(LanguageSwapTest&)> arrange;
        std::string expected; // a rejection reason, or the allowed reason
        // Defaults to none, so the rows that expect a refusal can leave the scope out.
        enum { none, whole, segment } scope = none;
    };
    const Case cases[] = {
        {"a run of spaces still matches", [&](LanguageSwapTest& t) { t.desktop.setText(t.field, doubled); },
         "draft_matches_english", Case::whole},
        {"a sentence appended: the segment", [](LanguageSwapTest& t) {
             t.desktop.setText(t.field, englishText + " See you there.");
         }, "projected_segment_matches_english", Case::segment},
        {"the text twice", [](LanguageSwapTest& t) { t.desktop.setText(t.field, englishText + "\n" + englishText); },
         "draft_user_modified"},
        {"an emptied field", [](LanguageSwapTest& t) { t.desktop.setText(t.field, " \n "); }, "editable_empty"},
        {"user input since the insertion", [](LanguageSwapTest& t) { ++t.state().draftMutationGeneration; },
         "draft_user_modified"},
        {"another application in front", [](LanguageSwapTest& t) { t.desktop.setFrontmostApplication(otherPID); },
         "frontmost_app_changed"},
        {"same bundle, another process", [&](LanguageSwapTest& t) { t.desktop.setFrontmostApplication(twinPID); },
         "frontmost_app_changed"},
        {"no target application", [](LanguageSwapTest& t) {
             // Clears the application in the live state only, while the check is handed the copy
             // taken before. The expected refusal therefore shows that the check consults the live
             // candidate and not just its argument.
             t.state().postInsertionLanguageSwapState->targetApplication.reset();
         }, "target_application_missing"},
    };
    for (const Case& c : cases) {
        // Undoes what the previous row left behind: another application in front, altered text, or
        // a candidate without its target.
        desktop.setFrontmostApplication(editorPID);
        writeValue(englishText);
        // With the Chinese text supplied and the English one on display, no translation is missing
        // and no prefetch interferes with the rows.
        remember(englishText,
                 seed(VoiceOutputLanguage::english, {{VoiceOutputLanguage::simplifiedChinese, chineseText}}));
        const PostInsertionLanguageSwapState seen = *state().postInsertionLanguageSwapState;
        c.arrange(*this);
        // The time passed is that of the registration, before the candidate's ready time (0.05
        // seconds later for a written value). The allowed rows show that the check does not refuse
        // for being early.
        const Validation result = run(delegate().validatedPostInsertionLanguageSwapTarget(seen, shell.clock.now()));
        const auto* allowed = std::get_if<Validation::Allowed>(&result.value);
        // `expected` holds either kind of reason, so a row that is wrongly allowed or wrongly
        // refused fails with the actual reason printed.
        EXPECT_EQ(allowed ? allowed->reason : rejectionOf(result), c.expected) << c.name;
        if (c.scope == Case::none) {
            EXPECT_EQ(allowed, nullptr) << c.name;
            continue;
        }
        // The checks below dereference `allowed`, so a null must end the test here.
        ASSERT_NE(allowed, nullptr) << c.name;
        EXPECT_EQ(allowed->matchedLanguage, VoiceOutputLanguage::english) << c.name;
        EXPECT_EQ(allowed->application, editor()) << c.name;
        if (c.scope == Case::whole) {
            EXPECT_TRUE(std::holds_alternative<Scope::WholeDraft>(allowed->writeScope.value)) << c.name;
            EXPECT_FALSE(state().postInsertionLanguageSwapState->textProjection.has_value()) << c.name;
        } else {
            // The field is split as prefix, registered text, suffix. For the appended sentence the
            // prefix is empty and the suffix is " See you there.", so a swap can keep the user's
            // addition.
            const auto* segment = std::get_if<Scope::ProjectedSegment>(&allowed->writeScope.value);
            ASSERT_NE(segment, nullptr) << c.name;
            EXPECT_EQ(segment->projection.prefix, "") << c.name;
            EXPECT_EQ(segment->projection.suffix, " See you there.") << c.name;
            EXPECT_EQ(segment->currentFullText, englishText + " See you there.") << c.name;
            // The check also records the projection in the live candidate. The whole-draft row
            // above expects none there.
            EXPECT_EQ(state().postInsertionLanguageSwapState->textProjection, segment->projection) << c.name;
        }
    }
}

// A field that answers no text: what the swap may still replace follows from how the text was written, and only
// while the focus is still on the element the text went into.
TEST_F(LanguageSwapTest, AnUnreadableFieldIsReplacedOnlyAsFarAsTheWriteAllows) {
    using Mode = VoiceContinuousRewriteInsertionMode;
    const auto [unreadable, otherUnreadable] = addUnreadableFields();
    struct Case {
        const char* name;
        Mode mode;
        bool fallback;
        bool focusMoves;
        std::string expected;
        // Without a default here, so the rows below all name their scope.
        enum { none, whole, recent } scope;
    };
    // A caret paste or a replaced recent insertion allows only that insertion to be replaced. A
    // whole-draft write allows the whole field, but only with the fallback flag. The last row
    // would be allowed by its mode and is refused for the moved focus alone.
    const Case cases[] = {
        {"pasted at the caret", Mode::insertAtCursor, false, false, "ax_unreadable_recent_insertion", Case::recent},
        {"recent insertion replaced", Mode::replaceRecentInsertion, false, false, "ax_unreadable_recent_insertion",
         Case::recent},
        {"whole draft with the trusted fallback", Mode::replaceFocusedDraft, true, false,
         "ax_unreadable_trusted_fallback", Case::whole},
        {"whole draft without the fallback", Mode::replaceFocusedDraft, false, false, "ax_unreadable_rejected",
         Case::none},
        {"focus moved to another field", Mode::insertAtCursor, false, true, "focused_element_changed", Case::none},
    };
    for (const Case& c : cases) {
        // Must come before the paste: the text has to go into the unreadable field, and the last
        // row of the table moves the focus away.
        desktop.setFocusedElement(editorPID, unreadable);
        paste(chineseText);
        // Recorded in all rows, so the two whole-draft rows differ only in the seed's fallback
        // flag, and that flag alone decides between allowed and refused.
        delegate().rememberTrustedFocusedDraft(chineseText, editor());
        // Both texts known: no prefetch is left running when the test ends.
        remember(chineseText,
                 seed(VoiceOutputLanguage::simplifiedChinese, {{VoiceOutputLanguage::english, englishText}},
                      c.fallback),
                 c.mode);
        const PostInsertionLanguageSwapState seen = *state().postInsertionLanguageSwapState;
        // Moved only after the candidate is registered, so the element it was registered on and
        // the focused one differ at the check.
        if (c.focusMoves) desktop.setFocusedElement(editorPID, otherUnreadable);
        const Validation result = run(delegate().validatedPostInsertionLanguageSwapTarget(seen, shell.clock.now()));
        const auto* allowed = std::get_if<Validation::Allowed>(&result.value);
        EXPECT_EQ(allowed ? allowed->reason : rejectionOf(result), c.expected) << c.name;
        if (c.scope == Case::none) {
            // No assertion is needed before the dereference: a wrongly refused row has already
            // failed on its reason, and skipping it lets the remaining rows run.
            EXPECT_EQ(allowed, nullptr) << c.name;
        } else if (allowed) {
            EXPECT_EQ(allowed->matchedLanguage, VoiceOutputLanguage::simplifiedChinese) << c.name;
            EXPECT_EQ(allowed->application, editor()) << c.name;
            EXPECT_EQ(std::holds_alternative<Scope::RecentInsertion>(allowed->writeScope.value),
                      c.scope == Case::recent)
                << c.name;
            EXPECT_EQ(std::holds_alternative<Scope::WholeDraft>(allowed->writeScope.value), c.scope == Case::whole)
                << c.name;
        }
        // Lets work scheduled within the next two virtual seconds run out before the next row
        // changes the focus.
        shell.advance(2);
    }
}

// TEST_F creates its fixture without arguments, so the flag that makes the accessibility calls
// wait is fixed here in a subclass.
class LanguageSwapWithWaitingAccessibility : public LanguageSwapTest {
public:
    LanguageSwapWithWaitingAccessibility() : LanguageSwapTest(true) {}
};

// Where the desktop's calls wait on the application, the checks of an unreadable field (is the focus still where our
// text went, does the recorded draft still stand) are made off the main thread and decide as in the call.
TEST_F(LanguageSwapWithWaitingAccessibility, AnUnreadableFieldIsCheckedOffTheMainThread) {
    using Mode = VoiceContinuousRewriteInsertionMode;
    const auto [unreadable, otherUnreadable] = addUnreadableFields();
    struct Case {
        const char* name;
        Mode mode;
        bool fallback;
        bool focusMoves;
        std::string expected;
    };
    const Case cases[] = {
        {"whole draft with the trusted fallback", Mode::replaceFocusedDraft, true, false,
         "ax_unreadable_trusted_fallback"},
        {"focus moved to another field", Mode::insertAtCursor, false, true, "focused_element_changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.setFocusedElement(editorPID, unreadable);
        delegate().rememberTrustedFocusedDraft(chineseText, editor());
        // In this setup the focused element's signature arrives only after the remembering call
        // has returned. Going on without it would leave the record with no element to compare the
        // focus with.
        ASSERT_TRUE(shell.pumpUntil(
            [&] { return state().latestTrustedFocusedDraftRecord->focusedElementSignature.has_value(); }));
        remember(chineseText,
                 seed(VoiceOutputLanguage::simplifiedChinese, {{VoiceOutputLanguage::english, englishText}},
                      c.fallback),
                 c.mode);
        const PostInsertionLanguageSwapState seen = *state().postInsertionLanguageSwapState;
        if (c.focusMoves) desktop.setFocusedElement(editorPID, otherUnreadable);
        // Reset right before the check, so the accessibility calls made while arranging the row
        // are not counted.
        watching.reset();
        const Validation result = run(delegate().validatedPostInsertionLanguageSwapTarget(seen, shell.clock.now()));
        const auto* allowed = std::get_if<Validation::Allowed>(&result.value);
        EXPECT_EQ(allowed ? allowed->reason : rejectionOf(result), c.expected);
        EXPECT_EQ(watching.mainThreadCalls, 0);
        // Zero calls on the main thread would also hold if the check never asked the desktop; this
        // proves that it did ask, from another thread.
        EXPECT_GT(watching.otherThreadCalls, 0);
        shell.advance(2);
    }
}

// Follows one candidate through the sources in turn: a prefetch that fails, a fresh translation
// that succeeds, the stored text, and finally a request identifier that does not match.
TEST_F(LanguageSwapTest, TheSwappedTextComesFromTheKnownTextsThePrefetchOrAFreshTranslation) {
    // A failed prefetch leaves nothing stored; resolving then translates afresh.
    setFailStatus(429);
    paste(chineseText);
    remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese));
    // Waits for the log record as the sign of failure, because a missing English text alone would
    // look the same while the prefetch is still running.
    ASSERT_TRUE(shell.pumpUntil([this] { return !diagnosticReasons("post_insert_language_prewarm_failed").empty(); }));
    EXPECT_EQ(diagnosticReasons("post_insert_language_prewarm_failed"),
              std::vector<std::string>{"english:DeepSeekFinalRewriteError"});
    EXPECT_FALSE(state().postInsertionLanguageSwapPrefetch.has_value());
    EXPECT_FALSE(state().postInsertionLanguageSwapState->canonicalOutputs.contains(VoiceOutputLanguage::english));
    // Taken as a baseline instead of assuming one, so the later counts do not depend on how many
    // requests the failing translation made.
    const std::size_t failedRequests = rewrite.server.requestCount();

    setFailStatus(0);
    const std::string requestID = state().postInsertionLanguageSwapState->requestID;
    EXPECT_EQ(run(delegate().resolvedPostInsertionLanguageSwapText(requestID, VoiceOutputLanguage::english)),
              englishText);
    EXPECT_EQ(rewrite.server.requestCount(), failedRequests + 1);
    // The fresh translation is stored in the candidate, which is why the second resolve below gets
    // the same text without another request.
    EXPECT_EQ(state().postInsertionLanguageSwapState->canonicalOutputs.at(VoiceOutputLanguage::english), englishText);
    // Known now: no further request.
    EXPECT_EQ(run(delegate().resolvedPostInsertionLanguageSwapText(requestID, VoiceOutputLanguage::english)),
              englishText);
    EXPECT_EQ(rewrite.server.requestCount(), failedRequests + 1);

    // Another candidate's request identifier: a cancellation.
    auto attempt = [](AppDelegate& owner, std::shared_ptr<std::string> outcome) -> Task<void> {
        try {
            co_await owner.resolvedPostInsertionLanguageSwapText("0000", VoiceOutputLanguage::english);
            *outcome = "text";
        } catch (const boost::system::system_error& error) {
            *outcome = error.code() == boost::asio::error::operation_aborted ? "cancelled" : "other";
        }
    };
    // Starts empty and stays so while the attempt is suspended, so "cancelled" after a single pump
    // also proves that the call ended without waiting for the server.
    auto outcome = std::make_shared<std::string>();
    spawnTask(shell.context, attempt(delegate(), outcome));
    shell.pump();
    EXPECT_EQ(*outcome, "cancelled");
}

// A toggle that comes while the prefetch is still running must join it. A second request would pay
// for the same translation twice.
TEST_F(LanguageSwapTest, AToggleWaitingOnThePrefetchSharesItsAnswer) {
    setHoldReplies(true);
    paste(chineseText);
    remember(chineseText, seed(VoiceOutputLanguage::simplifiedChinese));
    ASSERT_TRUE(waitForRequests(1));
    const std::string requestID = state().postInsertionLanguageSwapState->requestID;
    // Takes all it needs as parameters and captures nothing: a coroutine lambda's captures live in
    // the closure object, not in the coroutine frame, and dangle if the closure goes first.
    auto resolve = [](AppDelegate &owner, std::string id,
                      std::shared_ptr<std::optional<std::string>> out) -> Task<void> {
        *out = co_await owner.resolvedPostInsertionLanguageSwapText(id, VoiceOutputLanguage::english);
    };
    auto resolved = std::make_shared<std::optional<std::string>>();
    spawnTask(shell.context, resolve(delegate(), requestID, resolved));
    shell.pump();
    // The answer is still held, so after one pump the resolve must be waiting. A value here would
    // mean that it had not waited for the prefetch.
    EXPECT_FALSE(resolved->has_value());
    setHoldReplies(false);
    ASSERT_TRUE(shell.pumpUntil([&] { return resolved->has_value(); }));
    EXPECT_EQ(**resolved, englishText);
    // Still the prefetch's one request: the toggle used its answer and sent none of its own.
    EXPECT_EQ(rewrite.server.requestCount(), 1u);
}

// Drives the shared translation on a bare io_context, without the shell or a server, so the order
// of waiting, cancelling and completing is set step by step.
TEST(PostInsertionLanguageSwapTranslation, EveryWaiterGetsTheOneOutcomeAndACancelledWaiterStopsAlone) {
    boost::asio::io_context context;
    auto translation = std::make_shared<PostInsertionLanguageSwapTranslation>();
    auto wait = [](std::shared_ptr<PostInsertionLanguageSwapTranslation> shared,
                   std::shared_ptr<std::string> out) -> Task<void> {
        // The string stays empty while the wait is pending. Angle brackets mark the error
        // outcomes, so they cannot be mistaken for the texts the test supplies.
        try {
            *out = co_await shared->value();
        } catch (const boost::system::system_error& error) {
            *out = error.code() == boost::asio::error::operation_aborted ? "<cancelled>" : "<other>";
        }
    };
    auto first = std::make_shared<std::string>();
    auto second = std::make_shared<std::string>();
    auto third = std::make_shared<std::string>();
    spawnTask(context, wait(translation, first));
    spawnTask(context, wait(translation, second));
    TaskHandle leaving = spawnTask(context, wait(translation, third));
    // Lets all three coroutines reach their wait before one is cancelled; poll runs what is ready
    // and returns without blocking.
    context.poll();
    leaving.cancel();
    // A poll that runs out of work stops the context, and a stopped context runs nothing more
    // until it is restarted. Without this the cancellation might never be delivered.
    context.restart();
    context.poll();
    EXPECT_EQ(*third, "<cancelled>");
    // Still empty: one waiter leaving must neither complete nor cancel the shared translation for
    // the others.
    EXPECT_TRUE(first->empty());
    translation->succeed("done");
    // The first outcome stands. This failure comes after the success and before the waiters have
    // run, and both must still receive "done".
    translation->fail(std::make_exception_ptr(std::runtime_error("late")));
    context.restart();
    context.poll();
    EXPECT_EQ(*first, "done");
    EXPECT_EQ(*second, "done");

    auto cancelled = std::make_shared<PostInsertionLanguageSwapTranslation>();
    auto late = std::make_shared<std::string>();
    spawnTask(context, wait(cancelled, late));
    context.restart();
    context.poll();
    // The same rule with cancellation first: the waiter is already suspended, and the success that
    // follows must not replace the cancelled outcome.
    cancelled->cancel();
    cancelled->succeed("too late");
    context.restart();
    context.poll();
    EXPECT_EQ(*late, "<cancelled>");
}

} // namespace
} // namespace kestrova::testing
