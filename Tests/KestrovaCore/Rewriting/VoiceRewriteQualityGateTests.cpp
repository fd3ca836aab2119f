/*
 * Checks the gate that compares a rewritten text with its source and accepts or rejects it. The
 * tests go from the literals the gate extracts, through the dictionary terms it adds to them, to
 * whole decisions on empty texts, lost or added literals, size, leftover fillers and translations.
 * Most decisions are compared as whole values, so a row fixes the reason and both counts, not just
 * the verdict. The tests share no changing state: each builds its own texts and tables, and the
 * helpers at the top only shorten the expected values.
 */
#include "KestrovaCore/Rewriting/VoiceRewriteQualityGate.h"

#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Text.h"
#include "Support/RepeatedText.h"

namespace kestrova {

void PrintTo(const VoiceRewriteQualityGateDecision& decision, std::ostream* out) {
    *out << (decision.accepted ? "accepted" : "rejected") << " reason=" << decision.reason.value_or("<none>")
         << " missing=" << decision.missingLiteralCount << " introduced=" << decision.introducedLiteralCount;
}

namespace {

using Mode = VoiceRewriteQualityGate::Mode;

using testing::repeated;

// All terms get the same second argument. Callers assert terms().size() afterwards, so a phrase
// the dictionary did not keep fails there instead of passing for one the gate chose not to
// protect.
VoicePersonalDictionary dictionaryOf(std::initializer_list<const char*> phrases) {
    std::vector<VoicePersonalDictionaryTerm> terms;
    for (const char* phrase : phrases) terms.emplace_back(phrase, 5);
    return VoicePersonalDictionary(std::move(terms), {});
}

// The counts default to zero because only the two plain literal reasons carry one; a translation
// that loses a literal is expected with zero as well.
VoiceRewriteQualityGateDecision rejected(std::string reason, std::int64_t missing = 0, std::int64_t introduced = 0) {
    return {false, std::move(reason), missing, introduced};
}

// As a whole value this also demands that no reason and no count is left set on an accepted text.
const VoiceRewriteQualityGateDecision accepted{true, std::nullopt, 0, 0};

// The order is by bytes: "/div" comes before "</div>", and ASCII before other scripts. A number
// inside a larger literal is listed as well when no letter touches it: "80%" also gives "80" and
// "1.5" gives "1" and "5", while "300ms" gives no "300".
TEST(VoiceRewriteQualityGate, ProtectedLiteralsOfEachKindSortedWithoutDuplicates) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"fenced code block", "跑一下 ```make test``` 就行", {"```make test```"}},
        // Matches of different patterns overlap and are all kept: the closing tag is also a path.
        {"markup tags", "外面包一层 <div class=\"note\"> 和 </div>", {"/div", "</div>", "<div class=\"note\">"}},
        {"web link", "看 https://example.com/a 这里", {"//example.com/a", "example.com/a", "https://example.com/a"}},
        {"in-app link", "打开 app://settings 看看", {"//settings", "app://settings"}},
        {"directive", "插入 ::button{label=\"OK\"} 即可", {"::button{label=\"OK\"}"}},
        {"slash-joined branch name", "合并 feature/login-fix 分支", {"feature/login-fix"}},
        {"long identifier and hex run", "密钥 sk_live_abcdefghij 提交 deadbeef1234",
         {"deadbeef1234", "sk_live_abcdefghij"}},
        {"home path", "日志在 ~/Library/Logs 里", {"Library/Logs", "~/Library/Logs"}},
        {"flag", "加上 --dry-run 再跑", {"--dry-run"}},
        {"percentile and units", "P95 是 300ms，内存 2GB，占用 80%", {"2GB", "300ms", "80", "80%", "P95"}},
        {"version splits into its numbers too", "升级到 1.5 版本", {"1", "1.5", "5"}},
        {"time and date", "2026-12-13 18:30 开会",
         {"12", "13", "18", "18:30", "2026", "2026-12-13", "30"}},
        {"a repeated number once", "3 个人 3 个组", {"3"}},
        {"digits of other scripts are numbers too", "房间 １２３ 号，第 ٣ 排", {"٣", "１２３"}},
        {"numbers glued to letters are not free-standing", "iPhone15 和 v2", {}},
        {"plain speech", "今天天气不错", {}},
    };
    for (const auto& c : cases) {
        // The dictionary is empty, so the result comes from the patterns alone.
        EXPECT_EQ(VoiceRewriteQualityGate::protectedLiterals(c.text, VoicePersonalDictionary()), c.expected) << c.name;
    }
}

// Matching respects case, so "claude" does not bring in "Claude". A Han term needs no spaces
// around it to be found, and a term missing from the text, such as "kubectl", is not listed.
TEST(VoiceRewriteQualityGate, DictionaryTermsOfTwoOrMoreCharactersFoundInTheTextAreProtected) {
    const auto dictionary = dictionaryOf({"K", "飞书", "Kestrova", "kubectl", "Claude"});
    // Shows that "K" did enter the dictionary, so its absence below comes from the gate's
    // two-character minimum.
    ASSERT_EQ(dictionary.terms().size(), 5u);
    EXPECT_EQ(VoiceRewriteQualityGate::protectedLiterals("用 K 和 Kestrova 在飞书里发 claude", dictionary),
              (std::vector<std::string>{"Kestrova", "飞书"}));
}

TEST(VoiceRewriteQualityGate, RejectsEmptyTextsFirstInEitherMode) {
    for (const Mode& mode : {Mode::sameLanguageRewrite(), Mode::translation(VoiceOutputLanguage::english)}) {
        EXPECT_EQ(VoiceRewriteQualityGate::evaluate(" \n", "文本", {}, mode), rejected("empty_text"));
        // The flag is lost here too, so a gate that looked at literals before emptiness would give
        // a missing-literal reason.
        EXPECT_EQ(VoiceRewriteQualityGate::evaluate("加上 --force", "\t", {}, mode), rejected("empty_text"));
    }
}

// The first failing check names the reason. In "both literals dropped" the candidate has 9
// characters against 28, a ratio of about 0.32 that the size check would refuse, yet the lost
// literals are reported.
TEST(VoiceRewriteQualityGate, SameLanguageRewriteDecisions) {
    const auto dictionary = dictionaryOf({"云", "飞书"});
    // Both terms must be present, or the row that drops the one-character term would prove nothing
    // about the gate.
    ASSERT_EQ(dictionary.terms().size(), 2u);
    const std::string cleanupSource = "我们然后就是下周把那个发布的流程整理一下，然后再跟产品和测试一起过一遍所有的细节和风险点";
    // Cleanup need is judged from 40 characters on. With a shorter source the insufficient_cleanup
    // rows would come out as accepted.
    ASSERT_GE(text::graphemeCount(cleanupSource), 40u);
    struct Case {
        const char* name;
        std::string source;
        std::string candidate;
        VoiceRewriteQualityGateDecision expected;
    };
    // Counts are of literals, not of places in the text: an added "1.5" counts three, as "1",
    // "1.5" and "5". The long candidate still full of markers has exactly 40 characters and keeps
    // two markers side by side, so it needs cleanup itself; the short one has 26 and is let
    // through.
    const Case cases[] = {
        {"a dropped flag", "把超时改成 300ms 然后加上 --force 重新跑", "把超时改成 300ms，重新跑一次",
         rejected("missing_protected_literal", 1)},
        {"both literals dropped", "把超时改成 300ms 然后加上 --force 重新跑", "把超时改短，重新跑",
         rejected("missing_protected_literal", 2)},
        {"literals kept", "把超时改成 300ms 然后加上 --force 重新跑", "把超时改成 300ms，加上 --force 重新跑", accepted},
        {"a two-character term dropped", "文件发到飞书群里，云端也留一份", "文件发到群里，端上也留一份",
         rejected("missing_protected_literal", 1)},
        {"a one-character term may go", "文件发到飞书群里，云端也留一份", "文件发到飞书群里，服务端也留一份", accepted},
        {"an hour the source never said", "明天下午三点开会", "明天下午 3 点开会", rejected("introduced_structured_literal", 0, 1)},
        {"a path the source never said", "日志看一下", "看一下 /var/log", rejected("introduced_structured_literal", 0, 2)},
        {"list numbers added for presentation", "第一步安装依赖第二步运行测试第三步提交",
         "1. 安装依赖\n2) 运行测试\n  3、提交", accepted},
        {"a decimal at a line start is no list number", "第一版先上线", "1.5 版先上线",
         rejected("introduced_structured_literal", 0, 3)},
        {"a number alone at the very end", "步骤写在下面", "步骤写在下面\n2", rejected("introduced_structured_literal", 0, 1)},
        {"a number after other text on its line", "先这样", "先这样 2. 然后", rejected("introduced_structured_literal", 0, 1)},
        {"cleanup of an identical text", cleanupSource, "  " + cleanupSource + "\n", rejected("insufficient_cleanup")},
        {"cleanup differing only in case and spacing", "OK " + cleanupSource, "ok   " + cleanupSource,
         rejected("insufficient_cleanup")},
        {"a short cleaned candidate", cleanupSource, "下周整理发布流程，再和产品、测试一起过细节和风险点。", accepted},
        {"a long candidate still full of markers", cleanupSource,
         "我们下周把发布的流程整理一下，然后就是再跟产品和测试一起过一遍所有的细节和风险点", rejected("insufficient_cleanup")},
        {"a source without cleanup need may stay as it is", "今天的会议改到明天上午十点钟在三楼的会议室",
         "今天的会议改到明天上午十点钟在三楼的会议室", accepted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VoiceRewriteQualityGate::evaluate(c.source, c.candidate, dictionary, Mode::sameLanguageRewrite()),
                  c.expected)
            << c.name;
    }
}

// Both bounds are inclusive: of 20 characters, 9 (0.45) and 44 (2.2) pass, while 8 and 45 do not.
// The check begins at 16 source characters, where 7 gives 0.4375 and is refused.
TEST(VoiceRewriteQualityGate, SizeRatioBoundsPassAndSmallOrContinuousSourcesSkipTheCheck) {
    struct Case {
        const char* name;
        std::string source;
        int candidateCharacters;
        // None means the candidate is accepted.
        std::optional<std::string> reason;
    };
    // One repeated Han character holds no literal, filler or marker, so only the size check can
    // refuse these texts.
    const std::string twenty = repeated("好", 20);
    // The 30 characters alone are past the minimum of 16, so it is the prefix that switches the
    // check off.
    const std::string continuous = std::string(VoiceRewriteQualityGate::continuousRewritePrefix) + repeated("好", 30);
    const Case cases[] = {
        {"ratio 0.40", twenty, 8, "excessive_deletion"},
        {"ratio 0.45 exactly", twenty, 9, std::nullopt},
        {"ratio 2.2 exactly", twenty, 44, std::nullopt},
        {"ratio 2.25", twenty, 45, "excessive_expansion"},
        {"16 characters are checked", repeated("好", 16), 7, "excessive_deletion"},
        {"15 characters are not", repeated("好", 15), 1, std::nullopt},
        {"15 characters may grow freely", repeated("好", 15), 200, std::nullopt},
        {"continuous-rewrite input shrinks", continuous, 2, std::nullopt},
        {"continuous-rewrite input grows", continuous, 300, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decision = VoiceRewriteQualityGate::evaluate(c.source, repeated("好", c.candidateCharacters), {},
                                                                Mode::sameLanguageRewrite());
        EXPECT_EQ(decision.reason, c.reason) << c.name;
        // The verdict has to agree with the reason: accepted exactly when there is none.
        EXPECT_EQ(decision.accepted, !c.reason) << c.name;
    }
}

// Losses are reported under translation_ reasons without a count, but an added number gets the
// same reason and count as in a same-language rewrite.
TEST(VoiceRewriteQualityGate, TranslationModeUsesTheTranslationCheckAndSkipsSizeAndCleanup) {
    const auto english = Mode::translation(VoiceOutputLanguage::english);
    // At 44 characters this source is large enough for the size check. Its translation has 114, a
    // ratio of about 2.59, and passes only because translations skip the 2.2 limit.
    const std::string cleanupSource = "我们然后就是下周把那个发布的流程整理一下，然后再跟产品和测试一起过一遍所有的细节和风险点";
    struct Case {
        const char* name;
        std::string source;
        std::string candidate;
        VoiceRewriteQualityGateDecision expected;
    };
    const Case cases[] = {
        {"a translation of a short text may be long", "今天下午开会",
         "We will have a meeting this afternoon, so please come along on time.", accepted},
        {"the source repeated", "今天下午开会", "今天下午开会", rejected("translation_identity_translation")},
        {"a time dropped", "今天 18:30 开会", "Meeting this evening", rejected("translation_missing_protected_literal")},
        {"Chinese left in", "今天下午开会", "今天下午 meeting", rejected("translation_still_source_language")},
        {"a number added", "今天下午开会", "Meeting at 3 this afternoon", rejected("introduced_structured_literal", 0, 1)},
        {"cleanup is not judged", cleanupSource,
         "Next week we will sort out the release process, and then go through all the details and risks with "
         "product and QA.",
         accepted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VoiceRewriteQualityGate::evaluate(c.source, c.candidate, {}, english), c.expected) << c.name;
    }
}

// Each \xff byte becomes one replacement character of three bytes in UTF-8. The four at the start
// grow from 4 bytes to 12, so an offset found in the decoded text would be eight bytes off in the
// raw one, and the "1." would no longer be taken for a list number.
TEST(VoiceRewriteQualityGate, BadUTF8IsReadAsReplacementCharactersThroughout) {
    // Positions of list numbers must refer to the same text the pattern engine read.
    EXPECT_EQ(VoiceRewriteQualityGate::evaluate("\xff\xff\xff\xff 第一步安装依赖", "\xff\xff\xff\xff\n1. 安装依赖", {},
                                                Mode::sameLanguageRewrite()),
              accepted);
    // The cut-off byte right after "1.5" becomes a replacement character, which is no letter, so
    // the number still stands free.
    EXPECT_EQ(VoiceRewriteQualityGate::protectedLiterals("\xc3 版本 1.5\xe4", {}),
              (std::vector<std::string>{"1", "1.5", "5"}));
    EXPECT_EQ(VoiceRewriteQualityGate::evaluate("\xff 今天 18:30 开会", "\xfe Meeting today", {},
                                                Mode::translation(VoiceOutputLanguage::english)),
              rejected("translation_missing_protected_literal"));
}

// One filler standing alone is enough, or two markers next to each other even across a comma; a
// single marker is not. Texts under 40 characters never qualify.
TEST(VoiceRewriteQualityGate, ObviousCleanupNeedFromFillersAndRepeatedMarkers) {
    const std::string body = "下周我们把发布流程整理一下再跟产品和测试一起过一遍所有细节和风险";
    // The rows add up from this length: "呃，" makes 34, and five or six more characters give 39 or
    // 40. The rows with one marker and with a filler inside a word also reach 40, so their false
    // result is not due to length.
    ASSERT_EQ(text::graphemeCount(body), 32u);
    struct Case {
        const char* name;
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"filler at the start", "呃，" + body + "，好的好的好的", true},
        {"filler after a comma", body + "，嗯嗯，好的好的好的", true},
        {"filler at the very end", body + "好的好的好的，啊", true},
        {"filler before a marker word", body + "好的好的好的额我们", true},
        {"filler inside a word", body + "好的好的好的啊哈", false},
        {"two adjacent markers", body + "然后，就是好的好", true},
        {"one marker", body + "然后好的好的好的", false},
        {"39 characters with a filler", "呃，" + body + "好的好的好", false},
        {"40 characters with a filler", "呃，" + body + "好的好的好的", true},
        {"blanks do not count", "  \n呃，" + body + "好的好的好\n ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VoiceRewriteQualityGate::hasObviousCleanupNeed(c.text), c.expected) << c.name;
    }
}

} // namespace
} // namespace kestrova
