/*
 * Builds WAV files byte by byte in memory and checks which ones the decoder takes, which message a
 * refused one produces, and what statistics come out. The small builders nest: samples fill a data
 * chunk, chunks are joined after a fmt chunk, and wav puts the RIFF header in front. The last test
 * reads recordings from disk instead, so it depends on where the source tree is.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/DeveloperCommands/KestrovaFrozenPCM.h"

namespace kestrova {
namespace {

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
// The size field holds the unpadded length, and an odd body gets one zero byte after it. "abc" is
// written with size 3 but takes four bytes, so a reader that skips only the stated size lands one
// byte short of the next chunk.
std::string chunk(const std::string& id, const std::string& body) {
    return id + le32(static_cast<std::uint32_t>(body.size())) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}
// The byte rate and block size are derived from the arguments, so a header is consistent in itself
// even for a refused format: 16000 Hz, 1 channel and 16 bits give 32000 and 2.
std::string fmt(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    return chunk("fmt ", le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                             le16(channels * bits / 8) + le16(bits));
}
// The RIFF size stays zero, so the accepted cases also require that the decoder does not rely on
// it.
std::string wav(const std::string& chunks) { return "RIFF" + le32(0) + "WAVE" + chunks; }
std::string samples(std::initializer_list<std::int16_t> values) {
    std::string bytes;
    for (auto v : values) bytes += le16(static_cast<std::uint16_t>(v));
    return bytes;
}

TEST(KestrovaFrozenPCMTest, AcceptsOnly16kMonoPCM16) {
    const std::string notWav = "x.wav 不是合法 WAV";
    const std::string wrongFormat = "x.wav 必须是 16kHz / mono / PCM16 WAV";
    const std::string twoSamples = samples({100, -100});
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"plain", wav(fmt(1, 1, 16000, 16) + chunk("data", twoSamples)), std::nullopt},
        {"extra chunks, odd padded", wav(chunk("LIST", "abc") + fmt(1, 1, 16000, 16) + chunk("data", twoSamples)), std::nullopt},
        {"later data replaces", wav(fmt(1, 1, 16000, 16) + chunk("data", "odd") + chunk("data", twoSamples)), std::nullopt},
        {"short", std::string("RIFF") + std::string(30, '\0'), notWav},
        {"no WAVE", "RIFF" + le32(0) + "AVI " + fmt(1, 1, 16000, 16) + chunk("data", twoSamples), notWav},
        {"44.1 kHz", wav(fmt(1, 1, 44100, 16) + chunk("data", twoSamples)), wrongFormat},
        {"stereo", wav(fmt(1, 2, 16000, 16) + chunk("data", twoSamples + twoSamples)), wrongFormat},
        {"float", wav(fmt(3, 1, 16000, 32) + chunk("data", twoSamples)), wrongFormat},
        {"empty data", wav(fmt(1, 1, 16000, 16) + chunk("data", "")), wrongFormat},
        {"odd data", wav(fmt(1, 1, 16000, 16) + chunk("data", "abc")), wrongFormat},
        {"no fmt", wav(chunk("data", std::string(64, '\0'))), wrongFormat},
        {"data beyond the end", wav(fmt(1, 1, 16000, 16)) + "data" + le32(1000) + twoSamples, wrongFormat},
    };
    // A wrongly accepted file fails on the first expectation, and a wrongly refused one in the
    // handler, where its message is compared with an empty optional.
    for (const auto& c : cases) {
        try {
            const auto pcm = KestrovaFrozenPCM::decode(c.bytes, "x.wav");
            EXPECT_FALSE(c.error) << c.name;
            EXPECT_EQ(pcm.data, twoSamples) << c.name;
        } catch (const KestrovaEvalCommandError& error) {
            EXPECT_EQ(std::optional<std::string>(error.what()), c.error) << c.name;
        }
    }
}

TEST(KestrovaFrozenPCMTest, Statistics) {
    const auto pcm = KestrovaFrozenPCM::decode(
        wav(fmt(1, 1, 16000, 16) + chunk("data", samples({-32768, 32439, 32440, 0}))), "s.wav");
    EXPECT_DOUBLE_EQ(pcm.clippingRatio, 0.5) << "-32768 and 32440 clip, 32439 does not";
    EXPECT_DOUBLE_EQ(pcm.durationSeconds, 4.0 / 16000);
    // Samples are scaled by 32768, so -32768 counts as exactly 1.0 and the expected value is about
    // 0.860.
    const double expected = std::sqrt((1.0 + std::pow(32439 / 32768.0, 2) + std::pow(32440 / 32768.0, 2)) / 4);
    EXPECT_NEAR(pcm.meanRMS, expected, 1e-12);
}

TEST(KestrovaFrozenPCMTest, FixtureRecordings) {
    const char* source = std::getenv("KESTROVA_SOURCE_DIR");
    // Without the variable the path is relative, so the test must then run from the source root.
    const std::filesystem::path fixture = std::filesystem::path(source ? source : ".") / "Tests/EvalDataset";
    const auto pcm = KestrovaFrozenPCM::read(fixture / "zh/zh-001.wav");
    EXPECT_GT(pcm.durationSeconds, 1.0);
    EXPECT_GT(pcm.meanRMS, 0.0);
    try {
        KestrovaFrozenPCM::read(fixture / "rate44k/en-44k.wav");
        ADD_FAILURE() << "44.1 kHz accepted";
    } catch (const KestrovaEvalCommandError& error) {
        EXPECT_STREQ(error.what(), "en-44k.wav 必须是 16kHz / mono / PCM16 WAV");
    }
    // A file that cannot be opened surfaces as a system error, not as the command error used for
    // bad content.
    EXPECT_THROW(KestrovaFrozenPCM::read(fixture / "missing.wav"), std::system_error);
}

} // namespace
} // namespace kestrova
