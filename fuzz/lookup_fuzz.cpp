// Fuzz target: lookupMap and lookupMap6 on arbitrary map bytes and arbitrary addresses,
// and the map tool's check of the same bytes.
//
// Input: one settings byte, three signed bytes of trailer deltas, four bytes of IPv4
// address (in the order of the dotted form), sixteen of IPv6 address (network byte
// order), then the map's bytes, which go into a memory file. Settings:
//   bit 0  the last 40 bytes become a trailer that fits the file (magic, version 1, the
//          block size as given, a range count cut to what the file can hold, the part's
//          length and offset that follow from them), and then the deltas move the
//          part's offset, its length and the range count off those values: so that
//          offsets and lengths at the file's end and just beyond it come up often;
//   bit 1  the deltas count pages of 4096 bytes instead of bytes;
//   bit 2  when the trailer fits, the part's ranges are sorted by first address and
//          each fence set to the first address of its block, so that the search runs
//          over ordered data and has one right answer.
// Each lookup must never crash, must answer only -1, 0 or 1, must leave the file
// position alone and must release every window it maps (one at a time, at most three,
// none larger than a bitmap's pages for IPv4). It must answer what the plain reader of
// maporacle.h answers, wherever that reader has one answer: along the path of the IPv4
// address, and in an IPv6 part whose fences and first addresses are in order. The map
// tool's checkMap must accept exactly the maps that the plain reader finds sound, and
// on those the ranges the tool reads back (what dump prints) must list both addresses
// as the plain reader does.
//
// mmap and munmap are wrapped at link time (--wrap) so that the windows can be
// counted; outside a lookup the wrappers pass straight through.
#include "lookup.h"
#include "maporacle.h"
#include "mapread.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" void *__real_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
extern "C" int __real_munmap(void *addr, size_t length);

namespace {

const size_t headerSize = 24;

// Window bookkeeping, active only while a lookup runs.
int counting;
int windowsOpen;
int windowsMax;
int windowsMade;
size_t largestWindow;
int windowFault;

int mapFd = -1;

void fail(const std::string &what) {
    fprintf(stderr, "lookup_fuzz: %s\n", what.c_str());
    abort();
}

void putLittle(uint8_t *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

int compareRanges(const void *a, const void *b) {
    return memcmp(a, b, 16);
}

// Bit 2: the ranges of a part that fits sorted by first address, the fences set.
void orderPart(std::vector<uint8_t> &map) {
    if (!oracleHasTrailer(map.data(), map.size()))
        return;
    OracleTrailer t = oracleTrailer(map.data(), map.size());
    if (!oracleTrailerFits(t, map.size()))
        return;
    uint8_t *ranges = map.data() + t.offset;
    qsort(ranges, t.ranges, 32, compareRanges);
    uint64_t fences = oracleFences(t.ranges, t.perBlock);
    for (uint64_t j = 0; j < fences; j++)
        memcpy(ranges + 32 * t.ranges + 16 * j, ranges + 32 * j * t.perBlock, 16);
}

// Bit 0: a trailer that fits the file, moved by the deltas.
void fitTrailer(std::vector<uint8_t> &map, uint8_t settings, const uint8_t *deltas) {
    size_t size = map.size();
    if (size < oracleTableSize + oracleTrailerSize)
        return;
    uint8_t *t = map.data() + size - oracleTrailerSize;
    memcpy(t, "KELVARN6", 8);
    putLittle(t + 8, 1, 4);
    uint64_t per = oracleLittle(t + 12, 4);
    uint64_t room = size - oracleTrailerSize - oracleTableSize;
    uint64_t n = 0, length = 0;
    if (per != 0) {
        // The most ranges that fit behind the first table with their fences.
        uint64_t most = room * per / (32 * per + 16);
        while (32 * (most + 1) + 16 * oracleFences(most + 1, per) <= room)
            most++;
        while (most > 0 && 32 * most + 16 * oracleFences(most, per) > room)
            most--;
        n = oracleLittle(t + 32, 8) % (most + 1);
        length = 32 * n + 16 * oracleFences(n, per);
    }
    uint64_t offset = size - oracleTrailerSize - length;
    int64_t unit = settings & 2 ? 4096 : 1;
    offset += (uint64_t)((int8_t)deltas[0] * unit);
    length += (uint64_t)((int8_t)deltas[1] * unit);
    n += (uint64_t)((int8_t)deltas[2] * unit);
    putLittle(t + 16, offset, 8);
    putLittle(t + 24, length, 8);
    putLittle(t + 32, n, 8);
}

void putMap(const std::vector<uint8_t> &map) {
    if (ftruncate(mapFd, 0) != 0)
        fail("ftruncate");
    size_t done = 0;
    while (done < map.size()) {
        ssize_t n = pwrite(mapFd, map.data() + done, map.size() - done, done);
        if (n <= 0)
            fail("pwrite");
        done += n;
    }
}

void startCounting() {
    counting = 1;
    windowsOpen = windowsMax = windowsMade = 0;
    largestWindow = 0;
    windowFault = 0;
}

// What every lookup must keep to, whatever the bytes.
void checkConduct(const char *family, int answer, off_t position) {
    std::string what = std::string(family) + " lookup: ";
    if (answer < -1 || answer > 1)
        fail(what + "answer outside -1, 0, 1");
    if (lseek(mapFd, 0, SEEK_CUR) != position)
        fail(what + "the file position moved");
    if (windowsOpen != 0 || windowFault)
        fail(what + "a window was not released, or not read-only");
    if (windowsMax > 1 || windowsMade > 3)
        fail(what + "more than one window at a time, or more than three");
}

void checkAnswer(const char *family, int answer, int expected, const std::vector<uint8_t> &map) {
    if (expected == -2 || answer == expected)
        return;
    fail(std::string(family) + " lookup in a map of " + std::to_string(map.size()) + " bytes (" +
         (oracleSound(map.data(), map.size()) ? "sound" : "not sound") + "): answer " +
         std::to_string(answer) + ", the plain reader says " + std::to_string(expected));
}

// checkMap against the plain reader; on a sound map, the tool's ranges against it too.
void checkTool(const std::vector<uint8_t> &map, uint32_t host, const uint8_t *addr6) {
    std::string problem;
    int sound = oracleSound(map.data(), map.size());
    if (checkMap(map.data(), map.size(), &problem) != sound)
        fail("the map tool's check and the plain check disagree (tool: " +
             (problem.empty() ? std::string("sound") : problem) + ")");
    if (!sound)
        return;
    RangeList ranges = mapRanges(map.data(), map.size());
    if (rangesContain(ranges, host) != oracleLookup(map.data(), map.size(), host))
        fail("the tool's IPv4 ranges and the plain reader disagree");
    Range6List ranges6 = mapRanges6(map.data(), map.size());
    if (rangesContain6(ranges6, addr6FromBytes(addr6)) !=
        oracleLookup6(map.data(), map.size(), addr6))
        fail("the tool's IPv6 ranges and the plain reader disagree");
}

} // namespace

extern "C" void *__wrap_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    void *start = __real_mmap(addr, length, prot, flags, fd, offset);
    if (counting && start != MAP_FAILED) {
        windowsOpen++;
        windowsMade++;
        if (windowsOpen > windowsMax)
            windowsMax = windowsOpen;
        if (length > largestWindow)
            largestWindow = length;
        if (prot != PROT_READ)
            windowFault = 1;
    }
    return start;
}

extern "C" int __wrap_munmap(void *addr, size_t length) {
    int result = __real_munmap(addr, length);
    if (counting) {
        if (result != 0)
            windowFault = 1;
        windowsOpen--;
    }
    return result;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    mapFd = memfd_create("lookup-fuzz-map", MFD_CLOEXEC);
    if (mapFd < 0)
        fail("memfd_create");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < headerSize)
        return 0;
    uint8_t settings = data[0];
    const uint8_t *a4 = data + 4;
    uint32_t host = (uint32_t)a4[0] << 24 | (uint32_t)a4[1] << 16 | (uint32_t)a4[2] << 8 | a4[3];
    const uint8_t *a6 = data + 8;
    std::vector<uint8_t> map(data + headerSize, data + size);
    if (settings & 1)
        fitTrailer(map, settings, data + 1);
    if (settings & 4)
        orderPart(map);
    putMap(map);

    // A position the lookups must not move.
    off_t position = (off_t)(map.size() / 2);
    if (lseek(mapFd, position, SEEK_SET) != position)
        fail("lseek");

    struct in_addr addr;
    addr.s_addr = htonl(host);
    startCounting();
    int answer = lookupMap(mapFd, addr);
    counting = 0;
    checkConduct("IPv4", answer, position);
    size_t page = (size_t)getpagesize();
    if (largestWindow > (oracleBitmapSize + page - 1) / page * page + page)
        fail("IPv4 lookup: a window larger than a bitmap's pages");
    checkAnswer("IPv4", answer, oracleLookup(map.data(), map.size(), host), map);

    struct in6_addr addr6;
    memcpy(addr6.s6_addr, a6, 16);
    startCounting();
    answer = lookupMap6(mapFd, addr6);
    counting = 0;
    checkConduct("IPv6", answer, position);
    checkAnswer("IPv6", answer, oracleLookup6(map.data(), map.size(), a6), map);

    checkTool(map, host, a6);
    return 0;
}
