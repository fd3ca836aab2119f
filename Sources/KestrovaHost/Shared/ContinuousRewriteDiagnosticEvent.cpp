/*
 * Measures the inserted and read-back texts, compares them, reduces the previews to what may be
 * logged, and flattens the record into JSON. Statistics, comparison and previews share one
 * normalisation, so differences in line-break style or surrounding whitespace do not count. The
 * previews must pass through applyPlaintextRule before jsonObject, which writes whatever they hold
 * and checks no consent itself.
 */
#include "KestrovaHost/Shared/ContinuousRewriteDiagnosticEvent.h"

#include <algorithm>

#include "KestrovaCore/Shared/Regex.h"
#include "KestrovaCore/Shared/Text.h"
#include "KestrovaCore/Shared/Dates.h"
#include "KestrovaHost/Shared/Internal/DiagnosticJSONObject.h"

namespace kestrova {
namespace {

constexpr std::size_t previewLimit = 360;

std::string normalizedAndTrimmed(std::string_view text) {
    return text::trimmed(text::normalizedLineBreaks(text));
}

// Matches do not overlap, because each one consumes both of its line feeds: three line feeds in a
// row give one match, four give two. The pattern is compiled once, on the first call.
std::size_t blankLineMatches(const std::string& text) {
    static const Regex blankLine("\n[ \t]*\n");
    return blankLine.allMatches(text).size();
}

void setStats(diagnostics::DiagnosticJSONObject& object, const std::string& prefix,
              const std::optional<ContinuousRewriteDiagnosticEvent::TextStats>& stats) {
    // Absent statistics leave out all four keys, so a reader can tell "not measured" from a
    // measured empty text, which is written with zeros.
    if (!stats) return;
    object.set(prefix + "Characters", stats->characters);
    object.set(prefix + "NewlineCount", stats->newlineCount);
    object.set(prefix + "BlankLineCount", stats->blankLineCount);
    object.set(prefix + "ContainsBlankLine", stats->containsBlankLine);
}

} // namespace

// For example, "a\r\n \r\nb\n" becomes "a\n \nb" once normalised and trimmed: 5 characters, 2
// newlines, 1 blank line.
ContinuousRewriteDiagnosticEvent::TextStats ContinuousRewriteDiagnosticEvent::textStats(std::string_view input) {
    const std::string text = normalizedAndTrimmed(input);
    TextStats stats;
    stats.characters = static_cast<std::int64_t>(text::graphemeCount(text));
    stats.newlineCount = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    stats.blankLineCount = static_cast<std::int64_t>(blankLineMatches(text));
    stats.containsBlankLine = stats.blankLineCount > 0;
    return stats;
}

bool ContinuousRewriteDiagnosticEvent::readbackMatches(std::string_view insertedText, std::string_view readbackText) {
    return text::canonicallyEqual(normalizedAndTrimmed(insertedText), normalizedAndTrimmed(readbackText));
}

void ContinuousRewriteDiagnosticEvent::applyPlaintextRule(bool plaintextAllowed) {
    auto preview = [plaintextAllowed](const std::optional<std::string>& source) -> std::optional<std::string> {
        // Returning none here erases the full text, since the result is assigned back over the
        // field it came from; jsonObject then omits the key.
        if (!plaintextAllowed || !source) return std::nullopt;
        // The limit applies after trimming, so leading whitespace uses up none of it; 400
        // remaining characters give 360 plus the three dots.
        return text::truncated(normalizedAndTrimmed(*source), previewLimit, "...");
    };
    focusedDraftPreview = preview(focusedDraftPreview);
    newTranscriptPreview = preview(newTranscriptPreview);
}

std::string ContinuousRewriteDiagnosticEvent::timestampText(WallTime date) {
    return dates::iso8601(date);
}

// No field here is floating-point, so nothing can make the record unencodable and the result is
// always present.
std::optional<json::JSON> ContinuousRewriteDiagnosticEvent::jsonObject() const {
    diagnostics::DiagnosticJSONObject object;
    object.set("timestamp", timestamp);
    object.set("event", event);
    object.set("appName", appName);
    object.set("bundleIdentifier", bundleIdentifier);
    object.set("hasEditableSelection", hasEditableSelection);
    object.set("focusedDraftCharacters", focusedDraftCharacters);
    object.set("focusedDraftTrusted", focusedDraftTrusted);
    object.set("newTranscriptCharacters", newTranscriptCharacters);
    object.set("insertionMode", insertionMode);
    object.set("draftReadMethod", draftReadMethod);
    object.set("actualInsertionMethod", actualInsertionMethod);
    object.set("focusedDraftPreview", focusedDraftPreview);
    object.set("newTranscriptPreview", newTranscriptPreview);
    setStats(object, "insertedText", insertedText);
    object.set("readbackAvailable", readbackAvailable);
    object.set("readbackMethod", readbackMethod);
    setStats(object, "readback", readback);
    object.set("readbackMatchesInsertedText", readbackMatchesInsertedText);
    object.set("errorDescription", errorDescription);
    return object.result();
}

} // namespace kestrova
