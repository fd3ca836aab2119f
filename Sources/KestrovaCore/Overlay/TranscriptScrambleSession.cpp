/*
 * Turns a change of transcript text into frames of tokens in which changed characters give way to
 * flickering dot cells and then to the new characters. The session's constructor plans once: it
 * finds the common prefix, orders the changed positions and gives each a start and an end as
 * fractions of the reveal. Each frame then only reads that plan and the time. Randomness comes
 * from hashing the seed with a position, and for the flicker a step, so no generator state is kept
 * and frames may be requested in any order.
 */
#include "KestrovaCore/Overlay/TranscriptScrambleSession.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "KestrovaCore/Shared/Crypto.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {
namespace {

constexpr std::uint64_t positionFactor = 0x9E3779B9ull;
constexpr std::uint64_t stepFactor = 0xBF58476D1CE4E5B9ull;
// The four fixed offsets that keep the uses of the mixer apart. Any four distinct values do; these are chosen once
// and must stay, or every recorded frame changes: (A) reveal order, (B) start jitter, (C) end jitter, (D) resting
// cells.
constexpr std::uint64_t revealOrderOffset = 0xA0761D6478BD642Full;
constexpr std::uint64_t startJitterOffset = 0xE7037ED1A0B428DBull;
constexpr std::uint64_t endJitterOffset = 0x8EBC6AF09C88C6E3ull;
constexpr std::uint64_t restingCellOffset = 0x589965CC75374CC3ull;

// The SplitMix64 finaliser.
std::uint64_t mix(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z;
}

// The result can be exactly 1, since the largest 64-bit values round up to 2^64 as a double, so
// code that scales it to an index must guard the upper end.
double unit(std::uint64_t input) { return static_cast<double>(mix(input)) / 18446744073709551616.0; }
double noise(std::uint64_t input) { return 2 * unit(input) - 1; }

std::uint64_t positionInput(std::uint64_t seed, std::size_t position, std::uint64_t offset) {
    return seed + static_cast<std::uint64_t>(position) * positionFactor + offset;
}

// A CR LF pair is a single grapheme cluster, hence its own case. Other spaces, such as the
// ideographic one, are not listed and scramble like letters.
bool isScrambleWhitespace(const std::string& character) {
    return character == " " || character == "\n" || character == "\r" || character == "\t" || character == "\r\n";
}

// Picks one of 2^dots patterns: 0.5 with 6 dots gives floor(0.5 x 64) = 32, so just bit 5 is set.
// The clamp turns a unit value of 1 into the highest pattern, 63.
std::uint16_t patternFor(double unitValue, int dots) {
    const double limit = std::ldexp(1.0, dots);
    const double whole = std::floor(unitValue * limit);
    return static_cast<std::uint16_t>(std::clamp(whole, 0.0, limit - 1));
}

// Permutes the changed positions; place j of the result later becomes the start time j x
// settleSpacing_. The reversal comes last, so it also turns round the order picked for automatic.
std::vector<std::size_t> orderOfReveal(std::vector<std::size_t> ascending, const TranscriptScrambleConfiguration& c,
                                     bool targetShorter, std::uint64_t seed) {
    using From = TranscriptScrambleConfiguration::From;
    // The random case counts down from size() - 1, which would wrap for an empty list.
    if (ascending.empty()) return ascending;
    From from = c.from;
    if (from == From::automatic) from = targetShorter ? From::right : From::left;
    std::vector<std::size_t> order = ascending;
    switch (from) {
    case From::automatic:
    case From::left: break;
    case From::right: std::reverse(order.begin(), order.end()); break;
    case From::center: {
        const std::size_t m = ascending.size();
        std::vector<std::size_t> places(m);
        std::iota(places.begin(), places.end(), 0);
        const double middle = (static_cast<double>(m) - 1) / 2;
        // Nearest to the middle first; the stable sort keeps the left place first on a tie. Four
        // places have the middle 1.5 and come out as 1, 2, 0, 3.
        std::stable_sort(places.begin(), places.end(), [middle](std::size_t a, std::size_t b) {
            return std::abs(static_cast<double>(a) - middle) < std::abs(static_cast<double>(b) - middle);
        });
        for (std::size_t j = 0; j < m; ++j) order[j] = ascending[places[j]];
        break;
    }
    case From::random:
        // A Fisher-Yates shuffle from the end, with partners drawn from the hash so that equal
        // seeds give equal orders. The check below skips a swap with itself and also the
        // out-of-range k + 1 that a unit value of 1 would give.
        for (std::size_t k = order.size() - 1; k >= 1; --k) {
            const double r = std::floor(unit(seed + revealOrderOffset + static_cast<std::uint64_t>(k) * positionFactor) *
                                        static_cast<double>(k + 1));
            if (r < static_cast<double>(k)) std::swap(order[k], order[static_cast<std::size_t>(r)]);
        }
        break;
    }
    if (c.reversed) std::reverse(order.begin(), order.end());
    return order;
}

} // namespace

TranscriptScrambleToken TranscriptScrambleToken::text(std::string character) {
    TranscriptScrambleToken token;
    token.character_ = std::move(character);
    return token;
}

TranscriptScrambleToken TranscriptScrambleToken::braille(std::uint16_t pattern, TranscriptScrambleGrid grid,
                                                         std::optional<std::string> sourceCharacter) {
    TranscriptScrambleToken token;
    token.isBraille_ = true;
    token.pattern_ = pattern;
    token.grid_ = grid;
    token.source_ = std::move(sourceCharacter);
    return token;
}

std::optional<std::uint16_t> TranscriptScrambleToken::pattern() const {
    return isBraille_ ? std::optional(pattern_) : std::nullopt;
}
std::optional<TranscriptScrambleGrid> TranscriptScrambleToken::grid() const {
    return isBraille_ ? std::optional(grid_) : std::nullopt;
}
std::optional<std::string> TranscriptScrambleToken::sourceCharacter() const {
    return isBraille_ ? source_ : std::nullopt;
}

TranscriptScrambleConfiguration::TranscriptScrambleConfiguration(From from, bool reversed, Ease ease,
                                                                 GlyphSet glyphSet, std::string cursor,
                                                                 bool overrideCharacters, double perturbation,
                                                                 double duration, double delay, double revealDelay,
                                                                 double revealRate, double settleDuration,
                                                                 double settleRate)
    : from(from), reversed(reversed), ease(ease), glyphSet(glyphSet), cursor(std::move(cursor)),
      overrideCharacters(overrideCharacters) {
    // Non-finite settings count as zero before the limits, so every reveal has a finite length and ends.
    const auto finite = [](double value) { return std::isfinite(value) ? value : 0.0; };
    // The session divides by both rates, so they need a lower limit above 0. A duration of 0 is
    // kept and asks for a computed length.
    const auto atLeast = [finite](double value, double floor) { return std::max(finite(value), floor); };
    this->perturbation = std::clamp(finite(perturbation), 0.0, 1.0);
    this->duration = atLeast(duration, 0);
    this->delay = atLeast(delay, 0);
    this->revealDelay = atLeast(revealDelay, 0);
    this->revealRate = atLeast(revealRate, 0.001);
    this->settleDuration = atLeast(settleDuration, 0);
    this->settleRate = atLeast(settleRate, 0.001);
}

const TranscriptScrambleConfiguration& TranscriptScrambleConfiguration::brailleReference() {
    static const TranscriptScrambleConfiguration reference(From::left, false, Ease::linear, GlyphSet::braille, "",
                                                           false, 0, 0.5, 0, 0, 50, 0.25, 30);
    return reference;
}

TranscriptScrambleSession::TranscriptScrambleSession(std::string previousText, std::string targetText,
                                                     double startTime, std::uint64_t seed,
                                                     TranscriptScrambleConfiguration configuration, std::string id)
    : id_(id.empty() ? crypto::makeUUID() : std::move(id)), previousText_(std::move(previousText)),
      targetText_(std::move(targetText)), startTime_(std::isfinite(startTime) ? startTime : 0), seed_(seed),
      configuration_(std::move(configuration)) {
    targetCharacters_ = text::graphemes(targetText_);
    previousCharacters_ = text::graphemes(previousText_);
    // For "hello" becoming "help" the prefix is 3 and positions 3 and 4 animate; position 4 has a
    // previous character but no target. Characters are compared position by position, so an
    // insertion makes every later position animate.
    std::size_t prefix = 0;
    while (prefix < targetCharacters_.size() && prefix < previousCharacters_.size() &&
           text::canonicallyEqual(targetCharacters_[prefix], previousCharacters_[prefix])) {
        ++prefix;
    }
    commonPrefix_ = static_cast<std::int64_t>(prefix);
    const std::size_t end = std::max(targetCharacters_.size(), previousCharacters_.size());
    for (std::size_t i = prefix; i < end; ++i) animatedIndices_.push_back(i);
    // What every frame asks again: the cursor's characters, and which cells take the Chinese grid (by the
    // target's character, else the previous one's).
    cursorCharacters_ = text::graphemes(configuration_.cursor);
    chineseAt_.resize(end);
    for (std::size_t i = prefix; i < end; ++i) {
        const std::string& base = i < targetCharacters_.size() ? targetCharacters_[i] : previousCharacters_[i];
        chineseAt_[i] = isChineseCharacter(base);
    }

    const auto& c = configuration_;
    revealOrder_ = orderOfReveal(animatedIndices_, c, targetCharacters_.size() < previousCharacters_.size(), seed_);
    const double n = static_cast<double>(std::max<std::size_t>(revealOrder_.size(), 1));
    double d = c.duration;
    if (d <= 0) d = c.settleDuration + (n - 1) / c.revealRate;
    // The share of the reveal one character flickers. If settling takes the whole duration or more
    // it is 1, the spacing becomes 0 and, jitter aside, all positions start together.
    const double h = d > 0 ? std::min(c.settleDuration / d, 1.0) : 0;
    computedDuration_ = d + c.revealDelay;
    const double t = computedDuration_;
    settleStepRatio_ = t > 0 ? 1 / (t * c.settleRate) : 1;
    settleSpacing_ = (1 - h) / n;
    settleByIndex_.resize(end);
    for (std::size_t j = 0; j < revealOrder_.size(); ++j) {
        const std::size_t i = revealOrder_[j];
        // Jitter moves the start and the end separately, by at most h x perturbation either way. A
        // start may fall below 0; frame() still waits until x is above 0.
        const double start = static_cast<double>(j) * settleSpacing_ +
                             h * c.perturbation * noise(positionInput(seed_, i, startJitterOffset));
        const double s = settleStepRatio_;
        // Rounds the end up to a whole pattern step. With a duration of 0.5, settling of 0.25, 30
        // changes a second and four positions, h is 0.5, the spacing 0.125 and the step 1/15: the
        // second position starts at 0.125 and its end moves from 0.625 to 10/15.
        const double settleEnd = s * std::ceil((start + h + h * c.perturbation * noise(positionInput(seed_, i, endJitterOffset))) / s);
        settleByIndex_[i] = {start, settleEnd};
    }
}

// One code point in the ideograph ranges is enough, so an ideograph with a combining mark still
// counts. Kana and full-width punctuation fall outside and take the 2 x 3 grid.
bool TranscriptScrambleSession::isChineseCharacter(const std::string& character) {
    for (const char32_t scalar : text::codePoints(character)) {
        if ((scalar >= 0x3400 && scalar <= 0x4DBF) || (scalar >= 0x4E00 && scalar <= 0x9FFF) ||
            (scalar >= 0xF900 && scalar <= 0xFAFF) || (scalar >= 0x20000 && scalar <= 0x2FA1F)) {
            return true;
        }
    }
    return false;
}

// Time does not enter the hash, so the cell keeps its pattern from frame to frame. The grid
// follows the character passed in, whereas chineseAt_ goes by the target's character first.
TranscriptScrambleToken TranscriptScrambleSession::restingCell(std::size_t position,
                                                               const std::string& character) const {
    const bool chinese = isChineseCharacter(character);
    const double u = unit(positionInput(seed_, position, restingCellOffset));
    return TranscriptScrambleToken::braille(patternFor(u, chinese ? 9 : 6),
                                            chinese ? TranscriptScrambleGrid::chinese3x3
                                                    : TranscriptScrambleGrid::english2x3,
                                            character);
}

// Appends, so the caller must have cleared the tokens; initialFrame does the same.
void TranscriptScrambleSession::finalFrame(TranscriptScrambleFrame& frame) const {
    for (const auto& character : targetCharacters_) frame.tokens.push_back(TranscriptScrambleToken::text(character));
}

void TranscriptScrambleSession::initialFrame(TranscriptScrambleFrame& frame) const {
    for (std::size_t i = 0; i < previousCharacters_.size(); ++i) {
        const auto& character = previousCharacters_[i];
        if (configuration_.overrideCharacters && !isScrambleWhitespace(character)) {
            frame.tokens.push_back(restingCell(i, character));
        } else {
            frame.tokens.push_back(TranscriptScrambleToken::text(character));
        }
    }
}

TranscriptScrambleFrame TranscriptScrambleSession::frame(double time, bool reduceMotion) const {
    TranscriptScrambleFrame frame;
    this->frame(time, reduceMotion, frame);
    return frame;
}

void TranscriptScrambleSession::frame(double time, bool reduceMotion, TranscriptScrambleFrame& frame) const {
    frame.tokens.clear();
    frame.tokens.reserve(std::max(targetCharacters_.size(), previousCharacters_.size()));
    if (reduceMotion || animatedIndices_.empty() || !std::isfinite(time)) return finalFrame(frame);
    const auto& c = configuration_;
    const double t = computedDuration_;
    const double elapsed = time - startTime_ - c.delay;
    if (elapsed < 0) return initialFrame(frame);
    // This also settles cells whose end was rounded or jittered past 1. Beyond this line t is
    // above 0, as elapsed is at least 0 and less than t.
    if (elapsed >= t) return finalFrame(frame);
    const double p = t > 0 ? elapsed / t : 1;
    // Amounts to floor(elapsed x settleRate): 0.22 s at 30 a second is step 6. All cells share the
    // step and so change pattern together.
    const auto step = static_cast<std::uint64_t>(std::floor(p / settleStepRatio_));
    const double r = t > 0 ? c.revealDelay / t : 0;
    // Rescales p so that x is negative during revealDelay and runs from 0 to 1 after it: with 0.5
    // s of each, p = 0.75 gives x = 0.5.
    const double x = (c.revealDelay > 0 && r > 0) ? (p - r) / (1 - r) : p;

    for (std::int64_t i = 0; i < commonPrefix_; ++i) {
        frame.tokens.push_back(TranscriptScrambleToken::text(targetCharacters_[static_cast<std::size_t>(i)]));
    }
    const std::vector<std::string>& cursor = cursorCharacters_;
    for (const std::size_t i : animatedIndices_) {
        const std::string* target = i < targetCharacters_.size() ? &targetCharacters_[i] : nullptr;
        const std::string* previous = i < previousCharacters_.size() ? &previousCharacters_[i] : nullptr;
        const double a = settleByIndex_[i].start;
        const double b = settleByIndex_[i].end;

        // A settled position without a target adds no token, which is how a shorter target loses
        // its extra characters.
        if (x >= b) {
            if (target) frame.tokens.push_back(TranscriptScrambleToken::text(*target));
            continue;
        }
        if (x <= 0 || x < a) {
            // Past the previous text nothing shows before the position's start, so a longer target
            // grows as the reveal advances.
            if (!previous) continue;
            if (c.overrideCharacters && !isScrambleWhitespace(*previous)) {
                frame.tokens.push_back(restingCell(i, *previous));
            } else {
                frame.tokens.push_back(TranscriptScrambleToken::text(*previous));
            }
            continue;
        }
        // Blanks do not flicker: an old space gives way to the target at its start, or stays until
        // its end when there is no target.
        if (previous && isScrambleWhitespace(*previous)) {
            frame.tokens.push_back(TranscriptScrambleToken::text(target ? *target : *previous));
            continue;
        }
        if (target && isScrambleWhitespace(*target)) {
            frame.tokens.push_back(TranscriptScrambleToken::text(*target));
            continue;
        }
        const double g = settleSpacing_;
        const double count = static_cast<double>(cursor.size());
        // The cursor spends one spacing on each of its characters, last one first. With the cursor
        // "ok" and a spacing of 0.1, k shows while x - a is below 0.1, o until 0.2, and then the
        // flicker begins. Without jitter, the position that started just before shows the
        // preceding character, so the cursor travels along the reveal order.
        if (!cursor.empty() && g > 0 && g * count > x - a) {
            const double place = std::clamp(count - 1 - std::floor((x - a) / g), 0.0, count - 1);
            frame.tokens.push_back(TranscriptScrambleToken::text(cursor[static_cast<std::size_t>(place)]));
            continue;
        }
        const std::string* base = target ? target : previous;
        const bool chinese = base && chineseAt_[i];
        // The step is part of the hash input, so a new step draws a new pattern while frames
        // within one step repeat it.
        const std::uint64_t input = seed_ + static_cast<std::uint64_t>(i) * positionFactor + step * stepFactor;
        frame.tokens.push_back(TranscriptScrambleToken::braille(
            patternFor(unit(input), chinese ? 9 : 6),
            chinese ? TranscriptScrambleGrid::chinese3x3 : TranscriptScrambleGrid::english2x3,
            base ? std::optional(*base) : std::nullopt));
    }
}

} // namespace kestrova
