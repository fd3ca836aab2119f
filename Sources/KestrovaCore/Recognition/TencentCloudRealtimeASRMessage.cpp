/*
 * Turns one recogniser frame into a message value or throws TencentCloudASRDecodingError. decode
 * parses the text and reads the top-level keys, then hands a present result to decodeResult, which
 * passes each list element to decodeWord. They read their fields through the required and optional
 * helpers, which look a key up, run a strict reader on it and report a refusal through fail.
 * Values are filled in locals and returned whole, so a throw partway leaves the caller no
 * half-filled message.
 */
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRMessage.h"

#include "KestrovaCore/Recognition/TencentCloudASRDecodingError.h"
#include "KestrovaCore/Shared/JSON.h"

namespace kestrova {

namespace {

using JSON = nlohmann::json;

[[noreturn]] void fail(std::string_view what, std::string_view key) {
    throw TencentCloudASRDecodingError(std::string(what) + " \"" + std::string(key) + "\"");
}

// A null value counts as missing. The reference points into the parsed document and is valid only
// while that lives.
const JSON& requiredMember(const JSON& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) fail("missing key", key);
    return *found;
}

// Absent and null both read as absent, as optional keys do.
const JSON* optionalMember(const JSON& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// `read` is one of the strict json:: readers; a value it refuses is a decoding error.
template <typename Reader>
auto requiredValue(const JSON& object, std::string_view key, Reader read, std::string_view expected) {
    auto value = read(requiredMember(object, key));
    if (!value) fail(expected, key);
    return *value;
}

// The return type is the reader's own optional; the call inside decltype is never run. Absence
// gives nullopt, but a present value of the wrong type still throws: a null "final" reads as
// absent, while "final" holding a string fails the whole frame.
template <typename Reader>
auto optionalValue(const JSON& object, std::string_view key, Reader read, std::string_view expected)
    -> decltype(read(object)) {
    const JSON* member = optionalMember(object, key);
    if (member == nullptr) return std::nullopt;
    auto value = read(*member);
    if (!value) fail(expected, key);
    return value;
}

std::int64_t requiredInteger(const JSON& object, std::string_view key) {
    return requiredValue(object, key, json::integer, "not a 64-bit integer:");
}

std::optional<std::int64_t> optionalInteger(const JSON& object, std::string_view key) {
    return optionalValue(object, key, json::integer, "not a 64-bit integer:");
}

std::string requiredString(const JSON& object, std::string_view key) {
    return requiredValue(object, key, json::string, "not a string:");
}

std::optional<std::string> optionalString(const JSON& object, std::string_view key) {
    return optionalValue(object, key, json::string, "not a string:");
}

// The name serves only the error text, so a bad element of the word list is reported under
// "word_list".
void requireObject(const JSON& value, std::string_view name) {
    if (!value.is_object()) fail("not a JSON object:", name);
}

TencentCloudRealtimeASRResult::Word decodeWord(const JSON& object) {
    requireObject(object, "word_list");
    TencentCloudRealtimeASRResult::Word word;
    word.word = requiredString(object, "word");
    word.startTime = requiredInteger(object, "start_time");
    word.endTime = requiredInteger(object, "end_time");
    word.stableFlag = optionalInteger(object, "stable_flag");
    return word;
}

TencentCloudRealtimeASRResult decodeResult(const JSON& object) {
    requireObject(object, "result");
    TencentCloudRealtimeASRResult result;
    const std::int64_t sliceType = requiredInteger(object, "slice_type");
    // Checked before the cast, which would accept any number: a 3 would match no enumerator and
    // pass for an unfinished slice, since isStable tests only for ended.
    if (sliceType < 0 || sliceType > 2) fail("unknown slice type in", "slice_type");
    result.sliceType = static_cast<TencentCloudRealtimeASRResult::SliceType>(sliceType);
    result.index = requiredInteger(object, "index");
    result.startTime = requiredInteger(object, "start_time");
    result.endTime = requiredInteger(object, "end_time");
    result.voiceText = requiredString(object, "voice_text_str");
    result.wordSize = requiredInteger(object, "word_size");
    // The key must be present, but an empty list is fine. One malformed word rejects the entire
    // frame.
    const JSON& words = requiredMember(object, "word_list");
    if (!words.is_array()) fail("not a list:", "word_list");
    result.wordList.reserve(words.size());
    for (const JSON& word : words) result.wordList.push_back(decodeWord(word));
    return result;
}

} // namespace

TencentCloudRealtimeASRMessage TencentCloudRealtimeASRMessage::decode(std::string_view data) {
    // Owns the JSON tree that the references and pointers below look into, so it has to stay in
    // scope until the message is filled.
    auto parsed = json::parse(data);
    if (!parsed) throw TencentCloudASRDecodingError("recogniser message is not valid UTF-8 JSON");
    const JSON& object = *parsed;
    requireObject(object, "frame");
    TencentCloudRealtimeASRMessage message;
    // A non-zero code is not a decoding failure; the message is returned and isSuccess tells the
    // caller.
    message.code = requiredInteger(object, "code");
    message.message = requiredString(object, "message");
    message.voiceID = optionalString(object, "voice_id");
    message.messageID = optionalString(object, "message_id");
    if (const JSON* result = optionalMember(object, "result")) message.result = decodeResult(*result);
    message.final = optionalInteger(object, "final");
    return message;
}

} // namespace kestrova
