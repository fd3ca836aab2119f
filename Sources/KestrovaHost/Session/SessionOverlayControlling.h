// The members of the overlay interface that the application shell calls at launch and from the menu. Main thread.
#pragma once

#include <functional>
#include <string>

#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"

namespace kestrova {

class SessionOverlayControlling {
public:
    virtual ~SessionOverlayControlling() = default;
    // Called after a contextual result that was on screen has been hidden.
    virtual void setOnContextualResultHidden(std::function<void()> callback) = 0;
    virtual void reset() = 0;
    virtual void setSessionOutputLanguage(VoiceOutputLanguage language) = 0;
    // Shown without an anchor; hides itself after `autoHideDelay` seconds.
    virtual void showStatus(const std::string& message, bool isError, double autoHideDelay) = 0;
};

} // namespace kestrova
