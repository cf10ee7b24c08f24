// Tests of writing maps: exact bytes for small sets, the smallest layout with shared
// pieces, seeded random sets checked through the gate's own lookup, determinism
// whatever the order and form of the input, and the atomic replacement of a map file.
#include "mapwrite.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addrset.h"
#include "addrtext.h"
#include "listparse.h"
#include "lookup.h"
#include "mapformat.h"
#include "mapread.h"
#include "testutil.h"

namespace {

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}

MapBytes mapOf(const RangeList &ranges, const Range6List &ranges6 = Range6List()) {
    char *buf = NULL;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    EXPECT_NE(nullptr, out);
    EXPECT_EQ(0, writeMap(ranges, ranges6, out));
    fclose(out);
    MapBytes bytes(buf, buf + size);
    free(buf);
    return bytes;
}

MapBytes mapOfLines(const std::vector<std::string> &lines) {
    AddrSet set;
    for (const std::string &line : lines) {
        ListEntry entry;
        const char *reason = NULL;
        int r = parseListLine(line.data(), line.size(), &entry, &reason);
        EXPECT_EQ(1, r) << line << ": " << (reason ? reason : "");
        if (r == 1)
            addRange(set, entry.first, entry.last, entry.exclude);
    }
    return mapOf(settleSet(set));
}

// An open in-memory file holding bytes, for lookupMap.
int memoryFile(const MapBytes &bytes) {
    int fd = memfd_create("map", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ((ssize_t)bytes.size(), write(fd, bytes.data(), bytes.size()));
    return fd;
}

int lookup(int fd, uint32_t addr) {
    struct in_addr a;
    a.s_addr = htonl(addr);
    return lookupMap(fd, a);
}

TEST(WriteMap, ExactBytesOfSmallSets) {
    MapBytes empty = emptyMap();
    EXPECT_EQ(empty, mapOf({}));

    // One address: a table for 10/8 right behind the first level, then its bitmap.
    MapBytes one = emptyMap();
    int32_t table = appendTable(one);
    int32_t bits = appendBitmap(one);
    setEntry(one, 0, 10, table);
    setEntry(one, table, 1, bits);
    setBit(one, bits, 2 * 256 + 3);
    EXPECT_EQ(one, mapOf({{ip(10, 1, 2, 3), ip(10, 1, 2, 3)}}));

    // A whole /8 and a whole /16: single -1 entries, no bitmap.
    MapBytes whole = emptyMap();
    setEntry(whole, 0, 10, -1);
    table = appendTable(whole);
    setEntry(whole, 0, 172, table);
    setEntry(whole, table, 16, -1);
    EXPECT_EQ(whole, mapOf({{ip(10, 0, 0, 0), ip(10, 255, 255, 255)},
                            {ip(172, 16, 0, 0), ip(172, 16, 255, 255)}}));

    // Everything: every first-level entry -1.
    MapBytes all = emptyMap();
    for (int a = 0; a < 256; a++)
        setEntry(all, 0, a, -1);
    EXPECT_EQ(all, mapOf({{0, 0xffffffffu}}));
}

void appendLittle(MapBytes &m, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        m.push_back((unsigned char)(v >> (8 * i)));
}

void appendAddr6(MapBytes &m, Addr6 a) {
    for (int i = 15; i >= 0; i--)
        m.push_back((unsigned char)(a >> (8 * i)));
}

// With IPv6 ranges, the IPv4 structure stays as it is and the IPv6 part follows:
// the ranges, big-endian first and last; a fence for each block of B ranges; the
// trailer (magic, version 1, B, the part's offset and length and the number of
// ranges, little-endian), B being the writer's number of ranges per block.
TEST(WriteMap, IPv6PartAfterTheIPv4Structure) {
    RangeList v4 = {{ip(10, 1, 2, 3), ip(10, 1, 2, 3)}};
    const MapBytes ipv4Only = mapOf(v4);
    const size_t b = mapDefaultBlockRanges;
    for (size_t n : {(size_t)1, b - 1, b, b + 1, 2 * b + 2}) {
        Range6List v6;
        for (size_t i = 0; i < n; i++) {
            Addr6 first = (Addr6)0x20010db8u << 96 | (Addr6)i << 64 | i;
            v6.push_back(Range6{first, first + i * 3});
        }
        MapBytes expected = ipv4Only;
        for (const Range6 &r : v6) {
            appendAddr6(expected, r.first);
            appendAddr6(expected, r.last);
        }
        size_t fences = (n + b - 1) / b;
        for (size_t j = 0; j < fences; j++)
            appendAddr6(expected, v6[j * b].first);
        const char magic[] = "KELVARN6";
        expected.insert(expected.end(), magic, magic + 8);
        appendLittle(expected, 1, 4);
        appendLittle(expected, b, 4);
        appendLittle(expected, ipv4Only.size(), 8);
        appendLittle(expected, 32 * n + 16 * fences, 8);
        appendLittle(expected, n, 8);
        MapBytes bytes = mapOf(v4, v6);
        ASSERT_EQ(expected, bytes) << n << " ranges";
        EXPECT_EQ(bytes.size(), mapSize(v4, n));

        std::string problem;
        ASSERT_EQ(1, checkMap(bytes.data(), bytes.size(), &problem)) << problem;
        Range6List back = mapRanges6(bytes.data(), bytes.size());
        ASSERT_EQ(v6.size(), back.size());
        for (size_t i = 0; i < n; i++)
            ASSERT_TRUE(back[i].first == v6[i].first && back[i].last == v6[i].last) << i;
        RangeList back4 = mapRanges(bytes.data(), bytes.size());
        ASSERT_EQ(1u, back4.size());
        EXPECT_EQ(v4[0].first, back4[0].first);

        // The gate's IPv4 lookup reads such a map as before.
        int fd = memoryFile(bytes);
        EXPECT_EQ(1, lookup(fd, ip(10, 1, 2, 3)));
        EXPECT_EQ(0, lookup(fd, ip(10, 1, 2, 4)));
        EXPECT_EQ(0, lookup(fd, ip(32, 1, 13, 184)));
        close(fd);
    }
}

// The same content in several places is stored once: bitmaps within a /8 and across
// /8s, and second-level tables that end up identical.
TEST(WriteMap, SharesIdenticalPieces) {
    struct Case {
        const char *what;
        RangeList ranges;
        size_t tables, bitmaps;
    } cases[] = {
        {"same bitmap in two /16s of one /8",
         {{ip(10, 1, 0, 1), ip(10, 1, 0, 1)}, {ip(10, 2, 0, 1), ip(10, 2, 0, 1)}},
         1,
         1},
        {"same table in two /8s",
         {{ip(10, 1, 0, 1), ip(10, 1, 0, 1)}, {ip(11, 1, 0, 1), ip(11, 1, 0, 1)}},
         1,
         1},
        {"same bitmap, different tables",
         {{ip(10, 1, 0, 1), ip(10, 1, 0, 1)}, {ip(11, 2, 0, 1), ip(11, 2, 0, 1)}},
         2,
         1},
        {"different bitmaps",
         {{ip(10, 1, 0, 1), ip(10, 1, 0, 1)}, {ip(10, 2, 0, 2), ip(10, 2, 0, 2)}},
         1,
         2},
        {"a range crossing /16s: two partial ends, full middle",
         {{ip(10, 1, 255, 0), ip(10, 4, 0, 255)}},
         1,
         2},
        {"same set of ranges at another place in each /16",
         {{ip(10, 1, 0, 0), ip(10, 1, 0, 9)}, {ip(10, 2, 0, 0), ip(10, 2, 0, 8)}},
         1,
         2},
        {"the same first-level /8s everywhere",
         {{ip(1, 0, 0, 0), ip(1, 127, 255, 255)},
          {ip(2, 0, 0, 0), ip(2, 127, 255, 255)},
          {ip(3, 0, 0, 0), ip(3, 127, 255, 255)}},
         1,
         0},
    };
    for (const Case &c : cases) {
        MapBytes bytes = mapOf(c.ranges);
        EXPECT_EQ(1024 + 1024 * c.tables + 8192 * c.bitmaps, bytes.size()) << c.what;
        MapStats stats;
        mapStats(bytes.data(), bytes.size(), &stats);
        EXPECT_EQ(c.tables, stats.tables) << c.what;
        EXPECT_EQ(c.bitmaps, stats.bitmaps) << c.what;
        EXPECT_EQ(rangesSize(c.ranges), stats.listed) << c.what;
    }
}

// Every /16 gets the entry its coverage calls for (-1 whole, 0 none, a bitmap for
// some) where runs of empty and of full /16s start and end: at /8 borders, one
// address short of a border, beside partly listed /16s.
TEST(WriteMap, SecondLevelEntriesOfEveryBlock) {
    const std::vector<RangeList> cases = {
        {{ip(10, 0, 0, 0), ip(10, 255, 255, 254)}},
        {{ip(10, 0, 0, 1), ip(10, 255, 255, 255)}},
        {{ip(10, 1, 0, 0), ip(10, 2, 255, 255)}, {ip(10, 4, 0, 0), ip(10, 4, 0, 0)}},
        {{ip(10, 254, 0, 0), ip(11, 1, 255, 255)}},
        {{ip(10, 3, 0, 5), ip(10, 7, 255, 255)}},
        {{ip(10, 0, 0, 0), ip(10, 0, 255, 255)},
         {ip(10, 2, 0, 0), ip(10, 2, 255, 255)},
         {ip(10, 255, 0, 0), ip(10, 255, 0, 0)}},
        {{ip(10, 5, 0, 0), ip(10, 5, 255, 254)}},
        {{ip(10, 5, 0, 0), ip(10, 6, 0, 0)}, {ip(11, 0, 0, 0), ip(11, 254, 255, 255)}},
    };
    for (size_t c = 0; c < cases.size(); c++) {
        MapBytes bytes = mapOf(cases[c]);
        for (uint32_t a = 10; a <= 11; a++) {
            int32_t top = decodeEntry(bytes.data() + 4 * a);
            for (uint32_t b = 0; b < 256; b++) {
                uint64_t base = ip(a, b, 0, 0), covered = 0;
                for (const AddrRange &r : cases[c]) {
                    uint64_t from = std::max<uint64_t>(r.first, base);
                    uint64_t to = std::min<uint64_t>(r.last, base + 0xffff);
                    covered += from <= to ? to - from + 1 : 0;
                }
                int32_t entry = top <= 0 ? top : decodeEntry(bytes.data() + top + 4 * b);
                std::string where = "case " + std::to_string(c) + ", " + std::to_string(a) + "." +
                                    std::to_string(b);
                if (covered == 0x10000)
                    EXPECT_EQ(-1, entry) << where;
                else if (covered == 0)
                    EXPECT_EQ(0, entry) << where;
                else
                    EXPECT_GT(entry, 0) << where;
            }
        }
        EXPECT_EQ(cases[c].size(), mapRanges(bytes.data(), bytes.size()).size()) << c;
    }
}

// A random list: CIDR blocks of every size, ranges that cross /16 and /8 borders,
// single addresses and exclusions, clustered into a few /8s so that they overlap.
struct Change {
    uint32_t first, last;
    int exclude;
};

std::vector<Change> randomChanges(std::mt19937 &rng) {
    std::vector<Change> changes;
    uint32_t eights[4];
    for (uint32_t &e : eights)
        e = rng() % 256;
    int count = 50 + rng() % 400;
    for (int i = 0; i < count; i++) {
        uint32_t addr = eights[rng() % 4] << 24 | (rng() % 6) << 16 | (rng() & 0xffff);
        uint32_t first, last;
        switch (rng() % 4) {
        case 0: { // CIDR block; now and then a whole /16 or /8
            int prefix = rng() % 10 == 0 ? (rng() % 2 ? 8 : 16) : 16 + rng() % 17;
            uint32_t mask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
            first = addr & mask;
            last = first | ~mask;
            break;
        }
        case 1: // range, possibly across a /16 or /8 border
            first = addr;
            last = (uint32_t)std::min<uint64_t>(0xffffffffu, (uint64_t)addr + rng() % 300000);
            break;
        default:
            first = last = addr;
        }
        changes.push_back({first, last, rng() % 6 == 0});
    }
    return changes;
}

std::string dotted(uint32_t a) {
    char buf[16];
    formatAddress(a, buf);
    return buf;
}

// Writes a change as a list line in a form chosen by the generator.
std::string lineOf(const Change &c, std::mt19937 &rng) {
    std::string bang = c.exclude ? "!" : "";
    uint64_t size = (uint64_t)c.last - c.first + 1;
    int isBlock = (size & (size - 1)) == 0 && (c.first & (size - 1)) == 0;
    switch (rng() % (isBlock ? 5 : 3)) {
    case 0:
        return bang + dotted(c.first) + "-" + dotted(c.last);
    case 1:
        return bang + dotted(c.first) + " - " + dotted(c.last) + " ; note";
    case 2:
        return bang + dotted(c.first) + "," + dotted(c.last) + ",ZZ";
    case 3:
        return bang + dotted(c.first) + "/" + std::to_string(32 - __builtin_ctzll(size)) +
               "\t# block";
    default:
        return size == 1
                   ? bang + dotted(c.first) + " :127.0.0.2:text"
                   : bang + dotted(c.first) + "/" + std::to_string(32 - __builtin_ctzll(size));
    }
}

int referenceListed(const std::vector<Change> &changes, uint32_t addr) {
    int in = 0;
    for (const Change &c : changes) {
        if (addr >= c.first && addr <= c.last) {
            if (c.exclude)
                return 0;
            in = 1;
        }
    }
    return in;
}

// The size that build's summary reports must be the size written, for the edge sets
// (nothing, everything, whole /8s and /16s, shared pieces) and random ones.
TEST(WriteMap, MapSizeIsTheSizeWritten) {
    std::vector<std::vector<Change>> sets = {
        {},
        {{0, 0xffffffffu, 0}},
        {{ip(10, 0, 0, 0), ip(10, 255, 255, 255), 0},
         {ip(172, 16, 0, 0), ip(172, 31, 255, 255), 0}},
        {{ip(192, 0, 2, 1), ip(192, 0, 2, 1), 0}, {ip(198, 0, 2, 1), ip(198, 0, 2, 1), 0}},
        {{ip(10, 0, 0, 0), ip(10, 255, 255, 255), 0}, {ip(10, 1, 2, 3), ip(10, 1, 2, 3), 1}},
    };
    for (unsigned seed = 1; seed <= 8; seed++) {
        std::mt19937 rng(seed);
        sets.push_back(randomChanges(rng));
    }
    for (size_t i = 0; i < sets.size(); i++) {
        SCOPED_TRACE("set " + std::to_string(i));
        AddrSet set;
        for (const Change &c : sets[i])
            addRange(set, c.first, c.last, c.exclude);
        RangeList ranges = settleSet(set);
        EXPECT_EQ(mapOf(ranges).size(), mapSize(ranges, 0));
    }
}

// The addresses of 255.255.0.0/16 whose bits draw bytes at the end of its bitmap.
RangeList drawnAtBitmapEnd(const unsigned char *bytes, size_t n) {
    AddrSet set;
    for (size_t i = 0; i < n; i++)
        for (int bit = 0; bit < 8; bit++)
            if (bytes[i] & (0x80 >> bit)) {
                uint32_t at = ip(255, 255, 0, 0) + (uint32_t)((mapBitmapSize - n + i) * 8 + bit);
                addRange(set, at, at, 0);
            }
    return settleSet(set);
}

// An IPv4-only map whose last bitmap ends in bytes that begin with the trailer's magic
// would read as a map with a broken IPv6 part: check refuses it and IPv6 lookups fail.
// The writer closes such a map with 40 zero bytes; a bitmap that ends in the magic
// less one byte keeps the exact size.
TEST(WriteMap, IPv4StructureThatEndsLikeATrailer) {
    unsigned char tail[mapTrailerSize] = {'K', 'E', 'L', 'V', 'A', 'R', 'N', '6', 1, 0, 0, 0, 128};
    struct Case {
        size_t drawn; // bytes of tail drawn at the end of the bitmap
        size_t padding;
    } cases[] = {{mapTrailerSize, mapTrailerSize}, {mapTrailerSize - 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE("drawn " + std::to_string(c.drawn));
        RangeList ranges = drawnAtBitmapEnd(tail, c.drawn);
        MapBytes map = mapOf(ranges);
        size_t structure = mapTableSize * 2 + mapBitmapSize;
        ASSERT_EQ(structure + c.padding, map.size());
        EXPECT_EQ(map.size(), mapSize(ranges, 0));
        EXPECT_EQ(MapBytes(c.padding, 0), MapBytes(map.begin() + structure, map.end()));
        std::string problem;
        EXPECT_EQ(1, checkMap(map.data(), map.size(), &problem)) << problem;
        EXPECT_EQ(ranges.size(), mapRanges(map.data(), map.size()).size());
        int fd = memoryFile(map);
        struct in6_addr addr6;
        ASSERT_EQ(1, inet_pton(AF_INET6, "2001:db8::1", &addr6));
        EXPECT_EQ(0, lookupMap6(fd, addr6));
        struct in_addr addr;
        addr.s_addr = htonl(ranges.back().first);
        EXPECT_EQ(1, lookupMap(fd, addr));
        close(fd);
    }
    // With IPv6 ranges the part and its trailer end the map instead: no zero bytes
    // between, and the size the build reports is the size written.
    RangeList ranges = drawnAtBitmapEnd(tail, mapTrailerSize);
    Addr6 net = (Addr6)0x20010db8u << 96;
    Range6List ranges6 = {Range6{net, net | 0xff}};
    MapBytes map = mapOf(ranges, ranges6);
    size_t structure = mapTableSize * 2 + mapBitmapSize;
    EXPECT_EQ(structure + mapRangeSize + mapFenceSize + mapTrailerSize, map.size());
    EXPECT_EQ(map.size(), mapSize(ranges, ranges6.size()));
    std::string problem;
    EXPECT_EQ(1, checkMap(map.data(), map.size(), &problem)) << problem;
    EXPECT_EQ(1u, mapRanges6(map.data(), map.size()).size());
}

// A dual-stack map cut short anywhere in its IPv6 part, trailer and all or only some
// of it, is refused by check: without its trailer it would read as a sound map
// without IPv6 ranges. IPv6 lookups cannot tell (they answer 0, as for a map without
// an IPv6 part), and IPv4 lookups still answer from the whole IPv4 structure.
TEST(CheckMap, FindsAnIPv6PartCutShort) {
    RangeList ranges = {{ip(10, 1, 2, 3), ip(10, 1, 2, 3)}, {ip(192, 0, 2, 0), ip(192, 0, 2, 255)}};
    Range6List ranges6;
    Addr6 net = (Addr6)0x20010db8u << 96;
    for (uint64_t i = 0; i < 2 * mapDefaultBlockRanges + 5; i++)
        ranges6.push_back(Range6{net + 16 * i, net + 16 * i + 7});
    MapBytes whole = mapOf(ranges, ranges6);
    size_t structure = mapTableSize * 3 + mapBitmapSize * 2;
    size_t part = whole.size() - structure; // ranges, fences and trailer
    size_t fences = 3 * mapFenceSize;
    std::string problem;
    ASSERT_EQ(1, checkMap(whole.data(), whole.size(), &problem)) << problem;
    struct Cut {
        const char *what;
        size_t removed;
    } cuts[] = {
        {"the last byte", 1},
        {"the trailer less its magic", mapTrailerSize - 8},
        {"the trailer", mapTrailerSize},
        {"the trailer and a byte of the last fence", mapTrailerSize + 1},
        {"the trailer and the fences", mapTrailerSize + fences},
        {"into the ranges", mapTrailerSize + fences + 5 * mapRangeSize + 3},
        {"all but one byte of the part", part - 1},
    };
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.what);
        MapBytes cut(whole.begin(), whole.end() - c.removed);
        EXPECT_EQ(0, checkMap(cut.data(), cut.size(), &problem));
        EXPECT_EQ(std::to_string(part - c.removed) +
                      " bytes after the IPv4 structure (which ends at offset " +
                      std::to_string(structure) +
                      ") that no IPv6 trailer describes: a map cut short",
                  problem);
        int fd = memoryFile(cut);
        struct in6_addr listed = in6(net);
        EXPECT_EQ(0, lookupMap6(fd, listed));
        struct in_addr addr;
        addr.s_addr = htonl(ip(10, 1, 2, 3));
        EXPECT_EQ(1, lookupMap(fd, addr));
        close(fd);
    }
}

TEST(WriteMap, RandomSetsAnswerAsTheReference) {
    for (unsigned seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        std::vector<Change> changes = randomChanges(rng);
        std::vector<std::string> lines;
        for (const Change &c : changes)
            lines.push_back(lineOf(c, rng));
        MapBytes bytes = mapOfLines(lines);

        std::string problem;
        ASSERT_EQ(1, checkMap(bytes.data(), bytes.size(), &problem)) << problem;

        // Another order and other forms of the same entries: the same bytes.
        std::vector<Change> shuffled = changes;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        std::vector<std::string> otherLines;
        for (const Change &c : shuffled)
            otherLines.push_back(lineOf(c, rng));
        ASSERT_EQ(bytes, mapOfLines(otherLines));

        // Every probe answers through the gate's lookup as the reference says.
        std::vector<uint32_t> probes;
        for (const Change &c : changes) {
            uint32_t around[] = {c.first - 1, c.first, c.first + 1, c.last - 1, c.last, c.last + 1};
            probes.insert(probes.end(), around, around + 6);
            probes.push_back(c.first + rng() % ((uint64_t)c.last - c.first + 1));
            probes.push_back((c.first & 0xffff0000u) | (rng() & 0xffff));
        }
        for (int i = 0; i < 200; i++)
            probes.push_back(rng());
        int fd = memoryFile(bytes);
        for (uint32_t p : probes)
            ASSERT_EQ(referenceListed(changes, p), lookup(fd, p)) << dotted(p);
        close(fd);

        // The dump, as CIDR lines, builds the same bytes again.
        RangeList ranges = mapRanges(bytes.data(), bytes.size());
        std::vector<std::string> dumped;
        forEachBlock(
            ranges,
            [](uint32_t first, int prefix, void *arg) {
                ((std::vector<std::string> *)arg)
                    ->push_back(dotted(first) + "/" + std::to_string(prefix));
            },
            &dumped);
        ASSERT_EQ(bytes, mapOfLines(dumped));
    }
}

class ReplaceMapFile : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        oldMask = umask(022);
    }
    void TearDown() override {
        umask(oldMask);
        removeTree(dir);
    }
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        std::string cmd = "ls -A '" + dir + "'";
        FILE *p = popen(cmd.c_str(), "r");
        char line[512];
        while (p && fgets(line, sizeof line, p)) {
            line[strcspn(line, "\n")] = 0;
            names.push_back(line);
        }
        if (p)
            pclose(p);
        return names;
    }
    MapBytes readAll(const std::string &path) {
        MapBytes bytes;
        FILE *f = fopen(path.c_str(), "rb");
        int c;
        while (f && (c = getc(f)) != EOF)
            bytes.push_back((unsigned char)c);
        if (f)
            fclose(f);
        return bytes;
    }
    std::string dir;
    mode_t oldMask = 022;
};

// A new map is readable by every account whatever the umask: a gate running as an
// account of its own must be able to open what root's cron job built. A map that
// replaces another takes its mode, whatever the umask.
TEST_F(ReplaceMapFile, ModeIsTheReplacedMapsOr0644) {
    struct {
        mode_t mask;
        int existing; // the mode of the map in place, or -1 for none
        mode_t mode;
    } cases[] = {
        {022, -1, 0644},   {027, -1, 0644},   {077, -1, 0644},   {0, -1, 0644},
        {077, 0644, 0644}, {022, 0640, 0640}, {077, 0640, 0640}, {022, 0600, 0600},
        {027, 0444, 0444}, {077, 0604, 0604}, {0, 0664, 0664},
    };
    RangeList ranges = {{ip(192, 0, 2, 0), ip(192, 0, 2, 255)}};
    for (auto &c : cases) {
        std::string path = dir + "/m" + std::to_string(c.mask) + "-" + std::to_string(c.existing);
        if (c.existing >= 0) {
            writeText(path, "old");
            ASSERT_EQ(0, chmod(path.c_str(), (mode_t)c.existing));
        }
        umask(c.mask);
        const char *what = NULL;
        ASSERT_EQ(0, replaceMapFile(ranges, Range6List(), path.c_str(), &what)) << what;
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777) << std::oct << c.mask << " " << c.existing;
        EXPECT_EQ(mapOf(ranges), readAll(path));
    }
}

// Root replacing a map owned by the gate's account keeps that owner and group: a
// 0640 map readable only by the account's group must stay so.
TEST_F(ReplaceMapFile, KeepsTheReplacedMapsOwnerAndGroup) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    std::string path = dir + "/map";
    writeText(path, "old");
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65533));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    umask(077);
    const char *what = NULL;
    ASSERT_EQ(0, replaceMapFile({{1, 1}}, Range6List(), path.c_str(), &what)) << what;
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65533u, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

// The new map arrives by rename: a reader holding the old file still reads the old
// bytes whole, and nothing but the map is left in the directory.
TEST_F(ReplaceMapFile, ReplacesByRename) {
    std::string path = dir + "/map";
    const char *what = NULL;
    RangeList first = {{ip(10, 0, 0, 1), ip(10, 0, 0, 1)}};
    RangeList second = {{ip(10, 0, 0, 2), ip(10, 0, 0, 2)}, {ip(11, 0, 0, 0), ip(11, 0, 0, 0)}};
    ASSERT_EQ(0, replaceMapFile(first, Range6List(), path.c_str(), &what));
    int old = open(path.c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    ASSERT_EQ(0, replaceMapFile(second, Range6List(), path.c_str(), &what));
    EXPECT_EQ(1, lookup(old, ip(10, 0, 0, 1)));
    EXPECT_EQ(0, lookup(old, ip(10, 0, 0, 2)));
    close(old);
    EXPECT_EQ(mapOf(second), readAll(path));
    EXPECT_EQ(std::vector<std::string>{"map"}, entries());
}

TEST_F(ReplaceMapFile, FailureLeavesTheOldMap) {
    RangeList ranges = {{ip(10, 0, 0, 1), ip(10, 0, 0, 1)}};
    const char *what = NULL;

    std::string missing = dir + "/no/such/map";
    EXPECT_EQ(-1, replaceMapFile(ranges, Range6List(), missing.c_str(), &what));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_STREQ("cannot create a temporary file beside the map", what);

    // A directory in the map's place cannot be replaced; the temporary file goes.
    std::string taken = dir + "/taken";
    ASSERT_EQ(0, mkdir(taken.c_str(), 0755));
    writeText(taken + "/inside", "keep");
    EXPECT_EQ(-1, replaceMapFile(ranges, Range6List(), taken.c_str(), &what));
    EXPECT_STREQ("cannot rename the new map into place", what);
    EXPECT_EQ(std::vector<std::string>{"taken"}, entries());
    MapBytes keep = readAll(taken + "/inside");
    EXPECT_EQ("keep", std::string(keep.begin(), keep.end()));
}

TEST_F(ReplaceMapFile, RelativePathInTheCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(dir.c_str()));
    const char *what = NULL;
    int r = replaceMapFile({{1, 1}}, Range6List(), "plain", &what);
    ASSERT_EQ(0, chdir(cwd));
    ASSERT_EQ(0, r) << what;
    EXPECT_EQ(std::vector<std::string>{"plain"}, entries());
}

} // namespace
