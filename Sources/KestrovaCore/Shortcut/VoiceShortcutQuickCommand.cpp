/*
 * Supplies the fixed title and description of each quick command in English or Chinese. One table
 * function holds the four texts of a command; the two-argument functions pick from it by language,
 * and the one-argument ones load the stored interface language first and then call those.
 */
#include "KestrovaCore/Shortcut/VoiceShortcutQuickCommand.h"

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"

namespace kestrova::voiceshortcutquickcommand {

namespace {

struct Texts {
    const char* englishTitle;
    const char* chineseTitle;
    const char* englishDescription;
    const char* chineseDescription;
};

Texts texts(VoiceShortcutQuickCommand command) {
    switch (command) {
    case VoiceShortcutQuickCommand::quickTranslate:
        return {"Quick Translate", "快速翻译", "Chinese -> English; non-Chinese -> Chinese", "中文 -> English；非中文 -> 中文"};
    case VoiceShortcutQuickCommand::organizeText:
        return {"Organize Text", "整理文本", "Polish, organize, and structure the selected text",
                "润色、整理并按内容需要结构化选中文本"};
    }
    // Reached only for a value outside the enumerators. Empty strings rather than null pointers,
    // because the callers build a std::string from the result.
    return {"", "", "", ""};
}

} // namespace

std::string displayTitle(VoiceShortcutQuickCommand command, VoiceInterfaceLanguage language) {
    const Texts entry = texts(command);
    // Every language other than english gets the Chinese text.
    return language == VoiceInterfaceLanguage::english ? entry.englishTitle : entry.chineseTitle;
}

std::string description(VoiceShortcutQuickCommand command, VoiceInterfaceLanguage language) {
    const Texts entry = texts(command);
    return language == VoiceInterfaceLanguage::english ? entry.englishDescription : entry.chineseDescription;
}

std::string displayTitle(VoiceShortcutQuickCommand command) { return displayTitle(command, VoiceInterfaceLocaleStore::load()); }

std::string description(VoiceShortcutQuickCommand command) { return description(command, VoiceInterfaceLocaleStore::load()); }

} // namespace kestrova::voiceshortcutquickcommand
