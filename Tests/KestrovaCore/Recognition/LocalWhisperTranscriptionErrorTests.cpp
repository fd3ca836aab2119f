/*
 * Checks the wording and equality of transcription errors in both interface languages. A
 * description can be asked for in a given language, or without one, in which case the language
 * comes from the process-wide user defaults. The second test swaps those defaults for an in-memory
 * store and so has to put them back.
 */
#include <gtest/gtest.h>

#include <memory>

#include "KestrovaCore/Recognition/LocalWhisperTranscriptionError.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRError.h"
#include "KestrovaPlatform/Base/UserDefaults.h"

namespace kestrova {
namespace {

using Error = LocalWhisperTranscriptionError;

TEST(LocalWhisperTranscriptionError, DescriptionsAndEquality) {
    struct Case {
        const char* name;
        Error error;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {"timed out", Error::transcriptionTimedOut(20.0), "Local transcription timed out.",
         "本地转写超时。首次使用需要下载模型，请确认网络稳定后再试。"},
        {"already running", Error::alreadyRunning(), "Local transcription is already running.", "本地转写已经在运行。"},
        {"microphone", Error::microphonePermissionMissing(), "Allow microphone access first.",
         "请先允许 Kestrova 使用麦克风。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.errorDescription(VoiceInterfaceLanguage::english), c.english);
        EXPECT_EQ(c.error.errorDescription(VoiceInterfaceLanguage::simplifiedChinese), c.chinese);
        // what() takes no language, and here it matches the English text.
        EXPECT_STREQ(c.error.what(), c.english);
    }
    // The timeout length is kept in the error although the message leaves it out. It counts for
    // equality, so timeouts of 20 and 1 seconds differ despite reading the same.
    EXPECT_EQ(Error::transcriptionTimedOut(20.0).seconds(), 20.0);
    EXPECT_EQ(Error::transcriptionTimedOut(20.0), Error::transcriptionTimedOut(20.0));
    EXPECT_NE(Error::transcriptionTimedOut(20.0), Error::transcriptionTimedOut(1.0));
    EXPECT_NE(Error::alreadyRunning(), Error::microphonePermissionMissing());
}

// Errors shown without a language follow the preference stored at the moment they are described.
TEST(LocalWhisperTranscriptionError, DescriptionsFollowTheStoredInterfaceLanguage) {
    // Installed for this test only; the real defaults file is never opened.
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    setStandardUserDefaults(defaults);
    // The destructor clears the override on every way out of the test, including an exception, so
    // later tests in the same process don't inherit this store.
    struct Restore {
        ~Restore() { setStandardUserDefaults(nullptr); }
    } restore;
    // Both errors are created before a language is stored and reused after the switch. Text fixed
    // at construction would fail the second pair of checks.
    const auto error = Error::alreadyRunning();
    const auto urlError = TencentCloudRealtimeASRError::invalidSignedURL();

    defaults->setString("selectedInterfaceLanguage", "english");
    EXPECT_EQ(error.errorDescription(), "Local transcription is already running.");
    EXPECT_EQ(urlError.errorDescription(), "Failed to generate the Tencent Cloud ASR URL.");
    defaults->setString("selectedInterfaceLanguage", "simplifiedChinese");
    EXPECT_EQ(error.errorDescription(), "本地转写已经在运行。");
    EXPECT_EQ(urlError.errorDescription(), "腾讯云 ASR 签名地址生成失败。");
}

} // namespace
} // namespace kestrova
