// Tests of map ages: the limit -m takes, ages in words, and when a map is stale.
#include "mapage.h"

#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ParseAge, UnitsAndLimits) {
    // The top accepted limit is 36600 days, 100 * 366 * 86400 = 3162240000 seconds; the refused
    // cases "36601d" and "3162240001" each sit just past it.
    const int64_t year100 = (int64_t)100 * 366 * 86400;
    struct Case {
        const char *text;
        int64_t seconds; // -1: refused
    } cases[] = {
        {"0", 0},
        {"45", 45},
        {"45s", 45},
        {"90m", 5400},
        {"36h", 129600},
        {"2d", 172800},
        {"007d", 604800},
        {"36600d", year100},
        {"36601d", -1},
        {"3162240001", -1},
        {"99999999999999999999999", -1},
        {"", -1},
        {"d", -1},
        {"-1", -1},
        {"+5m", -1},
        {" 5m", -1},
        {"5 m", -1},
        {"5w", -1},
        {"1.5h", -1},
        {"5mm", -1},
        {"5M", -1},
        {"5ms", -1},
    };
    for (const Case &c : cases) {
        // -7 is a value parseAge never writes, so any write to it on a refused text shows.
        int64_t seconds = -7;
        int result = parseAge(c.text, &seconds);
        if (c.seconds < 0) {
            EXPECT_EQ(-1, result) << c.text;
            EXPECT_EQ(-7, seconds) << c.text << ": changed on failure";
        } else {
            EXPECT_EQ(0, result) << c.text;
            EXPECT_EQ(c.seconds, seconds) << c.text;
        }
    }
}

// Every unit below the largest nonzero one is printed, zeros included, and days are the largest
// unit: 266712 = 3*86400 + 2*3600 + 5*60 + 12 gives "3d 2h 5m 12s".
TEST(FormatAge, FromTheLargestUnitOn) {
    struct Case {
        int64_t seconds;
        const char *text;
    } cases[] = {
        {0, "0s"},
        {59, "59s"},
        {60, "1m 0s"},
        {3599, "59m 59s"},
        {3600, "1h 0m 0s"},
        {86399, "23h 59m 59s"},
        {86400, "1d 0h 0m 0s"},
        {266712, "3d 2h 5m 12s"},
        {(int64_t)400 * 86400 + 1, "400d 0h 0m 1s"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, formatAge(c.seconds)) << c.seconds;
}

// The verdict is empty unless the age is strictly above the limit; the limit's text is echoed as
// given ("60m", not "1h").
TEST(StaleVerdict, OnlyPastTheLimit) {
    const int64_t now = 1800000000;
    struct Case {
        int64_t age;    // now - mtime
        int64_t maxAge; // below 0: no limit
        const char *ageText;
        const char *verdict;
    } cases[] = {
        {10 * 86400, -1, "", ""},
        {3600, 3600, "1h", ""},
        {3601, 3600, "1h", "older than 1h: modified 1h 0m 1s ago"},
        {3601, 3600, "60m", "older than 60m: modified 1h 0m 1s ago"},
        {0, 0, "0", ""},
        {1, 0, "0s", "older than 0s: modified 1s ago"},
        {-50, 0, "0", ""}, // modified in the future
    };
    // mtime is now minus age, so a negative age puts the modification after now, which never
    // counts as stale.
    for (const Case &c : cases)
        EXPECT_EQ(c.verdict, staleVerdict(now - c.age, now, c.maxAge, c.ageText))
            << c.age << " " << c.maxAge;
}

TEST(DescribeModified, TimeInUtcAndAge) {
    // 2027-01-15 08:00:00 UTC
    const int64_t mtime = 1800000000 - (1800000000 % 86400) + 8 * 3600;
    // 86405 seconds is one day plus 5 seconds, so the age reads "1d 0h 0m 5s ago".
    EXPECT_EQ("2027-01-15 08:00:00 UTC, 1d 0h 0m 5s ago", describeModified(mtime, mtime + 86405));
    // A now one second before mtime replaces the age with "in the future".
    EXPECT_EQ("2027-01-15 08:00:00 UTC, in the future", describeModified(mtime, mtime - 1));
}

} // namespace
