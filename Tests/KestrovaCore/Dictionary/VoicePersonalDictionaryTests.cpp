/*
 * Pins down the in-memory rules of terms, corrections and the dictionary that holds them.
 * Constructors normalise their input, the dictionary then filters and caps the entries, and the
 * hotword list is sorted from what remains. The JSON functions take another path: they are strict
 * about types but keep values as they stand, so later steps may meet values that a constructor
 * would have changed. The hotword tests run under a fixed locale because their order depends on
 * collation.
 */
#include "KestrovaCore/Dictionary/VoicePersonalDictionary.h"

#include <gtest/gtest.h>

#include "KestrovaCore/Dictionary/DictionaryTestPrinters.h"
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryStore.h"
#include "KestrovaCore/Rewriting/RewriteContextTestSupport.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaPlatform/Base/SystemLocale.h"

namespace kestrova {
namespace {

using Term = VoicePersonalDictionaryTerm;
using Correction = VoicePersonalDictionaryCorrection;
using testing::makeContext;

// The names are distinct and count from zero, so the last of n terms carries the number n - 1. The
// equal weight of 8 leaves the order to the names.
std::vector<Term> numberedTerms(std::size_t count, const std::string& prefix = "Term") {
    std::vector<Term> terms;
    for (std::size_t index = 0; index < count; ++index) terms.emplace_back(prefix + std::to_string(index), 8);
    return terms;
}

// Aliases are trimmed and lose blanks, bars, line breaks and repeats in another case, so "k8s"
// yields to "K8s". Against the phrase itself the comparison is exact: "Kubernetes" goes, but
// "kubernetes" stays. Context keys are trimmed and lower-cased, which makes two of them collide
// into one entry with 7. Entries of zero or less and the blank key vanish, and 5000 is capped at
// 1000.
TEST(VoicePersonalDictionaryTerm, ConstructionNormalises) {
    const Term term("  Kubernetes \n", 40, std::optional<std::string>("  手动添加  "),
                    {" K8s ", "k8s", "Kubernetes", "a|b", "", "kubernetes", "multi\nline", "KUBE"},
                    {{" Bundle:Com.Example ", 3}, {"bundle:com.example", 7}, {"zero", 0}, {"neg", -3},
                     {"big", 5000}, {"  ", 4}});
    EXPECT_EQ(term.phrase(), "Kubernetes");
    EXPECT_EQ(term.weight(), 11);
    EXPECT_EQ(term.note(), "手动添加");
    EXPECT_EQ(term.aliases(), (std::vector<std::string>{"K8s", "kubernetes", "KUBE"}));
    EXPECT_EQ(term.contextWeights(), (VoiceDictionaryContextWeights{{"bundle:com.example", 7}, {"big", 1000}}));

    // Weights are held between 1 and 11, so both 0 and -5 are raised to 1.
    EXPECT_EQ(Term("GitHub", 0).weight(), 1);
    EXPECT_EQ(Term("GitHub", -5).weight(), 1);
    EXPECT_EQ(Term("GitHub", 8).weight(), 8);
    // A blank note becomes an empty string and not an absent note; the next check shows the other
    // state.
    EXPECT_EQ(Term("GitHub", 8, std::optional<std::string>("   ")).note(), std::optional<std::string>(""));
    EXPECT_FALSE(Term("GitHub", 8).note().has_value());
}

// A fragment is the phrase, a bar and the weight. A weight passed in replaces the stored one but
// is held to the same range, so 40 gives 11 and -2 gives 1. An invalid term gives no fragment.
TEST(VoicePersonalDictionaryTerm, HotwordFragmentsAndDynamicWeight) {
    EXPECT_EQ(Term("Kubernetes", 8).hotwordFragment(), "Kubernetes|8");
    EXPECT_EQ(Term("Kubernetes", 8).hotwordFragment(40), "Kubernetes|11");
    EXPECT_EQ(Term("Kubernetes", 8).hotwordFragment(-2), "Kubernetes|1");
    EXPECT_FALSE(Term("the", 8).hotwordFragment().has_value());
    EXPECT_FALSE(Term("today", 8).isValid());

    struct Case {
        const char* name;
        std::int64_t weight;
        VoiceDictionaryContextWeights weights;
        std::optional<std::string> key;
        std::int64_t expected;
    };
    // The result is the weight plus the entry, with the entry counted as at most 3 and the sum as
    // at most 11: 5 + 3 = 8, and 10 + 3 = 13 becomes 11. Stored keys were lower-cased at
    // construction but the key asked for is not, so "APP:slack" finds nothing and the weight stays
    // 8.
    const Case cases[] = {
        {"no key", 8, {{"app:slack", 5}}, std::nullopt, 8},
        {"no entry", 8, {{"app:slack", 5}}, "app:mail", 8},
        {"entry 1", 8, {{"app:slack", 1}}, "app:slack", 9},
        {"entry 2", 8, {{"app:slack", 2}}, "app:slack", 10},
        {"entry counts at most 3", 5, {{"app:slack", 500}}, "app:slack", 8},
        {"sum capped at 11", 10, {{"app:slack", 500}}, "app:slack", 11},
        {"key looked up unchanged", 8, {{"app:slack", 2}}, "APP:slack", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Term("Slack", c.weight, std::nullopt, {}, c.weights).dynamicWeight(c.key), c.expected);
    }
}

TEST(VoicePersonalDictionaryCorrection, ConstructionAndValidity) {
    const Correction normalised(" get hub ", " GitHub ", std::optional<std::string>(" learned "), 7.5,
                                {{" APP:Slack ", 2}});
    EXPECT_EQ(normalised.observedText(), "get hub");
    EXPECT_EQ(normalised.targetTerm(), "GitHub");
    EXPECT_EQ(normalised.note(), "learned");
    EXPECT_EQ(normalised.confidence(), 1.0);
    EXPECT_EQ(normalised.contextWeights(), (VoiceDictionaryContextWeights{{"app:slack", 2}}));
    EXPECT_EQ(Correction("a b", "GitHub", std::nullopt, -1).confidence(), 0.0);
    // NaN compares false with both bounds and would pass through std::clamp unchanged, so it needs
    // separate treatment to become 0.
    EXPECT_EQ(Correction("a b", "GitHub", std::nullopt, std::nan("")).confidence(), 0.0);

    struct Case {
        const char* name;
        std::string observed;
        std::string target;
        bool valid;
    };
    // The limit of 64 counts characters, not bytes: 64 Chinese characters take 192 bytes in UTF-8
    // and are still valid. The target has to qualify as a term itself, and a pair that differs
    // only in case is no correction.
    const Case cases[] = {
        {"ordinary", "get hub", "GitHub", true},
        {"equal ignoring case", "github", "GitHub", false},
        {"empty observed", " ", "GitHub", false},
        {"empty target", "get hub", "", false},
        {"observed of 64 characters", std::string(64, 'x'), "GitHub", true},
        {"observed of 65 characters", std::string(65, 'x'), "GitHub", false},
        {"observed of 64 Chinese characters", text::join(std::vector<std::string>(64, "汉"), ""), "GitHub", true},
        {"observed with a bar", "git|hub", "GitHub", false},
        {"observed with a line break", "git\nhub", "GitHub", false},
        {"target not a term", "jintian", "今天", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Correction(c.observed, c.target).isValid(), c.valid);
    }
}

TEST(VoicePersonalDictionary, KeepsValidEntriesInOrderUpToTheCaps) {
    // With the two insertions below there are 3003 entries. Dropping "the" leaves 3002, and the
    // cap of 3000 then cuts the last two, so the list ends at Term2998. The invalid entry must not
    // use up a place under the cap.
    auto terms = numberedTerms(VoicePersonalDictionary::maximumTermCount + 1);
    terms.insert(terms.begin() + 1, Term("the", 8));
    terms.insert(terms.begin() + 2, Term("Term0", 5)); // duplicates stay
    std::vector<Correction> corrections{
        Correction("term zero", "TERM0"),           // target differs only in case: kept
        Correction("last one", "Term3000"),         // points only at the dropped term
        Correction("generic", "the"),               // target dropped as invalid
        Correction("term0", "Term0"),               // equal ignoring case
        Correction(std::string(65, 'y'), "Term1"),  // observed too long
        Correction("term one", "Term1"),
    };
    // Corrections are judged against the terms that survive the filter and the cap, not against
    // the input. Otherwise the one for Term3000 would point at nothing.
    const VoicePersonalDictionary dictionary(terms, corrections);
    ASSERT_EQ(dictionary.terms().size(), VoicePersonalDictionary::maximumTermCount);
    EXPECT_EQ(dictionary.terms()[0].phrase(), "Term0");
    EXPECT_EQ(dictionary.terms()[1].phrase(), "Term0");
    EXPECT_EQ(dictionary.terms()[1].weight(), 5);
    EXPECT_EQ(dictionary.terms().back().phrase(), "Term2998");
    ASSERT_EQ(dictionary.corrections().size(), 2u);
    EXPECT_EQ(dictionary.corrections()[0].observedText(), "term zero");
    EXPECT_EQ(dictionary.corrections()[1].observedText(), "term one");

    // Many corrections may share one target. Of 5005 the first 5000 are kept, numbered 0 to 4999.
    std::vector<Correction> many;
    for (std::size_t index = 0; index < VoicePersonalDictionary::maximumCorrectionCount + 5; ++index) {
        many.emplace_back("observed " + std::to_string(index), "Term1");
    }
    const VoicePersonalDictionary capped(numberedTerms(3), many);
    ASSERT_EQ(capped.corrections().size(), VoicePersonalDictionary::maximumCorrectionCount);
    EXPECT_EQ(capped.corrections().back().observedText(), "observed 4999");

    EXPECT_TRUE(VoicePersonalDictionary().isEmpty());
    // Emptiness is judged after filtering, so a dictionary given nothing but invalid terms counts
    // as empty.
    EXPECT_TRUE(VoicePersonalDictionary({Term("the", 8)}, {}).isEmpty());
    EXPECT_FALSE(capped.isEmpty());
}

// Sets a fixed English locale for each test, since the order of equal weights follows the system
// locale. That locale is global to the process, so the earlier one is saved before the change and
// restored in TearDown for the tests that follow.
class VoicePersonalDictionaryHotwords : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = systemLocale();
        setSystemLocale(std::make_shared<FixedSystemLocale>(std::vector<std::string>{"en-US"}, "en_US"));
    }
    void TearDown() override { setSystemLocale(previous_); }

private:
    std::shared_ptr<SystemLocale> previous_;
};

// The result is no value at all, not an empty string. The second dictionary arrives through
// fromJSON with two phrases that are not valid terms, so having entries is not enough to get a
// list.
TEST_F(VoicePersonalDictionaryHotwords, NoListWithoutValidTerms) {
    EXPECT_FALSE(VoicePersonalDictionary().hotwordList().has_value());
    EXPECT_FALSE(VoicePersonalDictionary::fromJSON(
                     nlohmann::json{{"terms", {Term("the", 8).toJSON(), Term("12:30", 8).toJSON()}},
                                    {"corrections", nlohmann::json::array()}})
                     .hotwordList()
                     .has_value());
}

// Weight decides first, from high to low. A comparison by bytes would then put "APPLE" and
// "Banana" before "apple", because capitals have lower codes.
TEST_F(VoicePersonalDictionaryHotwords, OrderWithoutContext) {
    const VoicePersonalDictionary dictionary(
        {Term("cherry", 8), Term("Banana", 8), Term("Kubernetes", 10), Term("apple", 8), Term("Zed", 9),
         Term("APPLE", 8)},
        {});
    // Equal weights fall in localized case-insensitive order; phrases equal ignoring case keep their order.
    EXPECT_EQ(dictionary.hotwordList(), "Kubernetes|10,Zed|9,apple|8,APPLE|8,Banana|8,cherry|8");
}

TEST_F(VoicePersonalDictionaryHotwords, OrderForAContextKey) {
    const auto context = makeContext({.appName = "Slack", .bundleIdentifier = "Com.Tinyspeck.Slack"});
    // The key is the bundle identifier in lower case behind a prefix, the same form in which
    // context keys are stored.
    const std::string key = "bundle:com.tinyspeck.slack";
    const VoicePersonalDictionary dictionary(
        {
            Term("Plain", 9),
            Term("Boosted", 8, std::nullopt, {}, {{key, 1}}),         // dynamic 9, stored 1
            Term("Strongly", 8, std::nullopt, {}, {{key, 600}}),      // dynamic 11, stored 600
            Term("Capped", 10, std::nullopt, {}, {{key, 500}}),       // dynamic 11, stored 500
            Term("Other", 7, std::nullopt, {}, {{"app:mail", 900}}),  // no entry for this key
            Term("Tied", 9),
        },
        {});
    // Dynamic weight comes first, then the stored entry for the key, then the name. Strongly and
    // Capped both reach 11, and 600 beats 500. Boosted reaches 8 + 1 = 9 and precedes Plain and
    // Tied, which have 9 but no entry.
    EXPECT_EQ(dictionary.hotwordList(context), "Strongly|11,Capped|11,Boosted|9,Plain|9,Tied|9,Other|7");
    // Without a context the entries have no influence, so Boosted and Strongly fall back to 8 and
    // sort by name.
    EXPECT_EQ(dictionary.hotwordList(), "Capped|10,Plain|9,Tied|9,Boosted|8,Strongly|8,Other|7");
}

TEST_F(VoicePersonalDictionaryHotwords, AtMost128FragmentsAndInvalidTermsSkipped) {
    auto terms = numberedTerms(200, "Word");
    // At weight 11 this term would lead the list if it were not filtered out, so a failure would
    // show in the first fragment.
    terms.insert(terms.begin(), Term("the", 11));
    const VoicePersonalDictionary dictionary(std::move(terms), {});
    const auto list = dictionary.hotwordList();
    ASSERT_TRUE(list.has_value());
    const auto fragments = text::split(*list, ",");
    ASSERT_EQ(fragments.size(), 128u);
    for (const auto& fragment : fragments) {
        const auto parts = text::split(fragment, "|");
        ASSERT_EQ(parts.size(), 2u) << fragment;
        EXPECT_EQ(parts[1], "8");
    }
    // "Word10" sorts before "Word2" in plain (non-numeric) localized order.
    EXPECT_EQ(fragments[0], "Word0|8");
    EXPECT_EQ(fragments[1], "Word1|8");
    EXPECT_EQ(fragments[2], "Word10|8");

    // The cut must equal the first 128 of the fully sorted list, whatever the input order.
    std::vector<Term> reversed(dictionary.terms().rbegin(), dictionary.terms().rend());
    EXPECT_EQ(VoicePersonalDictionary(reversed, {}).hotwordList(), list);
}

// The decision rests on the note alone. Case and further words after "manual" do not matter, but a
// space inside the word does, and an absent or empty note means the term was not added by hand.
TEST(VoicePersonalDictionaryStore, ManualTermTest) {
    struct Case {
        std::optional<std::string> note;
        bool manual;
    };
    const Case cases[] = {
        {"Manual", true},          {"手动添加", true},          {"manually added", true}, {"Manual entry", true},
        {std::nullopt, false},     {"用户修改后自动学习", false}, {"", false},              {"man ual", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note.value_or("<none>"));
        EXPECT_EQ(VoicePersonalDictionaryStore::isExplicitManualTerm(Term("GitHub", 8, c.note)), c.manual);
    }
}

TEST(VoicePersonalDictionary, JSONFormsRoundTripAndAreStrict) {
    const VoicePersonalDictionary dictionary(
        {Term("GitHub", 9, std::optional<std::string>("手动添加"), {"gh"}, {{"app:slack", 2}}), Term("Lark", 8)},
        {Correction("飞书", "Lark", std::nullopt, 0.75, {{"app:slack", 1}})});
    // Unlike the saved file, this form keeps the aliases, which the round trip below needs in
    // order to give an equal dictionary. An absent note is left out instead of being written as
    // null.
    const auto json = dictionary.toJSON();
    EXPECT_EQ(json["terms"][0],
              nlohmann::json::parse(R"({"phrase":"GitHub","weight":9,"note":"手动添加","aliases":["gh"],)"
                                    R"("contextWeights":{"app:slack":2}})"));
    EXPECT_FALSE(json["terms"][1].contains("note"));
    EXPECT_EQ(json["corrections"][0],
              nlohmann::json::parse(R"({"observedText":"飞书","targetTerm":"Lark","confidence":0.75,)"
                                    R"("contextWeights":{"app:slack":1}})"));
    EXPECT_EQ(VoicePersonalDictionary::fromJSON(json), dictionary);

    // Values are taken as they stand, without the constructors' normalisation.
    const auto raw = Term::fromJSON(nlohmann::json::parse(
        R"({"phrase":"  the ","weight":40,"aliases":[" x "],"contextWeights":{"Key":0}})"));
    EXPECT_EQ(raw.phrase(), "  the ");
    // 40 stays above the usual maximum and the zero entry survives, so code that uses such a term
    // cannot rely on the constructor's ranges.
    EXPECT_EQ(raw.weight(), 40);
    EXPECT_EQ(raw.aliases(), std::vector<std::string>{" x "});
    EXPECT_EQ(raw.contextWeights(), (VoiceDictionaryContextWeights{{"Key", 0}}));

    // These forms are wrong in one place each, starting with one that lacks contextWeights. The
    // fraction needs an explicit check, because nlohmann would convert 8.5 to 8 when asked for an
    // integer.
    const char* invalid[] = {
        R"({"phrase":"a","weight":8,"aliases":[]})",
        R"({"phrase":"a","weight":true,"aliases":[],"contextWeights":{}})",
        R"({"phrase":"a","weight":8.5,"aliases":[],"contextWeights":{}})",
        R"({"phrase":"a","weight":8,"aliases":"x","contextWeights":{}})",
        R"({"phrase":"a","weight":8,"aliases":[],"contextWeights":{"k":"1"}})",
        R"({"phrase":1,"weight":8,"aliases":[],"contextWeights":{}})",
    };
    for (const char* form : invalid) {
        SCOPED_TRACE(form);
        EXPECT_THROW((void)Term::fromJSON(nlohmann::json::parse(form)), nlohmann::json::exception);
    }
    // Confidence and context weights are required here, although the constructor has defaults for
    // both.
    EXPECT_THROW((void)Correction::fromJSON(nlohmann::json::parse(R"({"observedText":"a","targetTerm":"b"})")),
                 nlohmann::json::exception);
    // The same strictness applies one level up: both arrays must be present, while the store's
    // load accepts a file with terms alone.
    EXPECT_THROW((void)VoicePersonalDictionary::fromJSON(nlohmann::json::parse(R"({"terms":[]})")),
                 nlohmann::json::exception);
}

} // namespace
} // namespace kestrova
