// Tests of reading maps: the faults that check names (first one, in address order,
// with the exact wording), maps laid out by other writers, and what stats counts.
#include "mapread.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// A map of 8192 bytes whose 10/8 has a table at 1024 and nothing else.
MapBytes mapWithTable() {
    MapBytes map = emptyMap();
    int32_t table = appendTable(map);
    setEntry(map, 0, 10, table);
    padTo(map, 8192);
    return map;
}

TEST(CheckMap, NamesTheFirstFault) {
    struct Case {
        const char *what;
        MapBytes map;
        const char *problem;
    };
    std::vector<Case> cases;

    cases.push_back({"empty file", MapBytes(),
                     "the file is 0 bytes, too short for the first-level table (1024 bytes)"});
    cases.push_back({"truncated first level", MapBytes(1023, 0),
                     "the file is 1023 bytes, too short for the first-level table (1024 bytes)"});

    MapBytes m = mapWithTable();
    setEntry(m, 1024, 1, 9000);
    cases.push_back({"second-level offset past the end", m,
                     "second-level entry 10.1 points to 9000, past the end of the file (8192 "
                     "bytes)"});

    m = mapWithTable();
    setEntry(m, 1024, 1, 8192);
    cases.push_back({"offset at the very end", m,
                     "second-level entry 10.1 points to 8192, past the end of the file (8192 "
                     "bytes)"});

    m = mapWithTable();
    setEntry(m, 1024, 255, 1);
    cases.push_back({"bitmap one byte short", m,
                     "second-level entry 10.255 points to 1, where its 8192-byte bitmap runs "
                     "past the end of the file (8192 bytes)"});

    m = emptyMap();
    setEntry(m, 0, 200, 1024);
    padTo(m, 2047);
    cases.push_back({"table one byte short", m,
                     "first-level entry 200 points to 1024, where its 1024-byte second-level "
                     "table runs past the end of the file (2047 bytes)"});

    m = emptyMap();
    setEntry(m, 0, 7, 4096);
    cases.push_back({"first-level offset past the end", m,
                     "first-level entry 7 points to 4096, past the end of the file (1024 bytes)"});

    m = emptyMap();
    setEntry(m, 0, 3, -2);
    cases.push_back({"first-level entry below -1", m, "first-level entry 3 is -2, below -1"});

    m = mapWithTable();
    setEntry(m, 1024, 9, INT32_MIN);
    cases.push_back(
        {"second-level entry below -1", m, "second-level entry 10.9 is -2147483648, below -1"});

    // Faults in address order: 10.9 comes before 11, whichever was written first.
    m = mapWithTable();
    setEntry(m, 1024, 9, -5);
    setEntry(m, 0, 11, -7);
    cases.push_back({"first fault by address", m, "second-level entry 10.9 is -5, below -1"});

    // A table shared by two /8s is reported under the first that uses it.
    m = mapWithTable();
    setEntry(m, 0, 4, 1024);
    setEntry(m, 1024, 0, 100000);
    cases.push_back({"shared table", m,
                     "second-level entry 4.0 points to 100000, past the end of the file (8192 "
                     "bytes)"});

    // Bytes after the IPv4 structure that no trailer describes: what is left of a map
    // whose IPv6 part was cut short, or of a writer that leaves more than the 40 zero
    // bytes after a structure that ends like a trailer.
    m = mapWithTable();
    cases.push_back({"bytes after the structure", m,
                     "6144 bytes after the IPv4 structure (which ends at offset 2048) that no "
                     "IPv6 trailer describes: a map cut short"});

    m = mapWithTable();
    m.resize(2048 + mapTrailerSize);
    cases.push_back({"40 zero bytes after a structure that does not end like a trailer", m,
                     "40 bytes after the IPv4 structure (which ends at offset 2048) that no "
                     "IPv6 trailer describes: a map cut short"});

    m = emptyMap();
    int32_t table = appendTable(m);
    setEntry(m, 0, 10, table);
    setEntry(m, table, 0, appendBitmap(m));
    memcpy(&m[m.size() - mapTrailerSize], mapTrailerMagic, sizeof mapTrailerMagic);
    padTo(m, m.size() + mapTrailerSize);
    m.back() = 1;
    cases.push_back({"40 bytes after a structure that ends like a trailer, not all zero", m,
                     "40 bytes after the IPv4 structure (which ends at offset 10240) that no "
                     "IPv6 trailer describes: a map cut short"});

    for (const Case &c : cases) {
        std::string problem;
        EXPECT_EQ(0, checkMap(c.map.data(), c.map.size(), &problem)) << c.what;
        EXPECT_EQ(c.problem, problem) << c.what;
    }
}

// Maps that other writers could produce: pieces in any order, shared, unaligned, with
// bytes between them, ending exactly at the end of the file or in the 40 zero bytes
// that follow a structure ending like a trailer.
TEST(CheckMap, AcceptsEveryLayoutOfTheFormat) {
    std::vector<MapBytes> maps;
    maps.push_back(emptyMap());

    MapBytes m = emptyMap();
    int32_t bits = appendBitmap(m); // bitmap before the table that uses it
    int32_t table = appendTable(m);
    setEntry(m, 0, 10, table);
    setEntry(m, 0, 11, table);
    setEntry(m, table, 0, bits);
    setEntry(m, table, 1, bits);
    setEntry(m, table, 2, -1);
    maps.push_back(m);

    m = emptyMap();
    padTo(m, 1500); // unaligned pieces
    table = appendTable(m);
    padTo(m, m.size() + 77);
    bits = appendBitmap(m);
    setEntry(m, 0, 0, table);
    setEntry(m, table, 255, bits);
    maps.push_back(m);

    memcpy(&m[m.size() - mapTrailerSize], mapTrailerMagic, sizeof mapTrailerMagic);
    padTo(m, m.size() + mapTrailerSize);
    maps.push_back(m);

    for (size_t i = 0; i < maps.size(); i++) {
        std::string problem;
        EXPECT_EQ(1, checkMap(maps[i].data(), maps[i].size(), &problem)) << i << ": " << problem;
    }
}

TEST(MapRanges, FollowsSharedAndWholeEntries) {
    MapBytes m = emptyMap();
    int32_t bits = appendBitmap(m);
    int32_t table = appendTable(m);
    setEntry(m, 0, 0, -1);
    setEntry(m, 0, 10, table);
    setEntry(m, 0, 11, table);
    setEntry(m, 0, 255, -1);
    setEntry(m, table, 0, bits);
    setEntry(m, table, 1, bits);
    setEntry(m, table, 255, -1);
    setBit(m, bits, 0);
    setBit(m, bits, 1);
    setBit(m, bits, 8);
    for (int n = 65528; n < 65536; n++)
        setBit(m, bits, n);

    RangeList ranges = mapRanges(m.data(), m.size());
    RangeList expected = {
        {ip(0, 0, 0, 0), ip(0, 255, 255, 255)},
        {ip(10, 0, 0, 0), ip(10, 0, 0, 1)},
        {ip(10, 0, 0, 8), ip(10, 0, 0, 8)},
        {ip(10, 0, 255, 248), ip(10, 1, 0, 1)}, // joins across the /16 border
        {ip(10, 1, 0, 8), ip(10, 1, 0, 8)},
        {ip(10, 1, 255, 248), ip(10, 1, 255, 255)},
        {ip(10, 255, 0, 0), ip(11, 0, 0, 1)}, // and across the /8 border
        {ip(11, 0, 0, 8), ip(11, 0, 0, 8)},
        {ip(11, 0, 255, 248), ip(11, 1, 0, 1)},
        {ip(11, 1, 0, 8), ip(11, 1, 0, 8)},
        {ip(11, 1, 255, 248), ip(11, 1, 255, 255)},
        {ip(11, 255, 0, 0), ip(11, 255, 255, 255)},
        {ip(255, 0, 0, 0), ip(255, 255, 255, 255)},
    };
    ASSERT_EQ(expected.size(), ranges.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(expected[i].first, ranges[i].first) << i;
        EXPECT_EQ(expected[i].last, ranges[i].last) << i;
    }

    MapStats stats;
    mapStats(m.data(), m.size(), &stats);
    EXPECT_EQ(2u, stats.full8);
    EXPECT_EQ(2u, stats.full16);
    EXPECT_EQ(4u, stats.partial16);
    EXPECT_EQ(1u, stats.tables);
    EXPECT_EQ(1u, stats.bitmaps);
    EXPECT_EQ(2ull * (1 << 24) + 2 * 65536 + 4 * 11, stats.listed);
    EXPECT_EQ(rangesSize(ranges), stats.listed);
    EXPECT_EQ(m.size(), stats.size);
}

// Runs of set bits that begin and end on and beside the edges of bytes and of 64-bit
// words, which the reader passes over whole when they are all clear or all set.
TEST(MapRanges, RunsAtByteAndWordEdges) {
    struct Run {
        int from, to;
    };
    const std::vector<std::vector<Run>> cases = {
        {{0, 63}},
        {{0, 64}},
        {{63, 64}},
        {{1, 62}},
        {{64, 127}, {129, 191}},
        {{5, 200}},
        {{0, 0}, {2, 2}, {64, 64}},
        {{7, 8}, {56, 71}},
        {{0, 65535}},
        {{65472, 65535}},
        {{65535, 65535}},
        {{100, 65471}},
    };
    for (size_t c = 0; c < cases.size(); c++) {
        MapBytes m = emptyMap();
        int32_t bits = appendBitmap(m);
        int32_t table = appendTable(m);
        setEntry(m, 0, 10, table);
        setEntry(m, table, 20, bits);
        for (const Run &r : cases[c])
            for (int n = r.from; n <= r.to; n++)
                setBit(m, bits, n);
        RangeList ranges = mapRanges(m.data(), m.size());
        ASSERT_EQ(cases[c].size(), ranges.size()) << "case " << c;
        for (size_t i = 0; i < ranges.size(); i++) {
            EXPECT_EQ(ip(10, 20, 0, 0) + cases[c][i].from, ranges[i].first) << c << "/" << i;
            EXPECT_EQ(ip(10, 20, 0, 0) + cases[c][i].to, ranges[i].last) << c << "/" << i;
        }
    }
}

TEST(OpenMapFile, SaysWhyNot) {
    std::string dir = makeTempDir();
    MapFile map;
    std::string why;
    EXPECT_EQ(-1, openMapFile((dir + "/missing").c_str(), &map, &why));
    EXPECT_EQ("cannot open: No such file or directory", why);
    EXPECT_EQ(-1, openMapFile(dir.c_str(), &map, &why));
    EXPECT_EQ("not a regular file", why);

    writeFile(dir + "/empty", MapBytes());
    ASSERT_EQ(0, openMapFile((dir + "/empty").c_str(), &map, &why));
    EXPECT_EQ(0u, map.size);
    closeMapFile(&map);

    MapBytes m = emptyMap();
    setEntry(m, 0, 1, -1);
    writeFile(dir + "/map", m);
    ASSERT_EQ(0, openMapFile((dir + "/map").c_str(), &map, &why));
    ASSERT_EQ(m.size(), map.size);
    EXPECT_EQ(m, MapBytes(map.data, map.data + map.size));
    closeMapFile(&map);
    removeTree(dir);
}

} // namespace
