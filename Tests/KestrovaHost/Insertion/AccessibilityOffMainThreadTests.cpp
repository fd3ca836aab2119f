// Given an accessibility queue (the real desktop, where a frozen application holds a call up to its deadline), the
// inserter's asynchronous reads never ask the accessibility interface from the main thread, and their answers come
// back on the main queue.
#include <atomic>
#include <thread>

#include "InsertionDesktopFixture.h"

namespace kestrova::testing {
namespace {

// Forwards to the simulated desktop and counts the calls made on the thread that runs the main queue.
class ThreadWatchingAccessibility final : public AccessibilityAPI {
public:
    explicit ThreadWatchingAccessibility(AccessibilityAPI& inner) : inner_(inner) {}

    std::atomic<int> mainThreadCalls{0};
    std::atomic<int> otherThreadCalls{0};

    AccessibilityElement applicationElement(std::int32_t pid) override {
        note();
        return inner_.applicationElement(pid);
    }
    AccessibilityElement systemWideElement() override {
        note();
        return inner_.systemWideElement();
    }
    std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement& element,
                                                         std::string_view attribute) override {
        note();
        return inner_.copyAttributeValue(element, attribute);
    }
    std::optional<AccessibilityValue> copyParameterizedAttributeValue(const AccessibilityElement& element,
                                                                      std::string_view attribute,
                                                                      const AccessibilityValue& parameter) override {
        note();
        return inner_.copyParameterizedAttributeValue(element, attribute, parameter);
    }
    std::optional<bool> isAttributeSettable(const AccessibilityElement& element, std::string_view attribute) override {
        note();
        return inner_.isAttributeSettable(element, attribute);
    }
    bool setAttributeValue(const AccessibilityElement& element, std::string_view attribute,
                           const AccessibilityValue& value) override {
        note();
        return inner_.setAttributeValue(element, attribute, value);
    }
    std::uint64_t hash(const AccessibilityElement& element) override { return inner_.hash(element); }
    std::optional<std::string> toolkitName(const AccessibilityElement& application) override {
        note();
        return inner_.toolkitName(application);
    }
    bool isProcessTrusted() override {
        note();
        return inner_.isProcessTrusted();
    }
    bool isProcessTrustedWithPrompt() override {
        note();
        return inner_.isProcessTrustedWithPrompt();
    }

    void reset() {
        mainThreadCalls = 0;
        otherThreadCalls = 0;
    }

private:
    void note() { (std::this_thread::get_id() == mainThread_ ? mainThreadCalls : otherThreadCalls)++; }

    AccessibilityAPI& inner_;
    const std::thread::id mainThread_ = std::this_thread::get_id();
};

class AccessibilityOffMainThread : public InsertionDesktopTest {
protected:
    AccessibilityOffMainThread() : watching(desktop.accessibility()) {
        offMain = std::make_unique<FocusedTextInserter>(FocusedTextInserterPlatform{
            watching, desktop.pasteboard(), desktop.keyEventPoster(), desktop.workspace(),
            desktop.selectedTextRetriever(), urlOpener, queue, activator, [this] { return desktop.mouseLocation(); },
            clock, &logger, std::make_shared<SerialQueue>("test.accessibility")});
    }
    ~AccessibilityOffMainThread() override { offMain.reset(); }

    // Lets the reads queued so far finish, then runs what they handed back to the main queue.
    void settle() {
        offMain->accessibilityQueue()->waitUntilIdle();
        queue.runUntilIdle();
    }

    ThreadWatchingAccessibility watching;
    std::unique_ptr<FocusedTextInserter> offMain;
};

TEST_F(AccessibilityOffMainThread, TheSelectionSearchReadsOffTheMainThread) {
    desktop.setSelection(editorField, AXRange{0, 5});
    std::optional<SelectedTextQuestionDetection> found;
    offMain->selectedTextQuestionDetectionForQuickShortcut(
        app(editorPID), [&](SelectedTextQuestionDetection detection) { found = std::move(detection); });
    EXPECT_FALSE(found) << "answered before the read ran";
    settle();
    queue.runUntilIdle();
    ASSERT_TRUE(found && found->context);
    EXPECT_EQ(found->context->text, "Hello");
    EXPECT_EQ(found->source, "focused_chain");
    EXPECT_EQ(watching.mainThreadCalls, 0);
    EXPECT_GT(watching.otherThreadCalls, 0);
}

TEST_F(AccessibilityOffMainThread, AVerifiedReplacementReadsTheFieldBackOffTheMainThread) {
    std::optional<std::optional<FocusedDraftWriteVerification>> verified;
    offMain->replaceFocusedDraftAndVerify("Rewritten body", app(editorPID),
                                          [&](std::optional<FocusedDraftWriteVerification> answer) { verified = answer; });
    // The value write and its caret repair are made; what is counted from here on is the read-back.
    queue.advance(0.05);
    watching.reset();
    queue.advance(0.2);
    settle();
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, std::optional(FocusedDraftWriteVerification::matched));
    EXPECT_EQ(offMain->latestDraftReadMethod(), std::optional(FocusedTextAccessMethod::axValue));
    EXPECT_EQ(watching.mainThreadCalls, 0);
    EXPECT_GT(watching.otherThreadCalls, 0);
}

TEST_F(AccessibilityOffMainThread, TrustedDraftFactsAreReadOffTheMainThread) {
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> facts;
    offMain->readTrustedDraftFacts(app(editorPID), [&](std::optional<std::string> title,
                                                       std::optional<std::string> signature) {
        facts.emplace(std::move(title), std::move(signature));
    });
    settle();
    EXPECT_EQ(watching.mainThreadCalls, 0);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->first, std::optional<std::string>("Notes.txt"));
    // The same signature a call in place reads.
    EXPECT_EQ(facts->second, offMain->focusedElementSignature(app(editorPID)));
}

} // namespace
} // namespace kestrova::testing
