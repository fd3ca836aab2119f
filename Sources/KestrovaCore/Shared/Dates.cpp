/*
 * Converts between clock instants and two outside forms: ISO 8601 text in UTC and floating-point
 * seconds counted from 1970 or from 2001. Both text writers go through format, and the three
 * public parsers are one parse function run with different rules for the fraction and the zone.
 * Parsed text and in-range numbers are split into whole seconds and a fraction, then meet in
 * clampedDate, which limits the result to what the clock can hold. Nothing here keeps state
 * between calls.
 */
#include "KestrovaCore/Shared/Dates.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace kestrova::dates {
namespace {

using namespace std::chrono;

std::string format(Date date, bool milliseconds) {
    const auto sinceEpoch = duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    // Floor so that dates before 1970 still print their own second.
    long long seconds = sinceEpoch / 1000;
    // Division and remainder truncate toward zero, so a negative instant leaves a negative
    // remainder. For -1500 ms they give -1 and -500, which the adjustment turns into -2 and 500,
    // printed as 23:59:58.500 on 1969-12-31.
    long long millis = sinceEpoch % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char buffer[96];
    if (milliseconds) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    }
    return buffer;
}

// Reads exactly count ASCII digits starting at a position. The length test comes first, so callers
// may pass positions beyond the end of the text. Signs and spaces are refused, and value may hold
// a partial number after a failure.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

enum class Fraction { optional, forbidden, required };

// The clock's nanosecond ticks reach only the years 1677 to 2262; dates outside (a key file's "9999-12-31" expiry)
// are pinned to the nearest representable instant instead of overflowing.
Date clampedDate(long long wholeSeconds, double fraction) {
    // Whole seconds alone must stay inside the clock's range, and the one second subtracted leaves
    // room to add a fraction below 1. With nanosecond ticks the limit is 9223372036 - 1 =
    // 9223372035.
    const long long limit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
    if (wholeSeconds >= limit) return Date::max();
    if (wholeSeconds <= -limit) return Date::min();
    return Date(duration_cast<system_clock::duration>(seconds(wholeSeconds)) +
                duration_cast<system_clock::duration>(duration<double>(fraction)));
}

std::optional<Date> parse(std::string_view text, Fraction fractionRule, bool allowOffset) {
    int year, month, day, hour, minute, second;
    // The length check must come before the first direct index, text[4]; after it, positions 0 to
    // 18 exist. "T" is accepted in either case, as is "Z" further down.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // Only a coarse range check, as day 31 passes for every month until the calendar check below.
    // Second 60 is let through for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the
    // next day.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        if (fractionRule == Fraction::forbidden) return std::nullopt;
        ++at;
        std::size_t start = at;
        // Each digit is worth a tenth of the one before, so ".25" adds 2 * 0.1 and 5 * 0.01. Any
        // number of digits is accepted, but a point with none after it is refused.
        double scale = 0.1;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    } else if (fractionRule == Fraction::required) {
        return std::nullopt;
    }
    long offsetSeconds = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (allowOffset && at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at] == '-' ? -1 : 1;
        int offsetHours, offsetMinutes;
        if (!digits(text, at + 1, 2, offsetHours)) return std::nullopt;
        // Skips the sign and two hour digits. The colon is optional, so "+08:00" and "+0800" both
        // leave next at the minutes.
        std::size_t next = at + 3;
        if (next < text.size() && text[next] == ':') ++next;
        if (!digits(text, next, 2, offsetMinutes)) return std::nullopt;
        offsetSeconds = sign * (offsetHours * 3600L + offsetMinutes * 60L);
        at = next + 2;
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole input invalid.
    if (at != text.size()) return std::nullopt;

    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // Rejects days the month does not have, such as 30 February, or 29 February outside a leap
    // year.
    if (!date.ok()) return std::nullopt;
    // The offset is subtracted because local time is ahead of UTC for "+": 12:00 at +08:00 is
    // 04:00 UTC.
    const long long totalSeconds = static_cast<long long>(sys_days(date).time_since_epoch().count()) * 86400LL +
                                   hour * 3600LL + minute * 60LL + second - offsetSeconds;
    return clampedDate(totalSeconds, fraction);
}

} // namespace

std::string iso8601(Date date) { return format(date, false); }
std::string iso8601WithMilliseconds(Date date) { return format(date, true); }

std::optional<Date> parseISO8601(std::string_view text) { return parse(text, Fraction::optional, true); }
std::optional<Date> parseISO8601WholeSeconds(std::string_view text) { return parse(text, Fraction::forbidden, false); }
std::optional<Date> parseISO8601WithFraction(std::string_view text) { return parse(text, Fraction::required, false); }

double secondsSince1970(Date date) { return duration<double>(date.time_since_epoch()).count(); }

Date fromSecondsSince1970(double seconds) {
    // NaN has to be caught first: it fails both comparisons below and would reach the integer
    // cast, which is undefined for it. The bounds do the same for infinities and for values too
    // large for long long.
    if (std::isnan(seconds)) return Date{};
    if (seconds >= 9.2e18) return Date::max();
    if (seconds <= -9.2e18) return Date::min();
    // floor rather than truncation keeps the fraction at zero or above: -1.25 becomes -2 whole
    // seconds plus 0.75.
    const double whole = std::floor(seconds);
    return clampedDate(static_cast<long long>(whole), seconds - whole);
}

namespace {
constexpr long long referenceDateSince1970 = 978307200;
}

// Whole seconds and the fraction apart: a double of nanoseconds since 1970 would lose the sub-microsecond digits.
double secondsSinceReferenceDate(Date date) {
    const long long nanoseconds = duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    long long whole = nanoseconds / 1000000000;
    long long rest = nanoseconds % 1000000000;
    // Same adjustment as in format: one nanosecond before 1970 gives whole -1 and rest 999999999.
    if (rest < 0) {
        rest += 1000000000;
        whole -= 1;
    }
    return static_cast<double>(whole - referenceDateSince1970) + static_cast<double>(rest) / 1e9;
}

Date fromSecondsSinceReferenceDate(double seconds) {
    if (std::isnan(seconds)) return clampedDate(referenceDateSince1970, 0);
    if (seconds >= 9.2e18) return Date::max();
    if (seconds <= -9.2e18) return Date::min();
    const double whole = std::floor(seconds);
    // Adding the offset cannot overflow, since 9.2e18 plus 978307200 is still below the long long
    // maximum of about 9.22e18.
    return clampedDate(static_cast<long long>(whole) + referenceDateSince1970, seconds - whole);
}

} // namespace kestrova::dates
