// What the overlay automation needs of the application it runs in: the overlay, the per-session state it clears
// before every scenario, the menu refresh, quitting and the two language choices. The application delegate
// implements it; tests use a recording fake.
#pragma once

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLanguage.h"
#include "KestrovaCore/Shared/Interface/VoiceOutputLanguage.h"
#include "KestrovaHost/Overlay/VoiceCaptionPanelControlling.h"

namespace kestrova {

class OverlayAutomationHost {
public:
    virtual ~OverlayAutomationHost() = default;
    virtual VoiceCaptionPanelControlling& captionPanel() = 0;
    // Cancels the running session's tasks and recogniser session and clears every per-session field, leaving the
    // idle state a finished session leaves behind (user preferences and long-lived services stay).
    virtual void resetCurrentSessionState() = 0;
    virtual void refreshMenuState() = 0;
    // Ends the application; may return before it has ended.
    virtual void quit() = 0;
    virtual VoiceOutputLanguage selectedOutputLanguage() const = 0;
    // The interface language resolved from the stored preference at the moment of the call.
    virtual VoiceInterfaceLanguage interfaceLanguage() const = 0;
};

} // namespace kestrova
