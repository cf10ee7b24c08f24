// Ages of maps: parsing the limit of -m and putting a map's age in words.
#include "mapage.h"

#include <stdio.h>
#include <time.h>

namespace {

// The most an age may be: 100 years of days, far below what an int64_t holds.
const int64_t maxAgeSeconds = (int64_t)100 * 366 * 86400;

} // namespace

int64_t timeNow() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec;
}

int parseAge(const char *text, int64_t *seconds) {
    int64_t value = 0;
    const char *p = text;
    // The first byte must be a digit, so empty text, a sign or a leading space is rejected.
    if (*p < '0' || *p > '9')
        return -1;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (*p - '0');
        // The test runs after each digit, so value never comes near int64_t overflow however long
        // the digits run.
        if (value > maxAgeSeconds)
            return -1;
    }
    int64_t unit = 1;
    if (*p == 'm')
        unit = 60;
    else if (*p == 'h')
        unit = 3600;
    else if (*p == 'd')
        unit = 86400;
    else if (*p != 's' && *p != '\0')
        return -1;
    // The unit letter must be the last byte: "30mm" or "5s " fail.
    if (*p != '\0' && p[1] != '\0')
        return -1;
    // Dividing the limit instead of multiplying value cannot overflow; "40000d" fails because
    // 40000 exceeds 3162240000 / 86400 = 36600.
    if (value > maxAgeSeconds / unit)
        return -1;
    *seconds = value * unit;
    return 0;
}

std::string formatAge(int64_t seconds) {
    const int64_t sizes[] = {86400, 3600, 60, 1};
    const char units[] = {'d', 'h', 'm', 's'};
    std::string out;
    for (int i = 0; i < 4; i++) {
        int64_t n = seconds / sizes[i];
        seconds %= sizes[i];
        // Leading zero units are skipped, but seconds (i == 3) are always written: 0 gives "0s",
        // and 300 gives "5m 0s".
        if (n == 0 && out.empty() && i < 3)
            continue;
        char part[32];
        snprintf(part, sizeof part, "%s%lld%c", out.empty() ? "" : " ", (long long)n, units[i]);
        out += part;
    }
    return out;
}

std::string describeModified(int64_t mtime, int64_t now) {
    time_t t = (time_t)mtime;
    struct tm utc;
    char when[64] = "?";
    if (gmtime_r(&t, &utc) != NULL)
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    // A future mtime gets no age, since now - mtime would be negative.
    if (mtime > now)
        return std::string(when) + ", in the future";
    return std::string(when) + ", " + formatAge(now - mtime) + " ago";
}

std::string staleVerdict(int64_t mtime, int64_t now, int64_t maxAge, const char *ageText) {
    // An age of exactly maxAge is not yet stale.
    if (maxAge < 0 || mtime > now || now - mtime <= maxAge)
        return "";
    return std::string("older than ") + ageText + ": modified " + formatAge(now - mtime) + " ago";
}
