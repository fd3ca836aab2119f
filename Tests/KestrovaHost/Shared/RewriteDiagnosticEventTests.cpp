/*
 * Checks the three kinds of rewrite diagnostic record, from filling their fields to the JSON line
 * they produce. Continuous rewrite records have their previews cleaned or removed by
 * applyPlaintextRule, request records get the same choice as an argument of make, and speculative
 * records are encoded as built. The encoding tests compare the complete set of keys, so a missing
 * field fails as surely as an unexpected one. The consent test swaps the process-wide user
 * defaults and must put them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DiagnosticTestSupport.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaCore/Shared/Quality/VoiceQualityPrivacySettings.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticEvent.h"
#include "KestrovaHost/Shared/DeepSeekRewriteDiagnosticEvent.h"
#include "KestrovaHost/Shared/SpeculativeRewriteDiagnosticEvent.h"

namespace kestrova {
namespace {

using testing::encodedAndParsed;
using testing::keysOf;
using testing::mixedText;
using testing::withoutKeys;

// The quarter second is there to be lost: the records are expected to carry 2026-03-01T08:15:30Z,
// in whole seconds.
const WallTime rewriteRecordTime = *dates::parseISO8601("2026-03-01T08:15:30.250Z");

// ---- Continuous rewrite ----

const std::set<std::string> continuousRewriteKeys = {
    "timestamp", "event", "appName", "bundleIdentifier", "hasEditableSelection", "focusedDraftCharacters",
    "focusedDraftTrusted", "newTranscriptCharacters", "insertionMode", "draftReadMethod", "actualInsertionMethod",
    "focusedDraftPreview", "newTranscriptPreview", "insertedTextCharacters", "insertedTextNewlineCount",
    "insertedTextBlankLineCount", "insertedTextContainsBlankLine", "readbackAvailable", "readbackMethod",
    "readbackCharacters", "readbackNewlineCount", "readbackBlankLineCount", "readbackContainsBlankLine",
    "readbackMatchesInsertedText", "errorDescription"};

// Sets every field, so that the encoded line can be compared with the full key set. The previews
// are left raw, because trimming, line break normalising and cutting are the work of
// applyPlaintextRule. The character counts are set by hand and are not derived from the previews.
ContinuousRewriteDiagnosticEvent fullContinuousRewriteRecord() {
    ContinuousRewriteDiagnosticEvent record;
    record.timestamp = ContinuousRewriteDiagnosticEvent::timestampText(rewriteRecordTime);
    record.event = "post_insert_readback";
    record.appName = "Notes";
    record.bundleIdentifier = "com.example.notes";
    record.hasEditableSelection = true;
    record.focusedDraftCharacters = 12;
    record.focusedDraftTrusted = true;
    record.newTranscriptCharacters = 7;
    record.insertionMode = "replaceFocusedDraft";
    record.draftReadMethod = "axValue";
    record.actualInsertionMethod = "axSetValue";
    record.focusedDraftPreview = "  draft\r\ntext  ";
    record.newTranscriptPreview = mixedText(361);
    record.insertedText = ContinuousRewriteDiagnosticEvent::textStats("a\n\nb");
    record.readbackAvailable = true;
    record.readbackMethod = "axStringForRange";
    // The extra trailing line feed is trimmed before counting, so these statistics equal those of
    // the inserted text: 4 characters, 2 line feeds and 1 blank line.
    record.readback = ContinuousRewriteDiagnosticEvent::textStats("a\n\nb\n");
    record.readbackMatchesInsertedText = true;
    record.errorDescription = "none";
    return record;
}

TEST(ContinuousRewriteDiagnosticEvent, TextStatsNormaliseTrimAndCountBlankLines) {
    using Stats = ContinuousRewriteDiagnosticEvent::TextStats;
    struct Case {
        const char* name;
        std::string text;
        Stats expected;
    };
    // Counts are taken after normalising and trimming: the first text becomes "Hello\n\nWorld",
    // which is 5 + 2 + 5 = 12 characters with 2 line feeds. A blank line is a match of two line
    // feeds with only blanks between them, and matches do not overlap. Three line feeds therefore
    // give one match with one left over, and four give two.
    const Case cases[] = {
        {"CR LF pairs become line feeds, ends trimmed", " Hello\r\n\r\nWorld \n", {12, 2, 1, true}},
        {"spaces and tabs between line feeds", "a\n \t \nb", {7, 2, 1, true}},
        {"three line feeds are one match", "a\n\n\nb", {5, 3, 1, true}},
        {"four line feeds are two matches", "a\n\n\n\nb", {6, 4, 2, true}},
        {"lone carriage returns", "a\r\rb", {4, 2, 1, true}},
        {"only blanks and line breaks", "  \n \r\n \t", {0, 0, 0, false}},
        {"empty", "", {0, 0, 0, false}},
        {"characters are grapheme clusters", "字👍🏽e\u0301", {3, 0, 0, false}},
        {"single line break is no blank line", "a\nb", {3, 1, 0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Stats stats = ContinuousRewriteDiagnosticEvent::textStats(c.text);
        // The fields are compared one by one, so a failure shows which count is off.
        EXPECT_EQ(stats.characters, c.expected.characters);
        EXPECT_EQ(stats.newlineCount, c.expected.newlineCount);
        EXPECT_EQ(stats.blankLineCount, c.expected.blankLineCount);
        EXPECT_EQ(stats.containsBlankLine, c.expected.containsBlankLine);
    }
}

TEST(ContinuousRewriteDiagnosticEvent, ReadbackComparisonNormalisesBothSides) {
    struct Case {
        const char* name;
        std::string inserted;
        std::string readback;
        bool matches;
    };
    // Normalising reaches line breaks, outer blanks and accents, but not blanks inside the text.
    // The accent row compares a single code point with a letter plus combining mark, which differ
    // in bytes yet are canonically equal.
    const Case cases[] = {
        {"trailing line feed the system did not insert", "Hello", "Hello\n", true},
        {"CR LF against LF", "a\r\nb", "a\nb", true},
        {"canonically equivalent accents", "caf\u00e9", "cafe\u0301", true},
        {"different text", "Hello", "Hallo", false},
        {"inner blank differs", "a b", "a  b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ContinuousRewriteDiagnosticEvent::readbackMatches(c.inserted, c.readback), c.matches);
    }
}

TEST(ContinuousRewriteDiagnosticEvent, EveryFieldIsWrittenUnderItsOwnNameWithPlainText) {
    auto record = fullContinuousRewriteRecord();
    // The rule changes the record in place, so it has to run before the record is encoded.
    record.applyPlaintextRule(true);
    const auto line = encodedAndParsed(record);
    EXPECT_EQ(keysOf(line), continuousRewriteKeys);
    EXPECT_EQ(line["timestamp"], "2026-03-01T08:15:30Z");
    EXPECT_EQ(line["focusedDraftPreview"], "draft\ntext");
    // The source has 361 characters: the first 360 stay and three dots are added, so the result is
    // longer than the source.
    EXPECT_EQ(line["newTranscriptPreview"], mixedText(360) + "...");
    EXPECT_EQ(line["insertedTextCharacters"], 4);
    EXPECT_EQ(line["insertedTextBlankLineCount"], 1);
    // The readback text had three line feeds, and the last one was trimmed away.
    EXPECT_EQ(line["readbackNewlineCount"], 2);
    EXPECT_EQ(line["readbackContainsBlankLine"], true);
    EXPECT_EQ(line["insertionMode"], "replaceFocusedDraft");
    EXPECT_EQ(line["focusedDraftCharacters"], 12);
}

TEST(ContinuousRewriteDiagnosticEvent, WithoutPlainTextOnlyThePreviewsDisappear) {
    auto record = fullContinuousRewriteRecord();
    record.applyPlaintextRule(false);
    const auto line = encodedAndParsed(record);
    // The counts stay when the text goes, so a reader of the log still sees how long the draft and
    // the transcript were.
    EXPECT_EQ(keysOf(line), withoutKeys(continuousRewriteKeys, {"focusedDraftPreview", "newTranscriptPreview"}));
    EXPECT_EQ(line["focusedDraftCharacters"], 12);
    EXPECT_EQ(line["newTranscriptCharacters"], 7);
}

TEST(ContinuousRewriteDiagnosticEvent, PreviewsAreTrimmedAndCutAt360Characters) {
    struct Case {
        const char* name;
        std::optional<std::string> source;
        std::optional<std::string> expected;
    };
    // Trimming comes before the length check. The third source has 2 + 360 + 2 = 364 characters,
    // yet it comes out whole because only 360 remain once its ends are trimmed. An absent source
    // stays absent and does not become an empty string.
    const Case cases[] = {
        {"exactly 360 characters", mixedText(360), mixedText(360)},
        {"361 characters", mixedText(361), mixedText(360) + "..."},
        {"counted after trimming", "  " + mixedText(360) + "\n\n", mixedText(360)},
        {"line breaks normalised", " a\r\nb\rc ", "a\nb\nc"},
        {"absent source", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContinuousRewriteDiagnosticEvent record;
        record.newTranscriptPreview = c.source;
        record.applyPlaintextRule(true);
        EXPECT_EQ(record.newTranscriptPreview, c.expected);
    }
}

// Leaves the readback statistics unset, as when the text could not be read back. Unset optional
// fields must vanish from the line, while the selection flag and the draft count, which are not
// set here either, appear with their defaults of false and 0.
TEST(ContinuousRewriteDiagnosticEvent, FailedReadbackWritesNoReadbackStatistics) {
    ContinuousRewriteDiagnosticEvent record;
    record.timestamp = ContinuousRewriteDiagnosticEvent::timestampText(rewriteRecordTime);
    record.event = "post_insert_readback";
    record.newTranscriptCharacters = 3;
    record.insertionMode = "insertAtCursor";
    record.insertedText = ContinuousRewriteDiagnosticEvent::textStats("abc");
    record.readbackAvailable = false;
    record.readbackMethod = "axValue";
    const auto line = encodedAndParsed(record);
    EXPECT_EQ(keysOf(line), (std::set<std::string>{"timestamp", "event", "hasEditableSelection",
                                                  "focusedDraftCharacters", "newTranscriptCharacters",
                                                  "insertionMode", "insertedTextCharacters",
                                                  "insertedTextNewlineCount", "insertedTextBlankLineCount",
                                                  "insertedTextContainsBlankLine", "readbackAvailable",
                                                  "readbackMethod"}));
    // False is written out, which keeps a failed readback distinct from a record that says nothing
    // about one.
    EXPECT_EQ(line["readbackAvailable"], false);
    EXPECT_EQ(line["hasEditableSelection"], false);
    EXPECT_EQ(line["focusedDraftCharacters"], 0);
}

// ---- Rewrite requests ----

const std::set<std::string> rewriteRequestKeys = {
    "timestamp", "sessionID", "requestID", "event", "operation", "model", "endpointHost", "outputLanguage",
    "rewriteStyle", "promptMode", "temperature", "timeoutSeconds", "latencyMs", "httpStatus", "finishReason",
    "promptCharacters", "selectedTextCharacters", "instructionCharacters", "contextSummary", "outputCharacters",
    "promptPreview", "outputPreview", "responseBodyPreview", "errorType", "errorMessage"};

// Gives every field a value, so that with plain text allowed the line must hold the full key set.
// The texts are raw, since make normalises and cuts them.
DeepSeekRewriteDiagnosticEvent failedRequestFields() {
    DeepSeekRewriteDiagnosticEvent fields;
    // make replaces this with the time it is given, so the word must not reach the encoded line.
    fields.timestamp = "ignored";
    fields.sessionID = "S-1";
    fields.requestID = "R-1";
    fields.event = "failed";
    fields.operation = "final_rewrite";
    fields.model = "model-x";
    fields.endpointHost = "api.example.com";
    fields.outputLanguage = "simplifiedChinese";
    fields.rewriteStyle = "standard";
    fields.promptMode = "fast";
    fields.temperature = 0.35;
    fields.timeoutSeconds = 12.5;
    fields.latencyMs = 812;
    fields.httpStatus = 429;
    fields.finishReason = "stop";
    fields.promptCharacters = 120;
    // Zero is a value here, not an absence: the key is still expected in the line.
    fields.selectedTextCharacters = 0;
    fields.instructionCharacters = 5;
    fields.contextSummary = "Notes|com.example.notes|general|normal_input|no_dictionary";
    fields.outputCharacters = 40;
    fields.promptPreview = "  system\r\nuser  ";
    fields.outputPreview = mixedText(361);
    fields.responseBodyPreview = "{\"error\":\"rate limited\"}";
    fields.errorType = "httpError";
    fields.errorMessage = "Too many requests";
    return fields;
}

TEST(DeepSeekRewriteDiagnosticEvent, WithPlainTextEveryFieldIsWrittenAndTextsAreCutNotTrimmed) {
    const auto record = DeepSeekRewriteDiagnosticEvent::make(failedRequestFields(), true, rewriteRecordTime);
    const auto line = encodedAndParsed(record);
    EXPECT_EQ(keysOf(line), rewriteRequestKeys);
    EXPECT_EQ(line["timestamp"], "2026-03-01T08:15:30Z");
    // Unlike the continuous rewrite previews, these texts keep their outer blanks; only the CR LF
    // pair changes.
    EXPECT_EQ(line["promptPreview"], "  system\nuser  ");
    EXPECT_EQ(line["outputPreview"], mixedText(360) + "...");
    // The length is 360 + 3 for the dots, counted in grapheme clusters and not in bytes.
    EXPECT_EQ(text::graphemeCount(line["outputPreview"].get<std::string>()), 363u);
    EXPECT_EQ(line["temperature"], 0.35);
    EXPECT_EQ(line["httpStatus"], 429);
    EXPECT_EQ(line["contextSummary"], "Notes|com.example.notes|general|normal_input|no_dictionary");
}

TEST(DeepSeekRewriteDiagnosticEvent, WithoutPlainTextTheFourTextsAreLeftOut) {
    const auto record = DeepSeekRewriteDiagnosticEvent::make(failedRequestFields(), false, rewriteRecordTime);
    const auto line = encodedAndParsed(record);
    // The error type stays while the error message goes, so a failure can still be classified
    // without its text.
    EXPECT_EQ(keysOf(line), withoutKeys(rewriteRequestKeys,
                                        {"promptPreview", "outputPreview", "responseBodyPreview", "errorMessage"}));
    EXPECT_EQ(line["errorType"], "httpError");
    EXPECT_EQ(line["latencyMs"], 812);
}

TEST(DeepSeekRewriteDiagnosticEvent, TextCutsKeepUpTo360Characters) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"exactly 360", mixedText(360), mixedText(360)},
        {"361", mixedText(361), mixedText(360) + "..."},
        {"200 characters unchanged", std::string(200, 'e'), std::string(200, 'e')},
        {"line breaks normalised, blanks kept", " a\r\n\r\nb\r ", " a\n\nb\n "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekRewriteDiagnosticEvent fields;
        // The same text goes into two fields, which shows that the error message and the response
        // body follow one limit.
        fields.errorMessage = c.text;
        fields.responseBodyPreview = c.text;
        const auto record = DeepSeekRewriteDiagnosticEvent::make(fields, true, rewriteRecordTime);
        // The result is read from the record and not from an encoded line, so the cut must already
        // have happened in make.
        EXPECT_EQ(record.errorMessage, c.expected);
        EXPECT_EQ(record.responseBodyPreview, c.expected);
    }
}

TEST(DeepSeekRewriteDiagnosticEvent, WithoutAnExplicitChoiceTheConsentIsReadForEveryRecord) {
    // With this variable set, the consent would not follow the stored setting that the test
    // switches, so the expectations below would not hold.
    if (processEnvironment().count(environmentKey(VoiceQualityPrivacySetting::plaintextDiagnostics)) != 0) {
        GTEST_SKIP() << "the plain-text consent is overridden in this environment";
    }
    // The defaults are shared by the whole process. The old store is kept and put back before the
    // expectations, so that later tests do not run on the in-memory one.
    const auto previous = standardUserDefaults();
    setStandardUserDefaults(std::make_shared<InMemoryUserDefaults>());
    DeepSeekRewriteDiagnosticEvent fields;
    fields.outputPreview = "output";

    VoiceQualityPrivacySettings::setEnabled(true, VoiceQualityPrivacySetting::plaintextDiagnostics);
    const auto allowed = DeepSeekRewriteDiagnosticEvent::make(fields);
    VoiceQualityPrivacySettings::setEnabled(false, VoiceQualityPrivacySetting::plaintextDiagnostics);
    // Nothing but the stored setting changed since the previous make, so a consent remembered from
    // the first call would wrongly let the text through here.
    const auto refused = DeepSeekRewriteDiagnosticEvent::make(fields);
    // An explicit choice wins over the stored setting, which is still off at this point.
    const auto overridden = DeepSeekRewriteDiagnosticEvent::make(fields, true);
    setStandardUserDefaults(previous);

    EXPECT_EQ(allowed.outputPreview, "output");
    EXPECT_EQ(refused.outputPreview, std::nullopt);
    EXPECT_EQ(overridden.outputPreview, "output");
    // No time was passed to make, so the exact value is unknown and only the whole-second format
    // can be checked.
    EXPECT_TRUE(dates::parseISO8601WholeSeconds(allowed.timestamp).has_value()) << allowed.timestamp;
}

TEST(DeepSeekRewriteDiagnosticEvent, NonFiniteNumbersMakeTheRecordUnencodable) {
    // JSON has no form for NaN or infinity. One such number makes jsonObject return nothing for
    // the whole record, so callers must handle an empty result.
    for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        auto fields = failedRequestFields();
        fields.timeoutSeconds = value;
        EXPECT_FALSE(DeepSeekRewriteDiagnosticEvent::make(fields, true, rewriteRecordTime).jsonObject().has_value());
    }
}

// ---- Speculative rewrites ----

TEST(SpeculativeRewriteDiagnosticEvent, AdoptAndDiscardCarryTheirOwnOptionalKey) {
    // The initialisers follow the member order: timestamp, event, similarity, output characters,
    // discard reason. An adopted rewrite has a length and no reason, and a discarded one the
    // reverse; the unset member leaves no key in the line.
    SpeculativeRewriteDiagnosticEvent adopt{"2026-03-01T08:15:30Z", "adopt", 0.876, 42, std::nullopt};
    SpeculativeRewriteDiagnosticEvent discard{"2026-03-01T08:15:30Z", "discard", 0.5, std::nullopt,
                                              "similarityBelowThreshold"};
    const auto adoptLine = encodedAndParsed(adopt);
    const auto discardLine = encodedAndParsed(discard);
    EXPECT_EQ(keysOf(adoptLine), (std::set<std::string>{"event", "outputCharacters", "similarity", "timestamp"}));
    EXPECT_EQ(keysOf(discardLine), (std::set<std::string>{"discardReason", "event", "similarity", "timestamp"}));
    EXPECT_EQ(adoptLine["similarity"], 0.876);
    EXPECT_EQ(discardLine["discardReason"], "similarityBelowThreshold");

    // Reuses the record that encoded well above, so the similarity alone can be the cause of the
    // refusal.
    adopt.similarity = std::nan("");
    EXPECT_FALSE(adopt.jsonObject().has_value());
}

} // namespace
} // namespace kestrova
