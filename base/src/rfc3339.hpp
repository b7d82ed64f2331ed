// RFC 3339 date-times in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// An instant in UTC: whole seconds since the Unix epoch and nanoseconds.
struct UtcTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // 0..999'999'999
    auto operator<=>(const UtcTime&) const = default;

    static UtcTime now();
};

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" with a fraction of 0, 3, 6 or 9 digits:
// none when the nanoseconds are zero, else the shortest of 3, 6 or 9 digits
// that represents them exactly.
//
// Nanoseconds of a second or more are carried into the seconds. An instant
// outside the years 0000 to 9999 (see fits_rfc3339) has no RFC 3339 form; it
// is written with a signed or five-digit year ("-0001-...", "10000-...") that
// parse_rfc3339 does not read back, so encoders check fits_rfc3339 first.
std::string format_rfc3339(UtcTime t);

// True when `t` falls in 0000-01-01T00:00:00Z .. 9999-12-31T23:59:59.999999999Z.
bool fits_rfc3339(UtcTime t);

// Any RFC 3339 date-time, with any UTC offset, converted to UTC.
//
// Accepted: "T", "t" or a space between date and time; "Z", "z" or a numeric
// offset ("-00:00" counts as UTC); a fraction of one or more digits, those
// past the ninth dropped. Second 60 is read as a leap second the way POSIX
// time counts it: the same instant as second 0 of the following minute (so
// 23:59:60Z on Dec 31 is 00:00:00Z on Jan 1). Nothing is returned for a
// malformed text, an impossible date or time, or an instant that in UTC falls
// outside the years 0000 to 9999, so every parsed instant formats back.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace base
