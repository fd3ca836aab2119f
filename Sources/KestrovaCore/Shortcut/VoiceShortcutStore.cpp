/*
 * Stores the shortcut as the bytes of its compact JSON and reads it back in three steps: fetch the
 * data, parse the text, decode the object. A miss at any step gives the default shortcut and
 * writes nothing. Only a successful decode reaches the migration check, where load may itself
 * write.
 */
#include "KestrovaCore/Shortcut/VoiceShortcutStore.h"

#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {

VoiceShortcutStore::VoiceShortcutStore(std::shared_ptr<UserDefaults> defaults, std::string key, std::string legacyDefaultMigrationKey)
    : defaults_(std::move(defaults)), key_(std::move(key)), legacyDefaultMigrationKey_(std::move(legacyDefaultMigrationKey)) {}

VoiceShortcut VoiceShortcutStore::load() const {
    const auto data = defaults_->dataForKey(key_);
    if (!data) return VoiceShortcut::defaultShortcut();
    const auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!parsed) return VoiceShortcut::defaultShortcut();
    VoiceShortcut shortcut = VoiceShortcut::defaultShortcut();
    try {
        shortcut = VoiceShortcut::fromJSON(*parsed);
    } catch (const VoiceShortcutDecodingError&) {
        return VoiceShortcut::defaultShortcut();
    }
    // Setting the flag along with the replacement lets a Fn key saved afterwards load as it is.
    if (shortcut.kind() == VoiceShortcut::Kind::functionKey && !defaults_->boolForKey(legacyDefaultMigrationKey_)) {
        save(VoiceShortcut::rightOptionKey());
        defaults_->setBool(legacyDefaultMigrationKey_, true);
        return VoiceShortcut::rightOptionKey();
    }
    return shortcut;
}

void VoiceShortcutStore::save(const VoiceShortcut& shortcut) const {
    const std::string text = json::compact(shortcut.toJSON());
    defaults_->setData(key_, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void VoiceShortcutStore::reset() const { defaults_->remove(key_); }

} // namespace kestrova
