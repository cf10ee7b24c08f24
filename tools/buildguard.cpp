// The guards of build -o (see buildguard.h).
#include "buildguard.h"

#include <sys/stat.h>

#include "cmdutil.h"
#include "mapread.h"

namespace {

// What a map lists, each family apart: its addresses (IPv6 ones as whole /64s and the
// addresses beyond them, as the IPv6 space holds 2^128) and the fewest CIDR blocks
// that make them up.
struct ListedSize {
    uint64_t v4;
    Addr6 units64;
    uint64_t rest;
    uint64_t blocks;
    uint64_t blocks6;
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
        before->blocks = cidrCount(mapRanges(map.data, map.size));
        before->blocks6 = stats.cidrBlocks6;
        result = 0;
    }
    closeMapFile(&map);
    return result;
}

// What the result of a build lists.
ListedSize listedInResult(const RangeList &ranges, const Walk6 &ranges6) {
    ListedSize now;
    uint64_t count6 = 0;
    now.v4 = rangesSize(ranges);
    walkSize6(ranges6, &count6, &now.units64, &now.rest);
    now.blocks = cidrCount(ranges);
    now.blocks6 = walkCidrCount6(ranges6);
    return now;
}

// An IPv6 size (whole /64s and the addresses beyond them, at most 2^128) times a small
// factor, as a number of three 64-bit limbs, most significant first: the guards
// compare IPv6 sizes in whole numbers, as they do IPv4 ones.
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
int refuseShrink6(const ListedSize &was, const ListedSize &now, const char *output, int limit) {
    // Compared in whole numbers: now < was * (100 - limit) / 100.
    if (!wideLess(wideTimes(now.units64, now.rest, 100),
                  wideTimes(was.units64, was.rest, (unsigned)(100 - limit))))
        return 0;
    long double before = size6Value(was.units64, was.rest);
    long double after = size6Value(now.units64, now.rest);
    complain("%s: refusing the map: it lists %s IPv6 addresses, %.1f %% fewer than the %s of "
             "the map in place (-s %d)",
             output, size6Text(now.units64, now.rest).c_str(),
             (double)(100 * (before - after) / before), size6Text(was.units64, was.rest).c_str(),
             limit);
    return -1;
}

// Answers 0 when the IPv6 space of the result grows by at most limit % over the map in
// place's, or -1 after saying why not.
int refuseGrowth6(const ListedSize &was, const ListedSize &now, const char *output, int limit) {
    // Compared in whole numbers: now > was * (100 + limit) / 100.
    if (!wideLess(wideTimes(was.units64, was.rest, (unsigned)(100 + limit)),
                  wideTimes(now.units64, now.rest, 100)))
        return 0;
    std::string after = size6Text(now.units64, now.rest);
    if (was.units64 == 0 && was.rest == 0) {
        complain("%s: refusing the map: it lists %s IPv6 addresses where the map in place "
                 "lists none (-g %d)",
                 output, after.c_str(), limit);
        return -1;
    }
    long double before = size6Value(was.units64, was.rest);
    complain("%s: refusing the map: it lists %s IPv6 addresses, %.1f %% more than the %s of the "
             "map in place (-g %d)",
             output, after.c_str(),
             (double)(100 * (size6Value(now.units64, now.rest) - before) / before),
             size6Text(was.units64, was.rest).c_str(), limit);
    return -1;
}

// Answers 0 when a count of the result (what: "addresses", "CIDR blocks", ...) keeps
// its share of the map in place's (shrinking, under -s) or grows by at most limit %
// (growing, under -g), or -1 after saying why not.
int refuseChange(const char *output, const char *what, uint64_t was, uint64_t now, int limit,
                 int growing) {
    // Compared in whole numbers: now < was * (100 - limit) / 100 when shrinking, now > was
    // * (100 + limit) / 100 when growing.
    unsigned __int128 after = (unsigned __int128)now * 100;
    if (growing ? now <= was || after <= (unsigned __int128)was * (unsigned)(100 + limit)
                : now >= was || after >= (unsigned __int128)was * (unsigned)(100 - limit))
        return 0;
    if (was == 0) {
        complain("%s: refusing the map: it lists %llu %s where the map in place lists none (-g "
                 "%d)",
                 output, (unsigned long long)now, what, limit);
        return -1;
    }
    uint64_t change = growing ? now - was : was - now;
    complain("%s: refusing the map: it lists %llu %s, %llu (%.1f %%) %s than the %llu of the map "
             "in place (-%c %d)",
             output, (unsigned long long)now, what, (unsigned long long)change,
             100.0 * (double)change / (double)was, growing ? "more" : "fewer",
             (unsigned long long)was, growing ? 'g' : 's', limit);
    return -1;
}

// Answers 0 when the result is within the limits that are set against the map in place,
// or -1 after saying why not: addresses first, then CIDR blocks, each family apart.
int refuseAgainst(const ListedSize &was, const ListedSize &now, const char *output,
                  const BuildGuards &guards) {
    int shrink = guards.shrinkLimit;
    if (shrink >= 0 &&
        (refuseShrink6(was, now, output, shrink) != 0 ||
         refuseChange(output, "addresses", was.v4, now.v4, shrink, 0) != 0 ||
         refuseChange(output, "CIDR blocks", was.blocks, now.blocks, shrink, 0) != 0 ||
         refuseChange(output, "IPv6 CIDR blocks", was.blocks6, now.blocks6, shrink, 0) != 0))
        return -1;
    int growth = guards.growthLimit;
    if (growth >= 0 &&
        (refuseChange(output, "addresses", was.v4, now.v4, growth, 1) != 0 ||
         refuseGrowth6(was, now, output, growth) != 0 ||
         refuseChange(output, "CIDR blocks", was.blocks, now.blocks, growth, 1) != 0 ||
         refuseChange(output, "IPv6 CIDR blocks", was.blocks6, now.blocks6, growth, 1) != 0))
        return -1;
    return 0;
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
    Walk6 peek = ranges6;
    Range6 first;
    int has6 = nextRange6(&peek, &first);
    if (!guards.acceptAny && ranges.empty() && !has6) {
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
    if ((guards.shrinkLimit < 0 && guards.growthLimit < 0) || listedInPlace(output, &was) != 0)
        return 0;
    return refuseAgainst(was, listedInResult(ranges, ranges6), output, guards);
}

int parsePercent(const char *text, int most) {
    int value = 0;
    if (*text == '\0')
        return -1;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || value > most)
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value <= most ? value : -1;
}

int unfitTarget(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return 0;
    return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}
