// The record of the shortcut log ("Shortcut.jsonl"): one key or hot-key event the shortcut monitor handled, one
// trigger it fired, or one routing step. Builders stamp it with timestampText. It carries counts only: no typed or
// selected text is ever written into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaHost/Shared/Internal/DiagnosticPoint.h"
#include "KestrovaPlatform/Base/Clock.h"

namespace kestrova {

struct ShortcutDiagnosticEvent;
using ShortcutDiagnosticPoint = diagnostics::DiagnosticPoint<ShortcutDiagnosticEvent>;

struct ShortcutDiagnosticEvent {
    std::string timestamp;
    std::string event;
    std::optional<std::string> source;
    std::optional<std::string> shortcut;
    std::optional<std::uint16_t> keyCode;
    std::optional<std::string> eventType; // "key_down", "key_up", "flags_changed"
    std::optional<std::uint64_t> flagsRawValue;
    std::optional<double> eventTimestampSeconds;
    std::optional<std::int64_t> deliveryDelayMs;
    std::optional<bool> matched;
    std::optional<bool> isPressed;
    std::optional<bool> isSuspended;
    std::optional<bool> isSecondPressForDoubleTrigger;
    std::optional<bool> didTriggerLongPress;
    std::optional<bool> shouldDelayShortPress;
    std::optional<std::string> triggerKind;
    std::optional<std::string> routeAction;
    std::optional<std::string> transcriptionState;
    std::optional<std::string> interactionMode;
    std::optional<std::string> appName;
    std::optional<std::string> bundleIdentifier;
    std::optional<ShortcutDiagnosticPoint> mouseLocation;
    std::optional<double> selectedTextDetectionDurationMs;
    std::optional<std::string> selectedTextDetectionSource;
    std::optional<bool> selectedTextDetectionFound;
    std::optional<std::int64_t> selectedTextCharacters;
    std::optional<std::int64_t> selectedTextFocusedChainCount;
    std::optional<std::int64_t> selectedTextSearchRootCount;
    std::optional<std::int64_t> selectedTextScannedNodeCount;
    std::optional<bool> selectedTextDidUseRecursiveScan;
    std::optional<bool> selectedTextDidSeeAXSelectionSignal;
    std::optional<bool> selectedTextShouldFallbackToMouseContext;
    std::optional<double> selectedTextClipboardDurationMs;
    std::optional<bool> selectedTextClipboardDidChange;
    std::optional<std::int64_t> selectedTextClipboardTextCharacters;
    std::optional<bool> selectedTextClipboardRestoreSucceeded;
    std::optional<bool> usesRegisteredHotKey;
    std::optional<bool> allowsEventMonitorFallback;
    std::optional<bool> usesLowLevelKeyboardTapFallback;
    std::optional<bool> didRegisterHotKey;
    std::optional<bool> didStartKeyboardEventTap;
    std::optional<std::string> errorMessage;

    // The "timestamp" text of a record built at `date`: ISO 8601 in UTC with whole seconds.
    static std::string timestampText(WallTime date);

    std::optional<json::JSON> jsonObject() const;
};

} // namespace kestrova
