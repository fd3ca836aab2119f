/*
 * Tests the manager that starts rewrites on partial dictation text and, once the final text is
 * known, offers the best finished one or says why there is none. consumePartial may start an
 * attempt, the scripted rewrite posts its answer to a manual queue, and reconcile later delivers
 * one decision through a callback. Nothing timed happens until a test advances that queue; the
 * clock that stamps attempts is separate and moves on its own. Later tests build managers with
 * their own rewrite function to control what happens while an attempt starts, and the last one
 * uses real threads.
 */
#include "KestrovaCore/Rewriting/VoiceSpeculativeRewriteManager.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/SpeculativeRewritePrinting.h"

#include "KestrovaPlatform/Runtime/MainQueue.h"
#include "Support/RepeatedText.h"

namespace kestrova {


namespace {

using Manager = VoiceSpeculativeRewriteManager;
using Decision = VoiceSpeculativeRewriteReconciler::Decision;
using Discard = VoiceSpeculativeRewriteReconciler::DiscardReason;

using testing::repeated;

// A rewrite on virtual time: each attempt answers after its scripted delay with its scripted text or error, or
// never. Cancelling an attempt makes it fail at once with a cancellation error, as a cancelled request does,
// unless its script ignores cancellation.
class ScriptedRewrite {
public:
    // A script without text fails after its delay. If never is set, neither the delay nor the text
    // is used.
    struct Script {
        double delay = 1.0;
        std::optional<std::string> text; // none: fails
        bool never = false;
        // Keeps running when cancelled and answers as scripted, like a request that cannot be interrupted.
        bool ignoresCancel = false;
    };
    // Shared between the list and the cancel function, so a cancellation shows in the record the
    // test reads, and the record outlives a cleared list.
    struct Call {
        std::string partial;
        int attemptIndex;
        bool cancelled = false;
    };

    // Keeps only a reference, so the queue must outlive this object.
    explicit ScriptedRewrite(ManualMainQueue& queue) : queue_(queue) {}

    // Attempts not scripted answer "rewrite <index>" after 1 s.
    std::map<int, Script> scripts;
    // In the order the attempts were started, across sessions, until a test clears it.
    std::vector<std::shared_ptr<Call>> calls;

    // The returned function captures this object, which must therefore outlive every manager that
    // uses it. A call records the attempt, posts the scripted answer and hands back the function
    // that cancels it.
    Manager::Rewrite function() {
        return [this](const std::string& partial, int attemptIndex, Manager::AttemptCompletion completion) {
            auto call = std::make_shared<Call>(Call{partial, attemptIndex});
            calls.push_back(call);
            const auto found = scripts.find(attemptIndex);
            // Copied, because tests replace the scripts for a new session while an attempt of the
            // old one may still be due to answer.
            const Script script = found != scripts.end() ? found->second
                                                         : Script{1.0, "rewrite " + std::to_string(attemptIndex)};
            // Stays unposted for a script that never answers.
            WorkItem answer;
            if (!script.never) {
                answer = queue_.postAfter(script.delay, [completion, script] {
                    if (script.text) {
                        completion(*script.text);
                    } else {
                        completion(std::make_exception_ptr(std::runtime_error("provider failed")));
                    }
                });
            }
            return Manager::CancelAttempt([call, answer, completion, script] {
                // Set before the early return below, so a test can see that an attempt was
                // cancelled even if it answers anyway.
                call->cancelled = true;
                if (script.ignoresCancel) return;
                // The posted answer is withdrawn before the failure is reported; otherwise the
                // attempt would report a second outcome later.
                answer.cancel();
                // Runs inside the cancel call itself, so the manager gets this outcome while it is
                // still busy cancelling.
                completion(std::make_exception_ptr(std::runtime_error("cancelled")));
            });
        };
    }

private:
    ManualMainQueue& queue_;
};

class VoiceSpeculativeRewriteManagerTest : public ::testing::Test {
protected:
    // Starts reconciling; the answer lands in `answer` when the queue delivers it.
    void startReconcile(const std::string& finalText) {
        // Clears the decision of an earlier row, so that a check for "no answer yet" speaks of
        // this reconcile.
        answer.reset();
        manager->reconcile(finalText, [this](Decision decision) { answer = std::move(decision); });
    }

    // The order of these members matters: the rewrite and the manager are built on the queue and
    // the clock, and members are destroyed in reverse, so the manager goes first.
    ManualMainQueue queue;
    ManualClock clock;
    ScriptedRewrite rewrite{queue};
    // Held by pointer so that a test can destroy the manager while its attempts are still running.
    std::unique_ptr<Manager> manager = std::make_unique<Manager>(rewrite.function(), queue, clock);
    std::optional<Decision> answer;
};

// An attempt needs at least 10 characters and a partial that is either flagged by the second
// argument or seen twice. A further one needs 8 characters more than the last attempt had: 18
// after 10, then 26 after 18. A session starts three at most.
TEST_F(VoiceSpeculativeRewriteManagerTest, StartsAttemptsOnlyWhereThePolicyTriggers) {
    const std::string ten = repeated("字", 10);
    EXPECT_FALSE(manager->consumePartial(repeated("字", 9), true));        // too short
    EXPECT_FALSE(manager->consumePartial(ten, false));                     // seen once
    // The padding is trimmed before comparing, so this counts as the second arrival of the same
    // text, and the request carries the trimmed form.
    const auto first = manager->consumePartial("  " + ten + "\n", false);  // seen twice: stable
    ASSERT_TRUE(first);
    EXPECT_EQ(first->attemptIndex, 0);
    EXPECT_EQ(first->partialTextAtRequest, ten);
    EXPECT_EQ(first->startedAt, clock.now());
    EXPECT_EQ(first->requestID.size(), 36u);

    // Makes the start time of the second attempt differ from the first. The third follows without
    // any clock movement, so no pause is required between attempts.
    clock.advance(2);
    EXPECT_FALSE(manager->consumePartial(repeated("字", 17), true));  // 7 more characters
    const auto second = manager->consumePartial(repeated("字", 18), true);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->attemptIndex, 1);
    EXPECT_EQ(second->startedAt, clock.now());
    EXPECT_NE(second->requestID, first->requestID);
    const auto third = manager->consumePartial(repeated("字", 26), true);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->attemptIndex, 2);
    // 34 characters more than the last attempt, so only the quota can hold it back.
    EXPECT_FALSE(manager->consumePartial(repeated("字", 60), true));  // quota of three

    ASSERT_EQ(rewrite.calls.size(), 3u);
    EXPECT_EQ(rewrite.calls[0]->partial, ten);
    EXPECT_EQ(rewrite.calls[1]->attemptIndex, 1);
    EXPECT_EQ(rewrite.calls[2]->partial, repeated("字", 26));
}

TEST_F(VoiceSpeculativeRewriteManagerTest, BlankPartialsLeaveTheRecentWindowAlone) {
    const std::string partial = "今天下午我们讨论一下发布计划";
    EXPECT_FALSE(manager->consumePartial(partial, false));
    // Six blanks are the fewest that would push the first partial out of a window of six.
    for (int index = 0; index < 6; ++index) EXPECT_FALSE(manager->consumePartial(" \n\t", false));
    // Had the blanks entered the six-entry window, the first arrival would have left it.
    EXPECT_TRUE(manager->consumePartial(partial, false));
}

TEST_F(VoiceSpeculativeRewriteManagerTest, DiagnosticsWhileTheFirstAttemptRuns) {
    EXPECT_EQ(manager->diagnosticsSnapshot(), Manager::DiagnosticsSnapshot{});
    rewrite.scripts = {{0, {1.0, "我们明天上午十点开个会吧。"}}};
    ASSERT_TRUE(manager->consumePartial("  我们明天上午十点开个会吧 ", true));
    // The values are attempts started, running and finished, the early-stop flag and the newest
    // partial in trimmed form. When the attempt ends, one moves from running to finished while the
    // number started stays.
    EXPECT_EQ(manager->diagnosticsSnapshot(),
              (Manager::DiagnosticsSnapshot{1, 1, 0, false, std::string("我们明天上午十点开个会吧")}));
    // The rewrite differs from the partial only by its full stop, so finishing does not trigger
    // the early stop.
    queue.advance(1.0);
    EXPECT_EQ(manager->diagnosticsSnapshot(),
              (Manager::DiagnosticsSnapshot{1, 0, 1, false, std::string("我们明天上午十点开个会吧")}));
}

// The stop needs a similarity below 0.5. "abcdXXXXXX" against "abcdefghij" has 6 substitutions in
// 10 characters, which is 0.4 and stops; with 5 it is exactly 0.5 and goes on. Only attempt 0 is
// judged, so the same 0.4 on attempt 1 has no effect.
TEST_F(VoiceSpeculativeRewriteManagerTest, AFirstRewriteFarFromTheNewestPartialStopsFurtherAttempts) {
    struct Case {
        const char* name;
        int attemptJudged;
        std::string rewrite;
        bool stops;
    };
    const Case cases[] = {
        {"first attempt, similarity 0.4", 0, "abcdXXXXXX", true},
        {"first attempt, similarity exactly 0.5", 0, "abcdeXXXXX", false},
        {"second attempt, similarity 0.4", 1, "abcdXXXXXX", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager->resetForNewSession();
        // Repeats the partial of attempt 0 word for word, so in the last row that attempt does not
        // cause a stop itself. The next line replaces it in the rows that judge attempt 0.
        rewrite.scripts = {{0, {1.0, "0123456789"}}};
        rewrite.scripts[c.attemptJudged] = {1.0, c.rewrite};
        if (c.attemptJudged == 1) {
            ASSERT_TRUE(manager->consumePartial("0123456789", true));
            queue.advance(1.0);
        }
        // The longer text has 18 characters, just the 8 more than "0123456789" that a second
        // attempt needs.
        ASSERT_TRUE(manager->consumePartial(c.attemptJudged == 1 ? "0123456789abcdefgh" : "abcdefgh12", true));
        // The newest partial at completion time is the one compared.
        EXPECT_FALSE(manager->consumePartial("abcdefghij", false));
        queue.advance(1.0);
        EXPECT_EQ(manager->diagnosticsSnapshot().abortedForEarlyStop, c.stops);
        // Still recorded while stopped: the repeated partial would trigger but starts nothing.
        const std::string next = c.attemptJudged == 1 ? repeated("x", 30) : repeated("y", 20);
        // The new text is long enough to trigger, 20 after 10 or 30 after 18, and the quota is not
        // used up, so only the stop can refuse its second arrival.
        EXPECT_FALSE(manager->consumePartial(next, false));
        EXPECT_EQ(manager->consumePartial(next, false).has_value(), !c.stops);
        // Lets an attempt started by the line above finish before the next row resets the session.
        queue.advance(1.0);
    }
    // A reset lifts the stop.
    manager->resetForNewSession();
    EXPECT_FALSE(manager->diagnosticsSnapshot().abortedForEarlyStop);
    EXPECT_TRUE(manager->consumePartial("abcdefghij", true));
}

// The queue runs without any virtual time passing: with nothing to wait for, the budget is not
// used.
TEST_F(VoiceSpeculativeRewriteManagerTest, ReconcileWithoutAttemptsAnswersAtOnce) {
    startReconcile("final text");
    queue.runUntilIdle();
    EXPECT_EQ(answer, Decision::discardSpeculative(Discard::speculativeMissing, 0.0));
}

// The winner is picked by how close an attempt's partial, not its rewrite, is to the final text.
// Failed attempts are left out before picking, but a blank rewrite is not, so it can win and still
// lead to a discard. The order of finishing plays no part.
TEST_F(VoiceSpeculativeRewriteManagerTest, TheMostSimilarFinishedAttemptIsOffered) {
    const std::string finalText = repeated("甲", 95) + repeated("乙", 5);  // 100 characters
    const std::string close = repeated("甲", 100);                         // 5 substitutions: 0.95
    const std::string prefix = repeated("甲", 90);                         // 10 missing: 0.9
    const std::string exact = repeated("甲", 97) + repeated("乙", 3);      // 2 substitutions: 0.98
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, ScriptedRewrite::Script>> attempts;
        Decision expected;
    };
    const Case cases[] = {
        {"0.9 then 0.95", {{prefix, {1.0, "rewrite A"}}, {close, {1.0, "rewrite B"}}},
         Decision::adoptSpeculative("rewrite B", 0.95)},
        {"the closer one finishing first", {{prefix, {3.0, "rewrite A"}}, {close, {0.5, "rewrite B"}}},
         Decision::adoptSpeculative("rewrite B", 0.95)},
        {"failures never compete", {{prefix, {1.0, "rewrite A"}}, {close, {1.0, std::nullopt}}},
         Decision::adoptSpeculative("rewrite A", 0.9)},
        {"a blank rewrite with the higher similarity still wins, as a discard",
         {{prefix, {1.0, "rewrite A"}}, {close, {1.0, " \n"}}},
         Decision::discardSpeculative(Discard::speculativeMissing, 0.95)},
        {"untrimmed rewrite adopted as returned", {{exact, {1.0, "  rewrite C\n"}}},
         Decision::adoptSpeculative("  rewrite C\n", 0.98)},
        {"only failures", {{prefix, {1.0, std::nullopt}}}, Decision::discardSpeculative(Discard::speculativeFailed, 0.0)},
        {"too far from the final text", {{repeated("丙", 12), {1.0, "rewrite D"}}},
         Decision::discardSpeculative(Discard::similarityBelowThreshold, 0.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager->resetForNewSession();
        rewrite.scripts.clear();
        for (std::size_t index = 0; index < c.attempts.size(); ++index) {
            rewrite.scripts[static_cast<int>(index)] = c.attempts[index].second;
            // All attempts start before the queue moves. "rewrite A" is nothing like its partial,
            // so once it finished the early stop would refuse the next attempt.
            ASSERT_TRUE(manager->consumePartial(c.attempts[index].first, true));
        }
        // Longer than the longest delay of 3 s, so reconcile finds every attempt finished and has
        // nothing to wait for.
        queue.advance(5.0);
        startReconcile(finalText);
        queue.runUntilIdle();
        EXPECT_EQ(answer, c.expected);
    }
}

// 17 of 20 characters match. The threshold is inclusive, so 0.85 is adopted.
TEST_F(VoiceSpeculativeRewriteManagerTest, SimilarityOfExactlyTheThresholdAdopts) {
    const std::string finalText = repeated("好", 17) + "一二三";  // 20 characters
    ASSERT_TRUE(manager->consumePartial(repeated("好", 20), true));  // 3 substitutions: 0.85
    queue.advance(1.0);
    startReconcile(finalText);
    queue.runUntilIdle();
    EXPECT_EQ(answer, Decision::adoptSpeculative("rewrite 0", 0.85));
}

// The budget is 1.5 s for all attempts together, counted from the reconcile call, and the answer
// comes sooner if the last one finishes sooner. An attempt still running at the end counts as
// failed. In the second row only attempt 0 is ready, and its 10 characters out of the final 20
// give 0.5, too little to adopt.
TEST_F(VoiceSpeculativeRewriteManagerTest, ReconcileWaitsOneSharedBudgetForRunningAttempts) {
    struct Case {
        const char* name;
        std::vector<double> delays; // per attempt, from the start of the reconcile
        double answeredAfter;
        Decision expected;
    };
    const std::string partial0 = "今天我们讨论一下发布";
    const std::string partial1 = partial0 + "计划和时间安排吧好的";
    const Case cases[] = {
        {"both finish early", {0.25, 0.5}, 0.5, Decision::adoptSpeculative("rewrite 1", 1.0)},
        {"one finishes, the other outlives the budget", {1.0, 2.5}, 1.5,
         Decision::discardSpeculative(Discard::similarityBelowThreshold, 0.5)},
        {"one outlives the budget alone", {10.0}, 1.5, Decision::discardSpeculative(Discard::speculativeFailed, 0.0)},
        {"never answers", {-1}, 1.5, Decision::discardSpeculative(Discard::speculativeFailed, 0.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager->resetForNewSession();
        rewrite.calls.clear();
        rewrite.scripts.clear();
        for (std::size_t index = 0; index < c.delays.size(); ++index) {
            const bool never = c.delays[index] < 0;
            rewrite.scripts[static_cast<int>(index)] = {never ? 0.0 : c.delays[index],
                                                        "rewrite " + std::to_string(index), never};
            // Both attempts start at the same virtual time as the reconcile, so their delays can
            // be read directly against the budget.
            ASSERT_TRUE(manager->consumePartial(index == 0 ? partial0 : partial1, true));
        }
        const double start = queue.uptime();
        startReconcile(partial1);
        // One millisecond before the expected moment there must be no answer yet; the next step
        // lands exactly on it.
        queue.advanceTo(start + c.answeredAfter - 0.001);
        EXPECT_FALSE(answer) << "answered early";
        queue.advanceTo(start + c.answeredAfter);
        EXPECT_EQ(answer, c.expected);
        // The wait cancels nothing: late attempts still finish and are recorded.
        for (const auto& call : rewrite.calls) EXPECT_FALSE(call->cancelled);
        queue.advance(20.0);
        // After 20 s only the attempt that never answers is still counted as running; one that
        // missed the budget has been recorded.
        EXPECT_EQ(manager->diagnosticsSnapshot().inFlightCount, c.delays.back() < 0 ? 1 : 0);
    }
}

TEST_F(VoiceSpeculativeRewriteManagerTest, AttemptsStartedDuringTheWaitAreNotWaitedFor) {
    rewrite.scripts = {{0, {1.0, "rewrite 0"}}, {1, {5.0, "rewrite 1"}}};
    const std::string partial0 = "今天我们讨论一下发布";
    ASSERT_TRUE(manager->consumePartial(partial0, true));
    startReconcile(partial0);
    ASSERT_TRUE(manager->consumePartial(partial0 + "计划和时间安排吧好的", true));
    queue.advance(1.0);
    EXPECT_EQ(answer, Decision::adoptSpeculative("rewrite 0", 1.0));
}

TEST_F(VoiceSpeculativeRewriteManagerTest, ARewriteThatFailsOrThrowsGivesAFailedAttempt) {
    std::unique_ptr<Manager> throwing = std::make_unique<Manager>(
        [](const std::string&, int, Manager::AttemptCompletion) -> Manager::CancelAttempt {
            // The exception must not escape from consumePartial: the attempt counts as started and
            // ends as a failure.
            throw std::runtime_error("no provider");
        },
        queue, clock);
    ASSERT_TRUE(throwing->consumePartial("我们明天上午十点开个会吧", true));
    queue.runUntilIdle();
    EXPECT_EQ(throwing->diagnosticsSnapshot(),
              (Manager::DiagnosticsSnapshot{1, 0, 1, false, std::string("我们明天上午十点开个会吧")}));
    std::optional<Decision> decision;
    throwing->reconcile("我们明天上午十点开个会吧", [&](Decision d) { decision = d; });
    queue.runUntilIdle();
    EXPECT_EQ(decision, Decision::discardSpeculative(Discard::speculativeFailed, 0.0));

    // A completion reported twice counts once: the second, a success, changes nothing.
    Manager::AttemptCompletion kept;
    Manager twice([&](const std::string&, int, Manager::AttemptCompletion completion) {
        kept = completion;
        // Reports the failure before the rewrite function has even returned, and the cancel
        // function handed back afterwards is empty.
        completion(std::make_exception_ptr(std::runtime_error("timeout")));
        return Manager::CancelAttempt();
    }, queue, clock);
    ASSERT_TRUE(twice.consumePartial("我们明天上午十点开个会吧", true));
    kept(std::string("late success"));
    queue.runUntilIdle();
    twice.reconcile("我们明天上午十点开个会吧", [&](Decision d) { decision = d; });
    queue.runUntilIdle();
    EXPECT_EQ(decision, Decision::discardSpeculative(Discard::speculativeFailed, 0.0));
}

// Both kinds of old attempt are tried: one that fails at once when cancelled, and one that still
// delivers its text after 2 s. Neither may show up in the new session, although both sessions
// number their attempt 0.
TEST_F(VoiceSpeculativeRewriteManagerTest, ResetCancelsRunningAttemptsAndDropsTheirLateResults) {
    for (const bool ignoresCancel : {false, true}) {
        SCOPED_TRACE(ignoresCancel ? "the old attempt answers anyway" : "the old attempt fails as cancelled");
        manager->resetForNewSession();
        rewrite.calls.clear();
        rewrite.scripts = {{0, {2.0, "old session", false, ignoresCancel}}};
        const auto old = manager->consumePartial("上一次听写的部分文字内容", true);
        ASSERT_TRUE(old);
        manager->resetForNewSession();
        ASSERT_EQ(rewrite.calls.size(), 1u);
        EXPECT_TRUE(rewrite.calls[0]->cancelled);
        EXPECT_EQ(manager->diagnosticsSnapshot(), Manager::DiagnosticsSnapshot{});

        // The new session's attempt 0 is a different request; an outcome of the old one is never taken for it.
        rewrite.scripts = {{0, {5.0, "new session"}}};
        const auto fresh = manager->consumePartial("这一次听写的部分文字内容", true);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->attemptIndex, 0);
        EXPECT_NE(fresh->requestID, old->requestID);
        // By now the 2 s of the old attempt are over while the new one needs 5, so one running and
        // none finished means the old outcome was dropped.
        queue.advance(3.0);
        EXPECT_EQ(manager->diagnosticsSnapshot().inFlightCount, 1);
        EXPECT_EQ(manager->diagnosticsSnapshot().completedCount, 0);
        // Brings the total to 6 s, past the new attempt's delay, so the reconcile after the loop
        // finds its result.
        queue.advance(3.0);
    }
    startReconcile("这一次听写的部分文字内容");
    queue.runUntilIdle();
    EXPECT_EQ(answer, Decision::adoptSpeculative("new session", 1.0));
}

// The attempt belongs to the ended session, so the decision is "missing" and not "failed". It
// arrives without further virtual time, long before the budget would have ended.
TEST_F(VoiceSpeculativeRewriteManagerTest, AResetWhileReconcileWaitsEndsTheWaitWithNothingToOffer) {
    rewrite.scripts = {{0, {10.0, "too late"}}};
    ASSERT_TRUE(manager->consumePartial("上一次听写的部分文字内容", true));
    startReconcile("上一次听写的部分文字内容");
    queue.advance(0.5);
    EXPECT_FALSE(answer);
    manager->resetForNewSession();
    queue.runUntilIdle();
    EXPECT_EQ(answer, Decision::discardSpeculative(Discard::speculativeMissing, 0.0));
}

// A running reconcile does not depend on the manager: attempt 0 finishes after the manager is gone
// and its rewrite is still adopted. The answer waits for the end of the 1.5 s budget because
// attempt 1 needs 5 s.
TEST_F(VoiceSpeculativeRewriteManagerTest, ADroppedManagerIgnoresLateResultsButStillAnswersItsReconcile) {
    rewrite.scripts = {{0, {1.0, "rewrite"}}, {1, {5.0, "late"}}};
    ASSERT_TRUE(manager->consumePartial("今天我们讨论一下发布", true));
    ASSERT_TRUE(manager->consumePartial("今天我们讨论一下发布计划和时间安排吧好的", true));
    startReconcile("今天我们讨论一下发布");
    // Destroying the manager cancels nothing, unlike a reset, as the check on the calls below
    // confirms.
    manager.reset();
    queue.advance(1.5);
    EXPECT_EQ(answer, Decision::adoptSpeculative("rewrite", 1.0));
    for (const auto& call : rewrite.calls) EXPECT_FALSE(call->cancelled);
    queue.advance(10.0);  // the late outcome finds no manager
}

// The rewrite runs outside the manager's lock, so a reset or the attempt's own outcome can land before the rewrite
// hands back its cancel function: an attempt dropped meanwhile is cancelled at once, a finished one is left alone.
TEST_F(VoiceSpeculativeRewriteManagerTest, WhatHappensWhileTheRewriteStartsDecidesWhetherItIsCancelled) {
    using Snapshot = Manager::DiagnosticsSnapshot;
    const std::string partial = "我们明天上午十点开个会吧";
    struct Case {
        const char* name;
        bool resetsWhileStarting;
        bool finishesWhileStarting;
        bool expectCancelled;
        Snapshot afterStart;
    };
    const Case cases[] = {
        {"reset while starting", true, false, true, Snapshot{}},
        {"finished while starting", false, true, false, Snapshot{1, 0, 1, false, partial}},
        {"still running", false, false, false, Snapshot{1, 1, 0, false, partial}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int cancels = 0;
        Manager::AttemptCompletion pending;
        // Declared before it is filled so that the rewrite function can reach the manager. The
        // pointer is set by the time consumePartial calls that function.
        std::unique_ptr<Manager> racing;
        racing = std::make_unique<Manager>(
            [&](const std::string&, int, Manager::AttemptCompletion completion) -> Manager::CancelAttempt {
                pending = completion;
                // Runs inside consumePartial, before the manager has any cancel function for this
                // attempt, so the reset alone cannot cancel it.
                if (c.resetsWhileStarting) racing->resetForNewSession();
                if (c.finishesWhileStarting) {
                    completion(partial);
                    // Delivers the outcome now, so that the attempt is already finished when the
                    // cancel function is handed back.
                    queue.runUntilIdle();
                }
                return [&cancels] { ++cancels; };
            },
            queue, clock);
        // The attempt is returned even when a reset has dropped it in the meantime.
        ASSERT_TRUE(racing->consumePartial(partial, true));
        EXPECT_EQ(cancels, c.expectCancelled ? 1 : 0);
        EXPECT_EQ(racing->diagnosticsSnapshot(), c.afterStart);
        // Only the running attempt still takes an outcome (close to the partial, so no early stop); for the dropped
        // one it is stale.
        pending(partial);
        queue.runUntilIdle();
        // Expected for two rows: the running attempt finishes now, and the one already finished
        // must not be counted a second time.
        const Snapshot finished{1, 0, 1, false, partial};
        EXPECT_EQ(racing->diagnosticsSnapshot(), c.resetsWhileStarting ? Snapshot{} : finished);
    }
}

// 200 calls bring the same text, and a second attempt would need 8 more characters. More than one
// start would mean that two threads passed the check before either had recorded its attempt.
TEST_F(VoiceSpeculativeRewriteManagerTest, ConcurrentPartialsStartOneAttempt) {
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int index = 0; index < 4; ++index) {
        threads.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                if (manager->consumePartial("同一段稳定的部分文字内容", true)) ++started;
            }
        });
    }
    // All threads have to end before the counter and the snapshot are read, or a late start could
    // be missed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(manager->diagnosticsSnapshot().speculativeRequestsSoFar, 1);
}

} // namespace
} // namespace kestrova
