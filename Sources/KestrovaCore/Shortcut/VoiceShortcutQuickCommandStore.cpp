/*
 * Loads, saves and removes one quick command under a single defaults key, written as its raw
 * string. The store keeps no copy, so each load asks the defaults again.
 */
#include "KestrovaCore/Shortcut/VoiceShortcutQuickCommandStore.h"

namespace kestrova {

VoiceShortcutQuickCommandStore::VoiceShortcutQuickCommandStore(std::shared_ptr<UserDefaults> defaults, std::string key)
    : defaults_(std::move(defaults)), key_(std::move(key)) {}

VoiceShortcutQuickCommand VoiceShortcutQuickCommandStore::load() const {
    const auto stored = defaults_->object(key_);
    // The type is tested before get, which throws when the JSON value is not a string.
    if (stored && stored->is_string() && stored->get<std::string>() == rawValue(VoiceShortcutQuickCommand::organizeText)) {
        return VoiceShortcutQuickCommand::organizeText;
    }
    return VoiceShortcutQuickCommand::quickTranslate;
}

void VoiceShortcutQuickCommandStore::save(VoiceShortcutQuickCommand command) const {
    defaults_->setString(key_, std::string(rawValue(command)));
}

void VoiceShortcutQuickCommandStore::reset() const { defaults_->remove(key_); }

} // namespace kestrova
