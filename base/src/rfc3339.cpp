/*
 * Converts between UtcTime (seconds since 1970 plus nanoseconds) and RFC 3339 text for years 0000
 * through 9999. Both directions go through a day count: days_from_civil and civil_from_days map
 * proleptic Gregorian dates to days since 1970-01-01. normalize splits a UtcTime into day, second
 * of day and nanoseconds with floor semantics. format_rfc3339 always writes Z, while parse_rfc3339
 * also accepts a numeric offset and folds it into the seconds.
 */
#include "base/src/rfc3339.hpp"

#include <chrono>

namespace base {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12), in
// 64-bit arithmetic so that any year a 64-bit second count reaches works.
// The days_from_civil algorithm: years start in March so the leap day is
// the last day of the shifted year, and 400-year eras repeat exactly.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    // Floor division: y = -1 gives era -1 rather than 0, which keeps yoe within 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);                 // [0, 399]
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
    // Worked case 2000-03-01: era 5, yoe 0, doy 0 and doe 0 give 5 × 146097 − 719468 = 11017, as
    // the assert checks. The subtraction puts day 0 at 1970-01-01.
    return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil.
constexpr CivilDate civil_from_days(std::int64_t z) {
    // Worked case z = -1: z becomes 719467, era 4, doe 135079, yoe 369, doy 305 and mp 9. That
    // yields day 31 of month 12 in year 369 + 1600 = 1969.
    z += 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const auto doe = static_cast<unsigned>(z - era * 146'097);                     // [0, 146096]
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // [0, 365]
    const unsigned mp = (5 * doy + 2) / 153;                                       // [0, 11]
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

// First second of year 0000 and first second of year 10000.
constexpr std::int64_t kMinSeconds = days_from_civil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kEndSeconds = days_from_civil(10'000, 1, 1) * kSecondsPerDay;
static_assert(kMinSeconds == -62'167'219'200);
static_assert(kEndSeconds == 253'402'300'800);

// Moves whole seconds out of `nanos` without overflowing the second count.
struct Normalized {
    std::int64_t days;
    std::int64_t second_of_day;
    std::uint32_t nanos;
};

// Worked case seconds -1: the truncating division gives day 0 and second -1, which the fix-up
// turns into day -1 and second 86399.
Normalized normalize(UtcTime t) {
    std::int64_t days = t.seconds / kSecondsPerDay;
    std::int64_t sod = t.seconds % kSecondsPerDay;
    if (sod < 0) {
        sod += kSecondsPerDay;
        --days;
    }
    sod += t.nanos / kNanosPerSecond;  // at most 4
    if (sod >= kSecondsPerDay) {
        sod -= kSecondsPerDay;
        ++days;
    }
    return {days, sod, t.nanos % kNanosPerSecond};
}

// Digits are collected in reverse and then written after leading zeros up to width; a longer value
// is written whole. 24 bytes hold the 20 digits of any 64-bit value.
void append_padded(std::string& out, std::uint64_t value, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(buf[--n]);
}

// Reads exactly `width` ASCII digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, int width, unsigned& out) {
    if (s.size() - pos < static_cast<std::size_t>(width)) return false;
    unsigned v = 0;
    for (int i = 0; i < width; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += width;
    out = v;
    return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

// Counts before 1970 are negative, so the remainder is moved into 0..999999999 by borrowing a
// second: -1 ns becomes second -1 plus 999999999 ns.
UtcTime UtcTime::now() {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    std::int64_t secs = ns / kNanosPerSecond;
    std::int64_t rem = ns % kNanosPerSecond;
    if (rem < 0) {
        rem += kNanosPerSecond;
        --secs;
    }
    return {secs, static_cast<std::uint32_t>(rem)};
}

// The bounds are days -719528 and 2932897, so day 2932896, the last day of 9999, still fits.
bool fits_rfc3339(UtcTime t) {
    const Normalized n = normalize(t);
    // Compare in days so that no multiplication can overflow.
    return n.days >= kMinSeconds / kSecondsPerDay && n.days < kEndSeconds / kSecondsPerDay;
}

std::string format_rfc3339(UtcTime t) {
    const Normalized n = normalize(t);
    const CivilDate date = civil_from_days(n.days);
    std::string out;
    out.reserve(32);
    if (date.year < 0) out.push_back('-');
    const std::uint64_t abs_year = date.year < 0 ? 0 - static_cast<std::uint64_t>(date.year)
                                                 : static_cast<std::uint64_t>(date.year);
    append_padded(out, abs_year, 4);
    out.push_back('-');
    append_padded(out, date.month, 2);
    out.push_back('-');
    append_padded(out, date.day, 2);
    out.push_back('T');
    append_padded(out, static_cast<std::uint64_t>(n.second_of_day / 3600), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(n.second_of_day / 60 % 60), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(n.second_of_day % 60), 2);
    if (n.nanos != 0) {
        out.push_back('.');
        // The fraction uses the shortest of 3, 6 or 9 digits that loses nothing. For example,
        // 500000000 ns gives .500, 120000 gives .000120 and 1500 gives .000001500.
        if (n.nanos % 1'000'000 == 0) {
            append_padded(out, n.nanos / 1'000'000, 3);
        } else if (n.nanos % 1'000 == 0) {
            append_padded(out, n.nanos / 1'000, 6);
        } else {
            append_padded(out, n.nanos, 9);
        }
    }
    out.push_back('Z');
    return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
    std::size_t pos = 0;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) ||
        !expect(s, pos, '-') || !read_digits(s, pos, 2, day)) {
        return std::nullopt;
    }
    if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !read_digits(s, pos, 2, second)) {
        return std::nullopt;
    }

    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // A short fraction is scaled up, so .5 reads as 5 and becomes 500000000; digits past the
        // ninth were consumed but dropped.
        for (int i = digits; i < 9; ++i) nanos *= 10;
    }

    std::int64_t offset = 0;  // seconds east of UTC
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const bool west = s[pos] == '-';
        ++pos;
        unsigned off_h = 0, off_m = 0;
        if (!read_digits(s, pos, 2, off_h) || !expect(s, pos, ':') ||
            !read_digits(s, pos, 2, off_m) || off_h > 23 || off_m > 59) {
            return std::nullopt;
        }
        // For example, +05:30 gives 19800 seconds, which is then subtracted from the local time to
        // reach UTC.
        offset = static_cast<std::int64_t>(off_h) * 3600 + off_m * 60;
        if (west) offset = -offset;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                          std::chrono::month{month}, std::chrono::day{day}};
    // Second 60 passes as a leap second and just adds one more second, landing on the next minute.
    // The calendar check rejects dates such as February 30 or month 0.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

    const std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay +
                                 static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second -
                                 offset;
    // An offset can push in-range text outside the range: 0000-01-01T00:00:00+01:00 falls an hour
    // before kMinSeconds and is rejected. 9999-12-31T23:59:60Z equals kEndSeconds and is rejected
    // too.
    if (seconds < kMinSeconds || seconds >= kEndSeconds) return std::nullopt;
    return UtcTime{seconds, nanos};
}

}  // namespace base
