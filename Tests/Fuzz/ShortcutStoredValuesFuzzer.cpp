// Feeds arbitrary bytes to the readers of the stored voice shortcut and quick command: the shortcut's JSON form on
// its own and through its store (as the stored data, with the one-time Fn-key move), and the quick command stored
// as any JSON value or as the raw text. Reading never fails: bad values give the defaults and stay in place, and a
// shortcut that decodes comes back unchanged from its written form.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "KestrovaCore/Shared/JSON.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaCore/Shortcut/VoiceShortcut.h"
#include "KestrovaCore/Shortcut/VoiceShortcutQuickCommandStore.h"
#include "KestrovaCore/Shortcut/VoiceShortcutStore.h"

namespace {

using namespace kestrova;
using fuzz::check;

std::optional<VoiceShortcut> decodedShortcut(std::string_view input) {
    const auto parsed = json::parse(input);
    if (!parsed) return std::nullopt;
    try {
        return VoiceShortcut::fromJSON(*parsed);
    } catch (const VoiceShortcutDecodingError&) {
        return std::nullopt;
    }
}

void fuzzShortcut(std::string_view input) {
    const auto decoded = decodedShortcut(input);
    if (decoded) {
        const auto written = decoded->toJSON();
        check(written.is_object() && written.size() == 1);
        check(VoiceShortcut::fromJSON(written) == *decoded);
        if (!decoded->isKeyCombo()) check(decoded->modifiers().empty());
        for (const auto language : {VoiceInterfaceLanguage::english, VoiceInterfaceLanguage::simplifiedChinese}) {
            const std::string title = decoded->displayTitle(language);
            check(!title.empty() && text::isValidUTF8(title));
        }
    }

    auto defaults = std::make_shared<InMemoryUserDefaults>();
    const std::vector<std::uint8_t> stored(input.begin(), input.end());
    defaults->setData(VoiceShortcutStore::standardKey, stored);
    const VoiceShortcutStore store(defaults);
    const VoiceShortcut loaded = store.load();
    if (!decoded) {
        check(loaded == VoiceShortcut::defaultShortcut());
        check(defaults->dataForKey(VoiceShortcutStore::standardKey) == stored);
        check(!defaults->hasObject(VoiceShortcutStore::standardLegacyDefaultMigrationKey));
    } else if (decoded->kind() == VoiceShortcut::Kind::functionKey) {
        check(loaded == VoiceShortcut::rightOptionKey());
        check(defaults->boolForKey(VoiceShortcutStore::standardLegacyDefaultMigrationKey));
    } else {
        check(loaded == *decoded);
    }
    // Whatever the first load did, the next one reads the same shortcut.
    check(store.load() == loaded);
}

void fuzzQuickCommand(std::string_view input) {
    const bool organize = input == "organize-text";
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    const VoiceShortcutQuickCommandStore store(defaults);
    defaults->setString(VoiceShortcutQuickCommandStore::standardKey, std::string(input));
    check(store.load() == (organize ? VoiceShortcutQuickCommand::organizeText : VoiceShortcutQuickCommand::quickTranslate));
    check(defaults->stringForKey(VoiceShortcutQuickCommandStore::standardKey) == std::string(input));

    if (const auto parsed = json::parse(input)) {
        defaults->set(VoiceShortcutQuickCommandStore::standardKey, *parsed);
        const bool parsedOrganize = parsed->is_string() && parsed->get<std::string>() == "organize-text";
        check(store.load() ==
              (parsedOrganize ? VoiceShortcutQuickCommand::organizeText : VoiceShortcutQuickCommand::quickTranslate));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzzShortcut(input);
    fuzzQuickCommand(input);
    return 0;
}
