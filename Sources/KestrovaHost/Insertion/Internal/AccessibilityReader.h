// The reading building blocks the focused-field operations share: element lookups bounded by depth, typed attribute
// readers (a failed call, a missing attribute or a wrong type is no value), the editable tests, placeholder and
// trust rules, the focused-field snapshot and the bounded search for a text input near the bottom of a window.
// Holds no state; safe on any thread the interface allows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Insertion/FocusedTextAccess.h"
#include "KestrovaPlatform/Accessibility/AccessibilityAPI.h"
#include "KestrovaPlatform/Accessibility/ForwardingAccessibility.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Workspace/RunningApplication.h"

namespace kestrova::insertion {

using OptionalApplication = std::optional<RunningApplication>;

// The parents read during one step (one focused-field snapshot), by element: however many of the step's rules walk
// up from an element, each parent is asked once.
using ParentLinks = std::map<std::uint64_t, std::optional<AccessibilityElement>>;

// The accessibility of one snapshot of the focused field (a session's field context): each attribute of each element
// is asked of the application once, and asked again is answered with that first answer, so the rules that look at
// the same elements (the selection test, the focus chain, the placeholder and trust rules, role and description) see
// one reading and cost one call per attribute. Every other call is forwarded. One thread, one snapshot.
class SnapshotAccessibility final : public ForwardingAccessibility {
public:
    using ForwardingAccessibility::ForwardingAccessibility;

    std::optional<AccessibilityValue> copyAttributeValue(const AccessibilityElement& element,
                                                         std::string_view attribute) override;

private:
    std::map<std::pair<std::uint64_t, std::string>, std::optional<AccessibilityValue>> answers_;
};

struct EditableInputCandidate {
    AccessibilityElement element;
    AXRect frame;
};

class AccessibilityReader {
public:
    AccessibilityReader(AccessibilityAPI& accessibility, const Clock& clock) : ax_(accessibility), clock_(clock) {}

    AccessibilityAPI& api() const { return ax_; }

    // Runs `read` with a reader of its own for one step's reading of the focused field: each attribute of each
    // element is asked once (`SnapshotAccessibility`), however many of the step's rules look at it. Answers what
    // `read` answers; the next step asks again.
    template <typename Read>
    auto readingOnce(Read read) const {
        SnapshotAccessibility once(ax_);
        const AccessibilityReader reader(once, clock_);
        return read(reader);
    }

    // Lookups.
    std::optional<AccessibilityElement> applicationElement(const OptionalApplication& application) const;
    std::optional<AccessibilityElement> focusedElement(const OptionalApplication& application) const;
    std::optional<AccessibilityElement> systemFocusedElement() const;
    // The application's focused element, else the system-wide one.
    std::optional<AccessibilityElement> focusedElementOrSystem(const OptionalApplication& application) const;
    // With `links`, a parent read earlier in the same step is taken from there, and one read now is kept there.
    std::vector<AccessibilityElement> elementAndParents(const AccessibilityElement& element, int maxDepth,
                                                        ParentLinks* links = nullptr) const;
    // The focused element (application, else system-wide) and up to 4 ancestors; empty without one.
    std::vector<AccessibilityElement> focusChain(const OptionalApplication& application) const;

    // Typed readers.
    std::optional<std::string> stringAttribute(const char* name, const AccessibilityElement& element) const;
    std::optional<bool> boolAttribute(const char* name, const AccessibilityElement& element) const;
    std::optional<long long> integerAttribute(const char* name, const AccessibilityElement& element) const;
    std::optional<AXRange> rangeAttribute(const char* name, const AccessibilityElement& element) const;
    std::optional<AXPoint> pointAttribute(const char* name, const AccessibilityElement& element) const;
    std::optional<AXSize> sizeAttribute(const char* name, const AccessibilityElement& element) const;
    std::optional<AccessibilityElement> elementAttribute(const char* name, const AccessibilityElement& element) const;
    std::vector<AccessibilityElement> elementArrayAttribute(const char* name, const AccessibilityElement& element) const;
    std::vector<AccessibilityValue> arrayAttribute(const char* name, const AccessibilityElement& element) const;
    bool isSettable(const char* name, const AccessibilityElement& element) const;
    std::optional<std::string> stringForRange(AXRange range, const AccessibilityElement& element) const;
    std::optional<AXRect> boundsForRange(AXRange range, const AccessibilityElement& element) const;
    // "AXPosition" and "AXSize" when both are present and the size is wider than 20 and taller than 10 points.
    std::optional<AXRect> sizableFrame(const AccessibilityElement& element) const;

    // Editable tests.
    bool isEditable(const AccessibilityElement& element) const;
    bool isValueSettable(const AccessibilityElement& element) const { return isSettable("AXValue", element); }
    bool isValueEditable(const AccessibilityElement& element) const {
        return isEditable(element) || isValueSettable(element);
    }
    long long selectedTextLength(const AccessibilityElement& element) const;

    // Placeholder and trust rules.
    bool isPlaceholder(const std::string& candidate, const AccessibilityElement& element,
                       const OptionalApplication& application, ParentLinks* links = nullptr) const;
    std::optional<long long> resolvedEditableCharacterCount(const AccessibilityElement& element,
                                                            ParentLinks* links = nullptr) const;
    std::optional<std::string> resolvedPlaceholderValue(const AccessibilityElement& element,
                                                        ParentLinks* links = nullptr) const;
    std::vector<std::string> descriptiveLabels(const AccessibilityElement& element) const;
    bool requiresTrustValidation(const AccessibilityElement& element, const std::vector<AccessibilityElement>& list,
                                 const OptionalApplication& application, ParentLinks* links = nullptr) const;
    static bool isHeavyAccessibilityTreeApplication(const std::optional<std::string>& bundleIdentifier);

    std::optional<FocusedDraftSnapshot> focusedTextSnapshot(const std::vector<AccessibilityElement>& list,
                                                            const OptionalApplication& application) const;
    bool hasEditableSelectedText(const OptionalApplication& application) const;
    std::optional<EditableInputCandidate> bottomEditableInputCandidate(const OptionalApplication& application) const;
    static bool isLikelyBottomInputFrame(const AXRect& frame, const std::optional<AXRect>& windowFrame);
    // The first focus-chain element whose value is settable, else the bottom input candidate.
    std::optional<AccessibilityElement> focusedEditableElement(const OptionalApplication& application) const;
    // The snapshot of the focus chain, else of the bottom input candidate's element alone; one step's reading (see
    // readingOnce).
    std::optional<FocusedDraftSnapshot> chainOrCandidateSnapshot(const OptionalApplication& application) const;

    // Role and description of a focus chain, as the rewrite context takes them.
    std::optional<std::string> chainRole(const std::vector<AccessibilityElement>& chain) const;
    std::optional<std::string> chainDescription(const std::vector<AccessibilityElement>& chain) const;

private:
    std::optional<AccessibilityValue> value(const char* name, const AccessibilityElement& element) const {
        return ax_.copyAttributeValue(element, name);
    }
    void collectEditableInputCandidates(const AccessibilityElement& element, const std::optional<AXRect>& windowFrame,
                           std::vector<EditableInputCandidate>& candidates, int& visited, double startedAt,
                           bool& didTimeOut) const;

    AccessibilityAPI& ax_;
    const Clock& clock_;
};

} // namespace kestrova::insertion
