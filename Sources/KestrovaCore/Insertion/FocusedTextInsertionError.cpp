/*
 * Turns each failure kind into a localised exception message while keeping the kind for callers to
 * compare.
 */
#include "KestrovaCore/Insertion/FocusedTextInsertionError.h"

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"

namespace kestrova {

namespace {

VoiceInterfaceStringKey messageKey(FocusedTextInsertionError::Kind kind) {
    using Kind = FocusedTextInsertionError::Kind;
    switch (kind) {
    case Kind::emptyText: return VoiceInterfaceStringKey::errorFocusedTextEmpty;
    case Kind::accessibilityPermissionRequired: return VoiceInterfaceStringKey::errorFocusedTextAccessibility;
    case Kind::pasteboardWriteFailed: return VoiceInterfaceStringKey::errorFocusedTextPasteboard;
    case Kind::focusedDraftReplacementUnsupported: return VoiceInterfaceStringKey::errorFocusedTextReplacementUnsupported;
    }
    // Reached only by a value outside the enumerators, as every named kind returns above.
    return VoiceInterfaceStringKey::errorFocusedTextEmpty;
}

} // namespace

// The text is looked up once, at construction, so a later language change leaves what() as it was.
FocusedTextInsertionError::FocusedTextInsertionError(Kind kind)
    : std::runtime_error(VoiceInterfaceStrings::text(messageKey(kind))), kind_(kind) {}

} // namespace kestrova
