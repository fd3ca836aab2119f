/*
 * Checks the error type's user-facing texts in English and Simplified Chinese, and its identity as
 * a value. Errors are built through the named factories, then asked for a description per
 * language, for their payload, and for equality with other errors.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Rewriting/DeepSeekFinalRewriteError.h"

namespace kestrova {
namespace {

// Status and body appear in the text for HTTP errors only. The two rejection cases drop their
// reason and share the wording of an invalid response, so the reason has to be read through its
// accessor.
TEST(DeepSeekFinalRewriteErrorTests, DescriptionsComeFromTheInterfaceTextsInBothLanguages) {
    struct Case {
        const char* name;
        DeepSeekFinalRewriteError error;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {"http error", DeepSeekFinalRewriteError::httpError(429, "Too Many Requests"),
         "DeepSeek request failed (429): Too Many Requests", "DeepSeek 请求失败（429）：Too Many Requests"},
        {"translation rejected", DeepSeekFinalRewriteError::translationQualityRejected("language_mismatch"),
         "DeepSeek returned an invalid response.", "DeepSeek 返回格式异常。"},
        {"rewrite rejected", DeepSeekFinalRewriteError::rewriteQualityRejected("insufficient_cleanup"),
         "DeepSeek returned an invalid response.", "DeepSeek 返回格式异常。"},
        {"missing key", DeepSeekFinalRewriteError::missingAPIKey(), "DeepSeek API key is missing.",
         "DeepSeek API Key 未配置。"},
        {"invalid response", DeepSeekFinalRewriteError::invalidResponse(), "DeepSeek returned an invalid response.",
         "DeepSeek 返回格式异常。"},
        {"empty rewrite", DeepSeekFinalRewriteError::emptyRewrite(), "DeepSeek returned no usable text.",
         "DeepSeek 未返回有效整理文本。"},
    };
    for (const auto& c : cases) {
        // Tags both language checks with the row's name, so a failure in either one shows which
        // error it belongs to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.errorDescription(VoiceInterfaceLanguage::english), c.english);
        EXPECT_EQ(c.error.errorDescription(VoiceInterfaceLanguage::simplifiedChinese), c.chinese);
    }
}

TEST(DeepSeekFinalRewriteErrorTests, PayloadsBelongToTheirCasesAndTakePartInEquality) {
    const auto http = DeepSeekFinalRewriteError::httpError(503, "busy");
    EXPECT_EQ(http.errorCase(), DeepSeekFinalRewriteError::Case::httpError);
    EXPECT_EQ(http.statusCode(), 503);
    EXPECT_EQ(http.body(), "busy");
    EXPECT_EQ(DeepSeekFinalRewriteError::rewriteQualityRejected("r").reason(), "r");
    EXPECT_EQ(http, DeepSeekFinalRewriteError::httpError(503, "busy"));
    // Equality covers the payload: the same case and body with 502 instead of 503 is a different
    // error.
    EXPECT_FALSE(http == DeepSeekFinalRewriteError::httpError(502, "busy"));
    // The shared reason "a" is not enough, because the case itself is compared too.
    EXPECT_FALSE(DeepSeekFinalRewriteError::rewriteQualityRejected("a") ==
                 DeepSeekFinalRewriteError::translationQualityRejected("a"));
    // The what() text names just the case, without status or body, and is separate from the
    // localised description.
    EXPECT_STREQ(http.what(), "DeepSeekFinalRewriteError.httpError");
}

} // namespace
} // namespace kestrova
