// Keeps the user's quick command (what a double press does with the selected text) in the user defaults.
#pragma once

#include <memory>
#include <string>

#include "KestrovaCore/Shortcut/VoiceShortcutQuickCommand.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

class VoiceShortcutQuickCommandStore {
public:
    static constexpr const char* standardKey = "voiceShortcutQuickCommand";

    explicit VoiceShortcutQuickCommandStore(std::shared_ptr<UserDefaults> defaults = standardUserDefaults(),
                                            std::string key = standardKey);

    // organizeText only for the exact text "organize-text"; quickTranslate for anything else. Writes nothing.
    VoiceShortcutQuickCommand load() const;
    void save(VoiceShortcutQuickCommand command) const;
    void reset() const;

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::string key_;
};

} // namespace kestrova
