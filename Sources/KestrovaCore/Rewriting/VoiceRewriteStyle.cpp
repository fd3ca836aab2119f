/*
 * Turns a rewrite style into its prompt paragraph, sampling temperature and menu title, and
 * converts it to and from stored JSON text. Writing emits the raw name of the style, while reading
 * goes through decodeStoredRewriteStyle, which also accepts older names. The functions share no
 * state; the menu title alone depends on something besides the style, the interface language
 * loaded from the defaults.
 */
#include "KestrovaCore/Rewriting/VoiceRewriteStyle.h"

#include "KestrovaCore/Shared/Interface/VoiceInterfaceLocaleStore.h"

namespace kestrova {
double rewriteTemperature(VoiceRewriteStyle style) {
    switch (style) {
    case VoiceRewriteStyle::standard: return 0.1;
    case VoiceRewriteStyle::socialExpert: return 0.35;
    case VoiceRewriteStyle::amplifiedSpokesperson: return 0.95;
    case VoiceRewriteStyle::calm: return 0.15;
    }
    // Reached only by a value outside the four enumerators, which a cast can produce; it gets the
    // standard temperature. With no default label in the switch, compilers can warn when a new
    // style lacks a case.
    return 0.1;
}

std::string_view promptInstruction(VoiceRewriteStyle style) {
    switch (style) {
    case VoiceRewriteStyle::standard:
        return "标准模式：默认。修正吞字、断词、重复、口头禅、明显错词和断句，让表达自然、清晰、顺畅。严格贴合原意、事实、"
               "立场和语气强弱，不添加新观点。";
    case VoiceRewriteStyle::socialExpert:
        return "社交达人：适合聊天、评论和社交媒体。表达更轻松、有网感、像真人发言；中文更自然有趣，英文可使用常见缩写、"
               "短句和 X、Reddit 等语境里更地道的说法。保留核心意思和态度，可以轻微幽默，但不硬加梗。";
    case VoiceRewriteStyle::amplifiedSpokesperson:
        return "强化嘴替：把用户原本的情绪和攻击性明显放大，不要为了礼貌降温。用户激动，就写得更炸、更有冲击力；用户愤怒，"
               "就写得更狠、更锋利、更不客气。允许使用脏话、骂人和冒犯性表达，也可以直接攻击具体对象的行为、方案、"
               "表现或观点。可以补充贴合语境的态度和措辞，让输出强于原文一个档位以上；但不要编造事实、"
               "不要威胁现实伤害、不要把攻击转向种族、性别、宗教等身份群体。";
    case VoiceRewriteStyle::calm:
        return "冷静模式：把强情绪、脏话、攻击性和混乱表达压成平和、克制、可沟通的文字。用尽量少的字表达清楚原意，"
               "保留核心诉求和事实，语气冷静、简洁、正常。";
    }
    // An out-of-range style adds no style text to the prompt.
    return {};
}

std::string menuTitle(VoiceRewriteStyle style, const UserDefaults& defaults, const SystemLocale& locale) {
    const bool english = VoiceInterfaceLocaleStore::load(defaults, locale) == VoiceInterfaceLanguage::english;
    switch (style) {
    case VoiceRewriteStyle::standard: return english ? "Standard (Default)" : "标准模式（默认）";
    case VoiceRewriteStyle::socialExpert: return english ? "Social Expert" : "社交达人";
    case VoiceRewriteStyle::amplifiedSpokesperson: return english ? "Amplified Voice" : "强化嘴替";
    case VoiceRewriteStyle::calm: return english ? "Calm Mode" : "冷静模式";
    }
    return {};
}

VoiceRewriteStyle decodeStoredRewriteStyle(std::string_view stored) {
    // Current names are matched first, so the older names below matter only for text that no
    // present style uses.
    if (auto style = fromRawValue<VoiceRewriteStyle>(stored)) return *style;
    if (stored == "casualFun" || stored == "natural") return VoiceRewriteStyle::socialExpert;
    if (stored == "expressive" || stored == "creativeWild") return VoiceRewriteStyle::amplifiedSpokesperson;
    // "automatic", "general", "faithful", "clear", "professional" and anything unknown.
    return VoiceRewriteStyle::standard;
}

// Saving writes the current name, so a stored "casualFun" that is read and saved again becomes
// "socialExpert".
void to_json(nlohmann::json& json, VoiceRewriteStyle style) { json = std::string(rawValue(style)); }

void from_json(const nlohmann::json& json, VoiceRewriteStyle& style) {
    // get_ref throws a type error when the value is not a string, so a number or null fails
    // decoding instead of becoming the standard style.
    style = decodeStoredRewriteStyle(json.get_ref<const std::string&>());
}

} // namespace kestrova
