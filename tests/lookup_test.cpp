// lookupMap over small hand-made maps: every level's -1, 0 and offset entries, the
// bit numbering, pieces at unaligned offsets and across page boundaries, shared
// pieces, and maps that are short or hold entries that are not offsets.
#include "lookup.h"
#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// One address to look up and the answer lookupMap must give for it: 1 when listed, 0 when not.
struct Probe {
    const char *ip;
    int answer;
};

class LookupMapTest : public ::testing::Test {
  protected:
    // Reports each wrong probe with its address and goes on with the rest rather than stopping at
    // the first.
    void expectAnswers(const MapBytes &map, std::initializer_list<Probe> probes) {
        for (const Probe &p : probes)
            EXPECT_EQ(ask(map, p.ip), p.answer) << p.ip;
    }
    // Each test gets its own directory, so the map file that every ask writes does not outlive the
    // test.
    void SetUp() override {
        dir = makeTempDir();
    }
    void TearDown() override {
        removeTree(dir);
    }
    // Writes map to a file and answers lookupMap for the dotted address ip.
    int ask(const MapBytes &map, const char *ip) {
        // Every call rewrites the same file, so one test can ask about several maps in turn.
        std::string path = dir + "/map";
        writeFile(path, map);
        int fd = open(path.c_str(), O_RDONLY);
        // EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
        // returning void, and ask returns the answer.
        EXPECT_GE(fd, 0);
        struct in_addr a;
        EXPECT_NE(inet_aton(ip, &a), 0) << ip;
        // The descriptor is closed here, after the lookup; lookupMap leaves it open for the
        // caller, as LeavesTheFilePositionAlone checks.
        int answer = lookupMap(fd, a);
        close(fd);
        return answer;
    }
    std::string dir;
};

TEST_F(LookupMapTest, FirstLevelEntries) {
    MapBytes map = emptyMap();
    setEntry(map, 0, 10, -1);
    expectAnswers(map, {{"10.0.0.0", 1},
                        {"10.255.255.255", 1},
                        {"10.1.2.3", 1},
                        {"11.0.0.0", 0},
                        {"9.255.255.255", 0},
                        {"0.0.0.0", 0},
                        {"255.255.255.255", 0}});
}

TEST_F(LookupMapTest, SecondLevelEntries) {
    MapBytes map = emptyMap();
    // A second-level table is indexed by the second octet, and the first-level entry holds its
    // offset.
    int32_t t = appendTable(map);
    setEntry(map, 0, 192, t);
    setEntry(map, t, 0, -1);
    setEntry(map, t, 255, -1);
    expectAnswers(map, {{"192.0.0.0", 1},
                        {"192.0.255.255", 1},
                        {"192.255.1.1", 1},
                        {"192.1.0.0", 0},
                        {"192.254.255.255", 0},
                        {"193.0.0.0", 0}});
}

TEST_F(LookupMapTest, BitNumbering) {
    MapBytes map = emptyMap();
    int32_t t = appendTable(map);
    // A bitmap has one bit per address of a /16, 65536 bits in 8192 bytes, with the /16's first
    // address in the top bit of byte 0.
    int32_t b = appendBitmap(map);
    setEntry(map, 0, 10, t);
    setEntry(map, t, 1, b);
    map[b + 0] = 0x80;    // 10.1.0.0
    map[b + 8191] = 0x01; // 10.1.255.255
    map[b + 64] = 0x10;   // 10.1.2.3
    expectAnswers(map, {{"10.1.0.0", 1},
                        {"10.1.0.1", 0},
                        {"10.1.0.7", 0},
                        {"10.1.255.255", 1},
                        {"10.1.255.254", 0},
                        {"10.1.2.3", 1},
                        {"10.1.2.2", 0},
                        {"10.1.2.4", 0},
                        {"10.2.2.3", 0},
                        {"11.1.2.3", 0}});
}

TEST_F(LookupMapTest, BitmapRightBehindTheFirstTable) {
    // The second-level table at 1024 and the bitmap at 2048 lie inside the first page.
    MapBytes map = emptyMap();
    int32_t t = appendTable(map);
    // emptyMap holds only the first table, so the first appended piece starts at that table's
    // size.
    ASSERT_EQ(t, 1024);
    int32_t b = appendBitmap(map);
    setEntry(map, 0, 203, t);
    setEntry(map, t, 0, b);
    // Bit 113 * 256 + 9 = 28937 lands in byte 3617 with mask 0x40.
    setBit(map, b, 113 * 256 + 9);
    expectAnswers(map, {{"203.0.113.9", 1}, {"203.0.113.8", 0}, {"203.0.112.9", 0}});
}

TEST_F(LookupMapTest, PiecesStraddlingPageBoundaries) {
    // Offsets follow the running system's page size, so the pieces straddle real page boundaries
    // whatever that size is.
    long page = getpagesize();
    MapBytes map = emptyMap();
    // A table that starts 512 bytes before a page boundary, and a bitmap that
    // starts 4 bytes before the next one.
    padTo(map, page - 512);
    int32_t t = appendTable(map);
    padTo(map, 2 * page - 4);
    int32_t b = appendBitmap(map);
    setEntry(map, 0, 172, t);
    setEntry(map, t, 200, b); // entry 200 lies past the boundary
    setBit(map, b, 0);        // first byte before the boundary
    setBit(map, b, 65535);    // last byte two pages later
    setBit(map, b, 40);       // byte 5, just past the boundary
    // Trace: entry 200 sits at page - 512 + 800 = page + 288, and bit 65535 is byte 8191, at 2 *
    // page + 8187.
    expectAnswers(map, {{"172.200.0.0", 1},
                        {"172.200.255.255", 1},
                        {"172.200.0.40", 1},
                        {"172.200.0.39", 0},
                        {"172.199.0.0", 0}});
}

TEST_F(LookupMapTest, SharedPieces) {
    MapBytes map = emptyMap();
    int32_t t = appendTable(map);
    int32_t b = appendBitmap(map);
    // Two first-level entries point to one table, and two of its entries point to one bitmap, so a
    // single bit answers for four /16s.
    setEntry(map, 0, 1, t);
    setEntry(map, 0, 2, t);
    setEntry(map, t, 3, b);
    setEntry(map, t, 4, b);
    setBit(map, b, 5);
    expectAnswers(map, {{"1.3.0.5", 1},
                        {"1.4.0.5", 1},
                        {"2.3.0.5", 1},
                        {"2.4.0.5", 1},
                        {"2.4.0.6", 0},
                        {"2.5.0.5", 0}});
}

TEST_F(LookupMapTest, PiecesInAnyOrder) {
    // The bitmap before the table that points to it.
    MapBytes map = emptyMap();
    // The bitmap lands at 1024 and the table after it at 9216, so the second-level entry points
    // backwards.
    int32_t b = appendBitmap(map);
    int32_t t = appendTable(map);
    setEntry(map, 0, 8, t);
    setEntry(map, t, 8, b);
    setBit(map, b, 8 * 256 + 8);
    expectAnswers(map, {{"8.8.8.8", 1}, {"8.8.4.4", 0}});
}

// Maps that do not hold what their entries name: the answer is -1 and the
// process lives.
TEST_F(LookupMapTest, ShortMapsAndEntriesThatAreNotOffsets) {
    // what names the case in the failure message.
    struct Case {
        const char *what;
        MapBytes map;
        const char *ip;
    };
    MapBytes twoLevels = emptyMap();
    int32_t t = appendTable(twoLevels);
    setEntry(twoLevels, 0, 10, t);

    MapBytes tableCut = twoLevels;
    // Four bytes short. The probe reads entry 1, which is present, yet the answer must be -1, so
    // the whole table has to fit in the file.
    tableCut.resize(t + 1020);

    MapBytes bitmapCut = twoLevels;
    int32_t b = appendBitmap(bitmapCut);
    setEntry(bitmapCut, t, 1, b);
    // One byte short of the 8192-byte bitmap, though the probe's bit is in byte 64, which is
    // present.
    bitmapCut.resize(b + 8191);

    MapBytes farFirst = emptyMap();
    // 1 << 20 lies far past this 1024-byte map.
    setEntry(farFirst, 0, 10, 1 << 20);
    MapBytes farSecond = twoLevels;
    // The largest positive offset an entry can hold.
    setEntry(farSecond, t, 1, 0x7fffffff);
    MapBytes belowFirst = emptyMap();
    // Negative entries other than -1 are not offsets and must not be read as one.
    setEntry(belowFirst, 0, 10, -2);
    MapBytes minFirst = emptyMap();
    setEntry(minFirst, 0, 10, INT32_MIN);
    MapBytes belowSecond = twoLevels;
    setEntry(belowSecond, t, 1, -1000);

    // MapBytes(1023, 0) is one byte short of a first-level table.
    Case cases[] = {
        {"empty file", MapBytes(), "10.1.2.3"},
        {"first table cut short", MapBytes(1023, 0), "10.1.2.3"},
        {"second table cut short", tableCut, "10.1.2.3"},
        {"bitmap cut short", bitmapCut, "10.1.2.3"},
        {"first-level offset past the end", farFirst, "10.1.2.3"},
        {"second-level offset past the end", farSecond, "10.1.2.3"},
        {"first-level entry -2", belowFirst, "10.1.2.3"},
        {"first-level entry INT32_MIN", minFirst, "10.1.2.3"},
        {"second-level entry -1000", belowSecond, "10.1.2.3"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ask(c.map, c.ip), -1) << c.what;
    // Addresses that never reach the bad piece still answer.
    EXPECT_EQ(ask(bitmapCut, "10.2.0.0"), 0);
    EXPECT_EQ(ask(farFirst, "11.0.0.0"), 0);
}

TEST_F(LookupMapTest, DirectoryFailsInTheMapping) {
    // Opening a directory read-only succeeds, so the failure can only come when lookupMap maps it.
    int fd = open(dir.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct in_addr a;
    inet_aton("10.1.2.3", &a);
    // Both streams are captured around the one call, so its messages can be compared exactly.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    int answer = lookupMap(fd, a);
    // stdout is buffered, so it is flushed before the captured text is read; otherwise the line
    // could still be sitting in the buffer.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    close(fd);
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(out, "failed 1 my_mmap()\n");
    // rfind from position 0 checks that the error text starts with this prefix; the rest is the
    // system's message, which varies.
    EXPECT_EQ(err.rfind("mmap(): ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST_F(LookupMapTest, LeavesTheFilePositionAlone) {
    MapBytes map = emptyMap();
    int32_t t = appendTable(map);
    int32_t b = appendBitmap(map);
    setEntry(map, 0, 10, t);
    setEntry(map, t, 1, b);
    // Bit 515 = 2 * 256 + 3 lists 10.1.2.3.
    setBit(map, b, 515);
    std::string path = dir + "/map";
    writeFile(path, map);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The position is moved away from 0, so resetting it or moving it to either end would show.
    ASSERT_EQ(lseek(fd, 77, SEEK_SET), 77);
    struct in_addr a;
    inet_aton("10.1.2.3", &a);
    EXPECT_EQ(lookupMap(fd, a), 1);
    // lookupMap must not move the descriptor's file position, which a caller reading the same
    // descriptor would see.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 77);
    // Still open: the caller owns it.
    EXPECT_EQ(close(fd), 0);
}

} // namespace
