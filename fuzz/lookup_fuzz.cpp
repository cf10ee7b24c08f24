// Fuzz target: lookupMap on arbitrary map bytes and an arbitrary address.
//
// Input: four bytes of address (in the order of the dotted form), then the map's
// bytes, which go into a memory file. lookupMap must never crash, must answer only
// -1, 0 or 1, must leave the file position alone and must release every window it
// maps (one at a time, at most three, none larger than a bitmap's pages). Along the
// path that the address takes through the map, it must answer what a plain
// in-memory reader answers; on a map whose every reachable piece lies inside the
// file, that is the whole answer. That format check is done twice, here and by the
// map tool's checkMap, and the two must agree.
//
// mmap and munmap are wrapped at link time (--wrap) so that the windows can be
// counted; outside a lookup the wrappers pass straight through.
#include "lookup.h"
#include "mapread.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

extern "C" void *__real_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
extern "C" int __real_munmap(void *addr, size_t length);

namespace {

const size_t tableSize = 1024;
const size_t bitmapSize = 8192;

// Window bookkeeping, active only while lookupMap runs.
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

int32_t entryAt(const uint8_t *map, size_t at) {
    uint32_t v = (uint32_t)map[at] | (uint32_t)map[at + 1] << 8 | (uint32_t)map[at + 2] << 16 |
                 (uint32_t)map[at + 3] << 24;
    int32_t entry;
    memcpy(&entry, &v, sizeof entry);
    return entry;
}

// 1 when length bytes at offset lie inside a map of size bytes.
int inside(size_t size, int64_t offset, size_t length) {
    return offset >= 0 && (uint64_t)offset + length <= size;
}

// The plain reader: follows the entries for host through the bytes in memory.
// Answers 1 or 0, -1 when a piece on the way lies outside the map, and -2 when
// an entry on the way is below -1 (not an offset; what it means is not fixed).
int referenceLookup(const uint8_t *map, size_t size, uint32_t host) {
    if (!inside(size, 0, tableSize))
        return -1;
    int32_t entry = entryAt(map, 4 * (host >> 24));
    if (entry == -1 || entry == 0)
        return entry == -1;
    if (entry < -1)
        return -2;
    if (!inside(size, entry, tableSize))
        return -1;
    entry = entryAt(map, entry + 4 * ((host >> 16) & 0xff));
    if (entry == -1 || entry == 0)
        return entry == -1;
    if (entry < -1)
        return -2;
    if (!inside(size, entry, bitmapSize))
        return -1;
    uint32_t n = host & 0xffff;
    return map[entry + n / 8] & (0x80 >> (n % 8)) ? 1 : 0;
}

// 1 when the table of 1024 bytes at offset holds only -1, 0 and offsets of
// pieces of length bytes that lie inside the map.
int tableSound(const uint8_t *map, size_t size, size_t offset, size_t length) {
    for (size_t i = 0; i < 256; i++) {
        int32_t entry = entryAt(map, offset + 4 * i);
        if (entry == -1 || entry == 0)
            continue;
        if (entry < -1 || !inside(size, entry, length))
            return 0;
    }
    return 1;
}

uint64_t little64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The IPv6 part of a map whose last 40 bytes begin with its magic, checked as the
// format describes it: the trailer's fields agree with the file, the ranges are
// sorted, disjoint and do not touch, and each fence is the first address of its
// block. Answers 1 and sets *partOffset, or 0.
int part6Sound(const uint8_t *map, size_t size, size_t *partOffset) {
    const uint8_t *t = map + size - 40;
    uint32_t version = (uint32_t)entryAt(t, 8);
    uint32_t perBlock = (uint32_t)entryAt(t, 12);
    uint64_t offset = little64(t + 16), length = little64(t + 24), n = little64(t + 32);
    if (version != 1 || perBlock == 0 || n == 0 || offset < tableSize)
        return 0;
    if (offset > size - 40 || length != size - 40 - offset)
        return 0;
    uint64_t fences = n / perBlock + (n % perBlock != 0);
    if (n > length / 32 || (length - 32 * n) / 16 != fences || (length - 32 * n) % 16 != 0)
        return 0;
    const uint8_t *part = map + offset;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t *r = part + 32 * i;
        if (memcmp(r, r + 16, 16) > 0)
            return 0;
        if (i == 0)
            continue;
        // The previous last plus one must stay below this first: no overlap, no touch.
        uint8_t next[16];
        memcpy(next, r - 16, 16);
        int carry = 1;
        for (int b = 15; b >= 0 && carry; b--)
            carry = ++next[b] == 0;
        if (carry || memcmp(next, r, 16) >= 0)
            return 0;
    }
    for (uint64_t j = 0; j < fences; j++)
        if (memcmp(part + 32 * n + 16 * j, part + 32 * j * perBlock, 16) != 0)
            return 0;
    *partOffset = (size_t)offset;
    return 1;
}

// The format check: every piece that an entry names lies wholly inside the IPv4
// structure, which is the whole map or, with an IPv6 part, what lies before it.
int mapSound(const uint8_t *map, size_t size) {
    if (size >= tableSize + 40 && memcmp(map + size - 40, "KELVARN6", 8) == 0 &&
        !part6Sound(map, size, &size))
        return 0;
    if (!inside(size, 0, tableSize) || !tableSound(map, size, 0, tableSize))
        return 0;
    for (size_t i = 0; i < 256; i++) {
        int32_t entry = entryAt(map, 4 * i);
        if (entry > 0 && !tableSound(map, size, entry, bitmapSize))
            return 0;
    }
    return 1;
}

void putMap(const uint8_t *map, size_t size) {
    if (ftruncate(mapFd, 0) != 0)
        fail("ftruncate");
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(mapFd, map + done, size - done, done);
        if (n <= 0)
            fail("pwrite");
        done += n;
    }
}

int countedLookup(uint32_t host) {
    struct in_addr a;
    a.s_addr = htonl(host);
    counting = 1;
    windowsOpen = windowsMax = windowsMade = 0;
    largestWindow = 0;
    windowFault = 0;
    int answer = lookupMap(mapFd, a);
    counting = 0;
    return answer;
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
    if (size < 4)
        return 0;
    uint32_t host =
        (uint32_t)data[0] << 24 | (uint32_t)data[1] << 16 | (uint32_t)data[2] << 8 | data[3];
    const uint8_t *map = data + 4;
    size_t mapSize = size - 4;
    putMap(map, mapSize);

    // A position the lookup must not move.
    off_t position = (off_t)(mapSize / 2);
    if (lseek(mapFd, position, SEEK_SET) != position)
        fail("lseek");

    int answer = countedLookup(host);
    if (answer < -1 || answer > 1)
        fail("answer outside -1, 0, 1");
    if (lseek(mapFd, 0, SEEK_CUR) != position)
        fail("the file position moved");
    if (windowsOpen != 0 || windowFault)
        fail("a window was not released, or not read-only");
    if (windowsMax > 1 || windowsMade > 3)
        fail("more than one window at a time, or more than three");
    size_t page = (size_t)getpagesize();
    if (largestWindow > (bitmapSize + page - 1) / page * page + page)
        fail("a window larger than a bitmap's pages");

    std::string problem;
    if (checkMap(map, mapSize, &problem) != mapSound(map, mapSize))
        fail("the map tool's check and the plain check disagree (tool: " +
             (problem.empty() ? std::string("sound") : problem) + ")");

    int expected = referenceLookup(map, mapSize, host);
    if (expected == -2)
        return 0;
    if (answer != expected) {
        fprintf(stderr,
                "lookup_fuzz: address %u.%u.%u.%u, map of %zu bytes (%s): answer %d, "
                "reader says %d\n",
                data[0], data[1], data[2], data[3], mapSize,
                mapSound(map, mapSize) ? "sound" : "not sound", answer, expected);
        abort();
    }
    return 0;
}
