/*
 * These tests check which personal dictionary terms become hotwords, in what order and with what
 * weight. Selection drops refused phrases and terms scoped to another context, raises weights by
 * bonuses, sorts, and then cuts to a maximum; the two kinds of dropped term are counted, the cut
 * is not. The result holds the terms and a string of "phrase|weight" entries joined by commas.
 * Small helpers build the dictionary and reduce a result to its phrases, so a test states little
 * more than its terms and the expected order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"
#include "KestrovaCore/Recognition/VoiceContextualHotwordSelector.h"
#include "KestrovaCore/Rewriting/VoiceRewriteContext.h"

namespace kestrova {
namespace {

using Selector = VoiceContextualHotwordSelector;
using Term = VoicePersonalDictionaryTerm;

// Reorders the constructor's arguments so that the common case needs just a phrase and a weight.
// Context weights map a key such as "app:cursor" to a number; without them the term is general and
// fits each context.
Term term(std::string phrase, std::int64_t weight, VoiceDictionaryContextWeights weights = {},
          std::optional<std::string> note = std::nullopt) {
    return Term(std::move(phrase), weight, std::move(note), {}, std::move(weights));
}

// Built from JSON so that the dictionary keeps every term as given, unsafe phrases included.
VoicePersonalDictionary dictionaryOf(const std::vector<Term>& terms) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : terms) list.push_back(entry.toJSON());
    // nlohmann::json reads a braced list of pairs that start with a string as an object, so this
    // is one object with the keys "terms" and "corrections".
    return VoicePersonalDictionary::fromJSON({{"terms", list}, {"corrections", nlohmann::json::array()}});
}

std::vector<std::string> phrasesOf(const VoiceContextualHotwordSelection& selection) {
    std::vector<std::string> phrases;
    for (const auto& entry : selection.terms) phrases.push_back(entry.phrase());
    return phrases;
}

// Keys of this context, in order: "app:cursor", "workflow:agent-collaboration".
const VoiceRewriteContext& cursorContext() {
    // Built once on first use and shared, so tests can pass its address without owning a context.
    static const VoiceRewriteContext context(std::nullopt, "Cursor", std::nullopt, std::nullopt, std::nullopt,
                                             std::nullopt, std::nullopt, false, VoicePersonalDictionary());
    return context;
}

VoiceContextualHotwordSelection select(const VoicePersonalDictionary& dictionary, const VoiceRewriteContext* context,
                 std::int64_t maximum = Selector::defaultMaximumTermCount) {
    return Selector::select(dictionary, context, maximum, "en_US");
}

TEST(VoiceContextualHotwordSelector, SafeHotwords) {
    struct Case {
        std::string phrase;
        bool safe;
    };
    // Length is judged after trimming: "  ok  " passes and "  a  " does not, and 64 characters are
    // the most allowed. Comma and bar are the separators of the hotword string and would split a
    // phrase. At least one letter is needed, so "v2" passes while digits, symbols or emoji alone
    // do not.
    const Case cases[] = {
        {"Kestrova", true},
        {"腾讯云", true},
        {"  ok  ", true},
        {"a", false},
        {"  a  ", false},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"a,b", false},
        {"a|b", false},
        {"a\nb", false},
        {"a\rb", false},
        {"12345", false},
        {"#1 $2", false},
        {"v2", true},
        {"\u0301 \u0301", true},  // marks count as letters
        {"किक", true},
        {"👍🏽👍🏽", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phrase);
        EXPECT_EQ(Selector::isSafeASRHotword(c.phrase), c.safe);
    }
}

TEST(VoiceContextualHotwordSelector, WithoutAContextOnlyGeneralTermsStay) {
    const auto dictionary = dictionaryOf({
        term("beta", 5),
        term("scoped", 11, {{"app:slack", 3}}),
        term("Alpha", 5),
        term("gamma", 9),
        term("x", 11),
    });
    // "scoped" has no matching context and is excluded, "x" is too short and is rejected, and the
    // other three are sorted by weight, then by phrase. Both dropped terms have weight 11, so one
    // kept by mistake would show at the front.
    const auto selection = select(dictionary, nullptr);
    EXPECT_EQ(phrasesOf(selection), (std::vector<std::string>{"gamma", "Alpha", "beta"}));
    EXPECT_EQ(selection.hotwordList, "gamma|9,Alpha|5,beta|5");
    EXPECT_EQ(selection.excludedScopedTermCount, 1);
    EXPECT_EQ(selection.rejectedUnsafeTermCount, 1);
}

TEST(VoiceContextualHotwordSelector, ContextRankBonusAndWorkflowKeys) {
    const auto dictionary = dictionaryOf({
        term("general", 11),
        term("prefixed workflow", 4, {{"workflow:agent-collaboration", 1}}),
        term("bare workflow", 4, {{"agent-collaboration", 2}}),
        term("app and workflow", 2, {{"workflow:agent-collaboration", 1}, {"app:cursor", 7}}),
        term("other app", 11, {{"app:slack", 3}}),
    });
    // Rank comes before weight: the term with the app key leads with 2 + 3 = 5 although the next
    // one reaches 4 + 2 = 6. A workflow key counts with or without its "workflow:" prefix.
    const auto selection = select(dictionary, &cursorContext());
    EXPECT_EQ(phrasesOf(selection),
              (std::vector<std::string>{"app and workflow", "bare workflow", "prefixed workflow", "general"}));
    // Rank 0 with bonus 3 (7 clamped); rank 1 with bonus 2 and 1; the general term last despite its weight.
    EXPECT_EQ(selection.hotwordList, "app and workflow|5,bare workflow|6,prefixed workflow|5,general|11");
    EXPECT_EQ(selection.excludedScopedTermCount, 1);
    EXPECT_EQ(selection.rejectedUnsafeTermCount, 0);
}

TEST(VoiceContextualHotwordSelector, ManualBonusAndTheWeightCap) {
    struct Case {
        const char* name;
        Term entry;
        std::string expected;
    };
    // A note that says the term was added by hand gives 2 more, in Chinese or English and whatever
    // its case, and a context weight gives at most 3. The first row is 10 + 2 + 3 = 15, capped at
    // 11; the second is 3 + 2 = 5.
    const Case cases[] = {
        {"manual, context 3: capped", term("manual term", 10, {{"app:cursor", 9}}, "手动添加"), "manual term|11"},
        {"manual in English", term("manual term", 3, {}, "Added MANUALLY"), "manual term|5"},
        {"automatic note", term("learned term", 3, {}, "auto learned"), "learned term|3"},
        {"context weight 1", term("scoped term", 3, {{"app:cursor", 1}}), "scoped term|4"},
        {"context weight 2", term("scoped term", 3, {{"app:cursor", 2}}), "scoped term|5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(select(dictionaryOf({c.entry}), &cursorContext()).hotwordList, c.expected);
    }
}

TEST(VoiceContextualHotwordSelector, EqualPhrasesUpToCaseKeepDictionaryOrder) {
    // Byte order would put "KESTROVA" before "Kestrova" and "kestrova", the reverse of the order
    // given here, so the result shows that the comparison ignores case and that ties keep their
    // places.
    const auto dictionary =
        dictionaryOf({term("kestrova", 5), term("Kestrova", 5), term("KESTROVA", 5), term("apple", 5)});
    EXPECT_EQ(phrasesOf(select(dictionary, nullptr)),
              (std::vector<std::string>{"apple", "kestrova", "Kestrova", "KESTROVA"}));
}

TEST(VoiceContextualHotwordSelector, UnsafePhrasesAreCountedAndNeverSent) {
    // Each refused term breaks a different rule: too short, too long, a comma, no letter, a line
    // break.
    const auto dictionary = dictionaryOf({
        term("a", 5),
        term(std::string(65, 'y'), 5),
        term("one,two", 5),
        term("12345", 5),
        term("line\nbreak", 5),
        term("kept", 5),
    });
    const auto selection = select(dictionary, nullptr);
    EXPECT_EQ(selection.rejectedUnsafeTermCount, 5);
    EXPECT_EQ(selection.hotwordList, "kept|5");
}

TEST(VoiceContextualHotwordSelector, CutToTheMaximumWithoutCountingTheCut) {
    std::vector<Term> terms;
    // Counting from 1000 keeps four digits in each phrase, so text order equals numeric order.
    // Over 100 terms, weight 1 occurs ten times and each weight from 2 to 11 nine times, so
    // weights 5 to 11 fill 7 * 9 = 63 places.
    for (int i = 0; i < 100; ++i) terms.push_back(term("term " + std::to_string(1000 + i), 1 + i % 11));
    terms.push_back(term("elsewhere", 5, {{"app:slack", 1}}));
    const auto selection = select(dictionaryOf(terms), nullptr);
    ASSERT_EQ(selection.terms.size(), 64u);
    EXPECT_EQ(selection.terms.front().weight(), 11);
    // The cut comes after sorting: all 63 terms of weight 5 to 11, then the first of weight 4 by phrase.
    EXPECT_EQ(selection.terms[62].weight(), 5);
    // Weight 4 needs i % 11 == 3, which i = 3 meets first.
    EXPECT_EQ(selection.terms.back().phrase(), "term 1003");
    ASSERT_TRUE(selection.hotwordList);
    // 64 entries need 63 separators, and no phrase here holds a comma of its own.
    EXPECT_EQ(std::count(selection.hotwordList->begin(), selection.hotwordList->end(), ','), 63);
    // The 36 general terms lost to the cut appear in neither count.
    EXPECT_EQ(selection.excludedScopedTermCount, 1);
    EXPECT_EQ(selection.rejectedUnsafeTermCount, 0);
    // Highest weight first, then phrase order, across the whole cut.
    for (std::size_t i = 1; i < selection.terms.size(); ++i) {
        const auto& previous = selection.terms[i - 1];
        const auto& current = selection.terms[i];
        EXPECT_TRUE(previous.weight() > current.weight() ||
                    (previous.weight() == current.weight() && previous.phrase() < current.phrase()))
            << i;
    }
}

TEST(VoiceContextualHotwordSelector, NothingToSelect) {
    // The braced list needs one common element type. std::pair turns the literals of different
    // lengths into const char*, which makes the three pairs alike.
    for (const auto& [name, selection] :
         {std::pair{"empty dictionary", select(VoicePersonalDictionary(), &cursorContext())},
          std::pair{"maximum 0", select(dictionaryOf({term("kept", 5), term("x", 5)}), nullptr, 0)},
          std::pair{"negative maximum", select(dictionaryOf({term("kept", 5)}), nullptr, -1)}}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(selection.terms.empty());
        // With no terms there is no string at all, not an empty one.
        EXPECT_EQ(selection.hotwordList, std::nullopt);
    }
    // Refused terms are counted even when the maximum leaves room for none.
    EXPECT_EQ(select(dictionaryOf({term("kept", 5), term("x", 5)}), nullptr, 0).rejectedUnsafeTermCount, 1);
}

} // namespace
} // namespace kestrova
