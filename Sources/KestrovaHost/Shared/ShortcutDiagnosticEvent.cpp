/*
 * Turns one shortcut record into a JSON object and supplies the text for its timestamp. The
 * builder stores that text in the record before jsonObject runs, because jsonObject copies the
 * fields as they stand and stamps nothing itself. Most fields are optional, since one record type
 * serves key events, triggers and routing steps alike.
 */
#include "KestrovaHost/Shared/ShortcutDiagnosticEvent.h"

#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/Shared/Internal/DiagnosticJSONObject.h"

namespace kestrova {

std::string ShortcutDiagnosticEvent::timestampText(WallTime date) {
    return dates::iso8601(date);
}

std::optional<json::JSON> ShortcutDiagnosticEvent::jsonObject() const {
    diagnostics::DiagnosticJSONObject object;
    object.set("timestamp", timestamp);
    object.set("event", event);
    object.set("source", source);
    object.set("shortcut", shortcut);
    object.set("keyCode", keyCode);
    object.set("eventType", eventType);
    // An unsigned 64-bit value: a reader that holds JSON numbers as doubles cannot tell every
    // value above 2^53 apart.
    object.set("flagsRawValue", flagsRawValue);
    // Seconds, while the delay on the next line is in whole milliseconds: a quarter of a second is
    // 0.25 here and 250 there.
    object.set("eventTimestampSeconds", eventTimestampSeconds);
    object.set("deliveryDelayMs", deliveryDelayMs);
    // The flags are passed as optionals, not tested, which keeps "unset" distinct from "false".
    object.set("matched", matched);
    object.set("isPressed", isPressed);
    object.set("isSuspended", isSuspended);
    object.set("isSecondPressForDoubleTrigger", isSecondPressForDoubleTrigger);
    object.set("didTriggerLongPress", didTriggerLongPress);
    object.set("shouldDelayShortPress", shouldDelayShortPress);
    object.set("triggerKind", triggerKind);
    object.set("routeAction", routeAction);
    object.set("transcriptionState", transcriptionState);
    object.set("interactionMode", interactionMode);
    object.set("appName", appName);
    object.set("bundleIdentifier", bundleIdentifier);
    object.set("mouseLocation", mouseLocation);
    // A double, so fractions of a millisecond can be kept, unlike deliveryDelayMs.
    object.set("selectedTextDetectionDurationMs", selectedTextDetectionDurationMs);
    object.set("selectedTextDetectionSource", selectedTextDetectionSource);
    object.set("selectedTextDetectionFound", selectedTextDetectionFound);
    object.set("selectedTextCharacters", selectedTextCharacters);
    object.set("selectedTextFocusedChainCount", selectedTextFocusedChainCount);
    object.set("selectedTextSearchRootCount", selectedTextSearchRootCount);
    object.set("selectedTextScannedNodeCount", selectedTextScannedNodeCount);
    object.set("selectedTextDidUseRecursiveScan", selectedTextDidUseRecursiveScan);
    object.set("selectedTextDidSeeAXSelectionSignal", selectedTextDidSeeAXSelectionSignal);
    object.set("selectedTextShouldFallbackToMouseContext", selectedTextShouldFallbackToMouseContext);
    // The clipboard attempt has its own duration and character count, apart from those of the
    // detection above.
    object.set("selectedTextClipboardDurationMs", selectedTextClipboardDurationMs);
    object.set("selectedTextClipboardDidChange", selectedTextClipboardDidChange);
    object.set("selectedTextClipboardTextCharacters", selectedTextClipboardTextCharacters);
    object.set("selectedTextClipboardRestoreSucceeded", selectedTextClipboardRestoreSucceeded);
    object.set("usesRegisteredHotKey", usesRegisteredHotKey);
    object.set("allowsEventMonitorFallback", allowsEventMonitorFallback);
    object.set("usesLowLevelKeyboardTapFallback", usesLowLevelKeyboardTapFallback);
    object.set("didRegisterHotKey", didRegisterHotKey);
    object.set("didStartKeyboardEventTap", didStartKeyboardEventTap);
    // Free text that no consent rule cuts or removes here, so builders must keep typed and
    // selected text out of it.
    object.set("errorMessage", errorMessage);
    return object.result();
}

} // namespace kestrova
