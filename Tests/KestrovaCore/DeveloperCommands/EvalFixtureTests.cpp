/*
 * Checks the evaluation dataset on disk: the manifests must decode, and the recordings they name
 * must have the expected sample rate, one channel and 16 bits. Recordings are found relative to
 * the folder of their manifest.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "KestrovaCore/DeveloperCommands/KestrovaEvalASRRecords.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalRewriteRecords.h"
#include "KestrovaPlatform/Base/FileSystem.h"

namespace kestrova {
namespace {

// Without the environment variable the path is relative to the current directory, so the test then
// has to run from the source root.
std::filesystem::path fixture() {
    const char* source = std::getenv("KESTROVA_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "Tests/EvalDataset";
}

// Sample rate, channels and bits of a canonical PCM WAV header.
std::tuple<std::uint32_t, std::uint16_t, std::uint16_t> format(const std::filesystem::path& file) {
    const auto bytes = filesystem::readFile(file).value_or("");
    // The length check keeps the fixed offsets below, the last of which is byte 35, inside the
    // buffer. A missing file arrives as an empty string and gives zeros, which match no expected
    // format.
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return {0, 0, 0};
    // WAV fields are little-endian: 44100 is stored as 44 AC 00 00. Going through unsigned char
    // stops a byte such as AC from being sign-extended and spoiling the upper bits.
    const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8); };
    const auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16); };
    return {u32(24), u16(22), u16(34)};
}

TEST(EvalFixtureTest, ManifestsDecodeAndRecordingsHaveTheirFormats) {
    struct Case {
        const char* manifest;
        std::uint32_t rate;
        std::size_t entries;
    };
    for (const auto& c : {Case{"manifest.json", 16000, 4}, Case{"rate44k/manifest.json", 44100, 1}}) {
        const auto manifest = fixture() / c.manifest;
        const auto dataset = KestrovaEvalASRDataset::decode(filesystem::readFile(manifest).value_or(""));
        // The exact count also keeps the loop below from passing on an empty dataset.
        ASSERT_EQ(dataset.entries.size(), c.entries) << c.manifest;
        for (const auto& entry : dataset.entries) {
            EXPECT_TRUE(entry.humanReviewed) << entry.id;
            const auto audio = entry.resolvedAudioPath(manifest.parent_path());
            EXPECT_EQ(format(audio), std::make_tuple(c.rate, std::uint16_t{1}, std::uint16_t{16})) << entry.id;
        }
    }
    const auto rewrite = KestrovaEvalRewriteDataset::decode(filesystem::readFile(fixture() / "rewrite_manifest.json").value_or(""));
    EXPECT_NO_THROW(rewrite.validate());
    EXPECT_EQ(rewrite.entries.size(), 2u);
}

} // namespace
} // namespace kestrova
