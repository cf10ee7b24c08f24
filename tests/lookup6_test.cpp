// lookupMap6 over small hand-made maps with an IPv6 part: the ends of the address space,
// single addresses and the whole space, ranges that meet or cross the blocks of the
// index, seeded random sets checked against a plain reading of the operations that made
// them, and maps whose trailer or part does not fit. Every lookup is watched through
// link-time wrappers of mmap, munmap and fstat: at most one fstat and three windows, one
// at a time, each released before the lookup returns.
#include "lookup.h"
#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

extern "C" void *__wrap_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
extern "C" int __wrap_munmap(void *addr, size_t length);
extern "C" int __wrap_fstat(int fd, struct stat *st);
extern "C" void *__real_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
extern "C" int __real_munmap(void *addr, size_t length);
extern "C" int __real_fstat(int fd, struct stat *st);

namespace {

// What the lookup under watch did; counted only while `watching` is set.
struct Calls {
    int fstats;
    int windows;
    int open;
    int mostOpen;
};
int watching;
Calls calls;

} // namespace

extern "C" void *__wrap_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    void *start = __real_mmap(addr, length, prot, flags, fd, offset);
    if (watching && start != MAP_FAILED) {
        calls.windows++;
        calls.open++;
        calls.mostOpen = std::max(calls.mostOpen, calls.open);
    }
    return start;
}

extern "C" int __wrap_munmap(void *addr, size_t length) {
    int result = __real_munmap(addr, length);
    if (watching && result == 0)
        calls.open--;
    return result;
}

extern "C" int __wrap_fstat(int fd, struct stat *st) {
    if (watching)
        calls.fstats++;
    return __real_fstat(fd, st);
}

namespace {

const Addr6 top = addr6Max;

std::string text6(Addr6 a) {
    struct in6_addr bytes = in6(a);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &bytes, buf, sizeof buf);
    return buf;
}

// One lookup on an open map, watched. The bounds hold for every map, whatever it holds.
int watchedLookup(int fd, Addr6 a, Calls *seen) {
    calls = Calls{0, 0, 0, 0};
    off_t position = lseek(fd, 0, SEEK_CUR);
    watching = 1;
    int answer = lookupMap6(fd, in6(a));
    watching = 0;
    EXPECT_LE(calls.fstats, 1) << text6(a);
    EXPECT_LE(calls.windows, 3) << text6(a);
    EXPECT_LE(calls.mostOpen, 1) << text6(a);
    EXPECT_EQ(calls.open, 0) << text6(a) << ": a window was left mapped";
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), position) << text6(a);
    if (seen != NULL)
        *seen = calls;
    return answer;
}

class Lookup6Test : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
    }
    void TearDown() override {
        removeTree(dir);
    }
    // Writes map to a file and opens it for reading.
    int openMap(const MapBytes &map) {
        std::string path = dir + "/map";
        writeFile(path, map);
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        return fd;
    }
    int ask(const MapBytes &map, Addr6 a, Calls *seen = NULL) {
        int fd = openMap(map);
        int answer = watchedLookup(fd, a, seen);
        close(fd);
        return answer;
    }
    std::string dir;
};

// An IPv4 structure that lists 10.0.0.0/8 and 192.0.2.0/24 and 10.1.2.3 never mind: the
// IPv6 part sits behind whatever the IPv4 structure holds.
MapBytes ipv4Structure() {
    MapBytes map = emptyMap();
    setEntry(map, 0, 10, -1);
    int32_t t = appendTable(map);
    int32_t b = appendBitmap(map);
    setEntry(map, 0, 192, t);
    setEntry(map, t, 0, b);
    for (int n = 2 * 256; n < 3 * 256; n++)
        setBit(map, b, n);
    return map;
}

MapBytes mapWith(const std::vector<Range6> &ranges, uint32_t blockRanges) {
    MapBytes map = ipv4Structure();
    appendPart6(map, ranges, blockRanges);
    return map;
}

struct Probe {
    const char *ip;
    int answer;
};

TEST_F(Lookup6Test, SmallSetsWithEveryBlockSize) {
    struct Case {
        const char *what;
        std::vector<Range6> ranges;
        std::vector<Probe> probes;
    };
    const Case cases[] = {
        {"the whole space",
         {{0, top}},
         {{"::", 1}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1}, {"2001:db8::1", 1}}},
        {"the lowest address alone",
         {{0, 0}},
         {{"::", 1}, {"::1", 0}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0}}},
        {"the highest address alone",
         {{top, top}},
         {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1},
          {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 0},
          {"::", 0}}},
        {"both ends",
         {{0, addr6("::ff")}, {addr6("ffff::"), top}},
         {{"::", 1},
          {"::ff", 1},
          {"::100", 0},
          {"fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
          {"ffff::", 1},
          {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1}}},
        {"a /32, a /128 and a /64 whose halves differ only in the low word",
         {{addr6("2001:db8::"), addr6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff")},
          {addr6("2001:db9::7"), addr6("2001:db9::7")},
          {addr6("2a00:1:2:3::"), addr6("2a00:1:2:3:ffff:ffff:ffff:ffff")}},
         {{"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", 0},
          {"2001:db8::", 1},
          {"2001:db8:1234::5678", 1},
          {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 1},
          {"2001:db9::", 0},
          {"2001:db9::6", 0},
          {"2001:db9::7", 1},
          {"2001:db9::8", 0},
          {"2a00:1:2:2:ffff:ffff:ffff:ffff", 0},
          {"2a00:1:2:3::", 1},
          {"2a00:1:2:3:8000::", 1},
          {"2a00:1:2:4::", 0},
          {"::", 0},
          {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0}}},
        {"a range split by an exclusion of one address",
         {{addr6("2001:db8::"), addr6("2001:db8::ff")},
          {addr6("2001:db8::101"), addr6("2001:db8::1:0")}},
         {{"2001:db8::ff", 1},
          {"2001:db8::100", 0},
          {"2001:db8::101", 1},
          {"2001:db8::1:0", 1},
          {"2001:db8::1:1", 0}}},
        {"IPv4-mapped and IPv4-compatible addresses are IPv6 addresses to the part",
         {{addr6("::ffff:10.0.0.0"), addr6("::ffff:10.255.255.255")}},
         {{"::ffff:10.1.2.3", 1}, {"::10.1.2.3", 0}, {"::ffff:192.0.2.1", 0}}},
    };
    for (const Case &c : cases) {
        for (uint32_t blockRanges : {1u, 2u, 64u, 0xffffffffu}) {
            MapBytes map = mapWith(c.ranges, blockRanges);
            for (const Probe &p : c.probes)
                EXPECT_EQ(ask(map, addr6(p.ip)), p.answer)
                    << c.what << ", " << blockRanges << " per block: " << p.ip;
        }
    }
}

// How far each answer goes: a map without a trailer maps at most the trailer's place,
// an address below every range stops at the fences, the rest reads one block.
TEST_F(Lookup6Test, WindowsPerAnswer) {
    struct Case {
        const char *what;
        MapBytes map;
        const char *ip;
        int answer;
        int windows;
    };
    std::vector<Range6> ranges;
    for (int i = 0; i < 10; i++)
        ranges.push_back({addr6("2001:db8::") + 16 * i, addr6("2001:db8::") + 16 * i + 7});
    MapBytes part = mapWith(ranges, 4);
    const Case cases[] = {
        {"no room for a trailer", emptyMap(), "2001:db8::", 0, 0},
        {"a one-byte shorter file", MapBytes(1063, 0), "2001:db8::", 0, 0},
        {"an IPv4 map without a trailer", ipv4Structure(), "2001:db8::", 0, 1},
        {"below every range", part, "2001:db7::", 0, 2},
        {"in the first block", part, "2001:db8::3", 1, 3},
        {"in a gap of the last block", part, "2001:db8::98", 0, 3},
        {"beyond every range", part, "ffff::", 0, 3},
    };
    for (const Case &c : cases) {
        Calls seen;
        EXPECT_EQ(ask(c.map, addr6(c.ip), &seen), c.answer) << c.what;
        EXPECT_EQ(seen.windows, c.windows) << c.what;
        EXPECT_EQ(seen.fstats, 1) << c.what;
    }
}

// ------------------------------------------------------------------ random sets

// One step of building a set: add or take away an inclusive range.
struct Op {
    Addr6 first;
    Addr6 last;
    bool add;
};

// Whether the set built by ops holds a: the last step that covers a decides.
bool referenceListed(const std::vector<Op> &ops, Addr6 a) {
    bool in = false;
    for (const Op &op : ops)
        if (op.first <= a && a <= op.last)
            in = op.add;
    return in;
}

// The set built by ops as its sorted, disjoint, non-adjacent ranges: between two
// consecutive places where a step begins or ends, membership cannot change.
std::vector<Range6> canonicalRanges(const std::vector<Op> &ops) {
    std::vector<Addr6> starts = {0};
    for (const Op &op : ops) {
        starts.push_back(op.first);
        if (op.last != top)
            starts.push_back(op.last + 1);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<Range6> out;
    for (size_t i = 0; i < starts.size(); i++) {
        if (!referenceListed(ops, starts[i]))
            continue;
        Addr6 last = i + 1 < starts.size() ? starts[i + 1] - 1 : top;
        if (!out.empty() && out.back().last + 1 == starts[i])
            out.back().last = last;
        else
            out.push_back({starts[i], last});
    }
    return out;
}

// Random steps crowded around a few places, so that ranges overlap, meet, split and
// cross blocks; now and then a prefix from /0 to /128, and the ends of the space.
std::vector<Op> randomOps(std::mt19937_64 &rng) {
    Addr6 base = (Addr6)rng() << 64 | rng();
    const Addr6 places[] = {0, top - 600, addr6("2001:db8::"), addr6("::ffff:0:0"), base};
    std::vector<Op> ops;
    int steps = 1 + rng() % 40;
    for (int i = 0; i < steps; i++) {
        Op op;
        op.add = rng() % 10 < 7;
        if (rng() % 8 == 0) {
            int bits = rng() % 129;
            Addr6 hostMask = bits == 0 ? top : (((Addr6)1 << (128 - bits)) - 1);
            if (bits == 128)
                hostMask = 0;
            op.first = places[rng() % 5] & ~hostMask;
            op.last = op.first | hostMask;
        } else {
            op.first = places[rng() % 5] + rng() % 400;
            Addr6 span = rng() % 3 == 0 ? 0 : rng() % 150;
            op.last = op.first > top - span ? top : op.first + span;
        }
        ops.push_back(op);
    }
    return ops;
}

// Every range's ends, the addresses beside them, the ends of the space and a few more.
std::vector<Addr6> probesFor(const std::vector<Range6> &ranges, std::mt19937_64 &rng) {
    std::vector<Addr6> probes = {0, 1, top - 1, top};
    for (const Range6 &r : ranges) {
        for (Addr6 a : {r.first, r.last, r.first + (r.last - r.first) / 2})
            probes.push_back(a);
        if (r.first != 0)
            probes.push_back(r.first - 1);
        if (r.last != top)
            probes.push_back(r.last + 1);
    }
    for (int i = 0; i < 20; i++)
        probes.push_back((Addr6)rng() << 64 | rng());
    return probes;
}

TEST_F(Lookup6Test, RandomSetsAnswerAsTheStepsThatBuiltThem) {
    for (uint64_t seed = 1; seed <= 150; seed++) {
        std::mt19937_64 rng(seed);
        std::vector<Op> ops = randomOps(rng);
        std::vector<Range6> ranges = canonicalRanges(ops);
        std::vector<Addr6> probes = probesFor(ranges, rng);
        for (uint32_t blockRanges : {1u, 2u, 3u, 5u, 64u}) {
            MapBytes map = ipv4Structure();
            if (!ranges.empty())
                appendPart6(map, ranges, blockRanges);
            int fd = openMap(map);
            for (Addr6 a : probes)
                ASSERT_EQ(watchedLookup(fd, a, NULL), referenceListed(ops, a) ? 1 : 0)
                    << "seed " << seed << ", " << blockRanges << " per block, " << ranges.size()
                    << " ranges: " << text6(a);
            // The IPv4 structure in front answers as before.
            struct in_addr v4;
            for (Probe p : {Probe{"10.1.2.3", 1}, Probe{"192.0.2.9", 1}, Probe{"192.0.3.9", 0}}) {
                inet_aton(p.ip, &v4);
                EXPECT_EQ(lookupMap(fd, v4), p.answer) << "seed " << seed << ": " << p.ip;
            }
            close(fd);
        }
    }
}

// ------------------------------------------------------------------ maps that do not fit

void putLittle(MapBytes &map, size_t pos, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        map.at(pos + i) = (unsigned char)(v >> (8 * i));
}

// Trailer fields, by their byte offset in the trailer.
enum { version = 8, blockRangesAt = 12, partAt = 16, lengthAt = 24, rangesAt = 32 };

MapBytes withField(MapBytes map, int field, uint64_t value) {
    int bytes = field == version || field == blockRangesAt ? 4 : 8;
    putLittle(map, map.size() - 40 + field, value, bytes);
    return map;
}

TEST_F(Lookup6Test, PartsThatDoNotFitTheirFileAnswerFailure) {
    // Ten ranges in blocks of four: three fences, the last block short.
    std::vector<Range6> ranges;
    for (int i = 0; i < 10; i++)
        ranges.push_back({addr6("2001:db8::") + 16 * i, addr6("2001:db8::") + 16 * i + 7});
    MapBytes good = mapWith(ranges, 4);
    size_t part = good.size() - 40 - (32 * 10 + 16 * 3);
    uint64_t length = 32 * 10 + 16 * 3;

    // A part that begins inside the first-level table, its trailer otherwise right;
    // enough ranges that the file is long enough for a trailer.
    std::vector<Range6> many;
    for (int i = 0; i < 30; i++)
        many.push_back({addr6("2001:db8::") + 16 * i, addr6("2001:db8::") + 16 * i + 7});
    MapBytes inTable(512, 0);
    appendPart6(inTable, many, 4);
    ASSERT_GE(inTable.size(), 1064u);
    MapBytes byteGone = good;
    byteGone.erase(byteGone.begin() + part + 100);
    MapBytes byteMore = good;
    byteMore.insert(byteMore.begin() + part, 0);
    MapBytes fenceWrong = good;
    putAddr6(fenceWrong, part + 32 * 10 + 16, ranges[4].first + 1);
    MapBytes reversed = good;
    putAddr6(reversed, part + 32 * 5 + 16, ranges[5].first - 1);
    const uint64_t huge = ~(uint64_t)0;

    struct Case {
        const char *what;
        MapBytes map;
    };
    const Case cases[] = {
        {"version 0", withField(good, version, 0)},
        {"version 2", withField(good, version, 2)},
        {"no ranges per block", withField(good, blockRangesAt, 0)},
        {"another block size, so another number of fences", withField(good, blockRangesAt, 3)},
        {"no ranges", withField(good, rangesAt, 0)},
        {"one range more", withField(good, rangesAt, 11)},
        {"one range less", withField(good, rangesAt, 9)},
        {"ranges beyond any length", withField(good, rangesAt, huge / 32 + 1)},
        {"the part at the first-level table", inTable},
        {"the part one byte later", withField(good, partAt, part + 1)},
        {"the part at offset 0", withField(withField(good, partAt, 0), lengthAt, part + length)},
        {"a length past the trailer", withField(good, lengthAt, length + 1)},
        {"offset and length that wrap around to fit",
         withField(withField(good, partAt, part + ((uint64_t)1 << 63)), lengthAt,
                   length + ((uint64_t)1 << 63))},
        {"the largest offset", withField(good, partAt, huge)},
        {"the largest length", withField(good, lengthAt, huge)},
        {"a byte of the part gone", byteGone},
        {"a byte more in front of the part", byteMore},
        {"a block that does not begin at its fence", fenceWrong},
        {"a range that ends before it begins", reversed},
    };
    for (const Case &c : cases) {
        // The probe falls into the second block, the one the last two cases spoil.
        EXPECT_EQ(ask(c.map, ranges[5].first + 3), -1) << c.what;
    }
    // The spoilt block does not spoil the others.
    EXPECT_EQ(ask(fenceWrong, ranges[0].first), 1);
    EXPECT_EQ(ask(reversed, ranges[9].first), 1);
}

// What a file lacking a whole trailer says: no IPv6 part, nothing listed. Cutting a map
// at its end takes the trailer with it, and the IPv4 structure stays readable.
TEST_F(Lookup6Test, FilesWithoutATrailerListNothing) {
    MapBytes good = mapWith({{0, top}}, 64);
    MapBytes cutEnd = good;
    cutEnd.pop_back();
    MapBytes magicTooEarly(1063, 0);
    memcpy(&magicTooEarly[1023], "KELVARN6", 8);
    MapBytes otherMagic = good;
    otherMagic[otherMagic.size() - 40 + 7] = '4';
    struct Case {
        const char *what;
        MapBytes map;
    } cases[] = {
        {"an empty file", MapBytes()},
        {"the first-level table alone", emptyMap()},
        {"an IPv4 map", ipv4Structure()},
        {"the magic in a file too short for a trailer", magicTooEarly},
        {"another magic", otherMagic},
        {"a map cut at its end", cutEnd},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ask(c.map, addr6("2001:db8::1")), 0) << c.what;
}

TEST_F(Lookup6Test, DescriptorsThatAreNotFilesFailQuietly) {
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::string path;
    } cases[] = {{"a directory", dir}, {"a FIFO", fifo}, {"a character device", "/dev/zero"}};
    for (const Case &c : cases) {
        int fd = open(c.path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << c.what;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int answer = watchedLookup(fd, addr6("2001:db8::1"), NULL);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(answer, -1) << c.what;
        EXPECT_EQ(calls.windows, 0) << c.what;
        close(fd);
    }
}

} // namespace
