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
std::string format_rfc3339(UtcTime t);

// Any RFC 3339 date-time, with any UTC offset, converted to UTC.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace base
