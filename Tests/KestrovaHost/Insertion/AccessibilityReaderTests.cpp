#include "InsertionDesktopFixture.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "KestrovaHost/Insertion/Internal/AccessibilityReader.h"
#include "KestrovaPlatform/Accessibility/ForwardingAccessibility.h"

namespace kestrova::testing {
namespace {

// The simulated desktop's accessibility, counting the reads of each attribute of each element; an element can be
// moved under another parent (as a page moving a field into a web view would).
class CountingAccessibility final : public ForwardingAccessibility {
public:
    using ForwardingAccessibility::ForwardingAccessibility;

    int reads(const AccessibilityElement& element, const std::string& attribute) const {
        auto found = reads_.find({element.identifier(), attribute});
        return found == reads_.end() ? 0 : found->second;
    }
    void resetReads() { reads_.clear(); }
    // The attribute read most often since the last reset, as "element attribute", and how often.
    std::pair<std::string, int> mostRead() const {
        std::pair<std::string, int> most{"", 0};
        for (const auto& [key, count] : reads_) {
            if (count > most.second) most = {std::to_string(key.first) + " " + key.second, count};
        }
        return most;
    }
    void moveUnder(const AccessibilityElement& element, const AccessibilityElement& parent) {
        movedParents_[element.identifier()] = parent;
    }

    std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement& element,
                                                         std::string_view attribute) override {
        ++reads_[{element.identifier(), std::string(attribute)}];
        if (auto moved = movedParents_.find(element.identifier()); moved != movedParents_.end() && attribute == "AXParent") {
            return AccessibilityValue(moved->second);
        }
        return inner_.copyAttributeValue(element, attribute);
    }

private:
    std::map<std::pair<std::uint64_t, std::string>, int> reads_;
    std::map<std::uint64_t, AccessibilityElement> movedParents_;
};

class AccessibilityReaderTest : public InsertionDesktopTest {
public:
    AccessibilityReaderTest() : counting(desktop.accessibility()), reader(counting, clock) {}

    // A field focused in the editor under `depth` plain groups, with a web area `webAreaDepth` levels above the
    // field (none: no web area). Answers the field.
    SimulatedDesktop::ElementID focusNestedField(int depth, std::optional<int> webAreaDepth) {
        SimulatedDesktop::ElementID parent = editorWindow;
        for (int level = depth; level >= 1; --level) {
            parent = desktop.addElement(parent, group(webAreaDepth == level ? "AXWebArea" : "AXGroup"));
        }
        const auto focused = desktop.addElement(parent, field("AXTextArea", AXRect{{0, 0}, {400, 200}}, "draft"));
        desktop.setFocusedElement(editorPID, focused);
        return focused;
    }
    std::optional<RunningApplication> editor() { return app(editorPID); }

    CountingAccessibility counting;
    insertion::AccessibilityReader reader;
};

TEST_F(AccessibilityReaderTest, SnapshotFindsWebAreasUpToEightLevelsAboveAndReadsEachParentOnce) {
    // The focus chain holds the field and four ancestors; the trust rule looks eight levels up from the field, past
    // the six the placeholder rules walk.
    struct Case {
        const char* name;
        std::optional<int> webAreaDepth;
        bool requiresTrust;
    };
    const Case cases[] = {
        {"no web area", std::nullopt, false},
        {"in the focus chain", 2, true},
        {"just above the placeholder rules' walk", 7, true},
        {"at the trust rule's last level", 8, true},
        {"beyond the trust rule's walk", 9, false},
    };
    for (const Case& c : cases) {
        focusNestedField(10, c.webAreaDepth);
        const std::vector<AccessibilityElement> chain = reader.focusChain(editor());
        ASSERT_EQ(chain.size(), 5u) << c.name;
        const std::vector<AccessibilityElement> above = reader.elementAndParents(chain.front(), 8);
        counting.resetReads();
        auto snapshot = reader.focusedTextSnapshot(chain, editor());
        ASSERT_TRUE(snapshot) << c.name;
        EXPECT_EQ(snapshot->text, "draft") << c.name;
        EXPECT_EQ(snapshot->requiresTrustValidation, c.requiresTrust) << c.name;
        // Walking up from the field three times (count, placeholder, trust) asks each parent once.
        for (const AccessibilityElement& element : above) {
            EXPECT_LE(counting.reads(element, "AXParent"), 1) << c.name << ": element " << element.identifier();
        }
    }
}

TEST_F(AccessibilityReaderTest, EachSnapshotReadsTheParentsAgain) {
    // The parents are kept for one snapshot only: a field moved into a web area between two reads is seen there.
    focusNestedField(3, std::nullopt);
    const std::vector<AccessibilityElement> chain = reader.focusChain(editor());
    auto before = reader.focusedTextSnapshot({chain.front()}, editor());
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->requiresTrustValidation);

    desktop.setFocusedElement(editorPID, desktop.addElement(desktop.addElement(editorWindow, group("AXWebArea")),
                                                           field("AXTextArea", AXRect{{0, 0}, {400, 200}}, "other")));
    const std::vector<AccessibilityElement> webChain = reader.focusChain(editor());
    ASSERT_GE(webChain.size(), 2u);
    counting.moveUnder(chain.front(), webChain[1]);
    auto after = reader.focusedTextSnapshot({chain.front()}, editor());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->text, "draft");
    EXPECT_TRUE(after->requiresTrustValidation);
}

TEST_F(AccessibilityReaderTest, ASessionSnapshotAsksEachAttributeOfAnElementOnceAndTheNextAsksAgain) {
    // The selection test, the focus chain, the field snapshot and the role and description all look at the field and
    // its parents; one session snapshot reads each of their attributes once and finds what separate reads find.
    FocusedTextInserter countingInserter(FocusedTextInserterPlatform{
        counting, desktop.pasteboard(), desktop.keyEventPoster(), desktop.workspace(), desktop.selectedTextRetriever(),
        urlOpener, queue, activator, [this] { return desktop.mouseLocation(); }, clock, &logger});
    const auto field = focusNestedField(3, std::nullopt);
    struct Case {
        const char* name;
        std::string text;
        std::optional<AXRange> selection;
    };
    const Case cases[] = {{"a draft", "draft", std::nullopt},
                          {"a changed draft", "changed draft", std::nullopt},
                          {"a selection (the snapshot is read twice)", "selected words", AXRange{0, 8}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.setText(field, c.text);
        if (c.selection) desktop.setSelection(field, *c.selection);
        const std::vector<AccessibilityElement> chain = reader.focusChain(editor());
        const bool hasSelection = reader.hasEditableSelectedText(editor());
        const auto draft = reader.focusedTextSnapshot(chain, editor());
        ASSERT_TRUE(draft);
        EXPECT_EQ(draft->text, c.selection ? "selected" : c.text);
        const auto role = reader.chainRole(chain);
        const auto description = reader.chainDescription(chain);

        counting.resetReads();
        const TranscriptionSessionAXSnapshot session =
            countingInserter.captureTranscriptionSessionContext(editor(), VoicePersonalDictionary{}, false);
        EXPECT_EQ(session.hasEditableSelection, hasSelection);
        EXPECT_EQ(session.focusedDraft, hasSelection ? std::nullopt : draft);
        EXPECT_EQ(session.rewriteContext.focusedTextPreview(), std::optional<std::string>(draft->text));
        EXPECT_EQ(session.rewriteContext.focusedElementRole(), role);
        EXPECT_EQ(session.rewriteContext.focusedElementDescription(), description);
        const auto [attribute, reads] = counting.mostRead();
        EXPECT_EQ(reads, 1) << attribute;
    }
}

TEST_F(AccessibilityReaderTest, EachReadOfTheFieldAsksEachAttributeOfAnElementOnceAndTheNextReadAsksAgain) {
    // The fresh draft (the decision step's and the read-back's), the preview, the rewrite context and the emptiness
    // test walk up from the field several times and look at its role and text more than once; each read asks each
    // attribute once, and a read after the field changed sees the change.
    FocusedTextInserter countingInserter(FocusedTextInserterPlatform{
        counting, desktop.pasteboard(), desktop.keyEventPoster(), desktop.workspace(), desktop.selectedTextRetriever(),
        urlOpener, queue, activator, [this] { return desktop.mouseLocation(); }, clock, &logger});
    const auto field = focusNestedField(3, std::nullopt);
    using Answer = std::optional<std::string>;
    const auto sameText = [](const std::string& text) { return Answer(text); };
    struct Case {
        const char* name;
        std::function<Answer()> read;
        // What the read answers for the field's text.
        std::function<Answer(const std::string&)> expected;
    };
    const Case cases[] = {
        {"the fresh draft",
         [&]() -> Answer {
             if (auto draft = countingInserter.readFocusedDraft(editor())) return draft->text;
             return std::nullopt;
         },
         sameText},
        {"the preview", [&] { return countingInserter.focusedTextPreview(editor()); }, sameText},
        {"the rewrite context",
         [&] { return countingInserter.rewriteContext(editor(), false, VoicePersonalDictionary{}).focusedTextPreview(); },
         [](const std::string& text) { return text.empty() ? Answer() : Answer(text); }},
        {"the emptiness test",
         [&]() -> Answer {
             const std::optional<bool> empty = countingInserter.focusedEditableIsEmpty(editor());
             if (!empty) return std::nullopt;
             return *empty ? "empty" : "not empty";
         },
         [](const std::string& text) { return Answer(text.empty() ? "empty" : "not empty"); }},
    };
    for (const Case& c : cases) {
        for (const std::string text : {"draft", "changed draft", ""}) {
            SCOPED_TRACE(std::string(c.name) + ": \"" + text + "\"");
            desktop.setText(field, text);
            counting.resetReads();
            EXPECT_EQ(c.read(), c.expected(text));
            const auto [attribute, reads] = counting.mostRead();
            EXPECT_EQ(reads, 1) << attribute;
        }
    }
}

} // namespace
} // namespace kestrova::testing
