// Reading block-list maps for the tool. Every read inside a map goes through pieceAt,
// the one place that decides whether a piece lies inside the file; checkMap walks the
// map in address order so that the fault it names is the first a lookup could meet.
#include "mapread.h"
#include "gatefacts.h"
#include "mapformat.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace {

// The piece of length bytes at offset, or NULL when any of it lies outside the file
// (an offset below 0 included).
const unsigned char *pieceAt(const unsigned char *data, size_t size, int64_t offset,
                             uint32_t length) {
    return pieceInFile(size, offset, length) ? data + offset : NULL;
}

int32_t entryAt(const unsigned char *table, int index) {
    return decodeEntry(table + 4 * index);
}

std::string formatText(const char *format, ...) __attribute__((format(printf, 1, 2)));

std::string formatText(const char *format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Checks entry b of second-level table a, or entry a of the first-level table when b
// is below 0; its piece has length bytes and is called kind. Pieces must lie below
// limit, which is the file's size, or the offset of the IPv6 part when beforePart is
// set. Answers 1 when it is sound. The entry's name is made only for a fault: the
// check of a large map passes hundreds of thousands of entries.
int checkEntry(int32_t entry, int a, int b, uint32_t length, const char *kind, size_t limit,
               int beforePart, std::string *why) {
    if (entry == -1 || entry == 0 || (entry > 0 && pieceInFile(limit, entry, length)))
        return 1;
    std::string what = b < 0 ? formatText("first-level entry %d", a)
                             : formatText("second-level entry %d.%d", a, b);
    const char *name = what.c_str();
    if (entry < -1) {
        *why = formatText("%s is %d, below -1", name, entry);
        return 0;
    }
    if (beforePart && (uint64_t)entry >= limit)
        *why = formatText("%s points to %d, past the start of the IPv6 part (offset %zu)", name,
                          entry, limit);
    else if (beforePart)
        *why = formatText("%s points to %d, where its %u-byte %s runs into the IPv6 part "
                          "(offset %zu)",
                          name, entry, length, kind, limit);
    else if ((uint64_t)entry >= limit)
        *why =
            formatText("%s points to %d, past the end of the file (%zu bytes)", name, entry, limit);
    else
        *why = formatText("%s points to %d, where its %u-byte %s runs past the end of the "
                          "file (%zu bytes)",
                          name, entry, length, kind, limit);
    return 0;
}

// Reads the trailer of a map into *t; answers 1 when the file ends in one (it is long
// enough and its last 40 bytes begin with the magic), else 0: no IPv6 part.
int findTrailer(const unsigned char *data, size_t size, MapTrailer *t) {
    if (size < (size_t)mapTableSize + mapTrailerSize)
        return 0;
    const unsigned char *p = data + size - mapTrailerSize;
    if (!hasTrailerMagic(p))
        return 0;
    decodeTrailer(p, t);
    return 1;
}

// Answers 1 when trailer t agrees with a file of size bytes, else 0 with *why: the
// format's own verdict (mapformat.h's trailerFault), in words.
int checkTrailer(const MapTrailer *t, size_t size, std::string *why) {
    unsigned long long offset = t->partOffset, length = t->partLength, ranges = t->ranges;
    unsigned long long trailerAt = size - mapTrailerSize;
    switch (trailerFault(t, size)) {
    case trailerSound:
        return 1;
    case trailerBadVersion:
        *why =
            formatText("the IPv6 trailer's version is %u, not %u", t->version, mapTrailerVersion);
        break;
    case trailerNoRanges:
        *why = formatText("the IPv6 trailer gives %llu ranges in blocks of %u", ranges,
                          t->blockRanges);
        break;
    case trailerInTable:
        *why = formatText("the IPv6 part's offset %llu lies in the first-level table", offset);
        break;
    case trailerMisplaced:
        *why = formatText("the IPv6 part (offset %llu, %llu bytes) does not end where the "
                          "trailer begins (offset %llu)",
                          offset, length, trailerAt);
        break;
    default:
        *why = formatText("the IPv6 part's %llu bytes are not %llu ranges and their fences "
                          "in blocks of %u",
                          length, ranges, t->blockRanges);
    }
    return 0;
}

// Checks the ranges and fences of an IPv6 part that checkTrailer accepted.
int checkPart6(const unsigned char *data, const MapTrailer *t, std::string *why) {
    const unsigned char *part = data + t->partOffset;
    Addr6 previous = 0;
    for (uint64_t i = 0; i < t->ranges; i++) {
        Addr6 first = addr6FromBytes(part + mapRangeSize * i);
        Addr6 last = addr6FromBytes(part + mapRangeSize * i + 16);
        if (first > last) {
            *why = formatText("IPv6 range %llu ends before it starts", (unsigned long long)i);
            return 0;
        }
        if (i > 0 && (previous == addr6Max || previous + 1 >= first)) {
            *why = formatText("IPv6 ranges %llu and %llu are out of order, overlap or touch",
                              (unsigned long long)i - 1, (unsigned long long)i);
            return 0;
        }
        previous = last;
    }
    const unsigned char *fences = part + mapRangeSize * t->ranges;
    for (uint64_t j = 0; j < trailerFences(t); j++) {
        const unsigned char *first = part + mapRangeSize * j * t->blockRanges;
        if (compareAddr6(fences + mapFenceSize * j, first) != 0) {
            *why = formatText("IPv6 fence %llu is not the first address of its block",
                              (unsigned long long)j);
            return 0;
        }
    }
    return 1;
}

// The size of the IPv4 structure of a map: the offset of a sound trailer's IPv6 part,
// else the whole file.
size_t ipv4Limit(const unsigned char *data, size_t size) {
    MapTrailer t;
    if (findTrailer(data, size, &t) && trailerFault(&t, size) == trailerSound)
        return (size_t)t.partOffset;
    return size;
}

// Answers 1 when nothing but the writer's padding lies between the end of the IPv4
// structure and limit (the IPv6 part, when hasPart, or the end of the file), else 0
// with *why. The writer leaves nothing there, apart from 40 zero bytes after the
// structure of a map without IPv6 part whose last 40 bytes begin with the trailer's
// magic (so that they are not taken for a trailer). Anything else is most likely
// what is left of an IPv6 part whose end, trailer and all, was cut off: the map
// would then read as one without IPv6 ranges.
int checkStructureEnd(const unsigned char *data, uint64_t end, uint64_t limit, int hasPart,
                      std::string *why) {
    if (limit == end)
        return 1;
    static const unsigned char zeros[mapTrailerSize] = {0};
    if (!hasPart && limit - end == mapTrailerSize && hasTrailerMagic(data + end - mapTrailerSize) &&
        memcmp(data + end, zeros, mapTrailerSize) == 0)
        return 1;
    *why = formatText("%llu bytes after the IPv4 structure (which ends at offset %llu) that "
                      "no IPv6 trailer describes: a map cut short",
                      (unsigned long long)(limit - end), (unsigned long long)end);
    return 0;
}

// Appends first..last to a list kept sorted, joining it to an adjacent last range.
void appendRange(RangeList &ranges, uint32_t first, uint32_t last) {
    if (!ranges.empty() && (uint64_t)ranges.back().last + 1 == first) {
        ranges.back().last = last;
        return;
    }
    ranges.push_back(AddrRange{first, last});
}

// The 64 bits of a bitmap from bit n on (n a multiple of 64), in no particular order:
// only whether they are all clear or all set is asked of them.
uint64_t wordAt(const unsigned char *bits, uint32_t n) {
    uint64_t word;
    memcpy(&word, bits + (n >> 3), sizeof word);
    return word;
}

// Appends the runs of set bits of a bitmap for the /16 at base. Words and bytes that
// are all clear, or all set inside a run, are passed over whole.
void appendBitmapRanges(RangeList &ranges, const unsigned char *bits, uint32_t base) {
    uint32_t n = 0;
    while (n < 65536) {
        if ((n & 63) == 0 && wordAt(bits, n) == 0) {
            n += 64;
            continue;
        }
        unsigned char byte = bits[n >> 3];
        if ((n & 7) == 0 && byte == 0) {
            n += 8;
            continue;
        }
        if (!(byte & (0x80 >> (n & 7)))) {
            n++;
            continue;
        }
        uint32_t start = n;
        while (n < 65536) {
            if ((n & 63) == 0 && wordAt(bits, n) == ~(uint64_t)0) {
                n += 64;
                continue;
            }
            byte = bits[n >> 3];
            if ((n & 7) == 0 && byte == 0xff) {
                n += 8;
                continue;
            }
            if (!(byte & (0x80 >> (n & 7))))
                break;
            n++;
        }
        appendRange(ranges, base + start, base + n - 1);
    }
}

uint64_t countBits(const unsigned char *bits) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < mapBitmapSize; i += 8) {
        uint64_t word;
        memcpy(&word, bits + i, sizeof word);
        n += (uint64_t)__builtin_popcountll(word);
    }
    return n;
}

} // namespace

int openMapFile(const char *path, MapFile *map, std::string *why) {
    map->data = NULL;
    map->size = 0;
    map->mtime = 0;
    // Opened as the gate opens maps: a FIFO does not hold the open up, and the type
    // check below turns it away.
    int fd = open(path, gateOpenFlags);
    if (fd < 0) {
        *why = formatText("cannot open: %s", strerror(errno));
        return -1;
    }
    int result = mapOpenFile(fd, map, why);
    close(fd);
    return result;
}

int mapOpenFile(int fd, MapFile *map, std::string *why) {
    map->data = NULL;
    map->size = 0;
    map->mtime = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = formatText("cannot read its status: %s", strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return -1;
    }
    map->size = (size_t)st.st_size;
    map->mtime = (int64_t)st.st_mtim.tv_sec;
    if (map->size > 0) {
        void *p = mmap(NULL, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            *why = formatText("cannot map: %s", strerror(errno));
            map->size = 0;
            return -1;
        }
        map->data = (const unsigned char *)p;
    }
    return 0;
}

void closeMapFile(MapFile *map) {
    if (map->data != NULL)
        munmap((void *)map->data, map->size);
    map->data = NULL;
    map->size = 0;
}

int checkMap(const unsigned char *data, size_t fileSize, std::string *why) {
    MapTrailer trailer;
    int hasPart = findTrailer(data, fileSize, &trailer);
    if (hasPart && !checkTrailer(&trailer, fileSize, why))
        return 0;
    size_t size = hasPart ? (size_t)trailer.partOffset : fileSize;
    const unsigned char *top = pieceAt(data, size, 0, mapTableSize);
    if (top == NULL) {
        *why = formatText("the file is %zu bytes, too short for the first-level table "
                          "(%d bytes)",
                          size, (int)mapTableSize);
        return 0;
    }
    uint64_t end = mapTableSize; // where the IPv4 structure's last piece ends
    for (int a = 0; a < 256; a++) {
        int32_t entry = entryAt(top, a);
        if (!checkEntry(entry, a, -1, mapTableSize, "second-level table", size, hasPart, why))
            return 0;
        if (entry <= 0)
            continue;
        const unsigned char *table = pieceAt(data, size, entry, mapTableSize);
        end = std::max(end, (uint64_t)entry + mapTableSize);
        for (int b = 0; b < 256; b++) {
            int32_t second = entryAt(table, b);
            if (!checkEntry(second, a, b, mapBitmapSize, "bitmap", size, hasPart, why))
                return 0;
            if (second > 0)
                end = std::max(end, (uint64_t)second + mapBitmapSize);
        }
    }
    if (!checkStructureEnd(data, end, size, hasPart, why))
        return 0;
    return hasPart ? checkPart6(data, &trailer, why) : 1;
}

RangeList mapRanges(const unsigned char *data, size_t fileSize) {
    size_t size = ipv4Limit(data, fileSize);
    RangeList ranges;
    const unsigned char *top = pieceAt(data, size, 0, mapTableSize);
    if (top == NULL)
        return ranges;
    for (uint32_t a = 0; a < 256; a++) {
        int32_t entry = entryAt(top, a);
        if (entry == -1)
            appendRange(ranges, a << 24, a << 24 | 0xffffff);
        const unsigned char *table = entry > 0 ? pieceAt(data, size, entry, mapTableSize) : NULL;
        if (table == NULL)
            continue;
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t base = a << 24 | b << 16;
            int32_t second = entryAt(table, b);
            if (second == -1)
                appendRange(ranges, base, base | 0xffff);
            const unsigned char *bits =
                second > 0 ? pieceAt(data, size, second, mapBitmapSize) : NULL;
            if (bits != NULL)
                appendBitmapRanges(ranges, bits, base);
        }
    }
    return ranges;
}

Range6List mapRanges6(const unsigned char *data, size_t size) {
    Range6List ranges;
    MapTrailer t;
    if (!findTrailer(data, size, &t) || trailerFault(&t, size) != trailerSound)
        return ranges;
    const unsigned char *part = data + t.partOffset;
    ranges.reserve(t.ranges);
    for (uint64_t i = 0; i < t.ranges; i++) {
        const unsigned char *r = part + mapRangeSize * i;
        ranges.push_back(Range6{addr6FromBytes(r), addr6FromBytes(r + 16)});
    }
    return ranges;
}

namespace {

// The IPv6 figures of stats.
void mapStats6(const unsigned char *data, size_t size, MapStats *stats) {
    MapTrailer t;
    if (!findTrailer(data, size, &t) || trailerFault(&t, size) != trailerSound)
        return;
    stats->has6 = 1;
    stats->ranges6 = t.ranges;
    stats->blocks6 = trailerFences(&t);
    stats->blockRanges6 = t.blockRanges;
    Range6List ranges = mapRanges6(data, size);
    rangesSize6(ranges, &stats->listed6Units64, &stats->listed6Rest);
    stats->cidrBlocks6 = cidrCount6(ranges);
}

} // namespace

void mapStats(const unsigned char *data, size_t fileSize, MapStats *stats) {
    memset(stats, 0, sizeof *stats);
    stats->size = fileSize;
    mapStats6(data, fileSize, stats);
    size_t size = ipv4Limit(data, fileSize);
    const unsigned char *top = pieceAt(data, size, 0, mapTableSize);
    if (top == NULL)
        return;
    std::set<int32_t> tables, bitmaps;
    for (int a = 0; a < 256; a++) {
        int32_t entry = entryAt(top, a);
        if (entry == -1) {
            stats->full8++;
            stats->listed += 1u << 24;
        }
        const unsigned char *table = entry > 0 ? pieceAt(data, size, entry, mapTableSize) : NULL;
        if (table == NULL)
            continue;
        tables.insert(entry);
        for (int b = 0; b < 256; b++) {
            int32_t second = entryAt(table, b);
            if (second == -1) {
                stats->full16++;
                stats->listed += 1u << 16;
            }
            const unsigned char *bits =
                second > 0 ? pieceAt(data, size, second, mapBitmapSize) : NULL;
            if (bits == NULL)
                continue;
            stats->partial16++;
            stats->listed += countBits(bits);
            bitmaps.insert(second);
        }
    }
    stats->tables = (unsigned)tables.size();
    stats->bitmaps = (unsigned)bitmaps.size();
}
