/*
 * Covers the records that evaluation runs read and write. Manifests are decoded from JSON with
 * strict types, and rewrite manifests then go through a separate validation step whose order of
 * checks decides which message appears. Audio paths from a manifest are resolved against a root
 * folder and refused if they lead outside it, by dots or by links. Result rows are compared as
 * exact compact JSON, so key order and left-out fields are part of the contract.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalASRRecords.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalRewriteRecords.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

std::string compact(const json::JSON& value) { return json::compact(value); }

TEST(KestrovaEvalASRRecordsTest, DecodesEntriesStrictly) {
    // Unknown keys such as extra are ignored, and null means the same as an absent key, both in
    // the entry and inside its context.
    const auto dataset = KestrovaEvalASRDataset::decode(R"({"entries":[
        {"id":"a","audio":"zh/one.wav","humanReviewed":true,"extra":1},
        {"id":"b","audio":"two.wav","humanReviewed":false,"workflowIdentifier":null,
         "context":{"browserDomain":"example.org","focusedElementRole":null}}]})");
    ASSERT_EQ(dataset.entries.size(), 2u);
    EXPECT_FALSE(dataset.entries[0].context.has_value());
    EXPECT_FALSE(dataset.entries[0].workflowIdentifier.has_value());
    ASSERT_TRUE(dataset.entries[1].context.has_value());
    EXPECT_EQ(dataset.entries[1].context->browserDomain, std::optional<std::string>("example.org"));
    EXPECT_FALSE(dataset.entries[1].context->focusedElementRole.has_value());

    struct Case {
        const char* name;
        const char* manifest;
    };
    // Values are not converted: the text \"true\" is no boolean and 3 is no string. A context may
    // be absent or null, but a value of another type fails the whole manifest.
    const Case bad[] = {
        {"not JSON", "{"},
        {"no entries", R"({"items":[]})"},
        {"review as text", R"({"entries":[{"id":"a","audio":"x.wav","humanReviewed":"true"}]})"},
        {"missing audio", R"({"entries":[{"id":"a","humanReviewed":true}]})"},
        {"context of wrong type", R"({"entries":[{"id":"a","audio":"x","humanReviewed":true,"context":"front"}]})"},
        {"context value of wrong type",
         R"({"entries":[{"id":"a","audio":"x","humanReviewed":true,"context":{"browserDomain":3}}]})"},
    };
    for (const auto& c : bad) {
        EXPECT_THROW(KestrovaEvalASRDataset::decode(c.manifest), KestrovaEvalDecodingError) << c.name;
    }
}

TEST(KestrovaEvalASRRecordsTest, AudioPathsStayInsideTheAudioRoot) {
    struct Case {
        const char* audio;
        std::optional<std::string> expected;
    };
    // What counts is where the path ends after its dots are resolved: zh/../one.wav stays inside
    // and passes, zh/../../secret.wav climbs above the root. The root itself, reached by \".\" or
    // an empty string, is refused because an entry has to name something below it.
    const Case cases[] = {
        {"one.wav", "/data/set/one.wav"},
        {"zh/./one.wav", "/data/set/zh/one.wav"},
        {"zh/../one.wav", "/data/set/one.wav"},
        {"../secret.wav", std::nullopt},
        {"zh/../../secret.wav", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        KestrovaEvalASREntry entry{.id = "e1", .audio = c.audio, .humanReviewed = true};
        try {
            // The placeholder equals no resolved path, so a case that should be refused also fails
            // when nothing is thrown.
            EXPECT_EQ(entry.resolvedAudioPath("/data/set").string(), c.expected.value_or("<rejected>")) << c.audio;
        } catch (const KestrovaEvalCommandError& error) {
            EXPECT_FALSE(c.expected.has_value()) << c.audio;
            EXPECT_EQ(error.kind(), KestrovaEvalCommandError::Kind::invalidManifest);
            EXPECT_NE(std::string(error.what()).find("e1"), std::string::npos);
        }
    }
}

// Links are judged by where they lead: one inside the root that leads out is refused, one that stays inside is
// followed (the path returned is the file itself).
TEST(KestrovaEvalASRRecordsTest, LinksThatLeadOutOfTheAudioRootAreRefused) {
    namespace fs = std::filesystem;
    testing::TemporaryDirectory folder;
    // The private folder is a sibling of the root, which gives the links a real target outside it.
    const auto root = folder.path() / "set";
    fs::create_directories(root / "zh");
    fs::create_directories(folder.path() / "private");
    std::ofstream(root / "zh/one.wav") << "RIFF";
    std::ofstream(folder.path() / "private/secret.wav") << "RIFF";
    // A relative link target is read from the folder that holds the link, so ../private starts at
    // set and reaches the sibling folder.
    fs::create_symlink("../private/secret.wav", root / "leak.wav");
    fs::create_symlink(folder.path() / "private", root / "outside");
    fs::create_symlink("zh/one.wav", root / "alias.wav");
    fs::create_symlink("zh", root / "chinese");
    fs::create_symlink(folder.path() / "set", folder.path() / "linked-root");

    struct Case {
        const char* name;
        fs::path root;
        const char* audio;
        std::optional<fs::path> expected;
    };
    // Accepted paths come back with links followed, and the temporary folder may itself lie behind
    // a link on some systems. The expected paths therefore need the canonical root.
    const fs::path real = fs::canonical(root);
    // later.wav does not exist, yet it must be refused: the folder link has to be followed even
    // when the last part of the path cannot be. Conversely, a root reached through a link must not
    // make its own files look foreign, so root and file are compared after resolving both.
    const Case cases[] = {
        {"file link leading out", root, "leak.wav", std::nullopt},
        {"folder link leading out", root, "outside/secret.wav", std::nullopt},
        {"folder link leading out to a file not there yet", root, "outside/later.wav", std::nullopt},
        {"file link inside", root, "alias.wav", real / "zh/one.wav"},
        {"folder link inside", root, "chinese/one.wav", real / "zh/one.wav"},
        {"plain file", root, "zh/one.wav", real / "zh/one.wav"},
        {"the root itself reached through a link", folder.path() / "linked-root", "zh/one.wav", real / "zh/one.wav"},
    };
    for (const auto& c : cases) {
        KestrovaEvalASREntry entry{.id = "e1", .audio = c.audio, .humanReviewed = true};
        try {
            EXPECT_EQ(entry.resolvedAudioPath(c.root), c.expected.value_or("<refused>")) << c.name;
        } catch (const KestrovaEvalCommandError& error) {
            EXPECT_FALSE(c.expected.has_value()) << c.name;
            // The message quotes the path as written in the manifest, not the resolved target.
            EXPECT_EQ(std::string(error.what()), std::string("e1 的 audio 路径超出音频目录：") + c.audio) << c.name;
        }
    }
}

TEST(KestrovaEvalASRRecordsTest, RowsEncodeSortedWithoutAbsentKeys) {
    // Fields without a value are left out instead of written as null, and keys come in
    // alphabetical order whatever the order of the members. A failed row therefore has no
    // transcript key.
    const KestrovaEvalASRPrediction failed{.id = "a", .audio = "zh/one.wav", .latencyMs = 12, .errorType = "URLError"};
    EXPECT_EQ(compact(json::JSON(failed)), R"({"audio":"zh/one.wav","errorType":"URLError","id":"a","latencyMs":12})");
    const KestrovaEvalASRPrediction refused{.id = "a", .audio = "x.wav", .latencyMs = 5, .errorType = "ServerError",
                                            .errorMessage = "腾讯云 ASR 返回错误码 4002：authentication failed",
                                            .errorCode = 4002};
    EXPECT_EQ(compact(json::JSON(refused)),
              R"({"audio":"x.wav","errorCode":4002,"errorMessage":"腾讯云 ASR 返回错误码 4002：authentication failed",)"
              R"("errorType":"ServerError","id":"a","latencyMs":5})");
    const KestrovaEvalASRPrediction ok{.id = "b", .audio = "x.wav", .transcript = "你好", .latencyMs = 3};
    EXPECT_EQ(compact(json::JSON(ok)), R"({"audio":"x.wav","id":"b","latencyMs":3,"transcript":"你好"})");

    // Ordering and omission apply at each nested level: the first word has no stableFlag and its
    // key is missing, while the second writes 1.
    const KestrovaEvalASRBoundaryRow row{
        .id = "b",
        .audio = "x.wav",
        .segments = {{.index = 0, .startTimeMs = 0, .endTimeMs = 900, .text = "你好",
                      .words = {{.text = "你", .startTimeMs = 0, .endTimeMs = 400},
                                {.text = "好", .startTimeMs = 400, .endTimeMs = 900, .stableFlag = 1}}}}};
    EXPECT_EQ(compact(json::JSON(row)),
              R"({"audio":"x.wav","id":"b","segments":[{"endTimeMs":900,"index":0,"startTimeMs":0,"text":"你好",)"
              R"("words":[{"endTimeMs":400,"startTimeMs":0,"text":"你"},)"
              R"({"endTimeMs":900,"stableFlag":1,"startTimeMs":400,"text":"好"}]}]})");
}

// A complete entry that passes validation. Its ID r1 is reused by the duplicate case below.
constexpr const char* goodEntry =
    R"({"id":"r1","sourceText":"嗯 我们明天开会","targets":{"calm":"x","standard":"y"},)"
    R"("workflowIdentifier":"general","outputLanguage":"simplifiedChinese","humanReviewed":true})";

// Several entries must come already joined by commas. An empty string gives an empty list, which
// still decodes and so reaches validation.
std::string manifestWith(const std::string& entries) { return R"({"entries":[)" + entries + "]}"; }

// Returns the validation message, or nothing for a valid manifest. Only command errors are caught,
// so a manifest that fails to decode breaks the test instead of passing as a message.
std::optional<std::string> validationFailure(const std::string& manifest) {
    try {
        KestrovaEvalRewriteDataset::decode(manifest).validate();
    } catch (const KestrovaEvalCommandError& error) {
        EXPECT_EQ(error.kind(), KestrovaEvalCommandError::Kind::invalidManifest);
        return error.what();
    }
    return std::nullopt;
}

TEST(KestrovaEvalRewriteRecordsTest, ValidationOrderAndMessages) {
    // This entry has two faults, a repeated ID and no human review, so the message shows which
    // check runs first.
    const std::string unreviewedDuplicate = R"({"id":"r1","sourceText":"a","targets":{"calm":""},)"
                                            R"("workflowIdentifier":"general","outputLanguage":"english","humanReviewed":false})";
    struct Case {
        const char* name;
        std::string manifest;
        std::optional<std::string> expected;
    };
    // Review, source text and targets share one message, so the ID at its start is what points to
    // the entry. An empty target text passes, since calm with \"\" gets as far as the language
    // check; an empty set of targets does not. Languages are given by name, not by code such as
    // zh, and variant names are case-sensitive.
    const Case cases[] = {
        {"valid", manifestWith(goodEntry), std::nullopt},
        {"empty", manifestWith(""), "Rewrite manifest 为空"},
        {"duplicate before review", manifestWith(std::string(goodEntry) + "," + unreviewedDuplicate),
         "Rewrite manifest 包含重复 ID"},
        {"not reviewed", manifestWith(R"({"id":"r2","sourceText":"a","targets":{"calm":""},"workflowIdentifier":"g",)"
                                      R"("outputLanguage":"english","humanReviewed":false})"),
         "r2 缺少人工复核、原文、工作流或 target"},
        {"blank source", manifestWith(R"({"id":"r3","sourceText":"  \n","targets":{"calm":""},"workflowIdentifier":"g",)"
                                      R"("outputLanguage":"english","humanReviewed":true})"),
         "r3 缺少人工复核、原文、工作流或 target"},
        {"no targets", manifestWith(R"({"id":"r4","sourceText":"a","targets":{},"workflowIdentifier":"g",)"
                                    R"("outputLanguage":"english","humanReviewed":true})"),
         "r4 缺少人工复核、原文、工作流或 target"},
        {"language code", manifestWith(R"({"id":"r5","sourceText":"a","targets":{"calm":""},"workflowIdentifier":"g",)"
                                       R"("outputLanguage":"zh","humanReviewed":true})"),
         "不支持的 outputLanguage：zh"},
        {"capitalised variant", manifestWith(R"({"id":"r6","sourceText":"a","targets":{"Calm":""},"workflowIdentifier":"g",)"
                                             R"("outputLanguage":"english","humanReviewed":true})"),
         "不支持的 Rewrite variant：Calm"},
    };
    for (const auto& c : cases) EXPECT_EQ(validationFailure(c.manifest), c.expected) << c.name;

    // Wrong or null value types stop at decoding, before validate could report them, and raise the
    // decoding error type.
    EXPECT_THROW(KestrovaEvalRewriteDataset::decode(manifestWith(R"({"id":"r","sourceText":"a","targets":{"calm":1},)"
                                                                 R"("workflowIdentifier":"g","outputLanguage":"english","humanReviewed":true})")),
                 KestrovaEvalDecodingError);
    EXPECT_THROW(KestrovaEvalRewriteDataset::decode(manifestWith(R"({"id":"r","sourceText":null,"targets":{"calm":""},)"
                                                                 R"("workflowIdentifier":"g","outputLanguage":"english","humanReviewed":true})")),
                 KestrovaEvalDecodingError);
}

TEST(KestrovaEvalRewriteRecordsTest, VariantNamesMapOntoStyles) {
    struct Case {
        const char* variant;
        VoiceRewriteStyle style;
    };
    // Several names share a style: faithful, standard and general all map to standard. Renaming an
    // alias would make manifests that use it fail.
    const Case cases[] = {
        {"faithful", VoiceRewriteStyle::standard},       {"standard", VoiceRewriteStyle::standard},
        {"general", VoiceRewriteStyle::standard},        {"socialExpert", VoiceRewriteStyle::socialExpert},
        {"social", VoiceRewriteStyle::socialExpert},     {"amplifiedSpokesperson", VoiceRewriteStyle::amplifiedSpokesperson},
        {"amplified", VoiceRewriteStyle::amplifiedSpokesperson}, {"calm", VoiceRewriteStyle::calm},
    };
    for (const auto& c : cases) EXPECT_EQ(KestrovaEvalRewriteVariants::rewriteStyle(c.variant), c.style) << c.variant;
    // Names are matched exactly, without trimming, so a trailing space makes one unknown, and an
    // unknown name throws instead of falling back to a default style.
    EXPECT_THROW(KestrovaEvalRewriteVariants::rewriteStyle("standard "), KestrovaEvalCommandError);

    // A failed rewrite keeps its ID and variant, so the row can still be matched to the target it
    // was meant for.
    const KestrovaEvalRewritePrediction failed{.id = "r1", .variant = "calm", .latencyMs = 5, .errorType = "DeepSeekFinalRewriteError"};
    EXPECT_EQ(compact(json::JSON(failed)),
              R"({"errorType":"DeepSeekFinalRewriteError","id":"r1","latencyMs":5,"variant":"calm"})");
}

} // namespace
} // namespace kestrova
