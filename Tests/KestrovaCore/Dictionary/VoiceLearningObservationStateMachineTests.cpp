/*
 * Replays timed readbacks of a text field through the observation state machine and checks the
 * event that each one yields. An edit that gives a candidate makes it pending; it is then
 * committed when the text stays stable, the field becomes unreadable for long enough or the field
 * is cleared, and rejected when the edit is undone or no longer gives a candidate. A commit ends
 * the observation, a rejection does not. Time is passed in with each readback, so nothing here
 * waits or reads a clock.
 */
#include "KestrovaCore/Dictionary/VoiceLearningObservationStateMachine.h"

#include <gtest/gtest.h>

#include "KestrovaCore/Dictionary/DictionaryTestPrinters.h"
#include "KestrovaCore/Dictionary/VoiceDictionaryLearningPolicy.h"
#include "KestrovaCore/Rewriting/RewriteContextTestSupport.h"

namespace kestrova {
namespace {

using Machine = VoiceLearningObservationStateMachine;
using Kind = Machine::Event::Kind;

// A fixed start well away from the clock's zero point keeps runs repeatable.
const WallTime kStart = WallTime{} + std::chrono::hours(24 * 365 * 56);

// The cast truncates to the clock's tick. Steps that sit exactly on a limit therefore use values
// such as 0.5 and 1.25, which a double holds exactly.
WallTime at(double seconds) {
    return kStart + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

const char* name(Kind kind) {
    switch (kind) {
    case Kind::candidatePending: return "candidatePending";
    case Kind::committed: return "committed";
    case Kind::none: return "none";
    case Kind::candidateRejected: return "candidateRejected";
    }
    // Reached only if the value is none of the four enumerators; leaving out a default label lets
    // compilers warn when a new one is not handled.
    return "?";
}

// Ten characters, so the short-field rule does not apply to it.
const std::string kLong = "请把文件发到飞书群里";
const std::string kLongEdited = "请把文件发到Lark群里";
// Differs from the first edit in the corrected word, so moving to it replaces the pending
// candidate and restarts the timer.
const std::string kLongEditedAgain = "请把文件发到Feishu群里";
// Six characters: short enough for the short-field rule.
const std::string kShort = "用飞书发消息";
const std::string kShortEdited = "用Lark发消息";

// One readback and the event it should cause. An empty optional means that the field could not be
// read, which is different from an empty string, a field that was read and found empty. Times are
// seconds from the start, not from the previous step.
struct Step {
    std::optional<std::string> text;
    double time;
    Kind kind;
    std::optional<VoiceLearningCommitSignal> signal = std::nullopt;
};

struct Timeline {
    const char* name;
    std::string baseline;
    std::vector<Step> steps;
    // Both durations are in seconds and come last, so only rows that test other values need to
    // spell them out.
    double stable = 1.5;
    double grace = 0.75;
};

TEST(VoiceLearningObservationStateMachine, Timelines) {
    using S = VoiceLearningCommitSignal;
    // Limits are inclusive: an edit first seen at 0 commits at 1.5, and one changed at 1.0 commits
    // at 2.5. The grace period runs from the first unreadable readback, so 0.5 leads to 1.25, and
    // a readable one in between starts it afresh. That first readback only starts the timer, so
    // even zero grace needs a second. In a short field, text without the corrected word counts as
    // cleared, but returning to the baseline is an undo, also with other line ends. After an undo
    // the same edit can become pending again.
    const Timeline timelines[] = {
        {"unchanged field and unreadable readbacks with nothing pending", kLong,
         {{kLong, 0, Kind::none}, {std::nullopt, 0.5, Kind::none}, {std::nullopt, 5, Kind::none},
          {kLong, 6, Kind::none}}},
        {"stable edit commits after the stable duration, then silence", kLong,
         {{kLong, 0, Kind::none},
          {kLongEdited, 0, Kind::candidatePending},
          {kLongEdited, 0.5, Kind::none},
          {kLongEdited, 1.0, Kind::none},
          {kLongEdited, 1.5, Kind::committed, S::stableEdit},
          {kLongEditedAgain, 2.0, Kind::none},
          {std::nullopt, 3.0, Kind::none},
          {"", 4.0, Kind::none}}},
        {"a further change restarts the stable timer", kLong,
         {{kLongEdited, 0, Kind::candidatePending},
          {kLongEditedAgain, 1.0, Kind::candidatePending},
          {kLongEditedAgain, 2.0, Kind::none},
          {kLongEditedAgain, 2.5, Kind::committed, S::stableEdit}}},
        {"unreadable for the grace duration commits", kLong,
         {{kLongEdited, 0, Kind::candidatePending},
          {std::nullopt, 0.5, Kind::none},
          {std::nullopt, 1.25, Kind::committed, S::focusLost}}},
        {"a readable readback resets the unavailability timer", kLong,
         {{kLongEdited, 0, Kind::candidatePending},
          {std::nullopt, 0.2, Kind::none},
          {kLongEdited, 0.4, Kind::none},
          {std::nullopt, 0.5, Kind::none},
          {std::nullopt, 1.2, Kind::none},
          {std::nullopt, 1.25, Kind::committed, S::focusLost}}},
        {"emptied field commits the pending candidate", kLong,
         {{kLongEdited, 0, Kind::candidatePending}, {" \n", 0.3, Kind::committed, S::fieldClearedAfterEdit}}},
        {"a second edit that keeps the corrected text drops the candidate", kLong,
         {{kLongEdited, 0, Kind::candidatePending},
          {kLongEdited + "。谢谢", 0.3, Kind::candidateRejected},
          {kLongEdited + "。谢谢", 5.0, Kind::none}}},
        {"a change without a candidate when nothing is pending", kLong,
         {{kLong + "。谢谢", 0, Kind::candidateRejected}}},
        {"restoring a long inserted text rejects", kLong,
         {{kLongEdited, 0, Kind::candidatePending}, {kLong, 0.3, Kind::candidateRejected}}},
        {"restoring a short inserted text is an undo, not a commit", kShort,
         {{kShortEdited, 0, Kind::candidatePending},
          {kShort, 0.3, Kind::candidateRejected},
          {kShort, 5.0, Kind::none},
          {kShortEdited, 6.0, Kind::candidatePending},
          {kShortEdited, 7.5, Kind::committed, S::stableEdit}}},
        {"restoring it with other line ends is an undo too", kShort,
         {{kShortEdited, 0, Kind::candidatePending}, {kShort + "\r\n", 0.3, Kind::candidateRejected}}},
        {"a short replacement without the corrected text commits", kShort,
         {{kShortEdited, 0, Kind::candidatePending}, {"ok!!", 0.3, Kind::committed, S::fieldClearedAfterEdit}}},
        {"negative durations act as zero", kLong,
         {{kLongEdited, 0, Kind::candidatePending}, {kLongEdited, 0, Kind::committed, S::stableEdit}},
         -1.0, -1.0},
        {"negative grace commits on the second unreadable readback", kLong,
         {{kLongEdited, 0, Kind::candidatePending},
          {std::nullopt, 0.1, Kind::none},
          {std::nullopt, 0.1, Kind::committed, S::focusLost}},
         1.5, -2.0},
        {"canonically equal readbacks count as unchanged", kLong,
         {{"请把文件发到Léa群里", 0, Kind::candidatePending},
          {"请把文件发到Le\u0301a群里", 1.5, Kind::committed, S::stableEdit}}},
    };
    const auto context = testing::makeContext({.sessionID = "s-1", .appName = "Slack"});
    for (const auto& timeline : timelines) {
        SCOPED_TRACE(timeline.name);
        // The baseline also stands in for the recognised and the rewritten text, as in the policy
        // call below, so the two candidates can match in every field.
        Machine machine(timeline.baseline, timeline.baseline, timeline.baseline, context, timeline.stable,
                        timeline.grace);
        std::optional<VoiceDictionaryCorrectionCandidate> pending;
        for (std::size_t index = 0; index < timeline.steps.size(); ++index) {
            const auto& step = timeline.steps[index];
            SCOPED_TRACE("step " + std::to_string(index) + " at " + std::to_string(step.time));
            const auto event = machine.observe(step.text, at(step.time));
            // One side is a std::string so that the contents are compared; two character pointers
            // would be compared by address.
            EXPECT_EQ(name(event.kind), std::string(name(step.kind)));
            EXPECT_EQ(event.signal, step.signal);
            if (event.kind == Kind::candidatePending) {
                ASSERT_TRUE(event.candidate.has_value());
                // The expected candidate is computed against the original baseline, not against
                // the previous readback, so a second edit must replace the first instead of
                // building on it.
                EXPECT_EQ(event.candidate, VoiceDictionaryLearningPolicy::candidate(timeline.baseline, *step.text,
                                                                                    timeline.baseline,
                                                                                    timeline.baseline, context));
                pending = event.candidate;
            } else if (event.kind == Kind::committed) {
                EXPECT_EQ(event.candidate, pending) << "the commit carries the candidate that was pending";
            } else {
                // Neither a quiet step nor a rejection may carry a candidate, so a caller cannot
                // pick up a dropped one.
                EXPECT_FALSE(event.candidate.has_value());
            }
        }
    }
}

TEST(VoiceLearningObservationStateMachine, TracksTheLastReadableText) {
    // The recognised and rewritten texts do not contain the replaced word, which is why the
    // candidate's stage is unknown below.
    Machine machine(kLong, "asr", "rewritten", testing::makeContext(), 1.5, 0.75);
    EXPECT_EQ(machine.baselineText(), kLong);
    EXPECT_EQ(machine.lastObservedText(), kLong);
    const auto pending = machine.observe(kLongEdited, at(0));
    ASSERT_EQ(pending.kind, Kind::candidatePending);
    EXPECT_EQ(pending.candidate->incorrectText, "飞书");
    EXPECT_EQ(pending.candidate->correctedText, "Lark");
    EXPECT_EQ(pending.candidate->sourceStage, VoiceDictionaryCandidateSourceStage::unknown);
    EXPECT_EQ(machine.lastObservedText(), kLongEdited);
    // An unreadable field leaves the last text in place and starts the grace period, which ends
    // 0.75 seconds later at 1.25.
    machine.observe(std::nullopt, at(0.5));
    EXPECT_EQ(machine.lastObservedText(), kLongEdited);
    EXPECT_EQ(machine.baselineText(), kLong);
    EXPECT_EQ(Machine::Event::committed(*pending.candidate, VoiceLearningCommitSignal::focusLost),
              machine.observe(std::nullopt, at(1.25)));
}

TEST(VoiceLearningCommitSignal, RawValues) {
    static_assert(rawValuesFollowDeclarationOrder<VoiceLearningCommitSignal>());
    EXPECT_EQ(rawValue(VoiceLearningCommitSignal::fieldClearedAfterEdit), "fieldClearedAfterEdit");
    // None of the timelines above produces this signal, so its name is checked here.
    EXPECT_EQ(fromRawValue<VoiceLearningCommitSignal>("explicitCommit"), VoiceLearningCommitSignal::explicitCommit);
}

} // namespace
} // namespace kestrova
