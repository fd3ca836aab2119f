// The accessibility interface of the desktop: reading and writing attributes of other applications' interface
// elements, and whether this process is trusted to do so. Every call may fail; a failure is an empty answer, never
// an exception. Implementations are safe to call from any thread.
//
// Besides the attributes the insertion code has always read ("AXRole", "AXValue", "AXSelectedTextRange", ...), a
// text element answers "AXSingleLine" (a boolean): true for a field that holds one line only (an entry, a password
// field), false for a multi-line one. Line breaks written into a one-line field show as stray glyphs or are lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KestrovaPlatform/Accessibility/AccessibilityValue.h"

namespace kestrova {

class AccessibilityAPI {
public:
    virtual ~AccessibilityAPI() = default;

    // The element standing for a whole application (by process identifier), and the system-wide element.
    virtual AccessibilityElement applicationElement(std::int32_t processIdentifier) = 0;
    virtual AccessibilityElement systemWideElement() = 0;

    // None when the call fails or the attribute has no value. A secure text field never yields its text.
    virtual std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement& element,
                                                                 std::string_view attribute) = 0;
    virtual std::optional<AccessibilityValue> copyParameterizedAttributeValue(const AccessibilityElement& element,
                                                                              std::string_view attribute,
                                                                              const AccessibilityValue& parameter) = 0;
    // None when the question itself fails.
    virtual std::optional<bool> isAttributeSettable(const AccessibilityElement& element,
                                                    std::string_view attribute) = 0;
    // True when the write succeeded.
    virtual bool setAttributeValue(const AccessibilityElement& element, std::string_view attribute,
                                   const AccessibilityValue& value) = 0;
    // Equal elements hash equally.
    virtual std::uint64_t hash(const AccessibilityElement& element) = 0;
    // The name of the toolkit that draws the application `application` stands for ("GTK", "Chromium",
    // "Electron", "Qt"), as the application reports it; none when it does not answer.
    virtual std::optional<std::string> toolkitName(const AccessibilityElement& application) = 0;

    virtual bool isProcessTrusted() = 0;
    // The same question; when not trusted, the system shows its prompt asking the user to grant access.
    virtual bool isProcessTrustedWithPrompt() = 0;
};

} // namespace kestrova
