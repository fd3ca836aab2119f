/*
 * Covers the command-line parsers of the two evaluation commands, ASR and rewrite. Arguments, a
 * working folder and an environment go in; out come resolved paths and flags, or an error whose
 * text is meant for the user. Failure cases pass through one helper that turns the thrown error
 * into text, while the success cases look at the parsed fields. The two parsers differ in places,
 * such as blank system names and a missing command flag.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalASROptions.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalRewriteOptions.h"

namespace kestrova {
namespace {

// A fixed folder and HOME keep the expected paths independent of the machine that runs the tests.
const std::filesystem::path workingFolder = "/work/folder";
const Environment environment{{"HOME", "/home/tester"}};
using Args = std::vector<std::string>;

// The parsers receive the program path as the first argument, so the cases can list just what
// follows it.
Args withProgram(Args rest) {
    rest.insert(rest.begin(), "/usr/bin/kestrova");
    return rest;
}

// The text a failing parse carries, or none when it succeeded.
template <typename Parse>
std::optional<std::string> failureText(Parse parse) {
    // Help is thrown as the same kind of error as a real mistake, so the kind check holds for it
    // too. An exception of another type escapes and fails the test.
    try {
        parse();
    } catch (const KestrovaEvalCommandError& error) {
        EXPECT_EQ(error.kind(), KestrovaEvalCommandError::Kind::invalidArguments);
        return error.localizedDescription();
    }
    return std::nullopt;
}

TEST(KestrovaEvalASROptionsTest, UsageTextIsTwelveLinesOf621Bytes) {
    // Sizes are UTF-8 bytes, not characters. Eleven newlines with none at the end make twelve
    // lines, so adding a final newline breaks both the size and the count.
    const auto& usage = KestrovaEvalASROptions::usageText();
    EXPECT_EQ(usage.size(), 621u);
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 11);
    EXPECT_NE(usage.back(), '\n');
    EXPECT_NE(usage.find("    --dictionary \"~/Library/Application Support/Kestrova/PersonalDictionary.json\" \\\n"),
              std::string::npos);
}

TEST(KestrovaEvalASROptionsTest, FailuresCarryTheirMessages) {
    const std::string missing =
        "ASR 评测必须提供 manifest、dictionary、output 和 system name。\n" + KestrovaEvalASROptions::usageText();
    struct Case {
        const char* name;
        Args arguments;
        std::string expected;
    };
    // Arguments are read from left to right and the first problem is the one reported, which is
    // why --bogus wins over a later --help. An option takes the next argument as its value even if
    // it looks like an option: --output swallows --manifest, and m.json is then unknown. Missing
    // required options are noticed after the whole list has been read, so a trailing -h comes
    // first.
    const Case cases[] = {
        {"no flag", {"asr", "--manifest", "m"}, "缺少 --kestrova-eval"},
        {"flag last", {"--kestrova-eval"}, "ASR 评测命令格式错误"},
        {"other task", {"--kestrova-eval", "rewrite"}, "ASR 评测命令格式错误"},
        {"confirm between flag and task", {"--kestrova-eval", "--confirm-live-api-costs", "asr"}, "ASR 评测命令格式错误"},
        {"only the task", {"--kestrova-eval", "asr"}, missing},
        {"second flag", {"--kestrova-eval", "asr", "--kestrova-eval"}, "未知 ASR 评测参数：--kestrova-eval"},
        {"value taken verbatim", {"--kestrova-eval", "asr", "--output", "--manifest", "m.json"},
         "未知 ASR 评测参数：m.json"},
        {"missing value", {"--kestrova-eval", "asr", "--manifest", "m", "--boundary-output"},
         "--boundary-output 缺少值"},
        {"empty system name", {"--kestrova-eval", "asr", "--manifest", "m", "--dictionary", "d", "--output", "o",
                               "--system-name", ""}, missing},
        {"help after all options", {"--kestrova-eval", "asr", "--manifest", "m", "--dictionary", "d", "--output",
                                    "o", "-h"}, KestrovaEvalASROptions::usageText()},
        {"unknown before help", {"--kestrova-eval", "asr", "--bogus", "--help"}, "未知 ASR 评测参数：--bogus"},
    };
    for (const auto& c : cases) {
        const auto text = failureText([&] { KestrovaEvalASROptions::parse(withProgram(c.arguments), workingFolder, environment); });
        EXPECT_EQ(text, std::optional<std::string>(c.expected)) << c.name;
    }
}

TEST(KestrovaEvalASROptionsTest, ResolvesPathsAndFlags) {
    // The second --manifest replaces the first. Paths are normalised without their dot parts,
    // relative ones start from the working folder, and ~ becomes HOME from the environment passed
    // in.
    const auto options = KestrovaEvalASROptions::parse(
        withProgram({"--confirm-live-api-costs", "--kestrova-eval", "asr", "--manifest", "a.json", "--manifest",
                     "data/set/../set/manifest.json", "--dictionary", "~/dict.json", "--output", "/out/./p.jsonl",
                     "--system-name", " "}),
        workingFolder, environment);
    EXPECT_EQ(options.manifestURL, "/work/folder/data/set/manifest.json");
    // With no --audio-root, the folder of the manifest serves as the root.
    EXPECT_EQ(options.audioRootURL, "/work/folder/data/set");
    EXPECT_EQ(options.dictionaryURL, "/home/tester/dict.json");
    EXPECT_EQ(options.outputURL, "/out/p.jsonl");
    EXPECT_FALSE(options.boundaryOutputURL.has_value());
    // A single space is accepted as a name here, although an empty one is refused; the rewrite
    // parser trims instead.
    EXPECT_EQ(options.systemName, " ");
    EXPECT_FALSE(options.confirmedLiveAPICosts) << "a flag before --kestrova-eval is not looked at";

    const auto withRoot = KestrovaEvalASROptions::parse(
        withProgram({"--kestrova-eval", "asr", "--manifest", "m.json", "--dictionary", "d", "--output", "o",
                     "--audio-root", "../audio", "--boundary-output", "b/x.jsonl", "--confirm-live-api-costs"}),
        workingFolder, environment);
    // The audio root is resolved against the working folder, not the manifest: ../audio from
    // /work/folder is /work/audio.
    EXPECT_EQ(withRoot.audioRootURL, "/work/audio");
    EXPECT_EQ(withRoot.boundaryOutputURL, std::optional<std::filesystem::path>("/work/folder/b/x.jsonl"));
    EXPECT_EQ(withRoot.systemName, "candidate");
    EXPECT_TRUE(withRoot.confirmedLiveAPICosts);
}

TEST(KestrovaEvalRewriteOptionsTest, FailuresCarryTheirMessages) {
    const std::string missing = "必须提供 --manifest、--output 和非空 system name。\n" + KestrovaEvalRewriteOptions::usageText();
    struct Case {
        const char* name;
        Args arguments;
        std::string expected;
    };
    // The name is trimmed before the check for emptiness, so \" \\n \" fails like a missing
    // option. In the last case --manifest takes --output as its path, which leaves no output.
    const Case cases[] = {
        {"flag last", {"--kestrova-eval"}, "评测命令目前支持：--kestrova-eval rewrite"},
        {"misspelt task", {"--kestrova-eval", "rewirte", "--manifest", "m"}, "评测命令目前支持：--kestrova-eval rewrite"},
        {"task alone", {"--kestrova-eval", "rewrite"}, missing},
        {"help", {"--kestrova-eval", "rewrite", "--help"}, KestrovaEvalRewriteOptions::usageText()},
        {"manifest last", {"--kestrova-eval", "rewrite", "--manifest"}, "--manifest 缺少路径"},
        {"output last", {"--kestrova-eval", "rewrite", "--output"}, "--output 缺少路径"},
        {"name last", {"--kestrova-eval", "rewrite", "--system-name"}, "--system-name 缺少名称"},
        {"unknown", {"--kestrova-eval", "rewrite", "--verbose"}, "未知评测参数：--verbose"},
        {"blank name", {"--kestrova-eval", "rewrite", "--manifest", "m", "--output", "o", "--system-name", " \n "},
         missing},
        {"output missing", {"--kestrova-eval", "rewrite", "--manifest", "--output"}, missing},
    };
    for (const auto& c : cases) {
        const auto text =
            failureText([&] { KestrovaEvalRewriteOptions::parse(withProgram(c.arguments), workingFolder, environment); });
        EXPECT_EQ(text, std::optional<std::string>(c.expected)) << c.name;
    }
}

TEST(KestrovaEvalRewriteOptionsTest, ParsesOptionsAndIgnoresLaterFlags) {
    // With no --kestrova-eval flag the result is empty and nothing is thrown, unlike the ASR
    // parser, which reports the missing flag as an error.
    EXPECT_FALSE(KestrovaEvalRewriteOptions::parse(withProgram({"rewrite"}), workingFolder, environment));
    const auto options = KestrovaEvalRewriteOptions::parse(
        withProgram({"--kestrova-eval", "rewrite", "--manifest", "--output", "--output", "out/two/p.jsonl",
                     "--system-name", "  mine  ", "--confirm-live-api-costs"}),
        workingFolder, environment);
    ASSERT_TRUE(options);
    // The first --output is the value of --manifest and becomes a file name; the second one is
    // read as the option.
    EXPECT_EQ(options->manifestURL, "/work/folder/--output");
    EXPECT_EQ(options->outputURL, "/work/folder/out/two/p.jsonl");
    EXPECT_EQ(options->systemName, "mine");
    EXPECT_TRUE(options->confirmedLiveAPICosts);
    const auto& usage = KestrovaEvalRewriteOptions::usageText();
    // Pinned at both ends: the command line to type, and the closing note that no request is sent
    // without explicit cost confirmation.
    EXPECT_TRUE(usage.starts_with("用法：\n  KestrovaApp --kestrova-eval rewrite \\\n    --manifest "));
    EXPECT_TRUE(usage.ends_with("--confirm-live-api-costs\n\n说明：该命令会逐条调用当前配置的 Rewrite API。没有显式费用确认时不会发起任何请求。"));
}

} // namespace
} // namespace kestrova
