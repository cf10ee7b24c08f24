// Writing block-list maps in the format of src/mapformat.h. The writer's own choices:
// every distinct second-level table and then every distinct bitmap follow the
// first-level table, each in the order of the first address that uses it; pieces with
// the same content are stored once, so the same set always gives the same, smallest
// bytes; IPv6 ranges, when there are any, go in blocks of mapDefaultBlockRanges.
//
// Bitmaps are never held all at once: a /16's content is identified by the ranges that
// fall in it (settled ranges are canonical, so equal clipped ranges mean equal bits),
// and each distinct bitmap is drawn into one scratch buffer just before it is written.
#include "mapwrite.h"
#include "mapformat.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Where the ranges of one partly listed /16 begin in the settled list.
struct BitmapSource {
    uint32_t block;
    size_t start;
};

// The layout of a map: first-level entries and second-level tables hold -1, 0, or
// piece numbers (table t is stored as t + 1, bitmap b as -(b + 2)) until offsets are known.
struct MapPlan {
    int32_t top[256];
    std::vector<std::vector<int32_t>> tables;
    std::vector<BitmapSource> bitmaps;
};

// The part of range r inside the /16 at base, relative to base.
void clipToBlock(const AddrRange &r, uint32_t base, uint32_t *from, uint32_t *to) {
    *from = r.first > base ? r.first - base : 0;
    *to = r.last < base + 0xffff ? r.last - base : 0xffff;
}

// Answers 1 when the ranges from index a in block x and from index b in block y
// cover the same positions of their /16s.
int sameContent(const RangeList &ranges, size_t a, uint32_t x, size_t b, uint32_t y) {
    uint32_t xBase = x << 16, yBase = y << 16;
    for (;;) {
        int aIn = a < ranges.size() && ranges[a].first <= xBase + 0xffff;
        int bIn = b < ranges.size() && ranges[b].first <= yBase + 0xffff;
        if (!aIn || !bIn)
            return aIn == bIn;
        uint32_t af, at, bf, bt;
        clipToBlock(ranges[a], xBase, &af, &at);
        clipToBlock(ranges[b], yBase, &bf, &bt);
        if (af != bf || at != bt)
            return 0;
        a++;
        b++;
    }
}

uint64_t mixHash(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdull;
}

// The code of /16 block (its second-level entry in the plan), with *cursor the first
// settled range that does not end before the block.
int32_t planBlock(const RangeList &ranges, uint32_t block, size_t *cursor, MapPlan &plan,
                  std::unordered_multimap<uint64_t, uint32_t> &seen) {
    uint32_t base = block << 16;
    uint32_t top = base + 0xffff;
    size_t i = *cursor;
    while (i < ranges.size() && ranges[i].last < base)
        i++;
    *cursor = i;
    if (i == ranges.size() || ranges[i].first > top)
        return 0;
    if (ranges[i].first <= base && ranges[i].last >= top)
        return -1;
    uint64_t h = 0;
    for (size_t j = i; j < ranges.size() && ranges[j].first <= top; j++) {
        uint32_t from, to;
        clipToBlock(ranges[j], base, &from, &to);
        h = mixHash(h, (uint64_t)from << 16 | to);
    }
    auto match = seen.equal_range(h);
    for (auto it = match.first; it != match.second; ++it) {
        const BitmapSource &s = plan.bitmaps[it->second];
        if (sameContent(ranges, s.start, s.block, i, block))
            return -(int32_t)it->second - 2;
    }
    uint32_t id = (uint32_t)plan.bitmaps.size();
    plan.bitmaps.push_back(BitmapSource{block, i});
    seen.emplace(h, id);
    return -(int32_t)id - 2;
}

// How many /16s from block on, up to the end of its /8, take one code without a
// bitmap: with r the first settled range that does not end before block (none when
// cursor is at the end), the blocks before r's first one are empty (*code 0) and the
// blocks that r covers whole are full (*code -1). Answers 0 when block is partly
// listed.
uint32_t plainBlocks(const RangeList &ranges, size_t cursor, uint32_t block, int32_t *code) {
    uint32_t end = (block | 0xff) + 1;
    if (cursor == ranges.size()) {
        *code = 0;
        return end - block;
    }
    const AddrRange &r = ranges[cursor];
    uint32_t firstBlock = r.first >> 16;
    if (firstBlock > block) {
        *code = 0;
        return (firstBlock < end ? firstBlock : end) - block;
    }
    if (r.first > block << 16)
        return 0;
    // r starts at or before block: the blocks up to the last one r reaches the end of.
    uint64_t fullEnd = ((uint64_t)r.last + 1) >> 16;
    *code = -1;
    return fullEnd <= block ? 0 : (uint32_t)((fullEnd < end ? fullEnd : end) - block);
}

void planMap(const RangeList &ranges, MapPlan &plan) {
    std::unordered_multimap<uint64_t, uint32_t> seenBitmaps;
    std::map<std::vector<int32_t>, int32_t> seenTables;
    size_t cursor = 0;
    std::vector<int32_t> codes(256);
    for (uint32_t a = 0; a < 256; a++) {
        // A /8 that no range touches, or that one range covers, needs no look at its
        // 256 /16s: most /8s of a small list are such.
        uint32_t base = a << 24, top = base | 0xffffff;
        while (cursor < ranges.size() && ranges[cursor].last < base)
            cursor++;
        if (cursor == ranges.size() || ranges[cursor].first > top) {
            plan.top[a] = 0;
            continue;
        }
        if (ranges[cursor].first <= base && ranges[cursor].last >= top) {
            plan.top[a] = -1;
            continue;
        }
        // A run of empty or of full /16s takes one step; only partly listed ones are
        // looked into.
        int full = 1, empty = 1;
        uint32_t b = 0;
        while (b < 256) {
            uint32_t block = a << 8 | b;
            while (cursor < ranges.size() && ranges[cursor].last < block << 16)
                cursor++;
            int32_t code;
            uint32_t count = plainBlocks(ranges, cursor, block, &code);
            if (count == 0) {
                code = planBlock(ranges, block, &cursor, plan, seenBitmaps);
                count = 1;
            }
            for (uint32_t i = 0; i < count; i++)
                codes[b + i] = code;
            full = full && code == -1;
            empty = empty && code == 0;
            b += count;
        }
        if (full || empty) {
            plan.top[a] = full ? -1 : 0;
            continue;
        }
        auto found = seenTables.find(codes);
        if (found != seenTables.end()) {
            plan.top[a] = found->second;
            continue;
        }
        plan.tables.push_back(codes);
        plan.top[a] = (int32_t)plan.tables.size();
        seenTables.emplace(codes, plan.top[a]);
    }
}

// Turns a plan code into the entry stored in the file.
int32_t entryOf(int32_t code, size_t tableCount) {
    if (code == -1 || code == 0)
        return code;
    if (code > 0)
        return mapTableSize * code;
    return mapTableSize * (int32_t)(1 + tableCount) + mapBitmapSize * (-code - 2);
}

// Sets the bits of positions from..to (inclusive) of a bitmap.
void setBits(unsigned char *bits, uint32_t from, uint32_t to) {
    while (from <= to && (from & 7) != 0) {
        bits[from >> 3] |= (unsigned char)(0x80 >> (from & 7));
        from++;
    }
    if (from > to)
        return;
    uint32_t wholeEnd = (to + 1) & ~7u;
    if (wholeEnd > from) {
        memset(bits + (from >> 3), 0xff, (wholeEnd - from) >> 3);
        from = wholeEnd;
    }
    for (; from <= to; from++)
        bits[from >> 3] |= (unsigned char)(0x80 >> (from & 7));
}

void drawBitmap(const RangeList &ranges, const BitmapSource &s, unsigned char *bits) {
    memset(bits, 0, mapBitmapSize);
    uint32_t base = s.block << 16;
    for (size_t j = s.start; j < ranges.size() && ranges[j].first <= base + 0xffff; j++) {
        uint32_t from, to;
        clipToBlock(ranges[j], base, &from, &to);
        setBits(bits, from, to);
    }
}

int writeAll(FILE *out, const void *data, size_t size) {
    return fwrite(data, 1, size, out) == size ? 0 : -1;
}

// Writes the IPv6 part of the ranges that walk gives, starting with first, and its
// trailer; partOffset is where the part begins, the size of everything written
// before it. The ranges pass through a small buffer as they come; only the fences,
// one for every block, are kept until the ranges are done.
int writeIPv6Part(Range6 first, Walk6 *walk, uint64_t partOffset, FILE *out) {
    const uint32_t blockRanges = mapDefaultBlockRanges;
    std::vector<Addr6> fences;
    unsigned char buf[16 * 1024];
    size_t used = 0;
    uint64_t count = 0;
    Range6 r = first;
    do {
        if (count % blockRanges == 0)
            fences.push_back(r.first);
        count++;
        addr6ToBytes(r.first, buf + used);
        addr6ToBytes(r.last, buf + used + 16);
        used += mapRangeSize;
        if (used == sizeof buf) {
            if (writeAll(out, buf, used) != 0)
                return -1;
            used = 0;
        }
    } while (nextRange6(walk, &r));
    for (Addr6 fence : fences) {
        addr6ToBytes(fence, buf + used);
        used += mapFenceSize;
        if (used == sizeof buf) {
            if (writeAll(out, buf, used) != 0)
                return -1;
            used = 0;
        }
    }
    MapTrailer t;
    t.version = mapTrailerVersion;
    t.blockRanges = blockRanges;
    t.partOffset = partOffset;
    t.ranges = count;
    t.partLength = t.ranges * mapRangeSize + trailerFences(&t) * mapFenceSize;
    if (writeAll(out, buf, used) != 0)
        return -1;
    unsigned char trailer[mapTrailerSize];
    encodeTrailer(&t, trailer);
    return writeAll(out, trailer, sizeof trailer);
}

// The size in bytes of the IPv4 structure of plan: its tables and bitmaps.
uint64_t structureSize(const MapPlan &plan) {
    return (uint64_t)mapTableSize * (1 + plan.tables.size()) +
           (uint64_t)mapBitmapSize * plan.bitmaps.size();
}

// Answers 1 when an IPv4 structure whose last bitmap is lastBitmap (all zeros when it
// has none) ends in 40 bytes that begin with the trailer's magic: a reader would take
// them for the trailer of a broken IPv6 part and refuse the map. Only a list made to
// draw those bytes into its last bitmap does it; a map without IPv6 ranges then ends
// with 40 zero bytes, which no reader of the IPv4 structure looks at.
// Without bitmaps the structure ends in a table of entries -1 and 0 only, whose
// bytes are 0xff and 0: never the magic.
int endsLikeTrailer(const unsigned char *lastBitmap) {
    return hasTrailerMagic(lastBitmap + mapBitmapSize - mapTrailerSize);
}

// The size in bytes of the IPv6 part and trailer that writeMap writes for a number of
// settled IPv6 ranges, one or more.
uint64_t part6Size(uint64_t ranges6) {
    MapTrailer t = {mapTrailerVersion, mapDefaultBlockRanges, 0, 0, ranges6};
    return ranges6 * mapRangeSize + trailerFences(&t) * mapFenceSize + mapTrailerSize;
}

// Unlinks the temporary file of a failed replacement and closes fd (-1 for none),
// keeping the first failure's errno.
int dropTemp(const std::string &temp, int fd) {
    int saved = errno;
    if (fd >= 0)
        close(fd);
    unlink(temp.c_str());
    errno = saved;
    return -1;
}

// Gives the new map at fd what the gate needs to keep reading: the mode, owner and
// group of the regular file at path that it replaces, or mode 0644 (whatever the
// umask) when there is none. An owner or group that cannot be kept (a caller other
// than root replacing another account's map) is let go only when the old map was
// readable by every account: otherwise whoever read it through its owner or group
// could not read the new one. Returns 0, or -1 with *why set.
int takeAttributes(int fd, const char *path, const char **why) {
    struct stat old;
    if (stat(path, &old) != 0 || !S_ISREG(old.st_mode)) {
        *why = "cannot set the mode of the new map";
        return fchmod(fd, 0644);
    }
    // The owner before the mode: a change of owner may clear mode bits.
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, (uid_t)-1, old.st_gid) != 0 &&
        errno != EPERM) {
        *why = "cannot give the new map the owner and group of the map it replaces";
        return -1;
    }
    struct stat now;
    *why = "cannot give the new map the owner and group of the map it replaces";
    if (fstat(fd, &now) != 0)
        return -1;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && (old.st_mode & S_IROTH) == 0) {
        errno = EPERM;
        return -1;
    }
    *why = "cannot set the mode of the new map";
    return fchmod(fd, old.st_mode & 07777);
}

void *releaseFile(void *fd) {
    close((int)(intptr_t)fd);
    return NULL;
}

// Flushes the directory dir after a rename into it, releasing the replaced file
// (oldFd, or -1 for none) meanwhile: the last close of a file with no name left frees
// its blocks, which on a file system that discards freed blocks waits for the disk as
// long as the directory's flush does, so the two waits overlap. A failure of either
// leaves the new map whole in place.
void flushRename(const std::string &dir, int oldFd) {
    pthread_t releaser;
    int releasing =
        oldFd >= 0 && pthread_create(&releaser, NULL, releaseFile, (void *)(intptr_t)oldFd) == 0;
    if (oldFd >= 0 && !releasing)
        close(oldFd);
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    if (releasing)
        pthread_join(releaser, NULL);
}

} // namespace

int writeMap(const RangeList &ranges, Walk6 *ranges6, FILE *out) {
    MapPlan plan;
    planMap(ranges, plan);
    unsigned char table[mapTableSize];
    for (int a = 0; a < 256; a++)
        encodeEntry(entryOf(plan.top[a], plan.tables.size()), table + 4 * a);
    if (writeAll(out, table, sizeof table) != 0)
        return -1;
    for (const std::vector<int32_t> &codes : plan.tables) {
        for (int b = 0; b < 256; b++)
            encodeEntry(entryOf(codes[b], plan.tables.size()), table + 4 * b);
        if (writeAll(out, table, sizeof table) != 0)
            return -1;
    }
    // After the loop, bits holds the last bitmap, or zeros when there is none.
    std::vector<unsigned char> bits(mapBitmapSize);
    for (const BitmapSource &s : plan.bitmaps) {
        drawBitmap(ranges, s, bits.data());
        if (writeAll(out, bits.data(), bits.size()) != 0)
            return -1;
    }
    Range6 first;
    if (nextRange6(ranges6, &first)) {
        if (writeIPv6Part(first, ranges6, structureSize(plan), out) != 0)
            return -1;
    } else if (endsLikeTrailer(bits.data())) {
        unsigned char zeros[mapTrailerSize] = {0};
        if (writeAll(out, zeros, sizeof zeros) != 0)
            return -1;
    }
    if (fflush(out) != 0 || ferror(out))
        return -1;
    return 0;
}

uint64_t mapSize(const RangeList &ranges, uint64_t ranges6) {
    MapPlan plan;
    planMap(ranges, plan);
    if (ranges6 > 0)
        return structureSize(plan) + part6Size(ranges6);
    std::vector<unsigned char> bits(mapBitmapSize);
    if (!plan.bitmaps.empty())
        drawBitmap(ranges, plan.bitmaps.back(), bits.data());
    return structureSize(plan) + (endsLikeTrailer(bits.data()) ? mapTrailerSize : 0);
}

int writeMap(const RangeList &ranges, const Range6List &ranges6, FILE *out) {
    Walk6 walk;
    walkRanges6(ranges6, &walk);
    return writeMap(ranges, &walk, out);
}

int replaceMapFile(const RangeList &ranges, Walk6 *ranges6, const char *path, const char **why) {
    std::string target(path);
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
    *why = "cannot create a temporary file beside the map";
    int fd = mkstemp(&temp[0]);
    if (fd < 0)
        return -1;
    if (takeAttributes(fd, path, why) != 0)
        return dropTemp(temp, fd);
    *why = "cannot write the new map";
    int copy = dup(fd);
    FILE *out = copy < 0 ? NULL : fdopen(copy, "wb");
    if (out == NULL) {
        if (copy >= 0)
            close(copy);
        return dropTemp(temp, fd);
    }
    // The stream's own buffer is only a few KiB: a map of many megabytes would take
    // thousands of system calls.
    std::vector<char> buffer(mapWriteBuffer);
    setvbuf(out, buffer.data(), _IOFBF, buffer.size());
    int written = writeMap(ranges, ranges6, out);
    if (fclose(out) != 0 || written != 0)
        return dropTemp(temp, fd);
    // Everything of the new file reaches the disk before its name replaces the old
    // map's: its bytes, its size and where its blocks lie, and its mode, owner and
    // group. fdatasync would promise only what reading the bytes back needs, not who
    // may read them, and for a file just written it waits for the same writes.
    *why = "cannot flush the new map to disk";
    if (fsync(fd) != 0)
        return dropTemp(temp, fd);
    if (close(fd) != 0)
        return dropTemp(temp, -1);
    // What path names now is held across the rename (O_PATH opens nothing, whatever
    // the file is; a symbolic link is held, not its target), so that the rename does
    // not wait for the old map's blocks to be freed: flushRename frees them while it
    // flushes the rename.
    int oldFd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    *why = "cannot rename the new map into place";
    if (rename(temp.c_str(), path) != 0)
        return dropTemp(temp, oldFd); // the new map's own descriptor is closed already
    flushRename(dir, oldFd);
    return 0;
}

int replaceMapFile(const RangeList &ranges, const Range6List &ranges6, const char *path,
                   const char **why) {
    Walk6 walk;
    walkRanges6(ranges6, &walk);
    return replaceMapFile(ranges, &walk, path, why);
}
