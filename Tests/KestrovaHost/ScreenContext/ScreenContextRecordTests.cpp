/*
 * Pins down the fixed texts and record shapes of a screen reply capture: the mode names, the
 * message for each listed error, the joined messages and the JSON of one line. The tests call the
 * conversions directly on literal values, with no desktop, capture or recogniser behind them. A
 * changed spelling, separator or key therefore fails here first.
 */
#include <gtest/gtest.h>

#include "KestrovaCore/Shared/Interface/VoiceInterfaceStrings.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCaptureError.h"
#include "KestrovaHost/ScreenContext/ScreenReplyCapturedContext.h"

namespace kestrova {
namespace {

TEST(ScreenReplyCaptureModeTests, ParsesExactlyTheTwoCaseNames) {
    EXPECT_EQ(fromRawValue<ScreenReplyCaptureMode>("replyRegion"), ScreenReplyCaptureMode::replyRegion);
    EXPECT_EQ(fromRawValue<ScreenReplyCaptureMode>("mouseRegion"), ScreenReplyCaptureMode::mouseRegion);
    // Near misses must give no value instead of the closest mode: wrong capitals, underscores and
    // the empty string.
    for (const char* raw : {"ReplyRegion", "mouseregion", "reply_region", "mouse_region", ""}) {
        EXPECT_FALSE(fromRawValue<ScreenReplyCaptureMode>(raw).has_value()) << raw;
    }
    // The mode is written to JSON under the same name that is parsed above, so a written value can
    // be read back.
    EXPECT_EQ(nlohmann::json(ScreenReplyCaptureMode::mouseRegion), nlohmann::json("mouseRegion"));
}

TEST(ScreenReplyCaptureErrorTests, EachCaseHasItsOwnConsecutiveKeyAndBothTexts) {
    using Case = ScreenReplyCaptureError::Case;
    struct Row {
        Case errorCase;
        VoiceInterfaceStringKey key;
        const char* chinese;
        const char* english;
    };
    // Each row ties an error case to its string key and to both translations. A new error case
    // needs a row of its own here, since the loop checks just what is listed.
    const Row rows[] = {
        {Case::screenRecordingPermissionRequired, VoiceInterfaceStringKey::errorScreenRecordingPermission,
         "需要屏幕录制权限，才能读取当前窗口可见文字。", "Screen Recording is required to read visible text."},
        {Case::noFrontmostApplication, VoiceInterfaceStringKey::errorNoFrontmostApplication, "没有找到当前前台应用。",
         "No frontmost app found."},
        {Case::noVisibleWindow, VoiceInterfaceStringKey::errorNoVisibleWindow, "没有找到当前应用的可见窗口。",
         "No visible window found."},
        {Case::captureFailed, VoiceInterfaceStringKey::errorCaptureFailed, "当前窗口截图失败。",
         "Failed to capture the current window."},
        {Case::noRecognizedText, VoiceInterfaceStringKey::errorNoRecognizedText, "没有识别到当前窗口里的文字。",
         "No text found in the current window."},
        {Case::noMouseRegionText, VoiceInterfaceStringKey::errorNoMouseRegionText, "没有识别到鼠标附近的文字。",
         "No text found near the pointer."},
    };
    for (const Row& row : rows) {
        // The two steps are checked apart: first from case to key, then from key to text. A wrong
        // key thus shows up as such and not merely as a wrong sentence.
        EXPECT_EQ(ScreenReplyCaptureError::messageKey(row.errorCase), row.key) << row.english;
        EXPECT_EQ(VoiceInterfaceStrings::text(row.key, VoiceInterfaceLanguage::simplifiedChinese), row.chinese);
        EXPECT_EQ(VoiceInterfaceStrings::text(row.key, VoiceInterfaceLanguage::english), row.english);
    }
}

TEST(ScreenReplyCapturedContextTests, StructuredMessagesJoinSpeakerColonAndTextByOneLineFeed) {
    std::vector<ScreenReplyCapturedLine> lines{{"对方", "明天几点开会？", 0.9f, 0, 0, 1, 1, true},
                                               {"我", "十点", 0.8f, 0, 0, 1, 1, true}};
    // The separator after the speaker is the full-width colon, and the line feed stands between
    // messages only. One message therefore ends without a line feed, and an empty list gives an
    // empty string.
    EXPECT_EQ(structuredMessages(lines), "对方：明天几点开会？\n我：十点");
    EXPECT_EQ(structuredMessages({lines.front()}), "对方：明天几点开会？");
    EXPECT_EQ(structuredMessages({}), "");
}

TEST(ScreenReplyCapturedLineTests, AnExcludedLineStillWritesAllEightKeys) {
    // The fourth number is the height, and the final false marks the line as excluded from the
    // reply.
    const ScreenReplyCapturedLine line{"未知", "x", 0.5f, 1, 2, 3, 4, false};
    const auto object = line.jsonObject();
    // The conversion returns an optional, so it must be checked before it is dereferenced below.
    ASSERT_TRUE(object.has_value());
    const nlohmann::json& json = *object;
    // Exclusion is recorded as a false value; neither that key nor the position keys may be
    // dropped.
    EXPECT_EQ(json.size(), 8u);
    EXPECT_EQ(json.at("includedInReplyContext"), false);
    EXPECT_EQ(json.at("height"), 4);
}

} // namespace
} // namespace kestrova
