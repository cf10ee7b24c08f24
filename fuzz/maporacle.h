// A plain in-memory reader of block-list maps, for the fuzz targets: what a map of
// given bytes lists, and whether its bytes follow the format. It follows the format on
// its own, by direct offsets and linear scans, sharing nothing with the lookup module
// or the map tool, so that it can judge both: lookup_fuzz holds the gate's lookups and
// the tool's check to it on arbitrary bytes, and list_fuzz holds the maps the tool
// builds to it.
//
// IPv4: a 1024-byte table at offset 0 of 256 little-endian 32-bit entries, -1 (all
// listed), 0 (nothing) or the offset of a 1024-byte table, whose entries name 8192-byte
// bitmaps in turn. IPv6, when the file ends in the 40-byte trailer "KELVARN6", version,
// ranges per block B, part offset P, part length L and N ranges (little-endian): N
// ranges of 32 bytes (first, last; network byte order) at P, then a 16-byte fence, the
// first address of its block, for every block of B ranges.
#ifndef KELVARN_FUZZ_MAPORACLE_H
#define KELVARN_FUZZ_MAPORACLE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

const size_t oracleTableSize = 1024;
const size_t oracleBitmapSize = 8192;
const size_t oracleTrailerSize = 40;

inline int32_t oracleEntry(const uint8_t *map, size_t at) {
    uint32_t v = (uint32_t)map[at] | (uint32_t)map[at + 1] << 8 | (uint32_t)map[at + 2] << 16 |
                 (uint32_t)map[at + 3] << 24;
    int32_t entry;
    memcpy(&entry, &v, sizeof entry);
    return entry;
}

inline uint64_t oracleLittle(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// 1 when length bytes at offset lie inside the first size bytes.
inline int oracleInside(size_t size, int64_t offset, size_t length) {
    return offset >= 0 && (uint64_t)offset + length <= size;
}

// The IPv4 lookup of host: 1 or 0, -1 when a piece on the way lies outside the map,
// and -2 when an entry on the way is below -1 (not an offset; what it means is not
// fixed).
inline int oracleLookup(const uint8_t *map, size_t size, uint32_t host) {
    if (!oracleInside(size, 0, oracleTableSize))
        return -1;
    int32_t entry = oracleEntry(map, 4 * (host >> 24));
    if (entry == -1 || entry == 0)
        return entry == -1;
    if (entry < -1)
        return -2;
    if (!oracleInside(size, entry, oracleTableSize))
        return -1;
    entry = oracleEntry(map, entry + 4 * ((host >> 16) & 0xff));
    if (entry == -1 || entry == 0)
        return entry == -1;
    if (entry < -1)
        return -2;
    if (!oracleInside(size, entry, oracleBitmapSize))
        return -1;
    uint32_t n = host & 0xffff;
    return map[entry + n / 8] & (0x80 >> (n % 8)) ? 1 : 0;
}

// 1 when the file ends in the IPv6 trailer's magic.
inline int oracleHasTrailer(const uint8_t *map, size_t size) {
    return size >= oracleTrailerSize && memcmp(map + size - oracleTrailerSize, "KELVARN6", 8) == 0;
}

// What the trailer of a map that has one says.
struct OracleTrailer {
    uint64_t version, perBlock, offset, length, ranges;
};

inline OracleTrailer oracleTrailer(const uint8_t *map, size_t size) {
    const uint8_t *t = map + size - oracleTrailerSize;
    OracleTrailer r;
    r.version = oracleLittle(t + 8, 4);
    r.perBlock = oracleLittle(t + 12, 4);
    r.offset = oracleLittle(t + 16, 8);
    r.length = oracleLittle(t + 24, 8);
    r.ranges = oracleLittle(t + 32, 8);
    return r;
}

// The number of fences of n ranges in blocks of per (per >= 1).
inline uint64_t oracleFences(uint64_t n, uint64_t per) {
    return n / per + (n % per != 0);
}

// 1 when the trailer agrees with the file: version 1, at least one range, a part
// behind the first-level table that ends where the trailer begins, and a length of
// exactly N ranges and their fences.
inline int oracleTrailerFits(const OracleTrailer &t, size_t size) {
    if (size < oracleTableSize + oracleTrailerSize)
        return 0;
    if (t.version != 1 || t.perBlock == 0 || t.ranges == 0 || t.offset < oracleTableSize)
        return 0;
    uint64_t end = size - oracleTrailerSize;
    if (t.offset > end || t.length != end - t.offset || t.ranges > t.length / 32)
        return 0;
    return t.length == 32 * t.ranges + 16 * oracleFences(t.ranges, t.perBlock);
}

// 1 when the count addresses of stride bytes from p never go down.
inline int oracleAscending(const uint8_t *p, uint64_t count, size_t stride) {
    for (uint64_t i = 1; i < count; i++)
        if (memcmp(p + (i - 1) * stride, p + i * stride, 16) > 0)
            return 0;
    return 1;
}

// The IPv6 lookup of the 16 bytes at a: 1 or 0 (0 for a map without the trailer), -1
// when the part does not fit its file or the range the search lands on is not one,
// and -2 when the fences or the ranges' first addresses are out of order (a search in
// them then has no one right answer).
inline int oracleLookup6(const uint8_t *map, size_t size, const uint8_t *a) {
    if (size < oracleTableSize + oracleTrailerSize || !oracleHasTrailer(map, size))
        return 0;
    OracleTrailer t = oracleTrailer(map, size);
    if (!oracleTrailerFits(t, size))
        return -1;
    uint64_t n = t.ranges, per = t.perBlock, fences = oracleFences(n, per);
    const uint8_t *ranges = map + t.offset;
    const uint8_t *fence = ranges + 32 * n;
    if (!oracleAscending(fence, fences, 16) || !oracleAscending(ranges, n, 32))
        return -2;
    // The last fence at or below a, then the last range of its block at or below a.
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

// 1 when the IPv6 part of a map with the trailer follows the format: the trailer
// fits, the ranges are sorted, disjoint and do not touch, and each fence is the first
// address of its block.
inline int oraclePart6Sound(const uint8_t *map, size_t size) {
    OracleTrailer t = oracleTrailer(map, size);
    if (!oracleTrailerFits(t, size))
        return 0;
    const uint8_t *part = map + t.offset;
    for (uint64_t i = 0; i < t.ranges; i++) {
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
    uint64_t fences = oracleFences(t.ranges, t.perBlock);
    for (uint64_t j = 0; j < fences; j++)
        if (memcmp(part + 32 * t.ranges + 16 * j, part + 32 * j * t.perBlock, 16) != 0)
            return 0;
    return 1;
}

// 1 when the IPv4 table of 1024 bytes at offset holds only -1, 0 and offsets of pieces
// of length bytes that lie inside the first size bytes.
inline int oracleTableSound(const uint8_t *map, size_t size, size_t offset, size_t length) {
    for (size_t i = 0; i < 256; i++) {
        int32_t entry = oracleEntry(map, offset + 4 * i);
        if (entry == -1 || entry == 0)
            continue;
        if (entry < -1 || !oracleInside(size, entry, length))
            return 0;
    }
    return 1;
}

// Where the last piece that the table at offset names ends (entries of pieces of
// length bytes), or at least from; the table is sound.
inline size_t oracleTableEnd(const uint8_t *map, size_t offset, size_t length, size_t from) {
    for (size_t i = 0; i < 256; i++) {
        int32_t entry = oracleEntry(map, offset + 4 * i);
        if (entry > 0 && (size_t)entry + length > from)
            from = (size_t)entry + length;
    }
    return from;
}

// The whole format check: every piece that an IPv4 entry names lies wholly inside the
// IPv4 structure (the file, or what lies before the IPv6 part), the IPv6 part, if the
// file ends in the trailer, is sound, and nothing lies between the end of the last
// IPv4 piece and the IPv6 part (or the end of the file) but the writer's 40 zero
// bytes after a structure whose last 40 bytes begin with the magic.
inline int oracleSound(const uint8_t *map, size_t size) {
    size_t ipv4Size = size;
    int part = 0;
    if (oracleHasTrailer(map, size) && size >= oracleTableSize + oracleTrailerSize) {
        if (!oraclePart6Sound(map, size))
            return 0;
        ipv4Size = oracleTrailer(map, size).offset;
        part = 1;
    }
    if (!oracleInside(ipv4Size, 0, oracleTableSize) ||
        !oracleTableSound(map, ipv4Size, 0, oracleTableSize))
        return 0;
    size_t end = oracleTableEnd(map, 0, oracleTableSize, oracleTableSize);
    for (size_t i = 0; i < 256; i++) {
        int32_t entry = oracleEntry(map, 4 * i);
        if (entry <= 0)
            continue;
        if (!oracleTableSound(map, ipv4Size, entry, oracleBitmapSize))
            return 0;
        end = oracleTableEnd(map, entry, oracleBitmapSize, end);
    }
    if (ipv4Size == end)
        return 1;
    if (part || ipv4Size != end + oracleTrailerSize ||
        memcmp(map + end - oracleTrailerSize, "KELVARN6", 8) != 0)
        return 0;
    for (size_t i = end; i < ipv4Size; i++)
        if (map[i] != 0)
            return 0;
    return 1;
}

#endif
