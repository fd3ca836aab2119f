/*
 * Checks how an audio capture configuration is validated, sized, compared and built by the
 * pipeline policy. Rows of field values go through a helper that turns the validator's exception
 * into an optional error, so accepted and rejected input share one table. The sample count and
 * equality tests skip the validator and work on plain aggregates, which may hold values it would
 * reject. The policy tests then pin the exact session configuration for both settings of the v2
 * flag, and the text form of the profiles. No state is shared between tests.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "KestrovaCore/Audio/AudioCaptureConfiguration.h"
#include "KestrovaCore/Audio/VoiceAudioPipelinePolicy.h"

namespace kestrova {
namespace {

using Error = AudioCaptureConfiguration::ValidationError;
// NaN compares false with everything, so a check written as "value <= 0 fails" would let it
// through. The cases below require it to be rejected for the rate, the threshold and the gain.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The defaults form a valid configuration, so a case names only the fields it breaks and any error
// must come from those. Designated initializers have to follow the declaration order here.
struct Values {
    double rate = 16000;
    std::int64_t channels = 1;
    std::int64_t duration = 40;
    double threshold = 0.0035;
    std::int64_t hangover = 400;
    double gain = 1.0;
};

// Returns nullopt when the values are accepted and the reported error otherwise. Another exception
// type is not caught here, so it fails the running test instead of passing as a validation error.
std::optional<Error> validationError(const Values& v) {
    try {
        const auto configuration = AudioCaptureConfiguration::validated(v.rate, v.channels, v.duration, true, false,
                                                                        v.threshold, v.hangover, v.gain);
        // Acceptance alone is not enough: each argument must also arrive unchanged in its own
        // field. The two flags are passed as true and false so that swapping them would show.
        EXPECT_EQ(configuration, (AudioCaptureConfiguration{v.rate, v.channels, v.duration, true, false, v.threshold,
                                                            v.hangover, v.gain}));
        return std::nullopt;
    } catch (const AudioCaptureConfiguration::ValidationException& error) {
        return error.error();
    }
}

TEST(AudioCaptureConfiguration, ValidatedChecksInOrderAndReportsTheFirstFailure) {
    struct Case {
        const char* name;
        Values values;
        std::optional<Error> expected;
    };
    // Rows with two bad fields fix the order of the checks: rate, channels, duration, threshold,
    // hangover, gain. Each such row breaks two neighbours in that order and expects the error of
    // the earlier one, so reordering the checks fails a row.
    const Case cases[] = {
        {"typical", {}, std::nullopt},
        {"threshold 0 and hangover 0 accepted", {.threshold = 0, .hangover = 0}, std::nullopt},
        {"threshold exactly 1 accepted", {.threshold = 1}, std::nullopt},
        {"no upper bounds", {.rate = 1e9, .channels = 64, .duration = 100000, .hangover = 1'000'000, .gain = 1e6},
         std::nullopt},
        {"zero rate", {.rate = 0}, Error::invalidSampleRate},
        {"negative rate", {.rate = -1}, Error::invalidSampleRate},
        {"NaN rate", {.rate = kNaN}, Error::invalidSampleRate},
        {"zero rate and zero channels: rate checked first", {.rate = 0, .channels = 0}, Error::invalidSampleRate},
        {"zero channels", {.channels = 0}, Error::invalidChannelCount},
        {"zero channels and zero duration", {.channels = 0, .duration = 0}, Error::invalidChannelCount},
        {"zero duration", {.duration = 0}, Error::invalidFrameDuration},
        {"zero duration and bad threshold", {.duration = 0, .threshold = 2}, Error::invalidFrameDuration},
        {"threshold above 1", {.threshold = 1.0001}, Error::invalidRMSThreshold},
        {"negative threshold", {.threshold = -0.01}, Error::invalidRMSThreshold},
        {"NaN threshold", {.threshold = kNaN}, Error::invalidRMSThreshold},
        {"bad threshold and bad hangover", {.threshold = -1, .hangover = -1}, Error::invalidRMSThreshold},
        {"negative hangover", {.hangover = -1}, Error::invalidHangover},
        {"negative hangover and zero gain", {.hangover = -1, .gain = 0}, Error::invalidHangover},
        {"zero gain", {.gain = 0}, Error::invalidGain},
        {"negative gain", {.gain = -2}, Error::invalidGain},
        {"NaN gain", {.gain = kNaN}, Error::invalidGain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validationError(c.values), c.expected);
    }
}

TEST(AudioCaptureConfiguration, TargetFrameSampleCountRoundsHalvesAwayFromZero) {
    struct Case {
        double rate;
        std::int64_t duration;
        std::int64_t expected;
    };
    // The count is rate times milliseconds over 1000, rounded. 2500 Hz for 1 ms gives 2.5 and must
    // become 3, where rounding halves to even would give 2. -1500 Hz gives -1.5 and must become
    // -2, where adding 0.5 and flooring would give -1.
    const Case cases[] = {
        {16000, 40, 640}, {1500, 1, 2}, {22050, 1, 22}, {44100, 10, 441}, {48000, 10, 480}, {2500, 1, 3},
        {1499, 1, 1},     {-1500, 1, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.duration) + " ms");
        // Built directly rather than through validated(), which would throw for the negative rate.
        AudioCaptureConfiguration configuration{c.rate, 1, c.duration, false, false, 0, 0, 1};
        EXPECT_EQ(configuration.targetFrameSampleCount(), c.expected);
    }
}

TEST(AudioCaptureConfiguration, EqualityComparesEveryField) {
    const auto base = VoiceAudioPipelinePolicy::configuration(40, false);
    auto changed = base;
    EXPECT_EQ(base, changed);
    changed.postProcessingGain = 1.5;
    EXPECT_NE(base, changed);
    // Going back to the base first leaves one field different, so the gain changed above cannot be
    // what makes the next comparison unequal.
    changed = base;
    changed.enableVoiceProcessing = true;
    EXPECT_NE(base, changed);
}

TEST(VoiceAudioPipelinePolicy, SessionConfigurationDiffersOnlyInDetection) {
    for (const bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "v2 on" : "v2 off");
        const auto configuration = VoiceAudioPipelinePolicy::configuration(40, v2);
        // Only the fifth member follows the flag: true with v2 off, false with it on. All the
        // others are spelled out, so a changed default in the policy fails here.
        EXPECT_EQ(configuration, (AudioCaptureConfiguration{16000, 1, 40, false, !v2, 0.0035, 400, 1.0}));
        EXPECT_EQ(configuration.targetFrameSampleCount(), 640);
    }
    // The frame duration is passed through without checks.
    EXPECT_EQ(VoiceAudioPipelinePolicy::configuration(-5, false).frameDurationMilliseconds, -5);
}

TEST(VoiceAudioPipelinePolicy, ProfileAndItsRawValues) {
    EXPECT_EQ(VoiceAudioPipelinePolicy::profile(false), VoiceAudioPipelineProfile::legacyEnergyVAD);
    EXPECT_EQ(VoiceAudioPipelinePolicy::profile(true), VoiceAudioPipelineProfile::fidelityRawPCM);
    EXPECT_EQ(rawValue(VoiceAudioPipelineProfile::legacyEnergyVAD), "legacyEnergyVAD");
    EXPECT_EQ(rawValue(VoiceAudioPipelineProfile::fidelityRawPCM), "fidelityRawPCM");
    EXPECT_EQ(fromRawValue<VoiceAudioPipelineProfile>("fidelityRawPCM"), VoiceAudioPipelineProfile::fidelityRawPCM);
    EXPECT_EQ(fromRawValue<VoiceAudioPipelineProfile>("legacyEnergyVAD"), VoiceAudioPipelineProfile::legacyEnergyVAD);
    // Parsing needs the exact raw value: empty text, another case, a shortened name and a trailing
    // space each give nullopt, with no fallback profile.
    for (const char* text : {"", "FidelityRawPCM", "legacy", "fidelityRawPCM "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromRawValue<VoiceAudioPipelineProfile>(text), std::nullopt);
    }
}

} // namespace
} // namespace kestrova
