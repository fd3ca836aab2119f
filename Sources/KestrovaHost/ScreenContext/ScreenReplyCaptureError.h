// The failures a screen context capture recognises. Each message is an interface text read in the interface
// language in force when the message is read, not when the error was raised.
#pragma once

#include <exception>
#include <string>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStringKey.h"

namespace kestrova {

class ScreenReplyCaptureError : public std::exception {
public:
    enum class Case {
        screenRecordingPermissionRequired,
        noFrontmostApplication,
        noVisibleWindow,
        captureFailed,
        noRecognizedText,
        noMouseRegionText,
    };

    explicit ScreenReplyCaptureError(Case errorCase) : case_(errorCase) {}

    Case errorCase() const { return case_; }
    // The interface-text key of the case's message (the six keys are consecutive, in case order).
    static VoiceInterfaceStringKey messageKey(Case errorCase);
    // The message in the current interface language.
    std::string errorDescription() const;
    // The case's name (the localised message is errorDescription).
    const char* what() const noexcept override;

    friend bool operator==(const ScreenReplyCaptureError& a, const ScreenReplyCaptureError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

} // namespace kestrova
