// One JSON message of the cloud recogniser (a WebSocket text frame) and its result slice. Decoding is strict:
// required keys must be present with the right type, integers must be whole 64-bit numbers; unknown keys are
// ignored and optional keys may be absent or null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct TencentCloudRealtimeASRResult {
    enum class SliceType : std::int64_t { started = 0, recognizing = 1, ended = 2 };

    struct Word {
        std::string word;
        std::int64_t startTime = 0;
        std::int64_t endTime = 0;
        std::optional<std::int64_t> stableFlag;
        friend bool operator==(const Word&, const Word&) = default;
    };

    SliceType sliceType = SliceType::started;
    std::int64_t index = 0;
    std::int64_t startTime = 0;
    std::int64_t endTime = 0;
    std::string voiceText;
    std::int64_t wordSize = 0;
    std::vector<Word> wordList;

    bool isStable() const { return sliceType == SliceType::ended; }
    friend bool operator==(const TencentCloudRealtimeASRResult&, const TencentCloudRealtimeASRResult&) = default;
};

struct TencentCloudRealtimeASRMessage {
    std::int64_t code = 0;
    std::string message;
    std::optional<std::string> voiceID;
    std::optional<std::string> messageID;
    std::optional<TencentCloudRealtimeASRResult> result;
    std::optional<std::int64_t> final;

    bool isSuccess() const { return code == 0; }
    bool isStreamFinal() const { return final.has_value() && *final == 1; }

    // Decodes the UTF-8 JSON bytes of one frame. Throws TencentCloudASRDecodingError when the bytes are not a
    // JSON object, "code" or "message" is missing or mistyped, or a present "result" is incomplete or malformed.
    static TencentCloudRealtimeASRMessage decode(std::string_view data);

    friend bool operator==(const TencentCloudRealtimeASRMessage&, const TencentCloudRealtimeASRMessage&) = default;
};

} // namespace kestrova
