// Other applications' interface elements over AT-SPI2, behind the accessibility interface. Attribute names are the
// interface's own ("AXValue", "AXSelectedTextRange", ...); ranges are converted between AT-SPI's code points and
// the interface's UTF-16 units here. A password field answers its role and nothing of its text, and refuses writes.
// The system-wide element's focused element is the focused element of the front application (`frontProcess`):
// AT-SPI has no system-wide focus. Turning accessibility on for an application (the manual-accessibility write)
// sets org.a11y.Status.IsEnabled on the session bus, which Chromium, Electron and Qt watch.
//
// Threads: safe from any thread. Every call runs on the accessibility thread and waits for it with a deadline
// (`callDeadlineSeconds`); a call whose caller gave up before it started is not made. An application is marked
// unresponsive at its first call into it that timed out, and the operation that made it ends there; a marked
// application is left alone for `unresponsiveSeconds`, so a frozen application slows a reader down once, not on every
// call. libatspi makes one call at a time: a read of another application that arrives while the one call that
// times out is under way waits for it (at most libatspi's timeout, within its own deadline).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KestrovaPlatform/Accessibility/AccessibilityAPI.h"

namespace kestrova {

class AtspiAccessibility final : public AccessibilityAPI {
public:
    static constexpr double callDeadlineSeconds = 1.0;
    static constexpr double unresponsiveSeconds = 3.0;

    // `frontProcess` answers the front application's process id (any thread).
    explicit AtspiAccessibility(std::function<std::optional<std::int32_t>()> frontProcess);
    ~AtspiAccessibility() override;
    AtspiAccessibility(const AtspiAccessibility&) = delete;
    AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

    AccessibilityElement applicationElement(std::int32_t processIdentifier) override;
    AccessibilityElement systemWideElement() override;
    std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement& element,
                                                         std::string_view attribute) override;
    std::optional<AccessibilityValue> copyParameterizedAttributeValue(const AccessibilityElement& element,
                                                                      std::string_view attribute,
                                                                      const AccessibilityValue& parameter) override;
    std::optional<bool> isAttributeSettable(const AccessibilityElement& element, std::string_view attribute) override;
    bool setAttributeValue(const AccessibilityElement& element, std::string_view attribute,
                           const AccessibilityValue& value) override;
    std::uint64_t hash(const AccessibilityElement& element) override;
    std::optional<std::string> toolkitName(const AccessibilityElement& application) override;
    // Granted when the accessibility bus answers: there is no permission to ask for.
    bool isProcessTrusted() override;
    bool isProcessTrustedWithPrompt() override;

    // The selected text of the front application's focused element (none without a selection, and for a password
    // field); `completion` runs on the accessibility thread, or not at all when the bus does not answer.
    void focusedSelection(std::function<void(std::optional<std::string> text, bool failed)> completion);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

} // namespace kestrova
