// The guards of build -o (see buildguard.h).
#include "buildguard.h"

#include <sys/stat.h>

#include "cmdutil.h"
#include "mapread.h"

namespace {

// How many addresses a map lists: IPv4 ones, and IPv6 ones as whole /64s and the
// addresses beyond them (the IPv6 space holds 2^128).
struct ListedSize {
    uint64_t v4;
    Addr6 units64;
    uint64_t rest;
};

long double size6Value(Addr6 units64, uint64_t rest) {
    return (long double)units64 * 18446744073709551616.0L + (long double)rest;
}

// What the map at path lists, or -1 when there is no sound map there to compare with.
int listedInPlace(const char *path, ListedSize *before) {
    MapFile map;
    std::string why;
    if (openMapFile(path, &map, &why) != 0)
        return -1;
    int result = -1;
    if (checkMap(map.data, map.size, &why)) {
        MapStats stats;
        mapStats(map.data, map.size, &stats);
        before->v4 = stats.listed;
        before->units64 = stats.listed6Units64;
        before->rest = stats.listed6Rest;
        result = 0;
    }
    closeMapFile(&map);
    return result;
}

// An IPv6 size (whole /64s and the addresses beyond them, at most 2^128) times a small
// factor, as a number of three 64-bit limbs, most significant first: the shrink
// guard compares IPv6 sizes in whole numbers, as it does IPv4 ones.
struct Wide {
    uint64_t limb[3];
};

Wide wideTimes(Addr6 units64, uint64_t rest, unsigned factor) {
    unsigned __int128 low = (unsigned __int128)rest * factor;
    unsigned __int128 mid = (unsigned __int128)(uint64_t)units64 * factor + (uint64_t)(low >> 64);
    unsigned __int128 high =
        (unsigned __int128)(uint64_t)(units64 >> 64) * factor + (uint64_t)(mid >> 64);
    return Wide{{(uint64_t)high, (uint64_t)mid, (uint64_t)low}};
}

int wideLess(const Wide &a, const Wide &b) {
    for (int i = 0; i < 3; i++)
        if (a.limb[i] != b.limb[i])
            return a.limb[i] < b.limb[i];
    return 0;
}

// Answers 0 when the IPv6 space of the result keeps its share of the map in place's,
// or -1 after saying why not.
int refuseShrink6(const ListedSize &before, Addr6 units64, uint64_t rest, const char *output,
                  int limit) {
    // Compared in whole numbers: now < was * (100 - limit) / 100.
    if (!wideLess(wideTimes(units64, rest, 100),
                  wideTimes(before.units64, before.rest, (unsigned)(100 - limit))))
        return 0;
    long double was = size6Value(before.units64, before.rest);
    long double now = size6Value(units64, rest);
    complain("%s: refusing the map: it lists %s IPv6 addresses, %.1f %% fewer than the %s of "
             "the map in place (-s %d)",
             output, size6Text(units64, rest).c_str(), (double)(100 * (was - now) / was),
             size6Text(before.units64, before.rest).c_str(), limit);
    return -1;
}

} // namespace

std::string decimal128(Addr6 n) {
    char digits[48];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + (int)(n % 10));
        n /= 10;
    } while (n != 0);
    return digits + at;
}

std::string size6Text(Addr6 units64, uint64_t rest) {
    if (units64 >> 64 != 0)
        return "340282366920938463463374607431768211456"; // 2^128, the whole space
    return decimal128(units64 << 64 | rest);
}

int refuseResult(const BuildCounts &counts, const RangeList &ranges, const Walk6 &ranges6,
                 const char *output, const BuildGuards &guards) {
    uint64_t listed = rangesSize(ranges);
    Walk6 peek = ranges6;
    Range6 first;
    int has6 = nextRange6(&peek, &first);
    if (!guards.acceptAny && listed == 0 && !has6) {
        complain("%s: refusing a map that lists nothing (-a writes it)", output);
        return -1;
    }
    if (!guards.acceptAny && counts.skipped > counts.kept) {
        complain("%s: refusing the map: %lu invalid lines skipped, more than the %lu kept (-a "
                 "writes it)",
                 output, counts.skipped, counts.kept);
        return -1;
    }
    ListedSize was;
    if (guards.shrinkLimit < 0 || listedInPlace(output, &was) != 0)
        return 0;
    uint64_t count6 = 0;
    Addr6 units64 = 0;
    uint64_t rest = 0;
    walkSize6(ranges6, &count6, &units64, &rest);
    if (refuseShrink6(was, units64, rest, output, guards.shrinkLimit) != 0)
        return -1;
    int64_t before = (int64_t)was.v4;
    if (before <= 0 || (uint64_t)before <= listed)
        return 0;
    // Compared in whole numbers: listed < before * (100 - limit) / 100.
    unsigned __int128 lhs = (unsigned __int128)listed * 100;
    unsigned __int128 rhs = (unsigned __int128)before * (unsigned)(100 - guards.shrinkLimit);
    if (lhs >= rhs)
        return 0;
    uint64_t lost = (uint64_t)before - listed;
    complain("%s: refusing the map: it lists %llu addresses, %llu (%.1f %%) fewer than the %llu "
             "of the map in place (-s %d)",
             output, (unsigned long long)listed, (unsigned long long)lost,
             100.0 * (double)lost / (double)before, (unsigned long long)before, guards.shrinkLimit);
    return -1;
}

int parsePercent(const char *text) {
    int value = 0;
    if (*text == '\0')
        return -1;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || value > 100)
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value <= 100 ? value : -1;
}

int unfitTarget(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return 0;
    return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}
