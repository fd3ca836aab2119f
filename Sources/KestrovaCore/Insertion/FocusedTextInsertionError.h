// Why a write into the focused field failed. The message is the interface text of the case in the stored
// interface language.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrova {

class FocusedTextInsertionError : public std::runtime_error {
public:
    enum class Kind {
        emptyText,
        accessibilityPermissionRequired,
        pasteboardWriteFailed,
        // Thrown by the output-language toggle when the inserted segment can no longer be found in the field.
        focusedDraftReplacementUnsupported,
    };

    explicit FocusedTextInsertionError(Kind kind);
    Kind kind() const { return kind_; }
    bool operator==(const FocusedTextInsertionError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

} // namespace kestrova
