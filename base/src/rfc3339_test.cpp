/*
 * Checks the RFC 3339 functions on fixed instants around kT: fraction widths and second carry in
 * formatting, the year 0000 to 9999 bounds of fits_rfc3339, every accepted separator and offset in
 * parsing, rejection of malformed or out-of-range text, round trips from format to parse, and
 * UtcTime::now against std::chrono::system_clock. Each table case streams its input so a failure
 * names itself.
 */
#include "base/src/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace base {
namespace {

// 2025-01-02T03:04:05Z
constexpr std::int64_t kT = 1'735'787'045;

// The shortest exact width is chosen: 120'000'000 ns has six trailing zeros, so .120; 123'456'000
// needs six digits and 100 needs nine. 1'500'000'000 ns carries a second, so :05 becomes :06.500.
TEST(Rfc3339, FormatsFractionWithZeroThreeSixOrNineDigits) {
    struct Case {
        UtcTime t;
        const char* text;
    };
    // Nanos always count forward from the seconds, so {-1, 999'000'000} is 999 ms into 23:59:59 on
    // 1969-12-31, not before the epoch second.
    const Case cases[] = {
        {{kT, 0}, "2025-01-02T03:04:05Z"},
        {{kT, 120'000'000}, "2025-01-02T03:04:05.120Z"},
        {{kT, 500'000'000}, "2025-01-02T03:04:05.500Z"},
        {{kT, 1'000'000}, "2025-01-02T03:04:05.001Z"},
        {{kT, 123'456'000}, "2025-01-02T03:04:05.123456Z"},
        {{kT, 1'000}, "2025-01-02T03:04:05.000001Z"},
        {{kT, 123'456'789}, "2025-01-02T03:04:05.123456789Z"},
        {{kT, 100}, "2025-01-02T03:04:05.000000100Z"},
        {{kT, 1}, "2025-01-02T03:04:05.000000001Z"},
        {{kT, 999'999'999}, "2025-01-02T03:04:05.999999999Z"},
        // Nanoseconds of a whole second or more carry into the seconds.
        {{kT, 1'500'000'000}, "2025-01-02T03:04:06.500Z"},
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{-1, 0}, "1969-12-31T23:59:59Z"},
        {{-1, 999'000'000}, "1969-12-31T23:59:59.999Z"},
        {{951'782'400, 0}, "2000-02-29T00:00:00Z"},
        {{-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
        {{253'402'300'799, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
        // Outside RFC 3339's years: expanded years, not read back.
        {{-62'167'219'201, 0}, "-0001-12-31T23:59:59Z"},
        {{253'402'300'800, 0}, "10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.t), c.text) << c.t.seconds << " " << c.t.nanos;
    }
}

// -62'167'219'200 is 0000-01-01T00:00:00Z, and 253'402'300'799 s plus 999'999'999 ns is the last
// instant of 9999. One second under the lower bound fails even with 999'999'999 ns, and
// 1'000'000'000 ns over the upper bound carries into year 10000.
TEST(Rfc3339, FitsCoversYearsZeroToNineThousandNineHundredNinetyNine) {
    EXPECT_TRUE(fits_rfc3339({-62'167'219'200, 0}));
    EXPECT_FALSE(fits_rfc3339({-62'167'219'201, 999'999'999}));
    EXPECT_TRUE(fits_rfc3339({253'402'300'799, 999'999'999}));
    EXPECT_FALSE(fits_rfc3339({253'402'300'799, 1'000'000'000}));
    // Carrying 4 s onto INT64_MAX passes the int64 range; both extremes must be reported as not
    // fitting and must still format to some text.
    EXPECT_FALSE(fits_rfc3339({INT64_MAX, 4'000'000'000}));
    EXPECT_FALSE(fits_rfc3339({INT64_MIN, 0}));
    // Extreme values format without overflow.
    EXPECT_FALSE(format_rfc3339({INT64_MAX, 4'000'000'000}).empty());
    EXPECT_FALSE(format_rfc3339({INT64_MIN, 0}).empty());
}

// Each offset is undone into UTC: 08:34:05+05:30 minus 5 h 30 min is 03:04:05Z, 23:04:05-04:00 on
// Jan 1 plus 4 h is 03:04:05Z on Jan 2, and +23:59 moves the instant back 86'340 s.
TEST(Rfc3339, ParsesAnyOffsetIntoUtc) {
    struct Case {
        const char* text;
        UtcTime t;
    };
    // 0000-01-01T00:00:00-01:00 is an hour after year 0000 begins in UTC (-62'167'219'200 + 3600),
    // so it is accepted; the same time at +00:01 falls a minute before and is rejected.
    const Case cases[] = {
        {"2025-01-02T03:04:05Z", {kT, 0}},
        {"2025-01-02t03:04:05z", {kT, 0}},
        {"2025-01-02 03:04:05Z", {kT, 0}},
        {"2025-01-02T03:04:05-00:00", {kT, 0}},
        {"2025-01-02T03:04:05+00:00", {kT, 0}},
        {"2025-01-02T08:34:05+05:30", {kT, 0}},
        {"2025-01-01T23:04:05-04:00", {kT, 0}},
        {"2025-01-02T03:04:05+23:59", {kT - 23 * 3600 - 59 * 60, 0}},
        {"2025-01-02T03:04:05.12Z", {kT, 120'000'000}},
        {"2025-01-02T03:04:05.000000001Z", {kT, 1}},
        // Digits past the ninth are dropped, not rounded.
        {"2025-01-02T03:04:05.9999999999999Z", {kT, 999'999'999}},
        {"2025-01-02T08:34:05.5+05:30", {kT, 500'000'000}},
        // Across a date line and into a leap day.
        {"2024-03-01T01:00:00+02:00", {1'709'247'600, 0}},
        {"2000-02-29T00:00:00Z", {951'782'400, 0}},
        {"0000-02-29T00:00:00Z", {-62'162'121'600, 0}},
        {"1969-12-31T23:59:59.999Z", {-1, 999'000'000}},
        {"0000-01-01T00:00:00-01:00", {-62'167'215'600, 0}},
        {"9999-12-31T23:59:59.999999999Z", {253'402'300'799, 999'999'999}},
        // A leap second is the first second of the next minute.
        {"2016-12-31T23:59:60Z", {1'483'228'800, 0}},
        {"2016-12-31T23:59:60.5Z", {1'483'228'800, 500'000'000}},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(*t, c.t) << c.text;
    }
}

// Each text breaks one rule. 9999-12-31T23:59:60Z is refused because its leap second moves it to
// 10000-01-01T00:00:00Z, outside the years parse_rfc3339 accepts.
TEST(Rfc3339, RejectsMalformedAndImpossibleTimes) {
    const char* cases[] = {
        "",
        "2025-01-02",
        "2025-01-02T03:04Z",
        "2025-01-02T03:04:05",        // no offset
        "2025-01-02T03:04:05.Z",      // empty fraction
        "2025-01-02T03:04:05,5Z",     // comma fraction
        "2025-01-02T03:04:05+0530",   // offset without colon
        "2025-01-02T03:04:05+05",     // offset without minutes
        "2025-01-02T03:04:05+24:00",  // offset hour
        "2025-01-02T03:04:05+05:60",  // offset minute
        "2025-01-02T03:04:05Z ",      // trailing text
        " 2025-01-02T03:04:05Z",      // leading text
        "2025-01-02_03:04:05Z",       // separator
        "25-01-02T03:04:05Z",         // two-digit year
        "+2025-01-02T03:04:05Z",      // signed year
        "12025-01-02T03:04:05Z",      // five-digit year
        "2025-1-02T03:04:05Z",        // one-digit month
        "2025-00-02T03:04:05Z",
        "2025-13-02T03:04:05Z",
        "2025-01-00T03:04:05Z",
        "2025-01-32T03:04:05Z",
        "2025-04-31T03:04:05Z",
        "2025-02-29T03:04:05Z",  // not a leap year
        "1900-02-29T03:04:05Z",  // century, not a leap year
        "2025-01-02T24:00:00Z",
        "2025-01-02T03:60:05Z",
        "2025-01-02T03:04:61Z",
        "2025-01-02T03:04:-1Z",
        "2025-01-02T03:04:05.1a2Z",
        "0000-01-01T00:00:00+00:01",  // before year 0000 in UTC
        "9999-12-31T23:59:59-00:01",  // after year 9999 in UTC
        "9999-12-31T23:59:60Z",
    };
    for (const char* c : cases) EXPECT_FALSE(parse_rfc3339(c)) << c;
}

// Covers each fraction width, a fraction under a negative second, both year bounds and the live
// clock.
TEST(Rfc3339, FormattedTimesParseBack) {
    const UtcTime times[] = {
        {kT, 0},
        {kT, 120'000'000},
        {kT, 123'456'000},
        {kT, 7},
        {-1, 1},
        {-62'167'219'200, 0},
        {253'402'300'799, 999'999'999},
        UtcTime::now(),
    };
    for (const auto& t : times) {
        auto back = parse_rfc3339(format_rfc3339(t));
        ASSERT_TRUE(back) << format_rfc3339(t);
        EXPECT_EQ(*back, t) << format_rfc3339(t);
    }
}

// now is bracketed by two system_clock reads; with nanos below a second, seconds * 1'000'000'000 +
// nanos must fall between them.
TEST(Rfc3339, NowReadsTheSystemClock) {
    using namespace std::chrono;
    const auto before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    const UtcTime t = UtcTime::now();
    const auto after = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_LT(t.nanos, 1'000'000'000u);
    const std::int64_t ns = t.seconds * 1'000'000'000 + t.nanos;
    EXPECT_LE(before, ns);
    EXPECT_LE(ns, after);
}

}  // namespace
}  // namespace base
