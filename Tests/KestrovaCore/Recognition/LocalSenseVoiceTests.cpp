/*
 * Pins the values exchanged with the local SenseVoice transcriber: language codes, file locations,
 * the argument list passed to the Python script, and the JSON text read back from it. A
 * configuration combines a language, a base folder, the number-formatting switch and a thread
 * count, and derives its paths and arguments from them. The output reader then either returns
 * trimmed text or throws an invalidJSON error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KestrovaCore/Recognition/LocalSenseVoiceTranscriptionConfiguration.h"
#include "KestrovaCore/Recognition/SenseVoiceTranscriptionOutput.h"
#include "KestrovaCore/Recognition/SpeechRecognitionLanguage.h"
#include "Support/TemporaryDirectory.h"

namespace kestrova {
namespace {

using Configuration = LocalSenseVoiceTranscriptionConfiguration;
using Language = SpeechRecognitionLanguage;

TEST(SpeechRecognitionLanguage, RowsAndRawValues) {
    EXPECT_EQ(fromRawValue<Language>("simplifiedChinese"), Language::simplifiedChinese);
    EXPECT_EQ(fromRawValue<Language>("englishUS"), Language::englishUS);
    // Raw values match exactly, including case. The locale identifier zh_CN is a separate mapping
    // and is not accepted as a raw value.
    for (const char* other : {"EnglishUS", "englishus", "english", "", "zh_CN"}) {
        EXPECT_EQ(fromRawValue<Language>(other), std::nullopt) << other;
    }
    EXPECT_EQ(allCases<Language>(), (std::array<Language, 2>{Language::simplifiedChinese, Language::englishUS}));
    EXPECT_EQ(localeIdentifier(Language::simplifiedChinese), "zh_CN");
    EXPECT_EQ(localeIdentifier(Language::englishUS), "en_US");
    EXPECT_EQ(menuTitle(Language::simplifiedChinese), "中文");
    EXPECT_EQ(menuTitle(Language::englishUS), "English");
    // Chinese maps to automatic detection, not to a fixed code, while English is forced to en.
    EXPECT_EQ(senseVoiceLanguageCode(Language::simplifiedChinese), "auto");
    EXPECT_EQ(senseVoiceLanguageCode(Language::englishUS), "en");
}

TEST(LocalSenseVoiceTranscriptionConfiguration, PathsUnderTheBaseFolder) {
    testing::TemporaryDirectory folder;
    auto environment = folder.isolatedEnvironment();
    environment["HOME"] = (folder.path() / "home with spaces").string();
    // With XDG_DATA_HOME gone, the base folder has to come from HOME plus .local/share. The space
    // in HOME must survive unescaped.
    environment.erase("XDG_DATA_HOME");
    const auto base = Configuration::defaultBaseDirectory(environment);
    EXPECT_EQ(base, folder.path() / "home with spaces/.local/share/Kestrova/SenseVoice");
    EXPECT_EQ(Configuration::defaultBaseDirectory(folder.isolatedEnvironment()),
              folder.path() / "home/.local/share/Kestrova/SenseVoice");

    const Configuration configuration(Language::simplifiedChinese, base, true, 4);
    const auto model = base / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";
    EXPECT_EQ(configuration.pythonExecutableURL(), base / ".venv/bin/python");
    EXPECT_EQ(configuration.modelDirectoryURL(), model);
    EXPECT_EQ(configuration.modelURL(), model / "model.int8.onnx");
    EXPECT_EQ(configuration.tokensURL(), model / "tokens.txt");
}

// The count is one script path, three flag and value pairs for model, tokens and wave, and three
// more pairs in the tail: 1 + 6 + 6 = 13. Thread counts below one are raised to one, so 0 and -3
// both give "1".
TEST(LocalSenseVoiceTranscriptionConfiguration, ThirteenArguments) {
    struct Case {
        const char* name;
        Language language;
        bool itn;
        int threads;
        std::vector<std::string> tail;
    };
    const std::filesystem::path base = "/data/Sense Voice";
    const std::string model = "/data/Sense Voice/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";
    const Case cases[] = {
        {"English, no ITN, 2 threads", Language::englishUS, false, 2,
         {"--language", "en", "--use-itn", "0", "--num-threads", "2"}},
        {"Chinese, ITN, 4 threads", Language::simplifiedChinese, true, 4,
         {"--language", "auto", "--use-itn", "1", "--num-threads", "4"}},
        {"zero threads become one", Language::simplifiedChinese, true, 0,
         {"--language", "auto", "--use-itn", "1", "--num-threads", "1"}},
        {"negative threads become one", Language::englishUS, true, -3,
         {"--language", "en", "--use-itn", "1", "--num-threads", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Configuration configuration(c.language, base, c.itn, c.threads);
        // The wave path holds spaces and a semicolon on purpose. It must stay one unquoted list
        // element, because added quotes would become part of the file name when arguments are
        // passed as a list.
        std::vector<std::string> expected = {"/app/Sense Voice Transcriber.py", "--model", model + "/model.int8.onnx",
                                             "--tokens", model + "/tokens.txt", "--wave", "/tmp/a b;rm -rf x.wav"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        const auto arguments =
            configuration.pythonArguments("/app/Sense Voice Transcriber.py", "/tmp/a b;rm -rf x.wav");
        EXPECT_EQ(arguments, expected);
        EXPECT_EQ(arguments.size(), 13u);
    }
    // The accepted thread count is also what the field stores, and 8 shows that it is not lowered
    // to the 4 used above.
    EXPECT_EQ(Configuration(Language::englishUS, base, true, 1).numThreads, 1);
    EXPECT_EQ(Configuration(Language::englishUS, base, true, 8).numThreads, 8);
}

TEST(SenseVoiceTranscriptionOutput, ReadsTheTextMember) {
    // Inside the raw string, \n is a JSON escape, so the newline exists only after parsing.
    // Trimming must therefore act on the decoded text, and the inner space stays.
    EXPECT_EQ(SenseVoiceTranscriptionOutput::transcribedText(R"({"text":"  你好 world \n"})"), "你好 world");
    // Empty text is a valid result, not an error, and other members are ignored.
    EXPECT_EQ(SenseVoiceTranscriptionOutput::transcribedText(R"({"lang":"zh","text":"","timestamps":[0.1]})"), "");
    EXPECT_EQ(SenseVoiceTranscriptionOutput::transcribedText("\n{\"text\":\"ok\"}\n"), "ok");
    for (const char* bad : {"", "not json", "[]", R"({"txt":"a"})", R"({"text":5})", R"({"text":null})", "\"text\""}) {
        SCOPED_TRACE(bad);
        // A try block is used so that the error's kind can be read, not just its type. ADD_FAILURE
        // records the miss and lets the remaining inputs run.
        try {
            SenseVoiceTranscriptionOutput::transcribedText(bad);
            ADD_FAILURE() << "accepted";
        } catch (const SenseVoiceTranscriptionOutput::Error& error) {
            EXPECT_EQ(error.kind(), SenseVoiceTranscriptionOutput::Error::Kind::invalidJSON);
        }
    }
}

} // namespace
} // namespace kestrova
