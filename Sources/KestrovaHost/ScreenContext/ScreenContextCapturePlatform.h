// What the two screen context capture services take from the platform. Every member has a default: no screen
// capture means no Screen Recording access, no recogniser means recognition fails, no display means no screens.
#pragma once

#include <memory>
#include <optional>

#include "KestrovaHost/Shared/ScreenReplyDiagnosticsLogger.h"
#include "KestrovaPlatform/Base/Clock.h"
#include "KestrovaPlatform/Base/Environment.h"
#include "KestrovaPlatform/Base/UserDefaults.h"
#include "KestrovaPlatform/Display/DisplayPlatform.h"
#include "KestrovaPlatform/ScreenCapture/ScreenCapturePlatform.h"
#include "KestrovaPlatform/TextRecognition/TextRecognizer.h"

namespace kestrova {

struct ScreenContextCapturePlatform {
    std::shared_ptr<ScreenCapturePlatform> screenCapture;
    std::shared_ptr<TextRecognizer> textRecognizer;
    // The screens in the platform's order, the first being the primary one.
    std::shared_ptr<DisplayPlatform> display;
    // Where the plain-text diagnostics consent is read; none: the standard user defaults and the process environment.
    std::shared_ptr<UserDefaults> defaults;
    std::optional<Environment> environment;
    // None: the process-wide screen-reply log.
    ScreenReplyDiagnosticsLogger* logger = nullptr;
    // Timestamps and durations; none: the system clock.
    const Clock* clock = nullptr;
};

} // namespace kestrova
