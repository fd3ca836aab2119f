/*
 * Follows text through two clean-up stages. The sanitizer strips what a model wraps around its
 * answer, such as preambles, Markdown marks, fence lines and echoed labels. The fallback works on
 * the transcript instead: it drops the same preambles, then removes fillers and tidies spaces and
 * punctuation. The pattern replacement helper from the internal header is tested by itself at the
 * end.
 */
#include "KestrovaCore/Rewriting/VoiceRewriteOutputSanitizer.h"

#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/Internal/PatternReplacement.h"
#include "KestrovaCore/Rewriting/VoiceRewriteFallbackPolicy.h"

namespace kestrova {
namespace {

struct TextCase {
    const char* name;
    const char* input;
    const char* expected;
};

TEST(VoiceRewriteOutputSanitizer, RemovesPreamblesMarkdownFencesAndEchoedLabels) {
    // Spacing left behind is fixed too: "a ** b __ c" keeps the spaces on both sides of each
    // removed mark, and exactly two spaces go before a line feed, so "b" followed by three keeps
    // one. Backticks around make inside a line lose one on each side as inline code, while a line
    // starting with three is removed whole.
    const TextCase cases[] = {
        {"Chinese preamble line", "以下是整理后的内容：\n明天开会", "明天开会"},
        {"English preamble", "Here's the rewritten text: Hello", "Hello"},
        {"curly apostrophe, translated version of the input", "Here’s the translated version of your input: Bonjour",
         "Bonjour"},
        {"case-insensitive preamble", "HERE IS THE FINAL RESULT: ok", "ok"},
        {"instruction preamble", "根据你的指令，明天下午三点开会", "明天下午三点开会"},
        {"preamble on a later line", "第一行\n以下是结果：第二行", "第一行\n第二行"},
        {"Sure and Certainly", "Sure, here it comes\nCertainly. Done", "here it comes\nDone"},
        {"bold", "**重点**", "重点"},
        {"bold across lines", "**第一\n第二**", "第一\n第二"},
        {"underscore, strike and inline code", "__a__ ~~b~~ `c`", "a b c"},
        {"lone emphasis marks", "a ** b __ c", "a  b  c"},
        {"heading", "## 标题", "标题"},
        {"heading indented three spaces", "   ###### 标题", "标题"},
        {"four spaces are code, not a heading", "    # 标题", "# 标题"},
        {"heading needs a space", "#标签", "#标签"},
        {"quote prefix", "> 引用的话\n>紧挨着\n  > 缩进的", "引用的话\n紧挨着\n缩进的"},
        {"only one space after the quote mark goes", ">  两个空格", "两个空格"},
        {"fence lines go, their content stays", "```swift\nlet a = 1\n  ```\nafter", "let a = 1\nafter"},
        {"every line starting with three backticks", "```\n````\n```` x\nkept", "kept"},
        {"fence behind tabs and ideographic spaces", "\t\u3000```json\nkept", "kept"},
        {"backticks later in a line are no fence (inline code unwraps)", "run ```make``` now", "run ``make`` now"},
        {"continuous-rewrite labels echoed", "连续改写输入：\n\n已有输入框草稿：\n明天开会\n\n本轮新增语音：\n改到后天",
         "明天开会\n\n\n改到后天"},
        {"carriage returns", "一\r\n二\r三", "一\n二\n三"},
        {"two spaces before a line feed", "a  \nb   \nc", "a\nb \nc"},
        {"trimmed", " \n 正文 \n ", "正文"},
        {"only a preamble", "以下是：", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoiceRewriteOutputSanitizer::sanitize(c.input), c.expected);
    }
}

TEST(VoiceRewriteFallbackPolicy, CleansFillersSpacesAndPunctuationOfTheTranscript) {
    // When cleaning would leave nothing, the sanitized text is returned, so "嗯" survives while
    // blank input stays empty. After 呃呃呃 one demonstrative is dropped and 就是 stays. A filler
    // between other characters needs a cue: 呃 goes before 这个, but 啊 stays in 哈啊哈.
    const TextCase cases[] = {
        {"filler and doubled comma", "嗯 好的，，我知道了", "好的，我知道了"},
        {"only a filler keeps the sanitized text", "嗯", "嗯"},
        {"blank", "  ", ""},
        {"filler before an opener", "我觉得呃这个可以", "我觉得这个可以"},
        {"filler after punctuation, then a connective", "好的。嗯，然后呢", "好的，然后呢"},
        {"repeated fillers, then one leading demonstrative", "呃呃呃 那个 就是我想说", "就是我想说"},
        {"leading demonstrative at a sentence start", "这个，方案可以。那个 预算再看看", "方案可以。预算再看看"},
        {"tabs and spaces around full-width punctuation", "第一句\t ， 第二句 。", "第一句，第二句。"},
        {"a full stop before a connective", "先这样。然后再说", "先这样，然后再说"},
        {"a full stop after 然后", "然后。这个再说", "然后这个再说"},
        {"comma runs", "好，, ，的", "好，的"},
        {"blank line runs and line ends", "一行  \n\n\n\n  二行\r\n", "一行\n\n二行"},
        {"model preamble in the transcript too", "以下是结果：明天开会", "明天开会"},
        {"filler inside a word stays", "哈啊哈", "哈啊哈"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VoiceRewriteFallbackPolicy::fallbackText(c.input), c.expected);
    }
}

TEST(VoiceRewriteTextRules, APatternThatDoesNotCompileLeavesTheTextAlone) {
    // The group is not closed, so the pattern cannot compile; apply() must then return its input
    // and neither throw nor empty it.
    const rewriting_internal::PatternReplacement broken("(unclosed", "x");
    EXPECT_EQ(broken.apply("(unclosed text"), "(unclosed text");
    // Each ab becomes aa and the c between them stays, so abcab gives aacaa. This also proves that
    // apply() does replace text when the pattern is valid.
    const rewriting_internal::PatternReplacement working("(a)b", "$1$1");
    EXPECT_EQ(working.apply("abcab"), "aacaa");
}

} // namespace
} // namespace kestrova
