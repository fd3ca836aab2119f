/*
 * Measures coverage by cutting both texts into case-folded words and using up the answer's words
 * one by one as the draft's words claim them. Word order plays no part. The result runs from 0.0
 * to 1.0.
 */
#include "KestrovaCore/Insertion/Internal/DraftWordCoverage.h"

#include <map>
#include <string>
#include <vector>

#include "KestrovaCore/Shared/Text.h"

namespace kestrova::insertion {

namespace {

// Scripts written without spaces between words: each character stands for itself.
bool isUnspacedScriptCharacter(char32_t scalar) {
    const bool kana = (scalar >= 0x3040 && scalar <= 0x30FF) || (scalar >= 0x31F0 && scalar <= 0x31FF) ||
                      (scalar >= 0xFF66 && scalar <= 0xFF9F);
    return kana || text::isHan(scalar);
}

std::vector<std::u32string> words(std::string_view source) {
    std::vector<std::u32string> found;
    std::u32string current;
    auto endWord = [&] {
        // A moved-from string has no guaranteed content, hence the clear that follows.
        if (!current.empty()) found.push_back(std::move(current));
        current.clear();
    };
    for (char32_t scalar : text::codePoints(text::caseFolded(source))) {
        if (isUnspacedScriptCharacter(scalar)) {
            endWord();
            found.push_back(std::u32string(1, scalar));
        } else if (text::isLetter(scalar) || text::isDigit(scalar) || (text::isMark(scalar) && !current.empty())) {
            // A mark gets here only when it continues an open word; one with no word before it
            // falls to the branch below.
            current.push_back(scalar);
        } else {
            endWord();
        }
    }
    endWord();
    return found;
}

} // namespace

double draftWordCoverage(std::string_view draft, std::string_view answer) {
    const std::vector<std::u32string> draftWords = words(draft);
    // Without words the ratio would divide by zero, so the trimmed draft is searched for
    // literally, case included.
    if (draftWords.empty()) {
        const std::string trimmedDraft = text::trimmed(draft);
        return trimmedDraft.empty() || answer.find(trimmedDraft) != std::string_view::npos ? 1.0 : 0.0;
    }
    std::map<std::u32string, int> available;
    for (std::u32string& word : words(answer)) ++available[std::move(word)];
    std::size_t kept = 0;
    for (const std::u32string& word : draftWords) {
        // Each match uses up one occurrence: draft "the cat the dog" against answer "the cat"
        // keeps 2 of 4 words, giving 0.5.
        auto found = available.find(word);
        if (found == available.end() || found->second == 0) continue;
        --found->second;
        ++kept;
    }
    return static_cast<double>(kept) / static_cast<double>(draftWords.size());
}

} // namespace kestrova::insertion
