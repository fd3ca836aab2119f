// The braille scramble reveal of a revised transcript: changed characters dissolve into braille dot cells that
// flicker and settle, one after another, into the new characters. A session is a pure function of time: equal
// inputs and seed give equal frames, and the last frame is always the plain target text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/RawValues.h"

namespace kestrova {

enum class TranscriptScrambleGrid { chinese3x3, english2x3 };

template <>
struct RawValues<TranscriptScrambleGrid> {
    static constexpr std::array<RawValueCase<TranscriptScrambleGrid>, 2> cases{{
        {TranscriptScrambleGrid::chinese3x3, "chinese3x3"},
        {TranscriptScrambleGrid::english2x3, "english2x3"},
    }};
};

// A character drawn unchanged, or a dot cell standing in for one. Bit k of a braille pattern raises dot k.
class TranscriptScrambleToken {
public:
    static TranscriptScrambleToken text(std::string character);
    static TranscriptScrambleToken braille(std::uint16_t pattern, TranscriptScrambleGrid grid,
                                           std::optional<std::string> sourceCharacter);

    bool isText() const { return !isBraille_; }
    // The character of a text token (empty for a braille token).
    const std::string& character() const { return character_; }
    std::optional<std::uint16_t> pattern() const;
    std::optional<TranscriptScrambleGrid> grid() const;
    std::optional<std::string> sourceCharacter() const;

    bool operator==(const TranscriptScrambleToken&) const = default;

private:
    bool isBraille_ = false;
    std::string character_;
    std::uint16_t pattern_ = 0;
    TranscriptScrambleGrid grid_ = TranscriptScrambleGrid::english2x3;
    std::optional<std::string> source_;
};

struct TranscriptScrambleFrame {
    std::vector<TranscriptScrambleToken> tokens;
    bool operator==(const TranscriptScrambleFrame&) const = default;
};

struct TranscriptScrambleConfiguration {
    enum class From { automatic, left, center, right, random };
    enum class Ease { linear };
    enum class GlyphSet { braille };

    From from = From::left;
    bool reversed = false;
    Ease ease = Ease::linear;
    GlyphSet glyphSet = GlyphSet::braille;
    std::string cursor;             // shown before a cell flickers, last character first; empty for none
    bool overrideCharacters = false; // old characters show as resting cells before their turn
    double perturbation = 0;         // 0...1
    double duration = 0.5;           // seconds; 0 or less: computed from the rates
    double delay = 0;
    double revealDelay = 0;
    double revealRate = 50;          // characters per second
    double settleDuration = 0.25;
    double settleRate = 30;          // pattern changes per second

    // Applies the limits: perturbation to 0...1, negative times to 0, rates to at least 0.001.
    TranscriptScrambleConfiguration(From from, bool reversed, Ease ease, GlyphSet glyphSet, std::string cursor,
                                    bool overrideCharacters, double perturbation, double duration, double delay,
                                    double revealDelay, double revealRate, double settleDuration, double settleRate);

    // The standard settings every renderer uses.
    static const TranscriptScrambleConfiguration& brailleReference();

    bool operator==(const TranscriptScrambleConfiguration&) const = default;
};

template <>
struct RawValues<TranscriptScrambleConfiguration::From> {
    static constexpr std::array<RawValueCase<TranscriptScrambleConfiguration::From>, 5> cases{{
        {TranscriptScrambleConfiguration::From::automatic, "auto"},
        {TranscriptScrambleConfiguration::From::left, "left"},
        {TranscriptScrambleConfiguration::From::center, "center"},
        {TranscriptScrambleConfiguration::From::right, "right"},
        {TranscriptScrambleConfiguration::From::random, "random"},
    }};
};

class TranscriptScrambleSession {
public:
    // `id` empty: a new UUID. Times are seconds on the caller's clock.
    TranscriptScrambleSession(std::string previousText, std::string targetText, double startTime, std::uint64_t seed,
                              TranscriptScrambleConfiguration configuration =
                                  TranscriptScrambleConfiguration::brailleReference(),
                              std::string id = {});

    const std::string& id() const { return id_; }
    const std::string& previousText() const { return previousText_; }
    const std::string& targetText() const { return targetText_; }
    std::int64_t commonPrefixCharacterCount() const { return commonPrefix_; }
    double startTime() const { return startTime_; }
    std::uint64_t seed() const { return seed_; }
    const TranscriptScrambleConfiguration& configuration() const { return configuration_; }

    // Delay plus the reveal; the caller redraws until startTime + this.
    double animationDuration() const { return configuration_.delay + computedDuration_; }
    // Positions in the order they start to flicker.
    const std::vector<std::size_t>& revealOrder() const { return revealOrder_; }

    TranscriptScrambleFrame frame(double time, bool reduceMotion) const;
    // The same frame written over `frame`, whose storage is reused (a view drawing every frame keeps one).
    void frame(double time, bool reduceMotion, TranscriptScrambleFrame& frame) const;

    static bool isChineseCharacter(const std::string& character);

private:
    void finalFrame(TranscriptScrambleFrame& frame) const;
    void initialFrame(TranscriptScrambleFrame& frame) const;
    TranscriptScrambleToken restingCell(std::size_t position, const std::string& character) const;

    std::string id_;
    std::string previousText_;
    std::string targetText_;
    std::int64_t commonPrefix_ = 0;
    double startTime_;
    std::uint64_t seed_;
    TranscriptScrambleConfiguration configuration_;

    std::vector<std::string> targetCharacters_;
    std::vector<std::string> previousCharacters_;
    std::vector<std::size_t> animatedIndices_;
    std::vector<std::string> cursorCharacters_;
    std::vector<bool> chineseAt_;
    std::vector<std::size_t> revealOrder_;
    // When each position starts to flicker and settles, as fractions of the reveal, by position (a frame reads
    // every animated position's); 0 and 0 for a position the reveal does not order.
    struct Settle {
        double start = 0;
        double end = 0;
    };
    std::vector<Settle> settleByIndex_;
    double computedDuration_ = 0;
    double settleSpacing_ = 0;
    double settleStepRatio_ = 1;
};

} // namespace kestrova
