// Tests of the address set: merging, exclusions in any order, the edges of the address
// space, and the split into the fewest CIDR blocks, against a plain reference.
#include "addrset.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Set by a test while every realloc of the code under test is to fail.
int failRealloc = 0;

// Through the linker's wrapping of realloc, calls to realloc arrive at __wrap_realloc. It fails
// while failRealloc is set and otherwise hands the call on to the real realloc.
extern "C" void *__real_realloc(void *p, size_t n);
extern "C" void *__wrap_realloc(void *p, size_t n);
extern "C" void *__wrap_realloc(void *p, size_t n) {
    return failRealloc ? NULL : __real_realloc(p, n);
}

namespace {

// Packs four octets with the first octet highest: ip(10, 0, 0, 9) is 0x0a000009.
uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}

struct Change {
    uint32_t first, last;
    // A nonzero exclude removes the range from the set instead of adding it.
    int exclude;
};

// Feeds the changes into a fresh set in the given order and returns the settled ranges.
RangeList settle(const std::vector<Change> &changes) {
    AddrSet set;
    for (const Change &c : changes)
        addRange(set, c.first, c.last, c.exclude);
    return settleSet(set);
}

// Hex text, so a mismatch prints both lists whole, e.g. 0a000000-0a000009.
std::string show(const RangeList &ranges) {
    std::string out;
    char buf[64];
    for (const AddrRange &r : ranges) {
        snprintf(buf, sizeof buf, "%08x-%08x ", r.first, r.last);
        out += buf;
    }
    return out;
}

// Settled ranges are sorted and merged. Ranges that overlap or touch (last + 1 == first) join, and
// a gap of a single address keeps them apart. An exclusion removes its addresses whether it comes
// before or after the inclusions it cuts.
TEST(SettleSet, MergesAndSubtracts) {
    struct Case {
        const char *what;
        std::vector<Change> changes;
        RangeList expected;
    } cases[] = {
        {"nothing", {}, {}},
        {"only exclusions", {{ip(10, 0, 0, 0), ip(10, 0, 0, 9), 1}}, {}},
        {"overlap",
         {{ip(10, 0, 0, 5), ip(10, 0, 0, 9), 0}, {ip(10, 0, 0, 0), ip(10, 0, 0, 6), 0}},
         {{ip(10, 0, 0, 0), ip(10, 0, 0, 9)}}},
        {"adjacent ranges join",
         {{ip(10, 0, 0, 0), ip(10, 0, 0, 255), 0}, {ip(10, 0, 1, 0), ip(10, 0, 1, 255), 0}},
         {{ip(10, 0, 0, 0), ip(10, 0, 1, 255)}}},
        {"a gap of one stays",
         {{ip(10, 0, 0, 0), ip(10, 0, 0, 9), 0}, {ip(10, 0, 0, 11), ip(10, 0, 0, 20), 0}},
         {{ip(10, 0, 0, 0), ip(10, 0, 0, 9)}, {ip(10, 0, 0, 11), ip(10, 0, 0, 20)}}},
        {"contained",
         {{ip(10, 0, 0, 0), ip(10, 9, 0, 0), 0}, {ip(10, 1, 0, 0), ip(10, 2, 0, 0), 0}},
         {{ip(10, 0, 0, 0), ip(10, 9, 0, 0)}}},
        {"exclusion before the inclusion it cuts",
         {{ip(10, 0, 0, 5), ip(10, 0, 0, 6), 1}, {ip(10, 0, 0, 0), ip(10, 0, 0, 9), 0}},
         {{ip(10, 0, 0, 0), ip(10, 0, 0, 4)}, {ip(10, 0, 0, 7), ip(10, 0, 0, 9)}}},
        {"exclusion across two ranges",
         {{ip(10, 0, 0, 0), ip(10, 0, 0, 9), 0},
          {ip(10, 0, 0, 20), ip(10, 0, 0, 29), 0},
          {ip(10, 0, 0, 5), ip(10, 0, 0, 24), 1}},
         {{ip(10, 0, 0, 0), ip(10, 0, 0, 4)}, {ip(10, 0, 0, 25), ip(10, 0, 0, 29)}}},
        {"two exclusions in one range",
         {{ip(10, 0, 0, 0), ip(10, 0, 0, 9), 0},
          {ip(10, 0, 0, 7), ip(10, 0, 0, 7), 1},
          {ip(10, 0, 0, 2), ip(10, 0, 0, 3), 1}},
         {{ip(10, 0, 0, 0), ip(10, 0, 0, 1)},
          {ip(10, 0, 0, 4), ip(10, 0, 0, 6)},
          {ip(10, 0, 0, 8), ip(10, 0, 0, 9)}}},
        {"exclusion wins over the same inclusion",
         {{ip(10, 0, 0, 0), ip(10, 0, 0, 9), 1}, {ip(10, 0, 0, 0), ip(10, 0, 0, 9), 0}},
         {}},
        {"whole space", {{0, 0xffffffffu, 0}}, {{0, 0xffffffffu}}},
        {"whole space less its ends",
         {{0, 0xffffffffu, 0}, {0, 0, 1}, {0xffffffffu, 0xffffffffu, 1}},
         {{1, 0xfffffffeu}}},
        {"last address joins",
         {{0xfffffff0u, 0xfffffffeu, 0}, {0xffffffffu, 0xffffffffu, 0}},
         {{0xfffffff0u, 0xffffffffu}}},
        {"ends of the space apart",
         {{0xffffffffu, 0xffffffffu, 0}, {0, 0, 0}},
         {{0, 0}, {0xffffffffu, 0xffffffffu}}},
    };
    // Comparing the text forms lets one EXPECT cover a whole list, its length included.
    for (const Case &c : cases) {
        EXPECT_EQ(show(c.expected), show(settle(c.changes))) << c.what;
    }
}

// Each range's first and last addresses are in and the address on either side is out, at both ends
// of the space too.
TEST(RangesContain, BoundariesOfEachRange) {
    RangeList ranges = {{0, 0}, {ip(10, 0, 0, 0), ip(10, 0, 0, 9)}, {0xffffffffu, 0xffffffffu}};
    struct {
        uint32_t addr;
        int in;
    } cases[] = {{0, 1},
                 {1, 0},
                 {ip(9, 255, 255, 255), 0},
                 {ip(10, 0, 0, 0), 1},
                 {ip(10, 0, 0, 9), 1},
                 {ip(10, 0, 0, 10), 0},
                 {0xfffffffeu, 0},
                 {0xffffffffu, 1}};
    for (auto &c : cases)
        EXPECT_EQ(c.in, rangesContain(ranges, c.addr)) << std::hex << c.addr;
    // An empty list holds nothing, not even address 0.
    EXPECT_EQ(0, rangesContain(RangeList(), 0));
}

std::vector<std::string> blocksOf(const RangeList &ranges) {
    std::vector<std::string> out;
    // The lambda captures nothing, so it converts to a plain function pointer; the vector travels
    // through the void pointer.
    forEachBlock(
        ranges,
        [](uint32_t first, int prefix, void *arg) {
            char buf[32];
            snprintf(buf, sizeof buf, "%u.%u.%u.%u/%d", first >> 24, (first >> 16) & 255,
                     (first >> 8) & 255, first & 255, prefix);
            ((std::vector<std::string> *)arg)->push_back(buf);
        },
        &out);
    return out;
}

TEST(ForEachBlock, FewestBlocksInOrder) {
    struct Case {
        RangeList ranges;
        std::vector<std::string> blocks;
    } cases[] = {
        {{}, {}},
        {{{0, 0xffffffffu}}, {"0.0.0.0/0"}},
        {{{ip(192, 0, 2, 7), ip(192, 0, 2, 7)}}, {"192.0.2.7/32"}},
        {{{ip(10, 0, 0, 1), ip(10, 0, 0, 6)}},
         {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
        {{{ip(10, 0, 0, 0), ip(10, 255, 255, 255)}, {ip(12, 0, 0, 0), ip(12, 0, 1, 255)}},
         {"10.0.0.0/8", "12.0.0.0/23"}},
        {{{1, 0xffffffffu}},
         {"0.0.0.1/32",   "0.0.0.2/31",  "0.0.0.4/30",   "0.0.0.8/29",  "0.0.0.16/28",
          "0.0.0.32/27",  "0.0.0.64/26", "0.0.0.128/25", "0.0.1.0/24",  "0.0.2.0/23",
          "0.0.4.0/22",   "0.0.8.0/21",  "0.0.16.0/20",  "0.0.32.0/19", "0.0.64.0/18",
          "0.0.128.0/17", "0.1.0.0/16",  "0.2.0.0/15",   "0.4.0.0/14",  "0.8.0.0/13",
          "0.16.0.0/12",  "0.32.0.0/11", "0.64.0.0/10",  "0.128.0.0/9", "1.0.0.0/8",
          "2.0.0.0/7",    "4.0.0.0/6",   "8.0.0.0/5",    "16.0.0.0/4",  "32.0.0.0/3",
          "64.0.0.0/2",   "128.0.0.0/1"}},
        {{{0x80000000u, 0xfffffffeu}},
         {"128.0.0.0/2",        "192.0.0.0/3",        "224.0.0.0/4",        "240.0.0.0/5",
          "248.0.0.0/6",        "252.0.0.0/7",        "254.0.0.0/8",        "255.0.0.0/9",
          "255.128.0.0/10",     "255.192.0.0/11",     "255.224.0.0/12",     "255.240.0.0/13",
          "255.248.0.0/14",     "255.252.0.0/15",     "255.254.0.0/16",     "255.255.0.0/17",
          "255.255.128.0/18",   "255.255.192.0/19",   "255.255.224.0/20",   "255.255.240.0/21",
          "255.255.248.0/22",   "255.255.252.0/23",   "255.255.254.0/24",   "255.255.255.0/25",
          "255.255.255.128/26", "255.255.255.192/27", "255.255.255.224/28", "255.255.255.240/29",
          "255.255.255.248/30", "255.255.255.252/31", "255.255.255.254/32"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.blocks, blocksOf(c.ranges)) << show(c.ranges);
}

// The orders a list's changes can come in: as drawn, in order of their start (as most
// published lists are, which settling takes without sorting), and in order but for
// the last two, which must still be sorted.
enum ChangeOrder { drawnOrder, startOrder, startOrderButLast };

// The sort is stable, so changes with the same start keep their drawn order, and with it whether
// an exclusion comes before or after its inclusion.
void putInOrder(std::vector<Change> &changes, ChangeOrder order) {
    if (order == drawnOrder)
        return;
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change &a, const Change &b) { return a.first < b.first; });
    if (order == startOrderButLast) {
        // Needs at least two changes; the random lists hold hundreds.
        size_t n = changes.size();
        // Two changes with different starts, so that the swap breaks the order.
        size_t i = n - 2;
        // Walks back past changes that share the last one's start, since swapping with one of them
        // would leave the list sorted.
        while (i > 0 && changes[i].first == changes[n - 1].first)
            i--;
        std::swap(changes[i], changes[n - 1]);
    }
}

// Random inclusions and exclusions, many of them (so that the large-input sort runs),
// clustered so that they overlap, touch and cut each other, in each order: every probe
// must answer as the raw list of changes says, and the result must be sorted,
// disjoint and merged.
TEST(SettleSet, AgreesWithReferenceOnRandomChanges) {
    // Every order runs the same six seeds, so the three orders settle the same changes rearranged.
    for (ChangeOrder order : {drawnOrder, startOrder, startOrderButLast}) {
        for (unsigned seed = 1; seed <= 6; seed++) {
            std::mt19937 rng(seed);
            std::vector<Change> changes;
            // Odd seeds put 300 changes in 4096 addresses; even seeds put 9000 in 2^20, the large
            // input.
            int count = seed % 2 ? 300 : 9000;
            uint32_t window = seed % 2 ? 1u << 12 : 1u << 20;
            // Seed 6 puts the window against the top of the space, ending at 0xffffffff. The other
            // seeds start it at a random multiple of 2^20, so base + window - 1 never passes
            // 0xffffffff.
            uint32_t base = seed == 6 ? 0xffffffffu - window + 1 : rng() & 0xfff00000u;
            for (int i = 0; i < count; i++) {
                uint32_t first = base + rng() % window;
                // One change in four spans up to 399 addresses and the rest up to 7, so short
                // changes cluster and long ones cut across them.
                uint32_t span = rng() % 4 == 0 ? rng() % 400 : rng() % 8;
                // Clamps last to the window's end, so last never wraps past 0xffffffff and the
                // reference index stays in range.
                uint32_t last = first + std::min(span, base + (window - 1) - first);
                // About one change in five is an exclusion.
                changes.push_back({first, last, rng() % 5 == 0});
            }
            putInOrder(changes, order);
            std::string where = "seed " + std::to_string(seed) + " order " + std::to_string(order);
            RangeList ranges = settle(changes);
            for (size_t i = 1; i < ranges.size(); i++)
                ASSERT_GT(ranges[i].first, (uint64_t)ranges[i - 1].last + 1) << where;
            std::vector<char> inRef(window, 0), outRef(window, 0);
            for (const Change &c : changes)
                for (uint64_t a = c.first; a <= c.last; a++)
                    (c.exclude ? outRef : inRef)[a - base] = 1;
            uint64_t listed = 0;
            for (uint32_t off = 0; off < window; off++) {
                // An address is listed when some change includes it and none excludes it.
                int expected = inRef[off] && !outRef[off];
                listed += expected;
                ASSERT_EQ(expected, rangesContain(ranges, base + off)) << where;
            }
            // The settled size must equal the count of listed addresses, all of which lie in the
            // window.
            EXPECT_EQ(listed, rangesSize(ranges)) << where;
        }
    }
}

// ---------------------------------------------------------------------------------
// IPv6

Addr6 a6(uint64_t high, uint64_t low) {
    // Joins two 64-bit halves, high half first: a6(1, 0) is 2^64.
    return (Addr6)high << 64 | low;
}

struct Change6 {
    Addr6 first, last;
    int exclude;
};

// The same as settle, through the IPv6 calls.
Range6List settle6(const std::vector<Change6> &changes) {
    AddrSet set;
    for (const Change6 &c : changes)
        addRange6(set, c.first, c.last, c.exclude);
    return settleSet6(set);
}

std::string show6(const Range6List &ranges) {
    std::string out;
    char buf[80];
    for (const Range6 &r : ranges) {
        // Each address is printed as 32 hex digits, high half first.
        snprintf(buf, sizeof buf, "%016llx%016llx-%016llx%016llx ",
                 (unsigned long long)(r.first >> 64), (unsigned long long)r.first,
                 (unsigned long long)(r.last >> 64), (unsigned long long)r.last);
        out += buf;
    }
    return out;
}

// Like the IPv4 cases, plus joins and cuts across the two 64-bit halves and ranges that end at the
// top of the space, where last + 1 would wrap to 0.
TEST(SettleSet6, MergesAndSubtracts) {
    const Addr6 top = addr6Max;
    struct Case {
        const char *what;
        std::vector<Change6> changes;
        Range6List expected;
    } cases[] = {
        {"nothing", {}, {}},
        {"only exclusions", {{a6(1, 0), a6(1, 9), 1}}, {}},
        {"overlap", {{a6(1, 5), a6(1, 9), 0}, {a6(1, 0), a6(1, 6), 0}}, {{a6(1, 0), a6(1, 9)}}},
        {"adjacent across the 64-bit halves",
         {{a6(1, ~0ull - 3), a6(1, ~0ull), 0}, {a6(2, 0), a6(2, 5), 0}},
         {{a6(1, ~0ull - 3), a6(2, 5)}}},
        {"a gap of one stays",
         {{a6(1, 0), a6(1, 9), 0}, {a6(1, 11), a6(1, 20), 0}},
         {{a6(1, 0), a6(1, 9)}, {a6(1, 11), a6(1, 20)}}},
        {"exclusion splits a range",
         {{a6(1, 0), a6(1, 9), 0}, {a6(1, 5), a6(1, 6), 1}},
         {{a6(1, 0), a6(1, 4)}, {a6(1, 7), a6(1, 9)}}},
        {"exclusion across two ranges and the halves",
         {{a6(1, 0), a6(1, ~0ull), 0}, {a6(2, 10), a6(2, 20), 0}, {a6(1, 5), a6(2, 12), 1}},
         {{a6(1, 0), a6(1, 4)}, {a6(2, 13), a6(2, 20)}}},
        {"exclusion wins over the same inclusion",
         {{a6(1, 0), a6(1, 9), 1}, {a6(1, 0), a6(1, 9), 0}},
         {}},
        {"whole space", {{0, top, 0}}, {{0, top}}},
        {"whole space twice, and inside it", {{0, top, 0}, {5, 6, 0}, {0, top, 0}}, {{0, top}}},
        {"whole space less its ends", {{0, top, 0}, {0, 0, 1}, {top, top, 1}}, {{1, top - 1}}},
        {"last address joins", {{top - 9, top - 1, 0}, {top, top, 0}}, {{top - 9, top}}},
        {"a range to the end swallows what follows",
         {{a6(5, 0), top, 0}, {a6(6, 0), a6(7, 0), 0}, {top, top, 0}},
         {{a6(5, 0), top}}},
        {"exclusion to the end",
         {{a6(5, 0), top, 0}, {a6(6, 0), top, 1}},
         {{a6(5, 0), a6(6, 0) - 1}}},
        {"exclusion from the start",
         {{0, a6(5, 0), 0}, {0, a6(4, 0), 1}},
         {{a6(4, 0) + 1, a6(5, 0)}}},
        {"ends of the space apart", {{top, top, 0}, {0, 0, 0}}, {{0, 0}, {top, top}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(show6(c.expected), show6(settle6(c.changes))) << c.what;
}

// One set holds both families. The IPv4 range keeps all of 10 to 20, even though an IPv6 exclusion
// covers 15 under the same numbers.
TEST(SettleSet6, FamiliesStayApart) {
    AddrSet set;
    addRange(set, 10, 20, 0);
    addRange6(set, 10, 20, 0);
    addRange6(set, 15, 15, 1);
    EXPECT_EQ(show(RangeList{{10, 20}}), show(settleSet(set)));
    EXPECT_EQ(show6(Range6List{{10, 14}, {16, 20}}), show6(settleSet6(set)));
}

// Random IPv6 changes clustered in a window of 4096 addresses at the start, in the
// middle (across the two 64-bit halves) and at the end of the space: every address of
// the window must answer as the raw changes say.
TEST(SettleSet6, AgreesWithReferenceOnRandomChanges) {
    const uint32_t window = 4096;
    // The middle base sets its low half 2048 below 2^64, so half the window lies under each high
    // half. Seeds 1 to 6 visit bases 1, 2, 0, 1, 2, 0.
    const Addr6 bases[] = {0, a6(0x20010db8ffffffffull, ~0ull - window / 2 + 1),
                           addr6Max - window + 1};
    for (unsigned seed = 1; seed <= 6; seed++) {
        std::mt19937 rng(seed);
        Addr6 base = bases[seed % 3];
        std::vector<Change6> changes;
        for (int i = 0; i < 400; i++) {
            uint32_t first = rng() % window;
            uint32_t span = rng() % 4 == 0 ? rng() % 300 : rng() % 6;
            if (rng() % 2 == 0) {
                // An aligned CIDR block, as most list entries are (kept apart from ranges).
                uint32_t size = 1u << (rng() % 9);
                // Clearing the low bits aligns first to the block size, which runs from 1 to 256
                // addresses.
                first &= ~(size - 1);
                span = size - 1;
            }
            // Clamps last so that no change leaves the window.
            uint32_t last = first + std::min(span, window - 1 - first);
            changes.push_back({base + first, base + last, rng() % 5 == 0});
        }
        Range6List ranges = settle6(changes);
        for (size_t i = 1; i < ranges.size(); i++)
            ASSERT_TRUE(ranges[i].first > ranges[i - 1].last + 1) << "seed " << seed;
        std::vector<char> inRef(window, 0), outRef(window, 0);
        for (const Change6 &c : changes)
            for (size_t off = (size_t)(c.first - base); off <= (size_t)(c.last - base); off++)
                (c.exclude ? outRef : inRef)[off] = 1;
        uint64_t listed = 0;
        for (uint32_t off = 0; off < window; off++) {
            int expected = inRef[off] && !outRef[off];
            listed += expected;
            ASSERT_EQ(expected, rangesContain6(ranges, base + off)) << "seed " << seed;
        }
        // The addresses just outside the window must hold nothing, wherever such addresses exist.
        if (base != 0) {
            EXPECT_EQ(0, rangesContain6(ranges, base - 1));
        }
        if (base + (window - 1) != addr6Max) {
            EXPECT_EQ(0, rangesContain6(ranges, base + window));
        }
        // units is preset to 1 so a count left unwritten would show. 4096 addresses are far below
        // 2^64, so units must come out 0 and rest must carry the whole count.
        Addr6 units = 1;
        uint64_t rest = 0;
        rangesSize6(ranges, &units, &rest);
        EXPECT_TRUE(units == 0) << "seed " << seed;
        EXPECT_EQ(listed, rest) << "seed " << seed;
    }
}

// The size comes as units of 2^64 addresses plus a rest below 2^64. The whole space is 2^64 units.
// 1 to the top is 2^128 - 1, which gives 2^64 - 1 units and a rest of 2^64 - 1. a6(1, 5) to a6(2,
// 4) is exactly 2^64, one unit, and a6(7, 0) to a6(7, 2) adds a rest of 3.
TEST(RangesSize6, UpToTheWholeSpace) {
    struct Case {
        Range6List ranges;
        Addr6 units;
        uint64_t rest;
    } cases[] = {
        {{}, 0, 0},
        {{{0, 0}}, 0, 1},
        {{{0, addr6Max}}, (Addr6)1 << 64, 0},
        {{{a6(1, 0), a6(1, ~0ull)}}, 1, 0},
        // two halves of a /64 in different places add up to one
        {{{a6(1, 0), a6(1, (1ull << 63) - 1)}, {a6(3, 1ull << 63), a6(3, ~0ull)}}, 1, 0},
        {{{a6(1, 5), a6(2, 4)}, {a6(7, 0), a6(7, 2)}}, 1, 3},
        {{{1, addr6Max}}, ((Addr6)1 << 64) - 1, ~0ull},
    };
    for (const Case &c : cases) {
        // Preset to 7, so each answer, even a zero, must actually be written.
        Addr6 units = 7;
        uint64_t rest = 7;
        rangesSize6(c.ranges, &units, &rest);
        EXPECT_TRUE(units == c.units) << show6(c.ranges);
        EXPECT_EQ(c.rest, rest) << show6(c.ranges);
    }
}

std::vector<std::string> blocksOf6(const Range6List &ranges) {
    std::vector<std::string> out;
    forEachBlock6(
        ranges,
        [](Addr6 first, int prefix, void *arg) {
            char buf[64];
            // High and low halves in hex, so 1:ffffffffffffffff is the last address below a6(2,
            // 0).
            snprintf(buf, sizeof buf, "%llx:%llx/%d", (unsigned long long)(first >> 64),
                     (unsigned long long)first, prefix);
            ((std::vector<std::string> *)arg)->push_back(buf);
        },
        &out);
    return out;
}

// Two addresses across the halves stay two /128 blocks, since a6(1, ~0) is odd. a6(4, 0) to a6(7,
// ~0) is 2^66 addresses starting on a multiple of 2^66, so it is one /62.
TEST(ForEachBlock6, FewestBlocksInOrder) {
    struct Case {
        Range6List ranges;
        std::vector<std::string> blocks;
    } cases[] = {
        {{}, {}},
        {{{0, addr6Max}}, {"0:0/0"}},
        {{{addr6Max, addr6Max}}, {"ffffffffffffffff:ffffffffffffffff/128"}},
        {{{a6(1, 1), a6(1, 6)}}, {"1:1/128", "1:2/127", "1:4/127", "1:6/128"}},
        {{{a6(1, 0), a6(1, ~0ull)}, {a6(4, 0), a6(7, ~0ull)}}, {"1:0/64", "4:0/62"}},
        {{{a6(1, ~0ull), a6(2, 0)}}, {"1:ffffffffffffffff/128", "2:0/128"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.blocks, blocksOf6(c.ranges)) << show6(c.ranges);

    // The whole space less an end: 128 blocks that double, or halve, in size.
    std::vector<std::string> up = blocksOf6({{1, addr6Max}});
    ASSERT_EQ(128u, up.size());
    EXPECT_EQ("0:1/128", up.front());
    EXPECT_EQ("8000000000000000:0/1", up.back());
    // Starting at 0, the split begins with the /1 and shrinks down to the last /128, just below
    // the top.
    std::vector<std::string> down = blocksOf6({{0, addr6Max - 1}});
    ASSERT_EQ(128u, down.size());
    EXPECT_EQ("0:0/1", down.front());
    EXPECT_EQ("ffffffffffffffff:fffffffffffffffe/128", down.back());
}

// A CIDR block as forEachBlock gives it.
struct Block {
    Addr6 first;
    int prefix;
};

// The IPv4 start widens into an Addr6, so both splits can share the Block type.
void keepBlock(uint32_t first, int prefix, void *out) {
    ((std::vector<Block> *)out)->push_back(Block{first, prefix});
}

void keepBlock6(Addr6 first, int prefix, void *out) {
    ((std::vector<Block> *)out)->push_back(Block{first, prefix});
}

// The block around an address is the block of the fewest-blocks split that holds it:
// checked on every address of windows at the ends of each space and across the middle
// of the IPv6 one, over random settled ranges, against a scan of the split.
TEST(BlockAround, IsTheBlockOfTheSplitThatHoldsTheAddress) {
    const uint32_t window = 2048;
    for (unsigned seed = 1; seed <= 6; seed++) {
        std::mt19937 rng(seed);
        const Addr6 bases6[] = {0, a6(0x20010db8ffffffffull, ~0ull - window / 2 + 1),
                                addr6Max - window + 1};
        // IPv4 windows alternate between the bottom and the top of the space, while the IPv6 base
        // cycles through the three bases.
        const uint32_t base = seed % 2 ? 0 : 0xffffffffu - window + 1;
        const Addr6 base6 = bases6[seed % 3];
        std::vector<Change> changes;
        std::vector<Change6> changes6;
        for (int i = 0; i < 60; i++) {
            uint32_t first = rng() % window, span = rng() % 4 == 0 ? rng() % 400 : rng() % 9;
            uint32_t last = std::min(first + span, window - 1);
            // Each change goes into both families at the same offsets and with the same exclusion.
            int exclude = rng() % 4 == 0;
            changes.push_back(Change{base + first, base + last, exclude});
            changes6.push_back(Change6{base6 + first, base6 + last, exclude});
        }
        RangeList ranges = settle(changes);
        Range6List ranges6 = settle6(changes6);
        std::vector<Block> split, split6;
        forEachBlock(ranges, keepBlock, &split);
        forEachBlock6(ranges6, keepBlock6, &split6);
        for (uint32_t at = 0; at < window; at++) {
            // Prefix -1 stands for no block. Split blocks are disjoint, so at most one can match.
            Block want = {0, -1}, want6 = {0, -1};
            for (const Block &b : split)
                if (base + at >= b.first && base + at <= (b.first | hostMask6(96 + b.prefix)))
                    want = b;
            for (const Block &b : split6)
                if (base6 + at >= b.first && base6 + at <= (b.first | hostMask6(b.prefix)))
                    want6 = b;
            uint32_t first = 0;
            Addr6 first6 = 0;
            int prefix = -1, prefix6 = -1;
            int found = blockAround(ranges, base + at, &first, &prefix);
            int found6 = blockAround6(ranges6, base6 + at, &first6, &prefix6);
            // blockAround must answer 1 exactly where the scan finds a block, and 0 elsewhere.
            ASSERT_EQ(want.prefix >= 0, found) << seed << " " << at;
            ASSERT_EQ(want6.prefix >= 0, found6) << seed << " " << at;
            if (found) {
                EXPECT_TRUE(first == want.first) << seed << " " << at;
                EXPECT_EQ(want.prefix, prefix) << seed << " " << at;
            }
            if (found6) {
                EXPECT_TRUE(first6 == want6.first) << seed << " " << at;
                EXPECT_EQ(want6.prefix, prefix6) << seed << " " << at;
            }
        }
    }
}

// The largest blocks of all: the whole of each space, and its last address alone.
TEST(BlockAround, WholeSpaceAndLastAddress) {
    // The outputs are preset to values that differ from the expected answers.
    uint32_t first = 1;
    Addr6 first6 = 1;
    int prefix = -1, prefix6 = -1;
    EXPECT_EQ(1, blockAround(RangeList{{0, 0xffffffffu}}, 0x7f000001u, &first, &prefix));
    EXPECT_EQ(0u, first);
    EXPECT_EQ(0, prefix);
    EXPECT_EQ(
        1, blockAround6(Range6List{{0, addr6Max}}, a6(0x20010db8ull << 32, 1), &first6, &prefix6));
    EXPECT_TRUE(first6 == 0);
    EXPECT_EQ(0, prefix6);
    // The two top addresses form one aligned pair, so the block is fffffffe/31 rather than the
    // last address alone.
    EXPECT_EQ(1, blockAround(RangeList{{0xfffffffeu, 0xffffffffu}}, 0xffffffffu, &first, &prefix));
    EXPECT_EQ(0xfffffffeu, first);
    EXPECT_EQ(31, prefix);
    EXPECT_EQ(1, blockAround6(Range6List{{addr6Max, addr6Max}}, addr6Max, &first6, &prefix6));
    EXPECT_TRUE(first6 == addr6Max);
    EXPECT_EQ(128, prefix6);
    // Addresses outside every range answer 0.
    EXPECT_EQ(0, blockAround(RangeList{{5, 9}}, 10, &first, &prefix));
    EXPECT_EQ(0, blockAround6(Range6List{{5, 9}}, 4, &first6, &prefix6));
}

// Records that cannot be had: addRange6 answers -1 and the set keeps what it held, for
// each of the three kinds of record, whether its array is still empty or full to its
// capacity (1024 records, the first growth).
TEST(AddRange6, OutOfMemoryIsAnAnswerAndLosesNothing) {
    struct Case {
        const char *what;
        Addr6 first, last;
        int exclude;
        Addr6 span; // of the records of the same kind that fill the array first
    };
    // The fill records are spaced 4 apart so none touch, and their span gives the kind. The CIDR
    // case fills with single addresses, the range case with three-address runs that are no CIDR
    // block, and the exclusion case with single exclusions.
    const Case cases[] = {
        {"a CIDR block", a6(0x20010db800000000ull, 0), a6(0x20010db8ffffffffull, ~0ull), 0, 0},
        {"a range", 7, 9, 0, 2},
        {"an exclusion", 5, 5, 1, 0},
    };
    for (const Case &c : cases) {
        // 0 means the array's first allocation is the one that fails; 1024 fills the array, so the
        // case's record needs the first growth.
        for (int filled : {0, 1024}) {
            AddrSet set;
            for (int i = 0; i < filled; i++) {
                Addr6 at = a6(0xfc00000000000000ull, 0) + (Addr6)4 * i;
                ASSERT_EQ(0, addRange6(set, at, at + c.span, c.exclude));
            }
            // Only this call fails; failRealloc is cleared before settling, so settling's
            // allocations succeed.
            failRealloc = 1;
            int answer = addRange6(set, c.first, c.last, c.exclude);
            failRealloc = 0;
            EXPECT_EQ(-1, answer) << c.what << ", " << filled;
            // The records before it, and nothing of the case.
            Range6List settled = settleSet6(set);
            // Exclusions settle to nothing, so only inclusion fills show, each staying its own
            // range since they lie 4 apart.
            EXPECT_EQ(c.exclude ? 0 : (size_t)filled, settled.size()) << c.what << ", " << filled;
            EXPECT_FALSE(rangesContain6(settled, c.first)) << c.what << ", " << filled;
        }
    }
}

} // namespace
