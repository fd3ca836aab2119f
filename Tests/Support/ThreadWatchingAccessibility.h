// An accessibility interface that forwards every call to another one and counts the calls made on the thread that
// built it (the thread that runs the main queue in a test) apart from the others.
#pragma once

#include <atomic>
#include <thread>

#include "KestrovaPlatform/Accessibility/AccessibilityAPI.h"
#include "KestrovaPlatform/Workspace/InsertionDesktop.h"

namespace kestrova::testing {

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

// `simulated` taken for a real desktop, whose accessibility calls may wait on the application they ask (so the
// delegate makes them on its accessibility queue), with `accessibility` answering them.
inline InsertionDesktop withWaitingAccessibility(const InsertionDesktop& simulated, AccessibilityAPI& accessibility) {
    return InsertionDesktop{accessibility,           simulated.pasteboard,
                            simulated.keyEventPoster, simulated.workspace,
                            simulated.selectedTextRetriever, simulated.mouseLocation,
                            true};
}

} // namespace kestrova::testing
