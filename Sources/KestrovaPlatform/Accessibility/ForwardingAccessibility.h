// An accessibility interface that forwards every call to another one: a derived class overrides the calls it watches
// or changes (tests, and readers that answer some reads themselves).
#pragma once

#include "KestrovaPlatform/Accessibility/AccessibilityAPI.h"

namespace kestrova {

// Every call of the interface is overridden here, so a derived class overrides just what it
// changes. A pure virtual call added to AccessibilityAPI must be forwarded here too, or this class
// becomes abstract.
class ForwardingAccessibility : public AccessibilityAPI {
public:
    // Keeps a reference without owning it, so `inner` must outlive this object. It may itself be a
    // forwarder, which lets several be chained.
    explicit ForwardingAccessibility(AccessibilityAPI& inner) : inner_(inner) {}

    AccessibilityElement applicationElement(std::int32_t processIdentifier) override {
        return inner_.applicationElement(processIdentifier);
    }
    AccessibilityElement systemWideElement() override { return inner_.systemWideElement(); }
    std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement& element,
                                                         std::string_view attribute) override {
        // An empty answer is passed on as it came, so callers see a failed read just as without
        // the wrapper.
        return inner_.copyAttributeValue(element, attribute);
    }
    std::optional<AccessibilityValue> copyParameterizedAttributeValue(const AccessibilityElement& element,
                                                                      std::string_view attribute,
                                                                      const AccessibilityValue& parameter) override {
        return inner_.copyParameterizedAttributeValue(element, attribute, parameter);
    }
    std::optional<bool> isAttributeSettable(const AccessibilityElement& element, std::string_view attribute) override {
        return inner_.isAttributeSettable(element, attribute);
    }
    bool setAttributeValue(const AccessibilityElement& element, std::string_view attribute,
                           const AccessibilityValue& value) override {
        return inner_.setAttributeValue(element, attribute, value);
    }
    // Elements pass through unwrapped, so a hash taken here matches one taken from `inner_`
    // directly.
    std::uint64_t hash(const AccessibilityElement& element) override { return inner_.hash(element); }
    std::optional<std::string> toolkitName(const AccessibilityElement& application) override {
        return inner_.toolkitName(application);
    }
    bool isProcessTrusted() override { return inner_.isProcessTrusted(); }
    // Forwarded apart from isProcessTrusted: overriding one leaves the other still asking
    // `inner_`.
    bool isProcessTrustedWithPrompt() override { return inner_.isProcessTrustedWithPrompt(); }

protected:
    // Protected so that an override can still ask the wrapped interface.
    AccessibilityAPI& inner_;
};

} // namespace kestrova
