/*
 * Drives the accessibility layer against a real editor on the desktop, using the Mac attribute
 * names on top of AT-SPI. The fixture brings the editor to the front, finds its focused field and
 * empties it, so each test starts from a known text. Tests then write attributes and read them
 * back through the same handles, polling where the editor needs time to follow. Text ranges count
 * UTF-16 units throughout. The selected text service and the use of the default GLib context are
 * checked on the same fixture.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include "DesktopFixture.h"
#include "KestrovaPlatform/Linux/AtspiAccessibility.h"
#include "KestrovaPlatform/Linux/AtspiSelectedTextRetriever.h"
#include "KestrovaPlatform/Linux/X11Workspace.h"

namespace kestrova {
namespace {

using desktoptesting::editorProcess;
using desktoptesting::eventually;

class AtspiAccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        KESTROVA_REQUIRE_DESKTOP();
        workspace_ = X11Workspace::connect();
        ASSERT_TRUE(workspace_);
        ASSERT_TRUE(workspace_->activate(workspace_->application(editorProcess())));
        // The callback asks the workspace anew at each call, so a later change of the front window
        // is seen; no process identifier is stored here.
        ax_ = std::make_unique<AtspiAccessibility>([this] { return workspace_->frontmostProcessIdentifier(); });
        application_ = ax_->applicationElement(editorProcess());
        // Activating the window does not give the field the focus at once, so this polls until the
        // application reports a focused element.
        ASSERT_TRUE(eventually([&] { return focused().has_value(); })) << "the editor's field never had the focus";
        field_ = *focused();
        // The tests share one editor, and text an earlier test wrote would otherwise still be in
        // the field.
        ASSERT_TRUE(ax_->setAttributeValue(field_, "AXValue", AccessibilityValue("")));
    }

    std::optional<AccessibilityElement> focused() {
        auto value = ax_->copyAttributeValue(application_, "AXFocusedUIElement");
        // Both a failed read and a value of another type become nullopt, so callers can compare
        // the result directly. text() and range() below do the same for their types.
        if (!value || !value->get<AccessibilityElement>()) return std::nullopt;
        return *value->get<AccessibilityElement>();
    }
    std::optional<std::string> text(const char* attribute) {
        auto value = ax_->copyAttributeValue(field_, attribute);
        if (!value || !value->get<std::string>()) return std::nullopt;
        return *value->get<std::string>();
    }
    std::optional<AXRange> range(const char* attribute) {
        auto value = ax_->copyAttributeValue(field_, attribute);
        if (!value || !value->get<AXRange>()) return std::nullopt;
        return *value->get<AXRange>();
    }

    // Declared before ax_ and so destroyed after it: the callback held by ax_ uses the workspace.
    std::unique_ptr<X11Workspace> workspace_;
    std::unique_ptr<AtspiAccessibility> ax_;
    AccessibilityElement application_;
    AccessibilityElement field_;
};

TEST_F(AtspiAccessibilityTest, TheEditorsFieldIsAnEditableTextAreaFoundFromTheApplicationAndTheSystem) {
    EXPECT_EQ(text("AXRole"), "AXTextArea");
    EXPECT_TRUE(ax_->isAttributeSettable(field_, "AXValue").value_or(false));
    EXPECT_TRUE(ax_->isAttributeSettable(field_, "AXSelectedTextRange").value_or(false));
    auto applicationRole = ax_->copyAttributeValue(application_, "AXRole");
    ASSERT_TRUE(applicationRole);
    EXPECT_EQ(*applicationRole->get<std::string>(), "AXApplication");
    // The same element, whichever way it was found, has the same handle.
    auto systemFocused = ax_->copyAttributeValue(ax_->systemWideElement(), "AXFocusedUIElement");
    // Checked before the handles are compared, since the next lines dereference the result.
    ASSERT_TRUE(systemFocused && systemFocused->get<AccessibilityElement>());
    EXPECT_EQ(*systemFocused->get<AccessibilityElement>(), field_);
    EXPECT_EQ(ax_->hash(*systemFocused->get<AccessibilityElement>()), ax_->hash(field_));
    auto window = ax_->copyAttributeValue(application_, "AXFocusedWindow");
    ASSERT_TRUE(window && window->get<AccessibilityElement>());
    auto windowRole = ax_->copyAttributeValue(*window->get<AccessibilityElement>(), "AXRole");
    ASSERT_TRUE(windowRole);
    EXPECT_EQ(*windowRole->get<std::string>(), "AXWindow");
    auto size = ax_->copyAttributeValue(field_, "AXSize");
    ASSERT_TRUE(size && size->get<AXSize>());
    EXPECT_GT(size->get<AXSize>()->width, 20);
    EXPECT_TRUE(ax_->isProcessTrusted());
}

TEST_F(AtspiAccessibilityTest, WritesAndReadsBackTextWithRangesInUTF16Units) {
    // a, U+1F600 (two units), two CJK characters, e + combining acute, z.
    const std::string written = "a\xF0\x9F\x98\x80\xE4\xBD\xA0\xE5\xA5\xBD" "e\xCC\x81" "z";
    ASSERT_TRUE(ax_->setAttributeValue(field_, "AXValue", AccessibilityValue(written)));
    ASSERT_TRUE(eventually([&] { return text("AXValue") == written; }));
    auto count = ax_->copyAttributeValue(field_, "AXNumberOfCharacters");
    ASSERT_TRUE(count && count->get<std::int64_t>());
    // a is 1, the emoji 2, the two CJK characters 2, e 1, its combining accent 1 and z 1, which
    // makes 8 units. Counted in code points it would be 7.
    EXPECT_EQ(*count->get<std::int64_t>(), 8);

    struct Case {
        AXRange selection;
        std::string selected;
    };
    // The units are a at 0, the emoji at 1 and 2, the CJK characters at 3 and 4, e at 5, its
    // accent at 6 and z at 7. So {5, 2} takes the letter together with its accent, and {0, 8} the
    // whole text.
    const Case cases[] = {
        {{1, 2}, "\xF0\x9F\x98\x80"},
        {{3, 2}, "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {{5, 2}, "e\xCC\x81"},
        {{7, 1}, "z"},
        {{0, 8}, written},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        ASSERT_TRUE(ax_->setAttributeValue(field_, "AXSelectedTextRange", AccessibilityValue(c.selection)));
        // The selection is polled because the editor, another process, applies it; once the range
        // reads back, the selected text is read a single time.
        EXPECT_TRUE(eventually([&] { return range("AXSelectedTextRange") == c.selection; }));
        EXPECT_EQ(text("AXSelectedText"), c.selected);
        auto forRange = ax_->copyParameterizedAttributeValue(field_, "AXStringForRange", AccessibilityValue(c.selection));
        ASSERT_TRUE(forRange && forRange->get<std::string>());
        EXPECT_EQ(*forRange->get<std::string>(), c.selected);
    }

    // A caret after the emoji.
    ASSERT_TRUE(ax_->setAttributeValue(field_, "AXSelectedTextRange", AccessibilityValue(AXRange{3, 0})));
    // Unit 3 is just past the emoji's two units, and a length of 0 makes the range a caret, whose
    // selected text is "" and not a missing value.
    EXPECT_TRUE(eventually([&] { return range("AXSelectedTextRange") == AXRange{3, 0}; }));
    EXPECT_EQ(text("AXSelectedText"), "");

    auto bounds = ax_->copyParameterizedAttributeValue(field_, "AXBoundsForRange", AccessibilityValue(AXRange{0, 1}));
    ASSERT_TRUE(bounds && bounds->get<AXRect>());
    EXPECT_GT(bounds->get<AXRect>()->size.height, 0);
    // Ranges past the end are refused, not clamped.
    EXPECT_FALSE(ax_->copyParameterizedAttributeValue(field_, "AXStringForRange", AccessibilityValue(AXRange{7, 5})));
}

TEST_F(AtspiAccessibilityTest, TheSelectedTextServiceAnswersTheFrontFieldsSelectionOnTheMainQueue) {
    ManualMainQueue queue;
    AtspiSelectedTextRetriever retriever(*ax_, queue);
    auto ask = [&] {
        // A list and not a single value, so a second answer would be counted. It lives until the
        // queue has been advanced past the deadline, since the callback writes to it by reference.
        std::vector<SelectedTextRetrieval> answers;
        retriever.currentSelection([&](SelectedTextRetrieval answer) { answers.push_back(std::move(answer)); });
        EXPECT_TRUE(eventually([&] {
            // Answers are delivered on this queue, which moves only when the test runs it, so each
            // poll has to drain it first.
            queue.runUntilIdle();
            return !answers.empty();
        }));
        // Exactly once, even when the deadline comes later.
        queue.advance(AtspiSelectedTextRetriever::deadlineSeconds + 1);
        EXPECT_EQ(answers.size(), 1u);
        // Without an answer this returns a failed retrieval, which the callers' checks report, and
        // front() is not called on an empty list.
        return answers.empty() ? SelectedTextRetrieval{std::nullopt, true} : answers.front();
    };
    ASSERT_TRUE(ax_->setAttributeValue(field_, "AXValue", AccessibilityValue("pick \xE4\xBD\xA0\xE5\xA5\xBD here")));
    // "pick " takes units 0 to 4, so the two CJK characters are the range {5, 2}.
    ASSERT_TRUE(ax_->setAttributeValue(field_, "AXSelectedTextRange", AccessibilityValue(AXRange{5, 2})));
    SelectedTextRetrieval selected = ask();
    EXPECT_FALSE(selected.failed);
    EXPECT_EQ(selected.text, "\xE4\xBD\xA0\xE5\xA5\xBD");
    ASSERT_TRUE(ax_->setAttributeValue(field_, "AXSelectedTextRange", AccessibilityValue(AXRange{2, 0})));
    SelectedTextRetrieval none = ask();
    EXPECT_FALSE(none.failed);
    // A caret counts as success with no text, which keeps "nothing selected" apart from a failed
    // retrieval.
    EXPECT_EQ(none.text, std::nullopt);
}

// The sources attached to the process's default GLib context, which an application's main loop (and GTK) turns.
int defaultContextSources() {
    int count = 0;
    // GLib offers no count of a context's sources, so this probes the identifiers one by one; they
    // are handed out upwards from 1, and nullptr stands for the default context.
    for (guint id = 1; id < 20000; ++id) count += g_main_context_find_source_by_id(nullptr, id) ? 1 : 0;
    return count;
}

// The accessibility bus and the editor's private connection are read on the accessibility thread only: none of
// their sources wait on the default context, where the main thread would dispatch them too.
TEST_F(AtspiAccessibilityTest, TheAccessibilityBusIsNotWatchedFromTheDefaultMainContext) {
    // A write and a read come first, so the connections to the bus and the editor are in use when
    // the sources are counted.
    ASSERT_TRUE(ax_->setAttributeValue(field_, "AXValue", AccessibilityValue("traffic on the bus")));
    EXPECT_EQ(text("AXValue"), "traffic on the bus");
    EXPECT_EQ(defaultContextSources(), 0);
}

TEST_F(AtspiAccessibilityTest, AnApplicationNotOnTheBusAnswersNothing) {
    const AccessibilityElement missing = ax_->applicationElement(999999);
    // A handle is given even for a process that is not on the bus; the absence shows only when an
    // attribute is read.
    EXPECT_TRUE(missing.isValid());
    EXPECT_FALSE(ax_->copyAttributeValue(missing, "AXFocusedUIElement"));
    EXPECT_FALSE(ax_->copyAttributeValue(AccessibilityElement(424242), "AXRole"));
    EXPECT_FALSE(ax_->setAttributeValue(AccessibilityElement(424242), "AXValue", AccessibilityValue("x")));
}

TEST_F(AtspiAccessibilityTest, TurningAccessibilityOnSetsTheBusSwitch) {
    EXPECT_TRUE(ax_->isAttributeSettable(application_, "AXManualAccessibility").value_or(false));
    EXPECT_TRUE(ax_->setAttributeValue(application_, "AXManualAccessibility", AccessibilityValue(true)));
}

} // namespace
} // namespace kestrova
