// Feeds arbitrary bytes to the recogniser's message decoder and, for frames that decode, to one transcript buffer:
// the input is split at line feeds into a sequence of frames, as one session would receive them. Decoding may
// reject a frame but must never crash, and the buffer's views must stay consistent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "KestrovaCore/Recognition/TencentCloudASRDecodingError.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeASRMessage.h"
#include "KestrovaCore/Recognition/TencentCloudRealtimeTranscriptBuffer.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrova;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    TencentCloudRealtimeTranscriptBuffer buffer;
    std::int64_t revision = 0;
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        const std::string_view frame = input.substr(start, end - start);
        start = end + 1;
        TencentCloudRealtimeASRMessage message;
        try {
            message = TencentCloudRealtimeASRMessage::decode(frame);
        } catch (const TencentCloudASRDecodingError&) {
            continue;
        }
        if (message.result) {
            const auto type = static_cast<std::int64_t>(message.result->sliceType);
            check(type >= 0 && type <= 2);
        }
        const std::string before = buffer.bestAvailableText();
        buffer.apply(message);
        const std::string after = buffer.bestAvailableText();
        if (after != before) ++revision;
        if (!message.isSuccess()) check(after == before);
        check(after == buffer.committedText() + buffer.unstableText());
        const auto snapshot = buffer.snapshot(revision, !message.isStreamFinal(),
                                              RealtimeTranscriptSnapshot::DisplayMode::liveTranscript, 5);
        check(snapshot.fullText() == after);
        check(snapshot.isEmpty() == after.empty());
    }
    return 0;
}
