// ISO 8601 dates in UTC: "2026-12-13T18:01:02Z", or "2026-12-13T18:01:02.345Z" with milliseconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::dates {

using Date = std::chrono::system_clock::time_point;

std::string iso8601(Date date);                  // whole seconds (truncated)
std::string iso8601WithMilliseconds(Date date);  // milliseconds (truncated)
// Accepts "YYYY-MM-DDTHH:MM:SS" with optional fraction and a "Z" or "±HH:MM"/"±HHMM" zone; none otherwise.
// Dates beyond what Date can hold (before 1677 or after 2262) are pinned to Date::min() / Date::max().
std::optional<Date> parseISO8601(std::string_view text);
// Strict forms: exactly whole seconds + "Z", or exactly a fraction + "Z".
std::optional<Date> parseISO8601WholeSeconds(std::string_view text);
std::optional<Date> parseISO8601WithFraction(std::string_view text);

double secondsSince1970(Date date);
Date fromSecondsSince1970(double seconds); // pinned like parsed dates; NaN gives 1970
// Seconds since 2001-01-01T00:00:00Z, the platform JSON coder's default date form.
double secondsSinceReferenceDate(Date date);
Date fromSecondsSinceReferenceDate(double seconds); // pinned like fromSecondsSince1970; NaN gives 2001

} // namespace kestrova::dates
