/*
 * Checks the duration of a PCM frame and the WAV bytes the writer builds around 16-bit samples.
 * One test compares a whole 44-byte header literally; another reads single header fields back at
 * fixed offsets for several formats. The rest look at refusals, through a helper that turns the
 * writer's exception into an optional error: empty audio, formats whose numbers overflow a header
 * field, and data too long for the 32-bit sizes.
 */
#include <sys/mman.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KestrovaCore/Audio/AudioPCMFrame.h"
#include "KestrovaCore/Audio/AudioWaveFileWriter.h"
#include "Support/PCM16Bytes.h"

namespace kestrova {
namespace {

using WaveError = AudioWaveFileWriter::Error;

// Returns nullopt when the writer accepts the input. The bytes are taken as a span, so the caller
// can pass a huge region without copying it.
std::optional<WaveError> wavError(std::span<const std::uint8_t> bytes, std::int64_t rate, std::int64_t channels) {
    try {
        (void)AudioWaveFileWriter::wavData(bytes, rate, channels);
        return std::nullopt;
    } catch (const AudioWaveFileWriter::Exception& error) {
        return error.error();
    }
}

TEST(AudioPCMFrame, DurationSeconds) {
    struct Case {
        const char* name;
        std::size_t byteCount;
        double rate;
        std::int64_t channels;
        double expected;
    };
    // Duration is the byte count over rate × channels × 2 bytes per sample: 1280 / (16000 × 1 × 2)
    // = 0.04 s. The division must keep fractions, since 3 bytes at 1 Hz make 1.5 s. A rate or
    // channel count that is not positive gives 0 instead of an infinite or negative duration.
    const Case cases[] = {
        {"40 ms of 16 kHz mono", 1280, 16000, 1, 0.04},
        {"stereo halves the duration", 1280, 16000, 2, 0.02},
        {"odd byte counts as half a sample", 3, 1, 1, 1.5},
        {"zero rate", 1280, 0, 1, 0},
        {"negative rate", 1280, -16000, 1, 0},
        {"zero channels", 1280, 16000, 0, 0},
        {"no bytes", 0, 16000, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AudioPCMFrame frame(std::vector<std::uint8_t>(c.byteCount, 0), c.rate, c.channels);
        EXPECT_DOUBLE_EQ(frame.durationSeconds(), c.expected);
        EXPECT_EQ(frame.isEmpty(), c.byteCount == 0);
    }
}

TEST(AudioWaveFileWriter, HeaderMatchesByteForByte) {
    const auto pcm = testing::pcm16Bytes({1, -1, 0x1234, -32768});
    const auto wav = AudioWaveFileWriter::wavData(pcm, 16000, 1);
    // Numbers are stored low byte first: 16000 is 0x3E80 and appears as 0x80, 0x3E. The byte rate
    // is 16000 × 1 channel × 2 bytes = 32000, or 0x7D00.
    const std::vector<std::uint8_t> expectedHeader = {
        'R', 'I', 'F', 'F', 44, 0, 0, 0,        // 8 data bytes + 36
        'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', //
        16, 0, 0, 0,                            // format chunk size
        1, 0,                                   // integer PCM
        1, 0,                                   // channels
        0x80, 0x3E, 0, 0,                       // 16000 Hz
        0x00, 0x7D, 0, 0,                       // byte rate 32000
        2, 0,                                   // block align
        16, 0,                                  // bits per sample
        'd', 'a', 't', 'a', 8, 0, 0, 0,
    };
    // Has to stop the test on failure, because the iterators below step 44 bytes in and would run
    // past the end of a shorter result.
    ASSERT_EQ(wav.size(), 44u + pcm.size());
    EXPECT_EQ(std::vector<std::uint8_t>(wav.begin(), wav.begin() + 44), expectedHeader);
    EXPECT_EQ(std::vector<std::uint8_t>(wav.begin() + 44, wav.end()), pcm);
}

TEST(AudioWaveFileWriter, SizesFollowTheData) {
    // Each byte is widened to unsigned 32 bits before shifting. Left as it is, it would promote to
    // signed int, and a top byte of 128 or more shifted by 24 would reach the sign bit.
    auto readUInt32 = [](const std::vector<std::uint8_t>& bytes, std::size_t offset) {
        return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
               (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
    };
    auto readUInt16 = [](const std::vector<std::uint8_t>& bytes, std::size_t offset) {
        return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
    };
    struct Case {
        const char* name;
        std::size_t byteCount;
        std::int64_t rate;
        std::int64_t channels;
        std::size_t fileSize;
        std::uint32_t riffSize;
        std::uint32_t byteRate;
        std::uint16_t blockAlign;
    };
    // The file size is the data plus 44 and the RIFF size the data plus 36, so 3 bytes give 47 and
    // 39. Block align is channels × 2 and byte rate is that times the rate: 48 kHz stereo gives 4
    // and 192000. With 32767 channels block align is 65534, and one more channel would need 65536,
    // past the 16-bit field.
    const Case cases[] = {
        {"40 ms at 16 kHz mono", 1280, 16000, 1, 1324, 1316, 32000, 2},
        {"odd byte count gets no pad byte", 3, 16000, 1, 47, 39, 32000, 2},
        {"48 kHz stereo", 1920, 48000, 2, 1964, 1956, 192000, 4},
        {"largest channel count a 16-bit block align holds", 4, 1, 32767, 48, 40, 65534, 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> pcm(c.byteCount, 0x5A);
        const auto wav = AudioWaveFileWriter::wavData(pcm, c.rate, c.channels);
        EXPECT_EQ(wav.size(), c.fileSize);
        // The offsets are those of the plain 44-byte header: RIFF size at 4, channels at 22, rate
        // at 24, byte rate at 28, block align at 32 and data size at 40.
        EXPECT_EQ(readUInt32(wav, 4), c.riffSize);
        EXPECT_EQ(readUInt16(wav, 22), static_cast<std::uint16_t>(c.channels));
        EXPECT_EQ(readUInt32(wav, 24), static_cast<std::uint32_t>(c.rate));
        EXPECT_EQ(readUInt32(wav, 28), c.byteRate);
        EXPECT_EQ(readUInt16(wav, 32), c.blockAlign);
        EXPECT_EQ(readUInt32(wav, 40), c.byteCount);
    }
}

TEST(AudioWaveFileWriter, RejectsWhatTheHeaderCannotDescribe) {
    const std::vector<std::uint8_t> pcm(4, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::int64_t rate;
        std::int64_t channels;
        std::optional<WaveError> expected;
    };
    // Emptiness is checked before the format, so the first row reports emptyAudio although its
    // rate and channels are bad too. The last two rows sit on either side of the byte rate limit:
    // 2147483648 × 2 is 2^32, one too many for the field, while 2147483647 × 2 = 4294967294 still
    // fits.
    const Case cases[] = {
        {"empty beats a bad format", {}, 0, 0, WaveError::emptyAudio},
        {"empty", {}, 16000, 1, WaveError::emptyAudio},
        {"zero rate", pcm, 0, 1, WaveError::invalidFormat},
        {"negative rate", pcm, -16000, 1, WaveError::invalidFormat},
        {"zero channels", pcm, 16000, 0, WaveError::invalidFormat},
        {"block align past 16 bits", pcm, 1, 32768, WaveError::invalidFormat},
        {"rate past 32 bits", pcm, 4'294'967'296, 1, WaveError::invalidFormat},
        {"byte rate past 32 bits", pcm, 2'147'483'648, 1, WaveError::invalidFormat},
        {"byte rate just fits", pcm, 2'147'483'647, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wavError(c.bytes, c.rate, c.channels), c.expected);
    }
}

// Sizes past 32 bits would wrap the RIFF and data fields; the writer must refuse before touching the bytes. The
// span lies over reserved, never-touched address space, so no memory is committed.
TEST(AudioWaveFileWriter, RejectsDataLargerThanTheHeaderCanCount) {
    // 8 GiB of address space, enough to back the longest span tried below.
    const std::size_t reserved = 1ull << 33;
    // The mapping is read-only and reserves no swap. Pages would take memory only once touched, so
    // a writer that copied the data before checking its size would make this test very costly.
    void* region = ::mmap(nullptr, reserved, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    const auto* bytes = static_cast<const std::uint8_t*>(region);
    // This is 4294967260, and adding 36 gives exactly 2^32. One byte less would still fit, so the
    // limit comes from the RIFF size and is reached before the data size itself overflows.
    const std::size_t firstTooLarge = 0xFFFFFFFFull - 35; // + 36 no longer fits 32 bits
    // The other two sizes, 2^32 and 2^33, would both become 0 if cut to 32 bits, so the check has
    // to be made on the full-width size.
    for (const std::size_t size : {firstTooLarge, std::size_t{0x100000000ull}, reserved}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(wavError(std::span<const std::uint8_t>(bytes, size), 16000, 1), WaveError::invalidFormat);
    }
    ::munmap(region, reserved);
}

} // namespace
} // namespace kestrova
