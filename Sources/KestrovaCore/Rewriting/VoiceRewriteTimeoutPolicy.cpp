/*
 * Picks a request's time limit through a chain of early returns in which the first matching rule
 * wins. Fast prompt mode is tested first, then the named operations, then the amplified style, and
 * last the size of the source. Several branches also ask whether the source looks like broken
 * speech, which is judged from the text itself and not from the counts passed in. Reordering the
 * branches changes the results.
 */
#include "KestrovaCore/Rewriting/VoiceRewriteTimeoutPolicy.h"

#include <algorithm>
#include <array>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

namespace {

constexpr std::size_t shortestFragmentedSource = 40;
constexpr std::array<std::string_view, 5> fillerWords{"呃", "嗯", "啊", "就是", "那个"};
constexpr std::size_t fragmentedFillerCount = 2;
constexpr std::array<std::string_view, 5> sentenceEnds{"。", "！", "？", "!", "?"};
constexpr std::size_t shortPieceCharacters = 5;
constexpr std::size_t fragmentedShortPieceCount = 3;

// Counts non-overlapping matches, resuming after the end of each one. The word must not be empty,
// because the search would then never advance.
std::size_t occurrences(std::string_view text, std::string_view word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

bool sourceLooksFragmented(std::optional<std::string_view> sourceText) {
    if (!sourceText) return false;
    const std::string trimmed = text::trimmed(*sourceText);
    if (text::graphemeCount(trimmed) < shortestFragmentedSource) return false;

    std::size_t fillers = 0;
    // Matches of the different fillers add up, so one "嗯" and one "那个" already reach the limit of
    // two.
    for (std::string_view word : fillerWords) fillers += occurrences(trimmed, word);
    if (fillers >= fragmentedFillerCount) return true;

    // Only the sentence marks cut: a line break inside a sentence keeps it one piece.
    std::size_t shortPieces = 0;
    const auto countPiece = [&](std::string_view piece) {
        const std::string trimmedPiece = text::trimmed(piece);
        if (!trimmedPiece.empty() && text::graphemeCount(trimmedPiece) < shortPieceCharacters) ++shortPieces;
    };
    std::size_t pieceStart = 0;
    // Walks byte by byte, which is sound in UTF-8: a mark's first byte is never a continuation
    // byte, so no match can begin inside another character.
    for (std::size_t at = 0; at < trimmed.size();) {
        const auto end = std::find_if(sentenceEnds.begin(), sentenceEnds.end(), [&](std::string_view mark) {
            return std::string_view(trimmed).substr(at).starts_with(mark);
        });
        if (end == sentenceEnds.end()) {
            ++at;
            continue;
        }
        // The piece excludes its closing mark. Adjacent marks such as "?!" leave an empty piece
        // between them, which countPiece ignores.
        countPiece(std::string_view(trimmed).substr(pieceStart, at - pieceStart));
        at += end->size();
        pieceStart = at;
    }
    // The text after the last mark counts as a piece too. For "好。对。行。" followed by a long sentence
    // that brings the source to 40 characters, the three one-character pieces are enough to call
    // it fragmented.
    countPiece(std::string_view(trimmed).substr(pieceStart));
    return shortPieces >= fragmentedShortPieceCount;
}

// The source size of the translation operations: the given count, else the text's length.
std::optional<std::size_t> translationSourceSize(std::optional<int> sourceTextCharacters,
                                                 std::optional<std::string_view> sourceText) {
    // A negative count is treated as 0, since converting it straight to an unsigned size would
    // give a huge number and the longest limit.
    if (sourceTextCharacters) return std::size_t(std::max(*sourceTextCharacters, 0));
    if (sourceText) return text::graphemeCount(*sourceText);
    return std::nullopt;
}

} // namespace

double VoiceRewriteTimeoutPolicy::timeoutSeconds(std::string_view operation, int promptCharacters,
                                                 std::optional<int> selectedTextCharacters,
                                                 std::optional<int> sourceTextCharacters,
                                                 std::optional<std::string_view> sourceText, VoiceRewriteStyle style,
                                                 VoiceRewritePromptMode promptMode) {
    // Fast mode ignores operation, style and sizes; only fragmented speech adds two seconds.
    if (promptMode == VoiceRewritePromptMode::fast) return sourceLooksFragmented(sourceText) ? 8 : 6;

    if (operation == "post_insert_translation_retry") {
        const auto size = translationSourceSize(sourceTextCharacters, sourceText);
        if (!size) return 12;
        return *size <= 260 ? 12 : 16;
    }
    if (operation == "post_insert_translation") {
        const auto size = translationSourceSize(sourceTextCharacters, sourceText);
        if (!size) return 8;
        // The upper bounds are inclusive: 60 characters give 8 seconds, 61 give 10, and 261 give
        // 14.
        if (*size <= 60) return 8;
        if (*size <= 120) return 10;
        if (*size <= 260) return 12;
        return 14;
    }
    if (operation == "selected_text_command") {
        // A missing selection count is not treated as large, which leaves the prompt size to
        // decide.
        const bool largeSelection = selectedTextCharacters && *selectedTextCharacters > 600;
        return largeSelection || promptCharacters > 1600 ? 12 : 9;
    }
    if (operation == "plain_question") {
        // Fragmentation outranks size here: a fragmented question gets 20 seconds however short
        // its prompt is.
        if (sourceLooksFragmented(sourceText)) return 20;
        const bool longSource = sourceTextCharacters && *sourceTextCharacters > 160;
        return longSource || promptCharacters > 1000 ? 18 : 16;
    }
    // Tested before the source rules, so for this style neither the length nor the fragmentation
    // of the source matters.
    if (style == VoiceRewriteStyle::amplifiedSpokesperson) return promptCharacters <= 1200 ? 8 : 12;
    // Without a count the prompt size decides alone, even if the source text was given and is
    // fragmented.
    if (!sourceTextCharacters) return promptCharacters <= 1200 ? 10 : 12;
    // Must precede the next test: a fragmented source of 100 characters gets 16 seconds, where an
    // unfragmented one gets 10. Unfragmented sources of 161 to 260 characters fall through to 14.
    if (sourceLooksFragmented(sourceText) || *sourceTextCharacters > 260) return 16;
    if (*sourceTextCharacters <= 160) return 10;
    return 14;
}

} // namespace kestrova
