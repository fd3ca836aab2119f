// Keeps the user's voice shortcut in the user defaults as its compact JSON form, and moves a stored Fn-key shortcut
// once onto the right Option key. Every load reads the defaults afresh; nothing fails.
#pragma once

#include <memory>
#include <string>

#include "KestrovaCore/Shortcut/VoiceShortcut.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {

class VoiceShortcutStore {
public:
    static constexpr const char* standardKey = "voiceShortcut";
    static constexpr const char* standardLegacyDefaultMigrationKey = "voiceShortcutMigratedFromFunctionDefault";

    explicit VoiceShortcutStore(std::shared_ptr<UserDefaults> defaults = standardUserDefaults(), std::string key = standardKey,
                                std::string legacyDefaultMigrationKey = standardLegacyDefaultMigrationKey);

    // The stored shortcut; the right Option key when none is stored or the stored value cannot be read (which is
    // then left in place). A stored Fn key is replaced by the right Option key while the migration flag is unset.
    VoiceShortcut load() const;
    void save(const VoiceShortcut& shortcut) const;
    // Removes the stored shortcut; the migration flag stays.
    void reset() const;

private:
    std::shared_ptr<UserDefaults> defaults_;
    std::string key_;
    std::string legacyDefaultMigrationKey_;
};

} // namespace kestrova
