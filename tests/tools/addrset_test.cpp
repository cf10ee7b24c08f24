// Tests of the address set: merging, exclusions in any order, the edges of the address
// space, and the split into the fewest CIDR blocks, against a plain reference.
#include "addrset.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}

struct Change {
    uint32_t first, last;
    int exclude;
};

RangeList settle(const std::vector<Change> &changes) {
    AddrSet set;
    for (const Change &c : changes)
        addRange(set, c.first, c.last, c.exclude);
    return settleSet(set);
}

std::string show(const RangeList &ranges) {
    std::string out;
    char buf[64];
    for (const AddrRange &r : ranges) {
        snprintf(buf, sizeof buf, "%08x-%08x ", r.first, r.last);
        out += buf;
    }
    return out;
}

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
    for (const Case &c : cases) {
        EXPECT_EQ(show(c.expected), show(settle(c.changes))) << c.what;
    }
}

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
    EXPECT_EQ(0, rangesContain(RangeList(), 0));
}

std::vector<std::string> blocksOf(const RangeList &ranges) {
    std::vector<std::string> out;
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

// Random inclusions and exclusions, many of them (so that the large-input sort runs),
// clustered so that they overlap, touch and cut each other: every probe must answer as
// the raw list of changes says, and the result must be sorted, disjoint and merged.
TEST(SettleSet, AgreesWithReferenceOnRandomChanges) {
    for (unsigned seed = 1; seed <= 6; seed++) {
        std::mt19937 rng(seed);
        std::vector<Change> changes;
        int count = seed % 2 ? 300 : 9000;
        uint32_t window = seed % 2 ? 1u << 12 : 1u << 20;
        uint32_t base = seed == 6 ? 0xffffffffu - window + 1 : rng() & 0xfff00000u;
        for (int i = 0; i < count; i++) {
            uint32_t first = base + rng() % window;
            uint32_t span = rng() % 4 == 0 ? rng() % 400 : rng() % 8;
            uint32_t last = first + std::min(span, base + (window - 1) - first);
            changes.push_back({first, last, rng() % 5 == 0});
        }
        RangeList ranges = settle(changes);
        for (size_t i = 1; i < ranges.size(); i++)
            ASSERT_GT(ranges[i].first, (uint64_t)ranges[i - 1].last + 1) << "seed " << seed;
        std::vector<char> inRef(window, 0), outRef(window, 0);
        for (const Change &c : changes)
            for (uint64_t a = c.first; a <= c.last; a++)
                (c.exclude ? outRef : inRef)[a - base] = 1;
        uint64_t listed = 0;
        for (uint32_t off = 0; off < window; off++) {
            int expected = inRef[off] && !outRef[off];
            listed += expected;
            ASSERT_EQ(expected, rangesContain(ranges, base + off)) << "seed " << seed;
        }
        EXPECT_EQ(listed, rangesSize(ranges));
    }
}

} // namespace
