// Fuzz target: lookupMap6 on arbitrary map bytes and an arbitrary IPv6 address.
//
// Input: sixteen bytes of address (network byte order), then the map's bytes, which go
// into a memory file. lookupMap6 must never crash, must answer only -1, 0 or 1, must
// leave the file position alone, must release every window it maps (one at a time, at
// most three) and, where the fences and ranges are in order, must answer what a plain
// in-memory reader of the IPv6 part answers.
// The reader below follows the format on its own, by linear scans, apart from the
// module's header: it is the oracle.
//
// mmap and munmap are wrapped at link time (--wrap) so that the windows can be
// counted; outside a lookup the wrappers pass straight through.
#include "lookup.h"

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" void *__real_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
extern "C" int __real_munmap(void *addr, size_t length);

namespace {

int counting;
int windowsOpen;
int windowsMax;
int windowsMade;
int windowFault;

int mapFd = -1;

void fail(const char *what) {
    fprintf(stderr, "lookup6_fuzz: %s\n", what);
    abort();
}

uint64_t little(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// 1 when the count addresses of stride bytes from p never go down.
int ascending(const uint8_t *p, uint64_t count, size_t stride) {
    for (uint64_t i = 1; i < count; i++)
        if (memcmp(p + (i - 1) * stride, p + i * stride, 16) > 0)
            return 0;
    return 1;
}

// The plain reader of the IPv6 part: 1 or 0, -1 when the part does not fit its file,
// and -2 when the fences or the ranges' first addresses are out of order (a search in
// them then has no one right answer).
int referenceLookup(const uint8_t *map, size_t size, const uint8_t *a) {
    if (size < 1024 + 40)
        return 0;
    const uint8_t *t = map + size - 40;
    if (memcmp(t, "KELVARN6", 8) != 0)
        return 0;
    uint64_t version = little(t + 8, 4), per = little(t + 12, 4);
    uint64_t part = little(t + 16, 8), length = little(t + 24, 8), n = little(t + 32, 8);
    if (version != 1 || per == 0 || n == 0 || part < 1024)
        return -1;
    uint64_t end = size - 40;
    if (part > end || length != end - part || n > length / 32)
        return -1;
    uint64_t fences = (n + per - 1) / per;
    if (length != 32 * n + 16 * fences)
        return -1;
    const uint8_t *ranges = map + part;
    const uint8_t *fence = ranges + 32 * n;
    if (!ascending(fence, fences, 16) || !ascending(ranges, n, 32))
        return -2;
    uint64_t j = 0;
    int below = 1;
    for (uint64_t i = 0; i < fences; i++) {
        if (memcmp(fence + 16 * i, a, 16) <= 0) {
            j = i;
            below = 0;
        }
    }
    if (below)
        return 0;
    uint64_t first = j * per;
    uint64_t last = first + per < n ? first + per : n;
    if (memcmp(ranges + 32 * first, fence + 16 * j, 16) != 0)
        return -1;
    uint64_t r = first;
    for (uint64_t i = first; i < last; i++)
        if (memcmp(ranges + 32 * i, a, 16) <= 0)
            r = i;
    const uint8_t *range = ranges + 32 * r;
    if (memcmp(range, range + 16, 16) > 0)
        return -1;
    return memcmp(a, range + 16, 16) <= 0 ? 1 : 0;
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

} // namespace

extern "C" void *__wrap_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    void *start = __real_mmap(addr, length, prot, flags, fd, offset);
    if (counting && start != MAP_FAILED) {
        windowsOpen++;
        windowsMade++;
        if (windowsOpen > windowsMax)
            windowsMax = windowsOpen;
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
    mapFd = memfd_create("lookup6-fuzz-map", MFD_CLOEXEC);
    if (mapFd < 0)
        fail("memfd_create");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 16)
        return 0;
    struct in6_addr a;
    memcpy(a.s6_addr, data, 16);
    const uint8_t *map = data + 16;
    size_t mapSize = size - 16;
    putMap(map, mapSize);

    off_t position = (off_t)(mapSize / 2);
    if (lseek(mapFd, position, SEEK_SET) != position)
        fail("lseek");
    counting = 1;
    windowsOpen = windowsMax = windowsMade = windowFault = 0;
    int answer = lookupMap6(mapFd, a);
    counting = 0;
    if (answer < -1 || answer > 1)
        fail("answer outside -1, 0, 1");
    if (lseek(mapFd, 0, SEEK_CUR) != position)
        fail("the file position moved");
    if (windowsOpen != 0 || windowFault)
        fail("a window was not released, or not read-only");
    if (windowsMax > 1 || windowsMade > 3)
        fail("more than one window at a time, or more than three");
    int expected = referenceLookup(map, mapSize, data);
    if (expected != -2 && answer != expected) {
        fprintf(stderr, "lookup6_fuzz: map of %zu bytes: answer %d, reader says %d\n", mapSize,
                answer, expected);
        abort();
    }
    return 0;
}
