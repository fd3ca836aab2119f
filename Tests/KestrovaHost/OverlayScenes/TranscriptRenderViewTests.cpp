/*
 * Checks the transcript view's text reveal, revision reports, scrolling and height measurement on
 * a manual main queue. A test gives the view its first inputs with appear and later ones with
 * update; the view then puts timed work on the queue, such as the end of a reveal or the attempts
 * of a scroll request. Advancing the queue runs that work, so the tests can place a newer input
 * before or after it. Tests about scrolling and height turn on reduced motion, which keeps reveals
 * out of them.
 */
#include "KestrovaHost/OverlayScenes/TranscriptRenderView.h"

#include <gtest/gtest.h>

#include <vector>

#include "OverlaySceneTestSupport.h"

namespace kestrova {
namespace {

using testing_support::transcript;

// The queue and the list are declared before the view because the view is built with the queue and
// its callback writes to the list; members are destroyed in reverse order, so both outlive it.
struct TranscriptFixture : ::testing::Test {
    ManualMainQueue queue{2000};
    std::vector<std::int64_t> reported;
    TranscriptRenderView view{queue, [this](std::int64_t revision) { reported.push_back(revision); }};

    // The layout is the last parameter here but the second field of the inputs, so most tests can
    // leave it out.
    TranscriptRenderView::Inputs inputs(RealtimeTranscriptSnapshot snapshot, bool reduceMotion = false,
                                        std::optional<OverlayTranscriptLayout> layout = std::nullopt) {
        return {std::move(snapshot), layout, true, reduceMotion};
    }
};

// Revision 0 is reported even though there is no text to show: an empty transcript skips the
// reveal, not the report.
TEST_F(TranscriptFixture, AnEmptyTranscriptStartsNoRevealAndIsAtLeast28High) {
    view.appear(inputs(transcript("", "", 0)));
    EXPECT_FALSE(view.scrambleSession());
    EXPECT_EQ(view.height(376), 28);
    EXPECT_EQ(reported, (std::vector<std::int64_t>{0}));
}

// The target is the committed text followed by the unstable text, and the first reveal starts from
// an empty string. The two advances add up to the duration plus 0.001 s, just past the end task.
TEST_F(TranscriptFixture, ARevealRunsUntilItsDurationAndThenTheTextShowsPlain) {
    view.appear(inputs(transcript("你好", "world", 2)));
    ASSERT_TRUE(view.scrambleSession());
    EXPECT_EQ(view.scrambleSession()->previousText(), "");
    EXPECT_EQ(view.scrambleSession()->targetText(), "你好world");
    const double duration = view.scrambleSession()->animationDuration();
    ASSERT_GT(duration, 0);
    queue.advance(duration * 0.5);
    EXPECT_TRUE(view.scrambleSession()) << "still scrambling half way";
    queue.advance(duration * 0.5 + 0.001);
    EXPECT_FALSE(view.scrambleSession()) << "the end task cleared the reveal";

    // New input extends the text: a reveal from the earlier text.
    view.update(inputs(transcript("你好world", "!", 3)));
    ASSERT_TRUE(view.scrambleSession());
    EXPECT_EQ(view.scrambleSession()->previousText(), "你好world");
    // The same text again under a new revision: the planner's repeated text clears the reveal at once.
    view.update(inputs(transcript("你好world", "!", 4)));
    EXPECT_FALSE(view.scrambleSession());
}

TEST_F(TranscriptFixture, AReplacedSessionsEndLeavesTheNewerSessionAlone) {
    view.appear(inputs(transcript("one", "", 1)));
    const double firstDuration = view.scrambleSession()->animationDuration();
    queue.advance(firstDuration * 0.8);
    view.update(inputs(transcript("one two three four five", "", 2)));
    const std::string newer = view.scrambleSession()->id();
    queue.advance(firstDuration * 0.3); // past the first session's end
    ASSERT_TRUE(view.scrambleSession());
    EXPECT_EQ(view.scrambleSession()->id(), newer);
}

TEST_F(TranscriptFixture, ReducedMotionNeverRevealsAndANegativeRevisionSeedsZero) {
    view.appear(inputs(transcript("abc", "", 1), true));
    EXPECT_FALSE(view.scrambleSession());
    view.update(inputs(transcript("abcdef", "", 2), true));
    EXPECT_FALSE(view.scrambleSession());

    // Reduced motion is off for this view, so a session exists whose seed can be read: revision -3
    // gives 0. The view also works without a callback for revisions.
    TranscriptRenderView negative(queue, nullptr);
    negative.appear(inputs(transcript("abc", "", -3)));
    ASSERT_TRUE(negative.scrambleSession());
    EXPECT_EQ(negative.scrambleSession()->seed(), 0u);
}

// A revision is compared with the last one reported, not with all earlier ones. Of 4, 4, 5, 4 the
// second is dropped, and the return to 4 is reported again.
TEST_F(TranscriptFixture, EachDistinctRevisionIsReportedOnceInARow) {
    view.appear(inputs(transcript("a", "", 4)));
    view.update(inputs(transcript("a", "", 4)));
    view.update(inputs(transcript("ab", "", 5)));
    view.update(inputs(transcript("a", "", 4)));
    EXPECT_EQ(reported, (std::vector<std::int64_t>{4, 5, 4}));
}

TEST_F(TranscriptFixture, OnlyHeightChangesAboveHalfAPointScrollAndANewerScrollSilencesOlderOnes) {
    view.appear(inputs(transcript("a", "", 1), true));
    queue.advance(0.1);
    const int scrolls = view.scrollCount();
    EXPECT_EQ(scrolls, 3) << "three attempts of one request";
    const std::uint64_t generation = view.scrollGeneration();
    // The limit is strict: a change of exactly 0.5 makes no request, while 0.6 raises the
    // generation by one.
    view.contentHeightChanged(view.transcriptContentHeight() + 0.5);
    EXPECT_EQ(view.scrollGeneration(), generation);
    view.contentHeightChanged(view.transcriptContentHeight() + 0.6);
    EXPECT_EQ(view.scrollGeneration(), generation + 1);
    // The queue has not moved since the previous request, so two are now pending. If both ran, the
    // count would rise by 6 instead of 3.
    view.contentHeightChanged(view.transcriptContentHeight() + 5); // a second request before the first ran
    queue.advance(0.1);
    EXPECT_EQ(view.scrollCount(), scrolls + 3) << "only the newest request scrolls";
}

TEST_F(TranscriptFixture, LongTextScrollsToItsBottomInsideTheVisibleHeight) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "the quick brown fox jumps over the lazy dog ";
    // The second value, 70, is the visible height, which the view takes as its own height although
    // the text is more than twice as tall. The expected offset is therefore the content height
    // minus 70.
    const OverlayTranscriptLayout layout{200, 70, 10, true};
    view.appear(inputs(transcript(text, "", 1), true, layout));
    // Drawing at a width comes before the advance, so that the scroll attempts run with the text
    // laid out at 376 points.
    view.body(376);
    queue.advance(0.1);
    EXPECT_EQ(view.height(376), 70);
    EXPECT_GT(view.transcriptContentHeight(), 150);
    EXPECT_NEAR(view.scrollOffset(), view.transcriptContentHeight() - 70, 0.01);
}

// The view keeps the last text's measured height between frames; when the text or the width changes it must come
// to the height a view that never drew before finds.
TEST_F(TranscriptFixture, ContentHeightFollowsTextAndWidthAsAFreshViewMeasuresIt) {
    std::string longText;
    for (int i = 0; i < 6; ++i) longText += "the quick brown fox jumps over the lazy dog ";
    struct Step {
        std::string text;
        double width;
    };
    // The steps repeat a text at the same width, then change the text alone, the width alone, the
    // text back and the width back. A kept height that ignored either one would differ from the
    // fresh view's at one of these steps.
    const Step steps[] = {{"你好", 376},    {"你好", 376},  {longText, 376}, {longText, 376},
                          {longText, 160}, {"你好", 160}, {"你好", 376}};
    std::int64_t revision = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.text.size()) + " bytes in " + std::to_string(step.width));
        ++revision;
        if (revision == 1) {
            view.appear(inputs(transcript(step.text, "", revision), true));
        } else {
            view.update(inputs(transcript(step.text, "", revision), true));
        }
        view.body(step.width);
        // A new view for each step has no earlier height to reuse, so its result is the reference,
        // compared exactly.
        TranscriptRenderView fresh{queue, nullptr};
        fresh.appear(inputs(transcript(step.text, "", revision), true));
        fresh.body(step.width);
        EXPECT_EQ(view.transcriptContentHeight(), fresh.transcriptContentHeight());
    }
}

// Without overflow there is no fade. With 40 points visible the fade takes all 40, but with 120
// visible it takes 56, so it leaves the lower part of a taller view clear.
TEST(TranscriptTopFadeTest, HeightFollowsTheLayout) {
    struct Case {
        const char* name;
        std::optional<OverlayTranscriptLayout> layout;
        double expected;
    };
    const Case cases[] = {
        {"no layout", std::nullopt, 0},
        {"not overflowing", OverlayTranscriptLayout{40, 40, 2, false}, 0},
        {"overflowing, 40 visible", OverlayTranscriptLayout{80, 40, 4, true}, 40},
        {"overflowing, 120 visible", OverlayTranscriptLayout{200, 120, 9, true}, 56},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TranscriptRenderView::topFadeHeight(c.layout), c.expected) << c.name;
    }
    const drawing::LinearGradient gradient = TranscriptRenderView::topFadeGradient(40);
    // The count must stop the test when it is wrong, since the lines below index up to the fifth
    // stop.
    ASSERT_EQ(gradient.stops.size(), 5u);
    EXPECT_EQ(gradient.stops[1].location, 0.28);
    EXPECT_EQ(gradient.stops[1].color.alpha, 0.82);
    EXPECT_EQ(gradient.stops[4].color.alpha, 0);
}

}  // namespace
}  // namespace kestrova
