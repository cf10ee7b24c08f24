// The lookup module: answers whether an address is listed in a block-list map (the
// format is in mapformat.h). An IPv4 lookup follows the three levels of the IPv4
// structure, an IPv6 lookup reads the trailer, then the fences, then the one block of
// ranges that can hold the address. Either maps at most three small read-only windows,
// releasing each before the next, so that its cost does not depend on the size of the
// map.
//
// lookupMapFile and lookupMaps serve callers that hold the address as text and maps
// as names; they report to the system log (without openlog, so under the program's
// name at facility user) and never on standard error.
#include "lookup.h"
#include "gatefacts.h"
#include "mapformat.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

// lookupMapFile checks its pointer arguments with assert, and those checks must stop
// the process in every build, NDEBUG included: a null argument is a caller's bug that
// must not pass as an ordinary -1. <assert.h> defines assert afresh on each inclusion
// according to NDEBUG at that point, so it is taken here with NDEBUG cleared; the
// failure is then reported by the C library on standard error like any assertion.
#ifdef NDEBUG
#undef NDEBUG
#include <assert.h>
#define NDEBUG 1
#else
#include <assert.h>
#endif

namespace {

// The size check cannot see a map that is cut short in place after it (a list
// producer that rewrites the file instead of renaming a new one over it); reading
// the window then raises SIGBUS. Every walk runs under guardedWalk, whose handler
// jumps back out of the read, so that the window is released and the answer is -1.
//
// Several threads may walk at once. Each has its own jump buffer and its own record
// of the window it is reading, so that a fault returns to the thread that took it.
// The disposition of SIGBUS is the process's: the first walker to arrive installs
// the handler and keeps what it replaced, the last to leave puts that back. A
// SIGBUS that no walk caused is passed on to the replaced disposition.
// The module is linked into executables, whose thread-local values sit in the
// static TLS block, so that the handler reaches them without allocating.
thread_local sigjmp_buf faultJump;
thread_local void *volatile faultWindow;
thread_local volatile size_t faultLength;
// Set while this thread walks with SIGBUS unblocked that its caller had blocked; a
// SIGBUS sent to it meanwhile is held back in faultDeferred and sent again, into
// the caller's mask, when the walk is over.
thread_local volatile int faultCallerBlocked;
thread_local volatile int faultDeferred;

// The count of walkers and the disposition swap are kept under a spin lock rather
// than a mutex: it is held only around one sigaction call, and costs the
// single-threaded gate next to nothing.
bool guardBusy;
int guardWalkers;             // threads inside guardedWalk, under guardBusy
struct sigaction callerFault; // the disposition the guard replaced

// Maps the whole pages of fd that cover length bytes from offset. On success
// *length becomes the mapped length and *delta the position of offset in the mapping.
void *my_mmap(int fd, int32_t *length, int32_t offset, int32_t *delta) {
    int32_t pagesize = getpagesize();
    *delta = offset % pagesize;
    off_t base = offset - *delta;
    int64_t want = (int64_t)*delta + *length;
    *length = (int32_t)((want + pagesize - 1) / pagesize * pagesize);
    void *start = mmap(NULL, *length, PROT_READ, MAP_SHARED, fd, base);
    if (start == MAP_FAILED) {
        perror("mmap()");
        return NULL;
    }
    return start;
}

// The size of the map open on fd, or -1 when fd is not a regular file, whose size says
// nothing: the one place where a walk learns the file's size.
int64_t regularSize(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

// The open map of an IPv6 walk: its descriptor and regularSize.
struct MapView {
    int fd;
    int64_t size;
};

// Maps the whole pages of fd that cover length bytes from an offset of any size, for
// the IPv6 part, which may lie beyond what my_mmap's offsets reach. On success
// *mapped is the mapped length and *delta the position of offset in the mapping.
void *mapWide(int fd, uint64_t offset, uint64_t length, size_t *mapped, uint64_t *delta) {
    uint64_t pageMask = (uint64_t)getpagesize() - 1;
    *delta = offset & pageMask;
    *mapped = (size_t)((*delta + length + pageMask) & ~pageMask);
    void *start = mmap(NULL, *mapped, PROT_READ, MAP_SHARED, fd, (off_t)(offset - *delta));
    if (start == MAP_FAILED) {
        perror("mmap()");
        return NULL;
    }
    return start;
}

// Maps the window holding the piece of length bytes at offset and returns where the
// piece begins; faultWindow names the window until closePiece releases it. A window
// of the IPv6 part (six) is mapped by mapWide; one of the IPv4 structure by my_mmap,
// level (1 to 3) naming it in the line "failed level my_mmap()" that goes to standard
// output when it cannot be mapped. Returns NULL when the piece lies outside the
// file (size below 0 stands for a descriptor that is not a regular file) or cannot be
// mapped. The family is a template argument, so that each walk has its own copy
// without the test.
template <int six>
const unsigned char *openPiece(int fd, int64_t size, uint64_t offset, uint64_t length, int level) {
    if (size >= 0 && !pieceInFile((uint64_t)size, offset, length))
        return NULL;
    void *start;
    size_t mapped;
    uint64_t delta;
    if (six) {
        start = mapWide(fd, offset, length, &mapped, &delta);
        if (start == NULL)
            return NULL;
    } else {
        int32_t windowDelta = 0;
        int32_t windowLength = (int32_t)length;
        start = my_mmap(fd, &windowLength, (int32_t)offset, &windowDelta);
        if (start == NULL) {
            printf("failed %d my_mmap()\n", level);
            return NULL;
        }
        mapped = (size_t)windowLength;
        delta = (uint64_t)windowDelta;
    }
    faultWindow = start;
    faultLength = mapped;
    // No read of the window may be moved before the handler knows it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return (const unsigned char *)start + delta;
}

// Releases the window that openPiece mapped.
void closePiece() {
    // Nor after the handler stops knowing it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    void *start = faultWindow;
    faultWindow = NULL;
    munmap(start, faultLength);
}

// Reads entry index of the table at offset into *entry. Returns 0, or -1 as openPiece.
int readTableEntry(int fd, int64_t size, int32_t offset, int index, int level, int32_t *entry) {
    const unsigned char *table = openPiece<0>(fd, size, (uint32_t)offset, mapTableSize, level);
    if (table == NULL)
        return -1;
    *entry = decodeEntry(table + 4 * index);
    closePiece();
    return 0;
}

// Answers bit n (third octet * 256 + fourth) of the bitmap at offset: 1 or 0, or -1
// as openPiece.
int readBitmapBit(int fd, int64_t size, int32_t offset, int n) {
    const unsigned char *bits = openPiece<0>(fd, size, (uint32_t)offset, mapBitmapSize, 3);
    if (bits == NULL)
        return -1;
    int bit = bits[n / 8] & (0x80 >> (n % 8)) ? 1 : 0;
    closePiece();
    return bit;
}

// What a first- or second-level entry that is not an offset answers for its whole
// block: -1 lists it, 0 lists nothing, and anything below -1 is no entry of a map.
int blockAnswer(int32_t entry) {
    if (entry == -1)
        return 1;
    return entry == 0 ? 0 : -1;
}

// Follows the three levels for the address host (first octet most significant).
int walkMap(int fd, uint32_t host) {
    int64_t size = regularSize(fd);
    int32_t entry = 0;
    if (readTableEntry(fd, size, 0, host >> 24, 1, &entry) != 0)
        return -1;
    if (entry <= 0)
        return blockAnswer(entry);
    if (readTableEntry(fd, size, entry, (host >> 16) & 0xff, 2, &entry) != 0)
        return -1;
    if (entry <= 0)
        return blockAnswer(entry);
    return readBitmapBit(fd, size, entry, host & 0xffff);
}

// Hands a SIGBUS that no walk caused to the disposition the guard replaced: a
// handler is called as a plain function; the default action, and an ignored
// signal that a fault raised (which the kernel would not ignore either), end the
// process by the signal as if no guard had been there.
void passOn(int sig, siginfo_t *info, void *context) {
    struct sigaction caller = callerFault;
    if (caller.sa_flags & SA_SIGINFO) {
        caller.sa_sigaction(sig, info, context);
        return;
    }
    if (caller.sa_handler == SIG_IGN && info->si_code <= 0)
        return;
    if (caller.sa_handler != SIG_DFL && caller.sa_handler != SIG_IGN) {
        caller.sa_handler(sig);
        return;
    }
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
}

// A fault raised by this thread's read of a window (si_code above 0: the kernel's,
// not a kill) leaves the read; any other SIGBUS is the caller's.
void onFault(int sig, siginfo_t *info, void *context) {
    if (faultWindow != NULL && info->si_code > 0)
        siglongjmp(faultJump, 1);
    if (faultCallerBlocked && info->si_code <= 0) {
        faultDeferred = 1;
        return;
    }
    passOn(sig, info, context);
}

void lockGuard() {
    while (__atomic_test_and_set(&guardBusy, __ATOMIC_ACQUIRE))
        sched_yield();
}

void unlockGuard() {
    __atomic_clear(&guardBusy, __ATOMIC_RELEASE);
}

// The handler's disposition and the set holding SIGBUS alone, made once, by the
// first walker, under the lock.
struct sigaction guardAction;
sigset_t busOnly;
int guardReady;

void prepareGuard() {
    // SA_NODEFER leaves SIGBUS unblocked after the jump out of the handler, so the
    // jump need not restore a mask.
    memset(&guardAction, 0, sizeof guardAction);
    guardAction.sa_sigaction = onFault;
    guardAction.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&guardAction.sa_mask);
    sigemptyset(&busOnly);
    sigaddset(&busOnly, SIGBUS);
    guardReady = 1;
}

// Installs the handler for the first walker; -1 when it cannot be installed.
inline int enterGuard() {
    int result = 0;
    lockGuard();
    if (!guardReady)
        prepareGuard();
    if (guardWalkers == 0)
        result = sigaction(SIGBUS, &guardAction, &callerFault) == 0 ? 0 : -1;
    if (result == 0)
        guardWalkers++;
    unlockGuard();
    return result;
}

// Puts the replaced disposition back when the last walker leaves.
inline void leaveGuard() {
    lockGuard();
    if (--guardWalkers == 0)
        sigaction(SIGBUS, &callerFault, NULL);
    unlockGuard();
}

// Runs walk(fd, key) with SIGBUS caught: a fault while a window is being read
// releases that window and makes the answer -1. SIGBUS is unblocked for the walk,
// since a fault that finds it blocked ends the process whatever the disposition,
// and the caller's mask is put back afterwards, so that a program started after
// the lookup inherits exactly the mask and disposition that the caller had. The walk
// is a template argument, so that each lookup calls its own walk directly.
template <int (*walk)(int fd, const void *key)> int guardedWalk(int fd, const void *key) {
    if (enterGuard() != 0)
        return -1;
    sigset_t callerMask;
    faultWindow = NULL;
    faultDeferred = 0;
    faultCallerBlocked = 1;
    if (pthread_sigmask(SIG_UNBLOCK, &busOnly, &callerMask) != 0)
        sigemptyset(&callerMask);
    faultCallerBlocked = sigismember(&callerMask, SIGBUS);
    volatile int answer = -1;
    if (sigsetjmp(faultJump, 0) == 0) {
        answer = walk(fd, key);
    } else if (faultWindow != NULL) {
        munmap(faultWindow, faultLength);
        faultWindow = NULL;
    }
    if (faultCallerBlocked)
        pthread_sigmask(SIG_SETMASK, &callerMask, NULL);
    faultCallerBlocked = 0;
    leaveGuard();
    if (faultDeferred)
        raise(SIGBUS);
    return answer;
}

int walkAddress(int fd, const void *key) {
    return walkMap(fd, *(const uint32_t *)key);
}

// Answers 1 when the address stored at p is at most a.
inline int atMost(const unsigned char *p, Addr6 a) {
    return addr6FromBytes(p) <= a;
}

// The last of the count (>= 1) entries of stride bytes from p whose leading address is
// at most a, or p itself when there is none (then its address is above a); the entries
// are sorted by their leading address. Each step halves the span without an early exit.
template <size_t stride>
const unsigned char *lastAtMost(const unsigned char *p, uint64_t count, Addr6 a) {
    while (count > 1) {
        uint64_t half = count / 2;
        if (atMost(p + half * stride, a))
            p += half * stride;
        count -= half;
    }
    return p;
}

// Window 1: the trailer. Answers 1 with *t filled when the map has a consistent IPv6
// part, 0 when it has none, -1 when the trailer does not fit the file.
int readTrailer(const MapView *m, MapTrailer *t) {
    const unsigned char *trailer =
        openPiece<1>(m->fd, m->size, (uint64_t)m->size - mapTrailerSize, mapTrailerSize, 0);
    if (trailer == NULL)
        return -1;
    int magic = hasTrailerMagic(trailer);
    if (magic)
        decodeTrailer(trailer, t);
    closePiece();
    if (!magic)
        return 0;
    return trailerFault(t, (uint64_t)m->size) == trailerSound ? 1 : -1;
}

// Window 2: the fences. Answers 1 with *block set to the last block whose first address
// is at most a and that address copied to fence, 0 when a lies below every range.
int findBlock(const MapView *m, const MapTrailer *t, Addr6 a, uint64_t *block,
              unsigned char *fence) {
    uint64_t fences = trailerFences(t);
    uint64_t at = t->partOffset + t->ranges * mapRangeSize;
    const unsigned char *fenceList = openPiece<1>(m->fd, m->size, at, fences * mapFenceSize, 0);
    if (fenceList == NULL)
        return -1;
    const unsigned char *last = lastAtMost<mapFenceSize>(fenceList, fences, a);
    int found = atMost(last, a);
    if (found) {
        *block = (uint64_t)(last - fenceList) / mapFenceSize;
        memcpy(fence, last, mapFenceSize);
    }
    closePiece();
    return found;
}

// Window 3: the block's ranges. Answers whether the address key lies in the last range
// of the block that begins at or below it; -1 when the block does not begin at its
// fence or that range ends before it begins.
int searchBlock(const MapView *m, const MapTrailer *t, uint64_t block, const unsigned char *key,
                const unsigned char *fence) {
    uint64_t first = block * t->blockRanges;
    uint64_t left = t->ranges - first;
    uint64_t count = left < t->blockRanges ? left : t->blockRanges;
    const unsigned char *ranges =
        openPiece<1>(m->fd, m->size, t->partOffset + first * mapRangeSize, count * mapRangeSize, 0);
    if (ranges == NULL)
        return -1;
    int answer = -1;
    if (compareAddr6(ranges, fence) == 0) {
        const unsigned char *range = lastAtMost<mapRangeSize>(ranges, count, addr6FromBytes(key));
        Addr6 last = addr6FromBytes(range + 16);
        if (atMost(range, last))
            answer = atMost(key, last);
    }
    closePiece();
    return answer;
}

// Follows the trailer, the fences and one block for the address at key (16 bytes in
// network byte order). A file too short for a trailer has no IPv6 part. Everything it
// calls in this module is compiled into it (flatten): the three windows then cost what
// they cost when each step was written out here.
__attribute__((flatten)) int walkMap6(int fd, const unsigned char *key) {
    MapView m = {fd, regularSize(fd)};
    if (m.size < 0)
        return -1;
    if ((uint64_t)m.size < (uint64_t)mapTableSize + mapTrailerSize)
        return 0;
    MapTrailer t;
    int found = readTrailer(&m, &t);
    if (found != 1)
        return found;
    uint64_t block = 0;
    unsigned char fence[mapFenceSize];
    found = findBlock(&m, &t, addr6FromBytes(key), &block, fence);
    if (found != 1)
        return found;
    return searchBlock(&m, &t, block, key, fence);
}

// The IPv6 walk in the form guardedWalk takes: key points at the 16 bytes.
int walkAddress6(int fd, const void *key) {
    return walkMap6(fd, (const unsigned char *)key);
}

} // namespace

int lookupMap(int fd, struct in_addr addr) {
    uint32_t host = ntohl(addr.s_addr);
    return guardedWalk<walkAddress>(fd, &host);
}

int lookupMap6(int fd, struct in6_addr addr) {
    return guardedWalk<walkAddress6>(fd, addr.s6_addr);
}

namespace {

// Answers 1 when name holds only letters and digits, so that it cannot leave the
// current directory or name a hidden or special file. The byte is widened as
// unsigned: isalnum is undefined for the negative values of bytes above 127.
int plainName(const char *name) {
    for (const char *p = name; *p != '\0'; p++)
        if (!isalnum((unsigned char)*p))
            return 0;
    return 1;
}

// Opens a map as the gate does (gatefacts.h): a FIFO does not hold the lookup up.
int openMap(const char *name) {
    return open(name, gateOpenFlags);
}

// Reports the answer of one map of the list: a hit to the system log (and with
// verbose on standard output), a miss only with verbose, a failure as a warning.
void reportListed(int answer, const char *name, const char *ip, int verbose) {
    if (answer == 1) {
        syslog(LOG_INFO, "lookupMaps(): IP %s is on block list %s", ip, name);
        if (verbose)
            printf("lookupMaps(): IP %s is on block list %s\n", ip, name);
        return;
    }
    if (answer == 0) {
        if (verbose)
            printf("lookupMaps(): IP %s is NOT on block list %s\n", ip, name);
        return;
    }
    syslog(LOG_WARNING, "lookupMaps(): lookupMap() returned: %d", answer);
}

// Looks ip up in the map name inside the current directory, counting a hit in *hits.
// Returns 0 to go on with the next name, -1 when the lookup itself failed and the
// walk must stop. A map that cannot be opened or examined is skipped.
int lookupListed(const char *name, const char *ip, struct in_addr addr, int verbose, int *hits) {
    int fd = openMap(name);
    if (fd < 0) {
        syslog(LOG_DEBUG, "lookupMaps(): failed to open map [%s]: %s", name, strerror(errno));
        return 0;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        syslog(LOG_WARNING, "lookupMaps(): fstat(%s): %s", name, strerror(errno));
        close(fd);
        return 0;
    }
    int answer = lookupMap(fd, addr);
    reportListed(answer, name, ip, verbose);
    close(fd);
    if (answer == 1)
        (*hits)++;
    return answer == 0 || answer == 1 ? 0 : -1;
}

// Returns to the directory saved before the walk; -1 (and a log line) when it is gone.
int restoreOldpath(const char *oldpath) {
    if (chdir(oldpath) == 0)
        return 0;
    syslog(LOG_ERR, "lookupMaps(): could not chdir back to oldpath");
    return -1;
}

} // namespace

int lookupMapFile(const char *filename, const char *ip) {
    assert(filename != NULL);
    assert(ip != NULL);
    struct in_addr addr;
    if (inet_aton(ip, &addr) == 0) {
        syslog(LOG_WARNING, "lookupMapFile(): %s is not a valid IP address", ip);
        return -1;
    }
    if (!plainName(filename)) {
        syslog(LOG_ERR, "lookupMapFile(): Invalid chars in filename");
        return -1;
    }
    int fd = openMap(filename);
    if (fd < 0) {
        syslog(LOG_ERR, "lookupMapFile(): Unable to open [%s]: %s", filename, strerror(errno));
        return -1;
    }
    int answer = lookupMap(fd, addr);
    close(fd);
    return answer;
}

int lookupMaps(const char *dir, const char *list, const char *ip, int verbose) {
    struct in_addr addr;
    if (inet_aton(ip, &addr) == 0) {
        syslog(LOG_WARNING, "lookupMaps(): %s is not a valid IP address", ip);
        return -1;
    }
    // The walk cuts the list into names in place, and the caller's text is const.
    char *names = strdup(list);
    if (names == NULL) {
        syslog(LOG_ERR, "lookupMaps(): Out of memory");
        return -1;
    }
    char oldpath[4096];
    if (getcwd(oldpath, sizeof oldpath) == NULL) {
        syslog(LOG_ERR, "lookupMaps(): could not determine cwd");
        free(names);
        return -1;
    }
    if (chdir(dir) != 0) {
        syslog(LOG_ERR, "lookupMaps(): could not chdir to map dir");
        if (verbose)
            puts("lookupMaps(): could not chdir to map dir");
        free(names);
        return -1;
    }
    int hits = 0;
    char *name = names;
    for (;;) {
        char *comma = strchr(name, ',');
        if (comma != NULL)
            *comma = '\0';
        if (lookupListed(name, ip, addr, verbose, &hits) != 0) {
            free(names);
            restoreOldpath(oldpath);
            return -1;
        }
        if (comma == NULL)
            break;
        name = comma + 1;
    }
    free(names);
    if (restoreOldpath(oldpath) != 0)
        return -1;
    return hits > 0 ? 1 : 0;
}
