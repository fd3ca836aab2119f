/*
 * Checks that dictionary repair of a text gives exact results, first against hand-written
 * expectations and then against a plain reference implementation on random input. The dictionaries
 * for the case table and the random rounds come from rawDictionary, which goes through JSON so
 * that one-character or odd patterns reach the protector. The table holds the protector and the
 * reference to the same literals, and that agreement is what lets the reference serve as the
 * oracle in the random test, where no expected text is written down. Corrections take effect
 * before canonical terms, so the output of one can be recased by the other.
 */
#include "KestrovaCore/Dictionary/VoicePersonalDictionaryTextProtector.h"

#include <random>

#include <gtest/gtest.h>

#include "KestrovaCore/Dictionary/DictionaryTestPrinters.h"
#include "KestrovaCore/Dictionary/ProtectorReference.h"

namespace kestrova {
namespace {

using Protector = VoicePersonalDictionaryTextProtector;
using Term = VoicePersonalDictionaryTerm;
using Correction = VoicePersonalDictionaryCorrection;

// Builds a dictionary as it stands, without the constructor's validation, so any pattern can be tried.
VoicePersonalDictionary rawDictionary(const std::vector<std::string>& phrases,
                                      const std::vector<std::pair<std::string, std::string>>& corrections) {
    // Both arrays are created up front, so an empty phrase or correction list still yields a
    // document with both keys present.
    nlohmann::json json{{"terms", nlohmann::json::array()}, {"corrections", nlohmann::json::array()}};
    for (const auto& phrase : phrases) {
        // Weight, aliases and context weights are the same for each phrase, so the phrase text and
        // its position in the list are all that differ between terms.
        json["terms"].push_back({{"phrase", phrase}, {"weight", 8}, {"aliases", nlohmann::json::array()},
                                 {"contextWeights", nlohmann::json::object()}});
    }
    for (const auto& [observed, target] : corrections) {
        json["corrections"].push_back({{"observedText", observed}, {"targetTerm", target}, {"confidence", 1.0},
                                       {"contextWeights", nlohmann::json::object()}});
    }
    return VoicePersonalDictionary::fromJSON(json);
}

TEST(VoicePersonalDictionaryTextProtector, RepairsSpellingsOnWordBoundaries) {
    struct Case {
        const char* name;
        std::vector<std::string> terms;
        std::vector<std::pair<std::string, std::string>> corrections;
        std::string text;
        std::string expected;
    };
    // Two rows show the chaining. "Get Hub" becomes "github" through the correction and then
    // "GitHub" through the term. With "++" corrected to "plus", "c++" turns into "cplus", so the
    // term "C++" finds nothing left to match. The guards look at ASCII letters, digits and
    // underscores next to a match: "ai_model" stays as it is while "ai-based" is repaired.
    const Case cases[] = {
        {"canonical casing", {"GitHub"}, {}, "i pushed to github today, GITHUB too", "i pushed to GitHub today, GitHub too"},
        {"ASCII letter after the match", {"Go"}, {}, "going to go.", "going to Go."},
        {"underscore and hyphen", {"AI"}, {}, "ai_model and ai-based", "ai_model and AI-based"},
        {"digits guard too", {"K8s"}, {}, "k8s2 and 2k8s and k8s", "k8s2 and 2k8s and K8s"},
        {"Chinese neighbours are boundaries", {"Lark", "飞书"}, {}, "用lark和飞书群", "用Lark和飞书群"},
        {"Chinese term inside Chinese text", {"飞书"}, {{"飞书群", "飞书"}}, "发到飞书群里", "发到飞书里"},
        {"single characters are never applied", {"C"}, {{"x", "Xcode"}}, "c and x", "c and x"},
        {"no letter means no guards", {"C++"}, {{"++", "plus"}}, "a++b and c++", "aplusb and cplus"},
        {"regex specials are literal", {"Node.js"}, {}, "nodexjs and node.js", "nodexjs and Node.js"},
        {"plus sign is literal", {"C++"}, {}, "cc and c++", "cc and C++"},
        {"correction then canonical term", {"GitHub"}, {{"get hub", "github"}}, "open Get Hub now",
         "open GitHub now"},
        {"backslash and dollar inserted as written", {}, {{"cash sign", "$1 \\n"}}, "the cash sign", "the $1 \\n"},
        {"earlier pass feeds a later one", {"VS Code", "Code"}, {{"vs", "VS Code"}}, "vs", "VS Code"},
        {"non-overlapping left to right", {}, {{"+-+", "X"}}, "+-+-+", "X-+"},
        {"empty text", {"GitHub"}, {}, "", ""},
        {"empty dictionary", {}, {}, "github", "github"},
        {"non-ASCII case folding", {"Ärger"}, {}, "ÄRGER ärger", "Ärger Ärger"},
        {"text made simple again", {"straße"}, {}, "STRASSE und strasse", "straße und straße"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dictionary = rawDictionary(c.terms, c.corrections);
        // The two checks are separate so that a failure shows whether the protector, the reference
        // or both left the expected text.
        EXPECT_EQ(Protector::protect(c.text, dictionary), c.expected);
        EXPECT_EQ(testing::referenceProtect(c.text, dictionary), c.expected);
    }
}

TEST(VoicePersonalDictionaryTextProtector, ValidatedDictionaryFromTheConstructor) {
    // The constructor path is used here instead of rawDictionary. The second correction names its
    // target in lower case, yet the result must carry the term's casing, "Kubernetes". It also
    // matches directly between Chinese characters, with no spaces around it.
    const VoicePersonalDictionary dictionary({Term("Kubernetes", 8), Term("DeepSeek", 8)},
                                             {Correction("deep seek", "DeepSeek"), Correction("酷伯内提斯", "kubernetes")});
    EXPECT_EQ(Protector::protect("用 deep seek 部署到酷伯内提斯和KUBERNETES", dictionary),
              "用 DeepSeek 部署到Kubernetes和Kubernetes");
}

TEST(VoicePersonalDictionaryTextProtector, InvalidUTF8ComesOutReplacedOnlyWhenAPassRuns) {
    const std::string text = "bad \xff byte github";
    // The byte 0xFF cannot occur in valid UTF-8. "GitHub" is long enough to be applied, so its
    // pass runs and the byte comes out as U+FFFD.
    EXPECT_EQ(Protector::protect(text, rawDictionary({"GitHub"}, {})), "bad \uFFFD byte GitHub");
    // A one-character term is not applied, so no pass runs and the text must come back byte for
    // byte, with 0xFF still in it.
    EXPECT_EQ(Protector::protect(text, rawDictionary({"G"}, {})), text);
    EXPECT_EQ(Protector::protect(text, rawDictionary({"GitHub"}, {})),
              testing::referenceProtect(text, rawDictionary({"GitHub"}, {})));
}

// Random texts and dictionaries over a shared vocabulary full of the cases that matter: case variants, ASCII and
// Chinese neighbours, underscores, regex specials, one-character patterns, non-ASCII letters that fold (ß, Kelvin
// sign, long s, Turkish dotted I), replacements that feed later passes.
TEST(VoicePersonalDictionaryTextProtector, MatchesThePlainPassByPassReplacement) {
    // Entries are joined with nothing between them, so the spaces and punctuation in this list are
    // what create word boundaries. Neighbours such as "x1" and "go" fuse into "x1go", which
    // exercises the guards. Each entry is valid UTF-8, and so is any concatenation; keep it that
    // way, since dump() throws on invalid UTF-8 by default.
    const std::vector<std::string> vocabulary{
        "github", "GitHub", "GITHUB", "get hub", "go", "Go", "going", "ai", "AI", "ai_model", "k8s", "K8s",
        "node.js", "Node.js", "c++", "C++", "++", "飞书", "飞书群", "Lark", "lark", "微信", "WeChat", "deep seek",
        "DeepSeek", "vs", "VS Code", "code", "a", "x", "ß", "SS", "ss", "straße", "STRASSE", "\u212Aube", "kube",
        "\u017Fs", "İstanbul", "istanbul", "$1", "\\n", "a.b", "a*b", "(x)", "é", "e\u0301", "Ä", "ä", "😀", "_",
        "-", ".", " ", "  ", "，", "。", "的", "用", "发到", "123", "1", "x1", "fi", "\uFB01",
    };
    // The fixed seed makes a failing round repeatable with the same build. The standard fixes the
    // output of mt19937 but not that of uniform_int_distribution, so another standard library may
    // produce different texts.
    std::mt19937 random(20261213);
    auto pick = [&](std::size_t count) {
        std::uniform_int_distribution<std::size_t> index(0, vocabulary.size() - 1);
        std::string result;
        for (std::size_t i = 0; i < count; ++i) result += vocabulary[index(random)];
        return result;
    };
    // The lower bound of 1 keeps patterns and replacements from being empty, while the two ranges
    // below start at 0 so that empty dictionaries and empty texts also occur.
    std::uniform_int_distribution<std::size_t> small(1, 3);
    std::uniform_int_distribution<std::size_t> terms(0, 12);
    std::uniform_int_distribution<std::size_t> words(0, 40);
    for (int round = 0; round < 1500; ++round) {
        std::vector<std::string> phrases;
        std::vector<std::pair<std::string, std::string>> corrections;
        for (std::size_t i = terms(random); i > 0; --i) phrases.push_back(pick(small(random)));
        // C++ leaves the evaluation order of the two arguments open, so the compiler decides which
        // of the two picks is drawn first. Both come from the same vocabulary, so either order
        // gives a usable correction.
        for (std::size_t i = terms(random); i > 0; --i) corrections.emplace_back(pick(small(random)), pick(small(random)));
        const auto dictionary = rawDictionary(phrases, corrections);
        const std::string text = pick(words(random));
        const std::string expected = testing::referenceProtect(text, dictionary);
        const std::string actual = Protector::protect(text, dictionary);
        // The first mismatch ends the test with its whole input printed, which is enough to turn
        // the round into a fixed row of the case table above.
        if (actual != expected) {
            ADD_FAILURE() << "round " << round << "\ntext: " << text << "\ndictionary: " << dictionary.toJSON().dump()
                          << "\nexpected: " << expected << "\nactual:   " << actual;
            return;
        }
    }
}

} // namespace
} // namespace kestrova
