/*
 * Builds the wording of the welcome window for one language, with the user's shortcut worked into
 * the sentences. The constructor first settles the shortcut word, then fills the steps and the
 * button titles from one of two parallel blocks, English or Chinese. Nothing is looked up later,
 * so a new language or a changed shortcut needs a new object. A change to the steps in one block
 * usually has to be repeated in the other.
 */
#include "KestrovaHost/Welcome/KestrovaWelcomeContent.h"

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

KestrovaWelcomeContent::KestrovaWelcomeContent(VoiceInterfaceLanguage language,
                                               const std::optional<std::string>& shortcutTitle)
    : language(language) {
    const std::string trimmedTitle = shortcutTitle ? text::trimmed(*shortcutTitle) : std::string();
    // The fallback passes through the same upper-casing as a real title, so the word has one
    // style: " Right Option " becomes "RIGHT OPTION", and a title of blanks only becomes "FN".
    const std::string word = text::uppercased(trimmedTitle.empty() ? std::string("Fn") : trimmedTitle);
    using K = KestrovaWelcomeStepKind;
    // English fills everything and returns; any other language value falls through to the Chinese
    // block.
    if (language == VoiceInterfaceLanguage::english) {
        // Entries are filled by position: kind, asset name, eyebrow, title, detail. The last three
        // are all strings, so a swap still compiles. Adjacent literals are joined before `+`
        // applies, so a space at a line break must stand inside one of them.
        steps = {
            {K::feature, "dictation-abstract-v2", "TAP · VOICE DICTATION", "Speak naturally. Text takes shape.",
             "Tap " + word + " and start speaking. Kestrova transcribes, refines, and writes clear text into your "
             "current app. Press Shift within five seconds to switch the inserted result between Chinese and English."},
            {K::feature, "quick-command-abstract-v2", "DOUBLE-TAP · QUICK COMMAND", "Select text. Transform it instantly.",
             "Select text, then double-tap " + word + ". Kestrova runs the quick command chosen in Settings; Quick "
             "Translate is the default. If nothing is selected, it stops without changing your content."},
            {K::feature, "context-question-abstract-v2", "HOLD THE SECOND TAP · CONTEXT Q&A",
             "Frame the context. Ask out loud.",
             "On the second tap, keep holding " + word + ", drag across a region of the screen, and ask your question. "
             "Kestrova combines your voice with the selected visual context to answer."},
            {K::feature, "screen-reply-abstract-v2", "PRESS AND HOLD · SCREEN-AWARE REPLY",
             "Understand the screen. Reply in context.",
             "Press and hold " + word + " and describe your intent. Kestrova reads visible context and drafts a "
             "fitting reply. Screen Recording permission is used only for these screen-aware features."},
            {K::permissions, std::nullopt, "QUICK SETUP", "Give Kestrova what it needs.",
             "Permissions are requested only for the features that use them. Screen Recording is optional and only "
             "enables screen-aware actions."},
        };
        // A title left out of a block stays an empty string, with no compile error.
        backTitle = "Back";
        continueTitle = "Continue";
        finishTitle = "Start using Kestrova";
        grantTitle = "Allow";
        grantedTitle = "Allowed";
        requiredTitle = "Required";
        optionalTitle = "Optional";
        closeAccessibilityLabel = "Close welcome";
        return;
    }
    // The asset names are identifiers, not text, and match those of the English block; only the
    // wording differs. The five-second limit is also quoted in both.
    steps = {
        {K::feature, "dictation-abstract-v2", "单击 · 语音输入", "开口说，文字自然成形",
         "单击 " + word + " 开始说话。Kestrova 会完成转写、整理，并把清晰成文的结果写入当前应用；写入后 5 秒内按下 "
         "Shift，可在中英文结果间切换。"},
        {K::feature, "quick-command-abstract-v2", "双击 · 快捷指令", "选中文字，双击立即处理",
         "先选中文字，再快速双击 " + word + "。Kestrova 会执行你在设置中选择的快捷指令，默认是快速翻译；没有选中文字时会"
         "直接提示，不改动原内容。"},
        {K::feature, "context-question-abstract-v2", "双击第二下按住 · 上下文问答", "圈出内容，直接开口提问",
         "双击时按住第二下，拖选屏幕区域并说出问题。Kestrova 会把你的语音与选区中的视觉内容结合起来，给出针对性的回答。"},
        {K::feature, "screen-reply-abstract-v2", "长按 · 看屏回复", "看懂上下文，再替你回复",
         "长按 " + word + " 说出你的意图。Kestrova 会读取当前屏幕可见内容，生成贴合上下文的回复；屏幕录制权限只用于这类"
         "看屏能力。"},
        {K::permissions, std::nullopt, "快速设置", "开启 Kestrova 所需权限",
         "仅在对应功能需要时申请权限。屏幕录制为可选项，只用于看屏回复等上下文能力。"},
    };
    backTitle = "返回";
    continueTitle = "继续";
    finishTitle = "开始使用 Kestrova";
    grantTitle = "允许";
    grantedTitle = "已允许";
    requiredTitle = "必需";
    optionalTitle = "可选";
    closeAccessibilityLabel = "关闭欢迎页";
}

} // namespace kestrova
