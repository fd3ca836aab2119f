/*
 * Fills diagnostic records field by field, turns them into JSON text and parses that text back, so
 * the checks see what a reader of a log line would see. Most tests compare the whole set of keys,
 * which catches a field that is missing as well as one that should have been left out. Screen
 * reply and recogniser records go through applyPlaintextRule first, which cuts their texts or
 * removes them; shortcut and overlay records are encoded as they were filled. Two record builders
 * are shared by the tests with and without plain text, and recordTime is the moment behind the
 * stamps made here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "DiagnosticTestSupport.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticEvent.h"
#include "KestrovaHost/Shared/ScreenReplyDiagnosticEvent.h"
#include "KestrovaHost/Shared/ShortcutDiagnosticEvent.h"
#include "KestrovaHost/Shared/TencentCloudASRDiagnosticEvent.h"
#include "KestrovaHost/Shared/VoiceOverlayDiagnosticEvent.h"

namespace kestrova {
namespace {

using testing::encodedAndParsed;
using testing::keysOf;
using testing::mixedText;
using testing::withoutKeys;

// The quarter second is what separates the two stamp formats: one ends in 30Z, the other in
// 30.250Z. With a whole second here, a format that drops the fraction could not be told from one
// that drops it by mistake.
const WallTime recordTime = *dates::parseISO8601("2026-03-01T08:15:30.250Z");
const std::set<std::string> rectKeys = {"height", "width", "x", "y"};
const std::set<std::string> pointKeys = {"x", "y"};

// Fixes which records keep milliseconds. A fraction of .250 shows that it is left out, but not
// whether the seconds are truncated or rounded, since both give 30.
TEST(DiagnosticEventTimestamps, WholeSecondsExceptRecogniserAndOverlayRecords) {
    struct Case {
        const char* name;
        // Holds the static functions of five unrelated classes behind one signature, so a single
        // loop can call them all.
        std::function<std::string(WallTime)> stamp;
        const char* expected;
    };
    const Case cases[] = {
        {"continuous rewrite", ContinuousRewriteDiagnosticEvent::timestampText, "2026-03-01T08:15:30Z"},
        {"screen reply", ScreenReplyDiagnosticEvent::timestampText, "2026-03-01T08:15:30Z"},
        {"shortcut", ShortcutDiagnosticEvent::timestampText, "2026-03-01T08:15:30Z"},
        {"cloud recogniser", TencentCloudASRDiagnosticEvent::timestampText, "2026-03-01T08:15:30.250Z"},
        {"overlay", VoiceOverlayDiagnosticEvent::timestampText, "2026-03-01T08:15:30.250Z"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, as the check sits on one source line for all
        // rows.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.stamp(recordTime), c.expected);
    }
}

// ---- Screen reply ----

const std::set<std::string> screenReplyKeys = {
    "timestamp", "captureID", "event", "interactionMode", "captureMode", "appName", "bundleIdentifier",
    "windowTitle", "imageWidth", "imageHeight", "windowBounds", "inputFrame", "replyRegion", "mouseScreenLocation",
    "mouseLocation", "mouseImageLocation", "ocrCropRegion", "mouseRegion", "mouseRegionInScreen",
    "screenCaptureRegion", "captureDurationMs", "ocrDurationMs", "lineCount", "visibleTextCharacters",
    "structuredMessagesCharacters", "visibleText", "structuredMessages", "lines", "contextSource",
    "selectedTextCharacters", "selectedText", "voiceInstructionCharacters", "voiceInstruction", "replyCharacters",
    "replyPreview", "errorMessage"};
// The keys that must disappear when plain text is not allowed. withoutKeys ignores a name that is
// not in the full set, so a misspelt entry leaves the real key expected and the test fails.
// appName and bundleIdentifier are not listed and therefore stay in the line.
const std::set<std::string> screenReplyTextKeys = {"windowTitle", "visibleText", "structuredMessages", "lines",
                                                   "selectedText", "voiceInstruction", "replyPreview",
                                                   "errorMessage"};

// Sets every key named in screenReplyKeys. A field that is new to the record has to be set here
// and named there; if it is added to neither, it stays absent and the key comparisons still pass
// without covering it.
ScreenReplyDiagnosticEvent fullScreenReplyRecord() {
    // The values are x, y, width and height in that order, so the height checked later is 40.25.
    // Halves and quarters are exact in binary, which lets the tests compare them with plain
    // equality.
    const ScreenReplyDiagnosticRect rect{10.5, 20, 300, 40.25};
    const ScreenReplyDiagnosticPoint point{100, 200.5};
    ScreenReplyDiagnosticEvent record;
    record.timestamp = ScreenReplyDiagnosticEvent::timestampText(recordTime);
    record.captureID = "C-1";
    record.event = "mouse_context_succeeded";
    record.interactionMode = "mouse_context_question";
    record.captureMode = "mouseRegion";
    record.appName = "Chat";
    record.bundleIdentifier = "com.example.chat";
    // Carries a carriage return and line feed so that the plain text test also sees line ends
    // being normalised.
    record.windowTitle = "Team\r\nchat";
    record.imageWidth = 1440;
    record.imageHeight = 900;
    record.windowBounds = rect;
    record.inputFrame = rect;
    record.replyRegion = rect;
    record.mouseScreenLocation = point;
    record.mouseLocation = point;
    record.mouseImageLocation = point;
    record.ocrCropRegion = rect;
    record.mouseRegion = rect;
    record.mouseRegionInScreen = rect;
    record.screenCaptureRegion = rect;
    record.captureDurationMs = 12.75;
    record.ocrDurationMs = 80.5;
    record.lineCount = 1;
    record.visibleTextCharacters = 5;
    record.structuredMessagesCharacters = 9;
    record.visibleText = "hello";
    record.structuredMessages = "Bob: hello";
    // The confidence is a float on purpose for the check of its spelling: 0.9f widened to double
    // is about 0.89999998, not 0.9.
    record.lines = std::vector<ScreenReplyCapturedLine>{{"Bob", "hello", 0.9f, 1, 2, 3, 4, true}};
    record.contextSource = "manual_region_ocr";
    record.selectedTextCharacters = 3;
    record.selectedText = "abc";
    record.voiceInstructionCharacters = 4;
    record.voiceInstruction = "make";
    record.replyCharacters = 2;
    record.replyPreview = "ok";
    record.errorMessage = "none";
    return record;
}

// Applies the rule with plain text allowed, so no key may be lost, and then looks into one
// rectangle, one point and one captured line, because keysOf sees only the top level of an object.
TEST(ScreenReplyDiagnosticEvent, WithPlainTextEveryFieldIsWrittenWithNestedGeometry) {
    auto record = fullScreenReplyRecord();
    record.applyPlaintextRule(true);
    const auto line = encodedAndParsed(record);
    EXPECT_EQ(keysOf(line), screenReplyKeys);
    EXPECT_EQ(keysOf(line["replyRegion"]), rectKeys);
    EXPECT_EQ(line["replyRegion"]["height"], 40.25);
    EXPECT_EQ(keysOf(line["mouseImageLocation"]), pointKeys);
    EXPECT_EQ(line["mouseImageLocation"]["y"], 200.5);
    // Stops the test when the list has another size, since the next checks index its first
    // element.
    ASSERT_EQ(line["lines"].size(), 1u);
    EXPECT_EQ(keysOf(line["lines"][0]), (std::set<std::string>{"speaker", "text", "confidence", "x", "y", "width",
                                                              "height", "includedInReplyContext"}));
    // Expects the shortest text that names the float. Written as a widened double it would read
    // 0.8999999761581421.
    EXPECT_EQ(json::compact(line["lines"][0]["confidence"]), "0.9");
    EXPECT_EQ(line["windowTitle"], "Team\nchat");
    EXPECT_EQ(line["captureMode"], "mouseRegion");
    EXPECT_EQ(line["captureDurationMs"], 12.75);
}

// A removed text must have no key at all: keysOf also lists keys whose value is null, so writing
// null in its place would fail. The counts come from the record itself and remain readable after
// their texts are gone, as with 5 for visibleText.
TEST(ScreenReplyDiagnosticEvent, WithoutPlainTextOnlyCountsDurationsAndGeometryRemain) {
    auto record = fullScreenReplyRecord();
    record.applyPlaintextRule(false);
    const auto line = encodedAndParsed(record);
    EXPECT_EQ(keysOf(line), withoutKeys(screenReplyKeys, screenReplyTextKeys));
    EXPECT_EQ(line["visibleTextCharacters"], 5);
    EXPECT_EQ(line["voiceInstructionCharacters"], 4);
}

// Tries each text at its limit, one character beyond it, and with mixed line ends. Limits count
// characters as a reader sees them: 1000 characters of mixedText hold 250 two-scalar emoji, so
// they are 1250 scalars and 3750 bytes, and a cut by either of those would come too early.
TEST(ScreenReplyDiagnosticEvent, EachTextIsCutAtItsOwnLimitWithATruncationMarker) {
    using Field = std::optional<std::string> ScreenReplyDiagnosticEvent::*;
    // A pointer to member picks the text to test, so one loop covers seven fields. In the
    // expressions below, c.field is evaluated before the .* operator applies it to the record.
    struct Case {
        const char* name;
        Field field;
        std::size_t limit;
    };
    const Case cases[] = {
        {"windowTitle", &ScreenReplyDiagnosticEvent::windowTitle, 1000},
        {"replyPreview", &ScreenReplyDiagnosticEvent::replyPreview, 1000},
        {"errorMessage", &ScreenReplyDiagnosticEvent::errorMessage, 1000},
        {"selectedText", &ScreenReplyDiagnosticEvent::selectedText, 4000},
        {"voiceInstruction", &ScreenReplyDiagnosticEvent::voiceInstruction, 4000},
        {"visibleText", &ScreenReplyDiagnosticEvent::visibleText, 12000},
        {"structuredMessages", &ScreenReplyDiagnosticEvent::structuredMessages, 12000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenReplyDiagnosticEvent atLimit;
        atLimit.*c.field = mixedText(c.limit);
        atLimit.applyPlaintextRule(true);
        // Comparing inside EXPECT_TRUE keeps texts of up to 12000 characters out of a failure
        // message. An optional without a value compares unequal, so a text that was removed also
        // fails.
        EXPECT_TRUE(atLimit.*c.field == mixedText(c.limit));

        ScreenReplyDiagnosticEvent overLimit;
        overLimit.*c.field = mixedText(c.limit + 1);
        overLimit.applyPlaintextRule(true);
        // The marker comes on top of the limit and is not counted in it: 1001 characters become
        // the first 1000 plus 15 for the line feed and "...[truncated]".
        EXPECT_TRUE(overLimit.*c.field == mixedText(c.limit) + "\n...[truncated]");

        ScreenReplyDiagnosticEvent withCarriageReturns;
        // A carriage return with its line feed must become one line feed, not two, and a carriage
        // return on its own becomes one as well.
        withCarriageReturns.*c.field = "a\r\nb\rc";
        withCarriageReturns.applyPlaintextRule(true);
        EXPECT_EQ(withCarriageReturns.*c.field, "a\nb\nc");
    }
}

// Even with plain text allowed, unset fields leave no key behind, not even one with null.
TEST(ScreenReplyDiagnosticEvent, AbsentOptionalsAndGeometryAreLeftOut) {
    ScreenReplyDiagnosticEvent record;
    record.timestamp = ScreenReplyDiagnosticEvent::timestampText(recordTime);
    record.captureID = "C-2";
    record.event = "mouse_region_missed";
    record.applyPlaintextRule(true);
    EXPECT_EQ(keysOf(encodedAndParsed(record)), (std::set<std::string>{"timestamp", "captureID", "event"}));

    // JSON has no number for infinity, so a single such width makes jsonObject return nothing for
    // the whole record instead of a line with a gap in it.
    record.mouseRegion = ScreenReplyDiagnosticRect{0, 0, std::numeric_limits<double>::infinity(), 1};
    EXPECT_FALSE(record.jsonObject().has_value());
}

// ---- Shortcut ----

const std::set<std::string> shortcutKeys = {
    "timestamp", "event", "source", "shortcut", "keyCode", "eventType", "flagsRawValue", "eventTimestampSeconds",
    "deliveryDelayMs", "matched", "isPressed", "isSuspended", "isSecondPressForDoubleTrigger", "didTriggerLongPress",
    "shouldDelayShortPress", "triggerKind", "routeAction", "transcriptionState", "interactionMode", "appName",
    "bundleIdentifier", "mouseLocation", "selectedTextDetectionDurationMs", "selectedTextDetectionSource",
    "selectedTextDetectionFound", "selectedTextCharacters", "selectedTextFocusedChainCount",
    "selectedTextSearchRootCount", "selectedTextScannedNodeCount", "selectedTextDidUseRecursiveScan",
    "selectedTextDidSeeAXSelectionSignal", "selectedTextShouldFallbackToMouseContext",
    "selectedTextClipboardDurationMs", "selectedTextClipboardDidChange", "selectedTextClipboardTextCharacters",
    "selectedTextClipboardRestoreSucceeded", "usesRegisteredHotKey", "allowsEventMonitorFallback",
    "usesLowLevelKeyboardTapFallback", "didRegisterHotKey", "didStartKeyboardEventTap", "errorMessage"};

TEST(ShortcutDiagnosticEvent, EveryFieldIsWrittenWithUnsignedKeyCodeAndFlags) {
    // The values are matched to fields by position only. Moving or inserting a member shifts those
    // after it, and neighbours of like types, such as the runs of booleans, would still compile,
    // so this list must follow the order of declaration.
    ShortcutDiagnosticEvent record{
        ShortcutDiagnosticEvent::timestampText(recordTime), "key_event", "event_tap", "Right Option", 61,
        "flags_changed", 0x8000'0000'0008'0140ull, 12345.678, 3, true, true, false, false, false, true, "double",
        "beginQuickCommand", "idle", "quick_shortcut_command", "Notes", "com.example.notes",
        ShortcutDiagnosticPoint{640.5, 400}, 2.5, "ax_selected_text", true, 12, 3, 2, 40, false, true, false, 30.25,
        true, 12, true, false, true, true, false, true, "tap failed"};
    const auto line = encodedAndParsed(record);
    EXPECT_EQ(keysOf(line), shortcutKeys);
    // The flags have their top bit set, so a signed 64-bit number would come out negative. A
    // detour through double would lose the low bits too: near that size doubles are 2048 apart,
    // and the ending 0x80140 would turn into 0x80000.
    EXPECT_TRUE(line["flagsRawValue"].is_number_unsigned());
    EXPECT_EQ(line["flagsRawValue"].get<std::uint64_t>(), 0x8000'0000'0008'0140ull);
    EXPECT_EQ(line["keyCode"], 61);
    EXPECT_EQ(keysOf(line["mouseLocation"]), pointKeys);
    EXPECT_EQ(line["eventTimestampSeconds"], 12345.678);
}

// Two records of the same type, filled for different purposes, must not show each other's fields
// as null, false or zero; only what was set is written.
TEST(ShortcutDiagnosticEvent, MonitorAndRoutingRecordsCarryOnlyTheirOwnFields) {
    ShortcutDiagnosticEvent monitor;
    monitor.timestamp = ShortcutDiagnosticEvent::timestampText(recordTime);
    monitor.event = "key_event";
    monitor.source = "event_tap";
    monitor.keyCode = 61;
    monitor.eventType = "flags_changed";
    monitor.flagsRawValue = 0x80140;
    monitor.matched = true;

    ShortcutDiagnosticEvent routing;
    routing.timestamp = ShortcutDiagnosticEvent::timestampText(recordTime);
    routing.event = "route_single_press";
    routing.triggerKind = "single";
    routing.routeAction = "begin";
    routing.transcriptionState = "idle";

    const auto monitorLine = encodedAndParsed(monitor);
    EXPECT_EQ(keysOf(monitorLine), (std::set<std::string>{"timestamp", "event", "source", "keyCode", "eventType",
                                                         "flagsRawValue", "matched"}));
    EXPECT_EQ(monitorLine["eventType"], "flags_changed");
    const auto routingLine = encodedAndParsed(routing);
    EXPECT_EQ(keysOf(routingLine), (std::set<std::string>{"timestamp", "event", "triggerKind", "routeAction",
                                                         "transcriptionState"}));
}

// ---- Cloud recogniser ----

const std::set<std::string> recogniserKeys = {
    "timestamp", "sessionID", "event", "transcriptRevision", "engineModelType", "frameDurationMilliseconds",
    "needVAD", "vadSilenceTime", "maxSpeakTime", "hasHotwords", "hotwordCount", "selectedHotwords",
    "excludedScopedHotwordCount", "rejectedUnsafeHotwordCount", "audioPipelineProfile", "clientVADEnabled",
    "audioObservedFrameCount", "audioSpeechFrameCount", "audioForwardedFrameCount", "audioMeanRMS", "audioPeak",
    "audioClippingRatio", "secondPassRiskScore", "secondPassRiskReasons", "secondPassAvailable",
    "secondPassLatencyMs", "secondaryCharacters", "reconciliationSource", "reconciliationReason", "latencyMs",
    "finishToFinalMs", "sliceType", "resultIndex", "resultStartTimeMs", "resultEndTimeMs", "transcriptCharacters",
    "transcriptPreview", "bestAvailableCharacters", "bestAvailablePreview", "isStreamFinal", "partialCharacters",
    "finalCharacters", "partialPreview", "finalPreview", "errorMessage"};
// secondPassRiskReasons is not among these although it holds strings, so it must survive when
// plain text is not allowed.
const std::set<std::string> recogniserTextKeys = {"selectedHotwords", "transcriptPreview", "bestAvailablePreview",
                                                  "partialPreview", "finalPreview", "errorMessage"};

// Also filled by position. Several texts are sized to cross a limit: the second hotword has 90
// characters against 80, and the transcript and final previews have 181 against 180.
TencentCloudASRDiagnosticEvent fullRecogniserRecord() {
    return TencentCloudASRDiagnosticEvent{
        TencentCloudASRDiagnosticEvent::timestampText(recordTime), "S-9", "final", 4, "16k_zh", 40, true, 1000,
        60000, true, 2, std::vector<std::string>{"Kestrova", std::string(90, 'h')}, 1, 0, "legacyEnergyVAD", true,
        100, 60, 58, 0.03, 0.9, 0.001, 0.7, std::vector<std::string>{"short_text"}, true, 420, 11,
        "secondary", "risk_high", 120, 300, 2, 0, 0, 1800, 181, mixedText(181), 181, "best", true, 0, 181,
        "partial\r\ntext", mixedText(181), "socket closed"};
}

// The recogniser's marker is three dots joined directly to the text, unlike the screen reply's
// marker on its own line. 181 characters thus become 180 plus the dots.
TEST(TencentCloudASRDiagnosticEvent, WithPlainTextEveryFieldIsWrittenAndTextsAreCut) {
    auto record = fullRecogniserRecord();
    record.applyPlaintextRule(true);
    const auto line = encodedAndParsed(record);
    EXPECT_EQ(keysOf(line), recogniserKeys);
    EXPECT_EQ(line["timestamp"], "2026-03-01T08:15:30.250Z");
    EXPECT_EQ(line["finalPreview"], mixedText(180) + "...");
    EXPECT_EQ(line["transcriptPreview"], mixedText(180) + "...");
    EXPECT_EQ(line["partialPreview"], "partial\ntext");
    // Each hotword is cut separately and the list keeps its length: the 8-character word stays
    // whole, while the one of 90 keeps 80 characters and gains the dots.
    EXPECT_EQ(line["selectedHotwords"], (json::JSON{"Kestrova", std::string(80, 'h') + "..."}));
    EXPECT_EQ(line["secondPassRiskReasons"], json::JSON{"short_text"});
    EXPECT_EQ(line["audioMeanRMS"], 0.03);
}

// finalCharacters stays 181, the number given to the record, even though finalPreview itself is no
// longer in the line.
TEST(TencentCloudASRDiagnosticEvent, WithoutPlainTextTheSixTextFieldsAreLeftOutAndCountsStay) {
    auto record = fullRecogniserRecord();
    record.applyPlaintextRule(false);
    const auto line = encodedAndParsed(record);
    EXPECT_EQ(keysOf(line), withoutKeys(recogniserKeys, recogniserTextKeys));
    EXPECT_EQ(line["finalCharacters"], 181);
    EXPECT_EQ(line["transcriptCharacters"], 181);
    EXPECT_EQ(line["hotwordCount"], 2);
}

// Exactly 180 characters are within the limit and gain no dots. Spaces at either end are kept, so
// normalising line ends must not trim the text, and a list that is present but empty is written as
// [] and not left out like an absent one.
TEST(TencentCloudASRDiagnosticEvent, CutsKeepShortTextsWholeAndAnEmptyHotwordListEmpty) {
    TencentCloudASRDiagnosticEvent record;
    record.finalPreview = mixedText(180);
    record.errorMessage = " a\r\n ";
    record.selectedHotwords = std::vector<std::string>{};
    record.applyPlaintextRule(true);
    EXPECT_EQ(record.finalPreview, mixedText(180));
    EXPECT_EQ(record.errorMessage, " a\n ");
    const auto line = encodedAndParsed(record);
    EXPECT_EQ(line["selectedHotwords"], json::JSON::array());
}

// Every other field is valid, so the infinite peak alone decides the result.
TEST(TencentCloudASRDiagnosticEvent, NonFiniteAudioStatisticsMakeTheRecordUnencodable) {
    auto record = fullRecogniserRecord();
    record.audioPeak = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(record.jsonObject().has_value());
}

// ---- Overlay ----

TEST(VoiceOverlayDiagnosticEvent, SummaryWritesEveryFieldAndDetailsAreCutWithoutMarker) {
    // No rule is applied before encoding, yet of the 700 characters of details only the first 600
    // reach the line, with nothing added to show the cut.
    VoiceOverlayDiagnosticEvent record{
        VoiceOverlayDiagnosticEvent::timestampText(recordTime), "O-1", "session_summary", "hosted",
        "held_context_question", "expandedTranscript", "caret", "69733378", "Built-in Display", 420, 96.5, 7, 3, true,
        10, 4, 2, 300, 12, 5, 5321, mixedText(700)};
    const auto line = encodedAndParsed(record);
    EXPECT_EQ(keysOf(line),
              (std::set<std::string>{"timestamp", "sessionID", "event", "overlayImplementation", "interactionMode",
                                     "scene", "anchorStrategy", "screenID", "screenName", "visualWidth",
                                     "visualHeight", "transcriptRevision", "transcriptLineCount",
                                     "transcriptOverflow", "panelFrameApplyCount", "panelFrameNoopCount",
                                     "mouseFollowFrameApplyCount", "waveformLevelUpdateCount",
                                     "transcriptLayoutUpdateCount", "redundantPartialSkipCount", "latencyMs",
                                     "details"}));
    EXPECT_EQ(line["details"], mixedText(600));
    EXPECT_EQ(line["timestamp"], "2026-03-01T08:15:30.250Z");
    EXPECT_EQ(line["visualHeight"], 96.5);

    // The same record was encoded just above with a width of 420, so this one value is what stops
    // it.
    record.visualWidth = std::nan("");
    EXPECT_FALSE(record.jsonObject().has_value());
}

} // namespace
} // namespace kestrova
