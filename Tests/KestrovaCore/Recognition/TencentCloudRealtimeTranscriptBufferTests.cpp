/*
 * Exercises the path from a realtime recognition frame to the text shown to the user.
 * Message::decode turns JSON into a message or throws, and the buffer applies messages one at a
 * time, keeping ended sentences by index as committed text and the latest unfinished one as
 * unstable text behind them. The tests replay a session, probe the rule for replacing an ended
 * sentence, and compare the buffer with a simple model over random input. The frame helper
 * produces JSON for the decoder, while slice builds messages directly for tests that concern only
 * the buffer.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "KestrovaCore/Recognition/TencentCloudASRDecodingError.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRMessage.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeTranscriptBuffer.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {
namespace {

using Message = TencentCloudRealtimeASRMessage;
using Result = TencentCloudRealtimeASRResult;
using SliceType = Result::SliceType;
using Buffer = TencentCloudRealtimeTranscriptBuffer;
using DisplayMode = RealtimeTranscriptSnapshot::DisplayMode;

// The slice type is a plain int so that values outside the enum can be produced, such as 3 and -1.
// The text is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string frame(int slice, int index, const std::string& text, int code = 0, const char* extra = "") {
    return R"({"code":)" + std::to_string(code) + R"(,"message":"success","voice_id":"V","message_id":"V_)" +
           std::to_string(index) + R"(","result":{"slice_type":)" + std::to_string(slice) +
           R"(,"index":)" + std::to_string(index) + R"(,"start_time":0,"end_time":100,"voice_text_str":")" + text +
           R"(","word_size":0,"word_list":[]})" + extra + "}";
}

// Skips decoding and leaves the code at its default, which the buffer treats as success. Times and
// word list stay empty because the buffer tests do not look at them.
Message slice(SliceType type, std::int64_t index, std::string text) {
    Message message;
    message.message = "success";
    message.result = Result{type, index, 0, 0, std::move(text), 0, {}};
    return message;
}

TEST(TencentCloudRealtimeASRMessage, DecodesEveryField) {
    // The frame carries an unknown key, which must be ignored, and "final":0, which must not count
    // as the end of the stream.
    const auto message = Message::decode(
        R"({"code":0,"message":"success","voice_id":"V1","message_id":"V1_3","final":0,"unknown":[1],
            "result":{"slice_type":1,"index":3,"start_time":120,"end_time":980,"voice_text_str":"你好 world",
                      "word_size":2,"word_list":[{"word":"你好","start_time":120,"end_time":400,"stable_flag":1},
                                                 {"word":"world","start_time":400,"end_time":980}]}})");
    EXPECT_TRUE(message.isSuccess());
    EXPECT_FALSE(message.isStreamFinal());
    EXPECT_EQ(message.voiceID, "V1");
    EXPECT_EQ(message.messageID, "V1_3");
    ASSERT_TRUE(message.result);
    EXPECT_EQ(message.result->sliceType, SliceType::recognizing);
    EXPECT_FALSE(message.result->isStable());
    EXPECT_EQ(message.result->index, 3);
    EXPECT_EQ(message.result->startTime, 120);
    EXPECT_EQ(message.result->endTime, 980);
    EXPECT_EQ(message.result->voiceText, "你好 world");
    EXPECT_EQ(message.result->wordSize, 2);
    // stable_flag is optional: the second word omits it and gets nullopt rather than 0.
    EXPECT_EQ(message.result->wordList,
              (std::vector<Result::Word>{{"你好", 120, 400, 1}, {"world", 400, 980, std::nullopt}}));

    // A null result is the same as an absent one, so the closing frame decodes without a result.
    const auto last = Message::decode(R"({"code":0,"message":"success","final":1,"result":null})");
    EXPECT_TRUE(last.isStreamFinal());
    EXPECT_FALSE(last.result);
    EXPECT_FALSE(last.voiceID);
    // An error reported by the service is still a well-formed frame. It decodes normally and is
    // told apart by isSuccess, while exceptions are kept for malformed data.
    const auto error = Message::decode(R"({"code":4008,"message":"client idle timeout"})");
    EXPECT_FALSE(error.isSuccess());
}

TEST(TencentCloudRealtimeASRMessage, RejectsMalformedFrames) {
    struct Case {
        const char* name;
        std::string data;
    };
    // A valid frame, so that cutting off its last character leaves the missing brace as the only
    // defect.
    const std::string good = frame(2, 0, "x");
    // Types are checked strictly, with no conversion: "0", false and 0.5 are all refused as a
    // code. 9223372036854775808 is one more than the largest signed 64-bit value, so it must fail
    // instead of wrapping around.
    const Case cases[] = {
        {"empty", ""},
        {"not JSON", "success"},
        {"truncated", good.substr(0, good.size() - 1)},
        {"array", "[]"},
        {"invalid UTF-8 in a string", "{\"code\":0,\"message\":\"\xff\xfe\"}"},
        {"invalid UTF-8 outside strings", "{\"code\":0,\xc3\"message\":\"a\"}"},
        {"no message", R"({"code":0})"},
        {"no code", R"({"message":"a"})"},
        {"null code", R"({"code":null,"message":"a"})"},
        {"code as text", R"({"code":"0","message":"a"})"},
        {"code as Bool", R"({"code":false,"message":"a"})"},
        {"code with fraction", R"({"code":0.5,"message":"a"})"},
        {"code beyond 64 bits", R"({"code":9223372036854775808,"message":"a"})"},
        {"message as number", R"({"code":0,"message":1})"},
        {"final as text", R"({"code":0,"message":"a","final":"1"})"},
        {"voice id as number", R"({"code":0,"message":"a","voice_id":5})"},
        {"result as list", R"({"code":0,"message":"a","result":[]})"},
        {"slice type 3", frame(3, 0, "x")},
        {"slice type -1", frame(-1, 0, "x")},
        {"result without word_list",
         R"({"code":0,"message":"a","result":{"slice_type":2,"index":0,"start_time":0,"end_time":1,
             "voice_text_str":"x","word_size":0}})"},
        {"word without end_time",
         R"({"code":0,"message":"a","result":{"slice_type":2,"index":0,"start_time":0,"end_time":1,
             "voice_text_str":"x","word_size":1,"word_list":[{"word":"x","start_time":0}]}})"},
        {"word list of strings",
         R"({"code":0,"message":"a","result":{"slice_type":2,"index":0,"start_time":0,"end_time":1,
             "voice_text_str":"x","word_size":1,"word_list":["x"]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(Message::decode(c.data), TencentCloudASRDecodingError);
    }
}

TEST(TencentCloudRealtimeTranscriptBuffer, ReplayOfARecordedSession) {
    // One incoming frame with the committed and unstable text expected right after it.
    struct Step {
        std::string data;
        std::string committed;
        std::string unstable;
    };
    // Two sentences recognised with revisions, a late correction of the first, a stray short resend and the end.
    const std::vector<Step> steps = {
        {frame(0, 0, ""), "", ""},
        {frame(1, 0, "今天"), "", "今天"},
        {frame(1, 0, "今天天气"), "", "今天天气"},
        {frame(1, 0, "今天天汽很好"), "", "今天天汽很好"},
        {frame(2, 0, "今天天气很好，"), "今天天气很好，", ""},
        {frame(0, 1, " "), "今天天气很好，", ""},
        {frame(1, 1, "we ship"), "今天天气很好，", "we ship"},
        {frame(1, 1, "we ship the build "), "今天天气很好，", "we ship the build"},
        {frame(2, 1, " We ship the build."), "今天天气很好，We ship the build.", ""},
        {frame(2, 0, "今天"), "今天天气很好，We ship the build.", ""},               // too short to replace
        {frame(2, 0, "今天天气真好。"), "今天天气真好。We ship the build.", ""},     // accepted correction
        {frame(1, 2, "Thanks"), "今天天气真好。We ship the build.", "Thanks"},
        {R"({"code":0,"message":"success","final":1})", "今天天气真好。We ship the build.", "Thanks"},
    };
    Buffer buffer;
    std::int64_t revision = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto before = buffer.bestAvailableText();
        const auto message = Message::decode(steps[i].data);
        buffer.apply(message);
        // Counts only frames that alter the visible text, so blank starts, the rejected resend and
        // the final frame leave the revision as it was.
        if (buffer.bestAvailableText() != before) ++revision;
        EXPECT_EQ(buffer.committedText(), steps[i].committed);
        EXPECT_EQ(buffer.unstableText(), steps[i].unstable);
        EXPECT_EQ(buffer.bestAvailableText(), steps[i].committed + steps[i].unstable);
        // Streaming is reported until the frame marked final arrives.
        const auto snapshot = buffer.snapshot(revision, !message.isStreamFinal(), DisplayMode::liveTranscript, 5);
        EXPECT_EQ(snapshot.committedText, steps[i].committed);
        EXPECT_EQ(snapshot.unstableText, steps[i].unstable);
        EXPECT_EQ(snapshot.revision, revision);
        EXPECT_TRUE(snapshot.linkRanges.empty());
        EXPECT_EQ(snapshot.preferredMaxLinesBeforeOverflow, 5);
    }
    // Of the 13 frames, steps 1 to 4, 6 to 8, 10 and 11 change the text. Step 8 counts because the
    // ended sentence differs from its preview in the capital letter and the full stop.
    EXPECT_EQ(revision, 9);
    EXPECT_EQ(buffer.bestAvailableText(), "今天天气真好。We ship the build.Thanks");
    const auto last = buffer.snapshot(revision, false, DisplayMode::resultText, 3);
    // "Thanks" never received an ended frame, yet it stays in the full text after the stream is
    // over, so unfinished words are not lost.
    EXPECT_EQ(last.fullText(), buffer.bestAvailableText());
    EXPECT_FALSE(last.isStreaming);
    EXPECT_EQ(last.displayMode, DisplayMode::resultText);
}

TEST(TencentCloudRealtimeTranscriptBuffer, ReplacementOfAnEndedSentenceFollowsTheLengthRule) {
    struct Case {
        const char* name;
        std::string first;
        std::string second;
        std::string committed;
    };
    // An old sentence of more than 7 characters gives way to a new one of at least half its
    // length, rounded down; a shorter one needs at least 4 new characters. So 10 characters
    // require 5, 8 require 4, and 2 also require 4. Blank text never replaces real text, and
    // anything may replace a blank. Each thumb with a skin tone is one character made of two code
    // points: counted as characters, 8 against 4 is accepted, whereas 16 code points would demand
    // 8.
    const Case cases[] = {
        {"ten then four: kept", "一二三四五六七八九十", "abcd", "一二三四五六七八九十"},
        {"ten then five: replaced", "一二三四五六七八九十", "abcde", "abcde"},
        {"eight then four: replaced", "12345678", "abcd", "abcd"},
        {"two then three: kept", "ab", "xyz", "ab"},
        {"two then four: replaced", "ab", "wxyz", "wxyz"},
        {"seven then three: kept", "1234567", "xyz", "1234567"},
        {"text then blank: kept", "hello", "   ", "hello"},
        {"blank then short: replaced", " ", "x", "x"},
        {"emoji count as characters", "👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽", "👍👍👍👍", "👍👍👍👍"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buffer;
        // The first ended sentence for an index is always stored; only the second one has to pass
        // the length rule.
        buffer.apply(slice(SliceType::ended, 0, c.first));
        buffer.apply(slice(SliceType::ended, 0, c.second));
        EXPECT_EQ(buffer.committedText(), c.committed);
    }
}

TEST(TencentCloudRealtimeTranscriptBuffer, OrderAndUnstableSegments) {
    Buffer outOfOrder;
    // Sentences arrive as 1, 10, 0 and are joined by index, not by arrival.
    outOfOrder.apply(slice(SliceType::ended, 1, "second"));
    outOfOrder.apply(slice(SliceType::ended, 10, "tenth"));
    outOfOrder.apply(slice(SliceType::ended, 0, "first"));
    EXPECT_EQ(outOfOrder.committedText(), "firstsecondtenth");  // numeric order, no separator

    Buffer laterUnstable;
    laterUnstable.apply(slice(SliceType::recognizing, 2, "two"));
    // Ending sentence 1 does not clear the unstable text, because that belongs to index 2.
    laterUnstable.apply(slice(SliceType::ended, 1, "one"));
    EXPECT_EQ(laterUnstable.bestAvailableText(), "onetwo");

    Buffer emptied;
    emptied.apply(slice(SliceType::recognizing, 0, "text"));
    // There is a single unstable slot, whatever the index. The start of sentence 1 overwrites the
    // unfinished text of sentence 0, which never ended and so disappears.
    emptied.apply(slice(SliceType::started, 1, ""));
    EXPECT_EQ(emptied.unstableText(), "");
    EXPECT_EQ(emptied.bestAvailableText(), "");

    Buffer rejected;
    rejected.apply(slice(SliceType::ended, 0, "一二三四五六七八九十"));
    rejected.apply(slice(SliceType::recognizing, 0, "一二三四五六七八九十再"));
    // One character against ten falls short of the required five.
    rejected.apply(slice(SliceType::ended, 0, "一"));  // rejected: the unstable revision stays
    EXPECT_EQ(rejected.unstableText(), "一二三四五六七八九十再");
    // The same sentence now appears twice, once committed and once as its pending revision, since
    // the two parts are simply joined without comparing indexes.
    EXPECT_EQ(rejected.bestAvailableText(), "一二三四五六七八九十一二三四五六七八九十再");

    Buffer blankIndex;
    blankIndex.apply(slice(SliceType::ended, 0, "a"));
    blankIndex.apply(slice(SliceType::ended, 1, "  "));
    EXPECT_EQ(blankIndex.committedText(), "a");
}

TEST(TencentCloudRealtimeTranscriptBuffer, ErrorsAndResultlessMessagesChangeNothing) {
    Buffer buffer;
    EXPECT_TRUE(buffer.snapshot(0, true, DisplayMode::liveTranscript, 5).isEmpty());
    auto failure = slice(SliceType::ended, 0, "text");
    // The message still carries a usable result, so only the non-zero code can keep its text out
    // of the buffer.
    failure.code = 4002;
    buffer.apply(failure);
    Message resultless;
    buffer.apply(resultless);
    EXPECT_EQ(buffer.bestAvailableText(), "");
    EXPECT_TRUE(buffer.snapshot(0, true, DisplayMode::liveTranscript, 5).isEmpty());
}

// The buffer keeps its text and character count as sentences arrive; a plain model rebuilds both from scratch
// after every message. They must agree on every step, also where a character spans two sentences (a combining
// accent, the halves of a flag, an emoji joined by a zero-width joiner) and for revisions of earlier sentences.
TEST(TencentCloudRealtimeTranscriptBuffer, KeepsTextCountAndChangesInStepWithAFullRebuild) {
    // Several pieces are incomplete on their own, so that joining sentences can merge characters:
    // "e" at the end of one and U+0301 at the start of the next count as one character, not two.
    const std::vector<std::string> pieces = {"你好", "e", "\u0301", "\U0001F1E8", "\U0001F1F3", "\u200D", "\U0001F469",
                                             " ", "ok.", "\r", "\n", "一二三四五六七八九十"};
    // A fixed seed, with plain modulo instead of a standard distribution, gives the same sequence
    // with every standard library, so a reported round and step can be reproduced.
    std::mt19937 random(31);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Buffer buffer;
        std::map<std::int64_t, std::string> sentences; // the model: trimmed ended sentences by index
        std::optional<std::pair<std::int64_t, std::string>> unstable;
        // Mirrors bestAvailableText: std::map iterates by ascending index, and the unstable text
        // comes last.
        const auto modelText = [&] {
            std::string text;
            for (const auto& [index, sentence] : sentences) text += sentence;
            return text + (unstable ? unstable->second : std::string());
        };
        std::int64_t nextIndex = 0;
        for (int step = 0; step < 60; ++step) {
            std::string text;
            // Zero pieces are possible, which yields blank sentences.
            const int count = static_cast<int>(random() % 4);
            for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
            const int kind = static_cast<int>(random() % 6);
            // Mostly the current sentence; now and then a revision of an earlier one.
            std::int64_t index = nextIndex;
            // The check for nextIndex > 0 also prevents a modulo by zero. Kind 5 is always an
            // ended slice, so earlier sentences are revised only by ended messages.
            if (kind == 5 && nextIndex > 0) index = static_cast<std::int64_t>(random() % nextIndex);
            const SliceType type = kind < 2 ? SliceType::recognizing : SliceType::ended;
            SCOPED_TRACE("step " + std::to_string(step));
            const std::string before = modelText();
            const bool changed = buffer.apply(slice(type, index, text));
            // The model, written out plainly.
            const std::string trimmed = text::trimmed(text);
            if (type != SliceType::ended) {
                // Any slice that has not ended overwrites the unstable text, even with an empty
                // string.
                unstable = std::make_pair(index, trimmed);
            } else {
                const auto existing = sentences.find(index);
                bool replace = true;
                if (existing != sentences.end()) {
                    const std::size_t oldLength = text::graphemeCount(existing->second);
                    const std::size_t newLength = text::graphemeCount(trimmed);
                    // Blank over blank counts as a replacement. It leaves the committed text alone
                    // but still clears unstable text of the same index.
                    if (trimmed.empty()) replace = existing->second.empty();
                    else if (existing->second.empty()) replace = true;
                    else if (oldLength > 7) replace = newLength >= oldLength / 2;
                    else replace = newLength >= 4;
                }
                if (replace) {
                    sentences[index] = trimmed;
                    // Only an accepted sentence clears its own preview; a rejected one leaves it
                    // in place.
                    if (unstable && unstable->first == index) unstable.reset();
                }
                // Moves on once the current sentence has ended, blank or not, so indexes below
                // nextIndex always have an entry in the model.
                if (index == nextIndex) ++nextIndex;
            }
            const std::string after = modelText();
            // Fatal assertions stop at the first disagreement, since every later step would build
            // on a state that has already diverged.
            ASSERT_EQ(buffer.bestAvailableText(), after);
            ASSERT_EQ(buffer.committedText() + buffer.unstableText(), after);
            // Counted over the joined text. Adding up the counts of the sentences would be too
            // high wherever a character spans a boundary.
            ASSERT_EQ(buffer.bestAvailableCharacterCount(), text::graphemeCount(after));
            // The return value of apply tells whether the visible text differs, not whether the
            // message was accepted: storing an identical sentence returns false.
            ASSERT_EQ(changed, after != before);
        }
    }
}

TEST(TencentCloudRealtimeTranscriptBuffer, KeepsAtMostItsBoundAndTheBeginningOfTheTranscript) {
    struct Case {
        const char* name;
        std::string sentence;
        std::size_t sentences;
    };
    // Each case goes past one limit. The first sends 50 sentences more than the permitted count;
    // the second sends sentences of 4001 bytes, enough that their total exceeds the permitted
    // bytes.
    const Case cases[] = {
        {"many short sentences", "好", Buffer::maximumSentenceCount + 50},
        {"long sentences", std::string(4000, 'a') + ".", Buffer::maximumCommittedBytes / 4000 + 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buffer;
        std::string expected;
        std::int64_t index = 0;
        for (; static_cast<std::size_t>(index) < c.sentences; ++index) {
            // Each sentence is previewed before it ends, so the ones past the bound also leave a
            // preview behind that has to be removed.
            buffer.apply(slice(SliceType::recognizing, index, c.sentence));
            buffer.apply(slice(SliceType::ended, index, c.sentence));
        }
        EXPECT_LE(buffer.committedText().size(), Buffer::maximumCommittedBytes);
        // All sentences have the same size, so this byte comparison limits how many of them can
        // have been kept.
        EXPECT_LE(buffer.committedText().size(), Buffer::maximumSentenceCount * c.sentence.size());
        EXPECT_EQ(buffer.committedText().substr(0, c.sentence.size() * 3), c.sentence + c.sentence + c.sentence);
        // A sentence past the bound neither joins the transcript nor lingers as unfinished text.
        const std::string kept = buffer.committedText();
        EXPECT_FALSE(buffer.apply(slice(SliceType::ended, index + 1, c.sentence)));
        // Comparing the full text with the committed part alone also proves that no unstable text
        // remains from the loop.
        EXPECT_EQ(buffer.bestAvailableText(), kept);
        EXPECT_EQ(buffer.bestAvailableCharacterCount(), text::graphemeCount(kept));
    }
}

} // namespace
} // namespace kestrova
