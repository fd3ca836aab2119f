/*
 * Expands interface templates in one pass from left to right, taking the next argument at each
 * placeholder. Integers for "%d" go through an ICU formatter chosen by language; everything else
 * is appended directly. The scan works on bytes, which suits UTF-8 Chinese text because no byte of
 * a multi-byte character equals "%".
 */
#include "KestrovaCore/Shared/Interface/Internal/VoiceInterfaceTemplateFormatter.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

namespace kestrova::interface_internal {
namespace {

const icu::number::LocalizedNumberFormatter& integerFormatter(VoiceInterfaceLanguage language) {
    // Formatting with a LocalizedNumberFormatter is thread-safe; build each once.
    static const auto english =
        icu::number::NumberFormatter::withLocale(icu::Locale("en_US")).grouping(UNUM_GROUPING_OFF);
    static const auto chinese =
        icu::number::NumberFormatter::withLocale(icu::Locale("zh_CN")).grouping(UNUM_GROUPING_OFF);
    return language == VoiceInterfaceLanguage::english ? english : chinese;
}

// ICU calls report through status and do nothing once it holds a failure. It is checked again
// after the conversion, so a failure in either step falls back to plain digits.
std::string localizedInteger(std::int64_t number, VoiceInterfaceLanguage language) {
    UErrorCode status = U_ZERO_ERROR;
    const auto formatted = integerFormatter(language).formatInt(number, status);
    std::string result;
    if (U_SUCCESS(status)) formatted.toString(status).toUTF8String(result);
    if (U_FAILURE(status)) return std::to_string(number);
    return result;
}

} // namespace

std::string formatInterfaceTemplate(std::string_view templateText, VoiceInterfaceLanguage language,
                                    std::span<const VoiceInterfaceFormatArgument> arguments) {
    std::string result;
    result.reserve(templateText.size() + 32);
    std::size_t nextArgument = 0;
    for (std::size_t index = 0; index < templateText.size(); ++index) {
        const char character = templateText[index];
        // A "%" at the very end sees '\0' here and is copied as an ordinary character.
        const char following = index + 1 < templateText.size() ? templateText[index + 1] : '\0';
        if (character != '%' || (following != '@' && following != 'd' && following != '%')) {
            result.push_back(character);
            continue;
        }
        // Steps over the second character of the pair, so the "%" of a "%%" cannot start another
        // placeholder.
        ++index;
        if (following == '%') {
            result.push_back('%');
            continue;
        }
        if (nextArgument >= arguments.size()) {
            result.push_back('%');
            result.push_back(following);
            continue;
        }
        // Only a filled placeholder uses up an argument: "%d%% %@" with 5 and "done" gives "5%
        // done".
        const auto& value = arguments[nextArgument++].value();
        if (const auto* text = std::get_if<std::string>(&value)) {
            result += *text;
        } else {
            const auto number = std::get<std::int64_t>(value);
            result += following == 'd' ? localizedInteger(number, language) : std::to_string(number);
        }
    }
    return result;
}

} // namespace kestrova::interface_internal
