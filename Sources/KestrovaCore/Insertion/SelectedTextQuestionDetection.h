// What the selected-text detection found for the contextual actions: the selection and where to anchor the answer,
// which source decided, and counters the callers write to their diagnostics.
#pragma once

#include <optional>
#include <string>

#include "KestrovaPlatform/Accessibility/AccessibilityValue.h"

namespace kestrova {

struct SelectedTextContext {
    // Trimmed and non-empty.
    std::string text;
    // Accessibility coordinates when taken from an element; the pointer location (window-system coordinates, y
    // upward) with zero size otherwise.
    AXRect anchorRect;
    bool operator==(const SelectedTextContext&) const = default;
};

struct SelectedTextQuestionDetection {
    std::optional<SelectedTextContext> context;
    // "focused_chain", "non_editable_scan", "timed_out", "not_found", "selected_text_service", "clipboard_copy",
    // "selection_read_failed".
    std::string source;
    bool shouldFallbackToMouseContext = false;
    int focusedChainCount = 0;
    int searchRootCount = 0;
    int scannedNodeCount = 0;
    bool didUseRecursiveScan = false;
    bool didSeeAXSelectionSignal = false;
    std::optional<double> clipboardDurationMs;
    std::optional<bool> clipboardDidChange;
    std::optional<int> clipboardTextCharacters;
    std::optional<bool> clipboardRestoreSucceeded;
    bool operator==(const SelectedTextQuestionDetection&) const = default;
};

} // namespace kestrova
