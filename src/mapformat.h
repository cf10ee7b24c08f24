// The block-list map format, in one place for everything that reads or writes maps:
// the lookup module of the gate and the map tool. Only sizes, byte order and the
// bounds and consistency checks live here; no I/O.
//
// IPv4: a 1024-byte first-level table at offset 0 (256 little-endian 32-bit entries,
// one per first octet), 1024-byte second-level tables and 8192-byte bitmaps. An entry
// of -1 lists its whole block, 0 nothing, any other positive value is the offset of
// the next level's piece.
//
// IPv6, optional: a part after the IPv4 structure and a 40-byte trailer that ends the
// file. The part holds N sorted, disjoint ranges of 32 bytes (first and last address,
// 16 bytes each in network byte order, inclusive), then M = ceil(N / B) fences of 16
// bytes, fence j being the first address of range j * B. A map without the trailer
// lists no IPv6 address and is exactly an IPv4 map.
#ifndef KELVARN_MAPFORMAT_H
#define KELVARN_MAPFORMAT_H

#include <stdint.h>
#include <string.h>

#include "addr6.h"

const int32_t mapTableSize = 1024;
const int32_t mapBitmapSize = 8192;

// The IPv6 trailer: magic (8 bytes), version (u32), ranges per block B (u32), the
// part's offset P (u64), its length L (u64) and the number of ranges N (u64), all
// little-endian.
const int mapTrailerSize = 40;
const char mapTrailerMagic[8] = {'K', 'E', 'L', 'V', 'A', 'R', 'N', '6'};
const uint32_t mapTrailerVersion = 1;
const int mapRangeSize = 32;
const int mapFenceSize = 16;
// Ranges per block written by the tool. A lookup costs the same instructions for any
// block size (the two binary searches together halve all N ranges), so the size is
// chosen for the pages a lookup reads: a block of 4 KiB spans at most two pages, and
// over 67,000 real ranges a lookup reads 4.0 pages on average (4.4 with 2 KiB blocks,
// the same with 8 KiB ones).
const uint32_t mapDefaultBlockRanges = 128;

// Reads the little-endian 32-bit entry at p.
inline int32_t decodeEntry(const unsigned char *p) {
    uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    int32_t entry;
    memcpy(&entry, &v, sizeof entry);
    return entry;
}

// Writes entry at p, little-endian.
inline void encodeEntry(int32_t entry, unsigned char *p) {
    uint32_t v;
    memcpy(&v, &entry, sizeof v);
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

// Reads the little-endian 64-bit value at p. Written as two 32-bit halves, which the
// compiler turns into one load; the byte loop it replaces cost a lookup 150 instructions.
inline uint64_t decodeU64(const unsigned char *p) {
    return (uint64_t)(uint32_t)decodeEntry(p) | (uint64_t)(uint32_t)decodeEntry(p + 4) << 32;
}

inline void encodeU64(uint64_t v, unsigned char *p) {
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

// Answers 1 when the piece of length bytes at offset lies wholly inside a file of size
// bytes, written so that it cannot overflow. Nothing of a map is read before this says
// yes: a mapping read past the end of a file kills the reader with SIGBUS.
inline int pieceInFile(uint64_t size, uint64_t offset, uint64_t length) {
    return offset <= size && length <= size - offset ? 1 : 0;
}

// What an IPv6 trailer says, decoded.
struct MapTrailer {
    uint32_t version;
    uint32_t blockRanges;
    uint64_t partOffset;
    uint64_t partLength;
    uint64_t ranges;
};

// Answers 1 when the 40 bytes at p begin with the trailer's magic.
inline int hasTrailerMagic(const unsigned char *p) {
    return memcmp(p, mapTrailerMagic, sizeof mapTrailerMagic) == 0 ? 1 : 0;
}

inline void decodeTrailer(const unsigned char *p, MapTrailer *t) {
    t->version = (uint32_t)decodeEntry(p + 8);
    t->blockRanges = (uint32_t)decodeEntry(p + 12);
    t->partOffset = decodeU64(p + 16);
    t->partLength = decodeU64(p + 24);
    t->ranges = decodeU64(p + 32);
}

inline void encodeTrailer(const MapTrailer *t, unsigned char *p) {
    memcpy(p, mapTrailerMagic, sizeof mapTrailerMagic);
    encodeEntry((int32_t)t->version, p + 8);
    encodeEntry((int32_t)t->blockRanges, p + 12);
    encodeU64(t->partOffset, p + 16);
    encodeU64(t->partLength, p + 24);
    encodeU64(t->ranges, p + 32);
}

// The number of fences of a part with t's ranges and block size (blockRanges >= 1).
inline uint64_t trailerFences(const MapTrailer *t) {
    return t->ranges / t->blockRanges + (t->ranges % t->blockRanges != 0);
}

// What is wrong with a trailer for a file of size bytes: trailerSound (0), or the
// first fault found, in this order.
const int trailerSound = 0;
const int trailerBadVersion = 1; // a version this reader does not know
const int trailerNoRanges = 2;   // no range, or blocks of no range
const int trailerInTable = 3;    // the part begins inside the first-level table
const int trailerMisplaced = 4;  // the part does not end where the trailer begins
const int trailerBadLength = 5;  // the part's length is not N ranges and their fences

// Checks a trailer against a file of size bytes: known version, at least one range, a
// part behind the first-level table that ends exactly where the trailer begins, and a
// length that is exactly N ranges and their fences. Every sum is checked before it is
// formed.
inline int trailerFault(const MapTrailer *t, uint64_t size) {
    if (t->version != mapTrailerVersion)
        return trailerBadVersion;
    if (t->blockRanges == 0 || t->ranges == 0)
        return trailerNoRanges;
    if (t->partOffset < (uint64_t)mapTableSize)
        return trailerInTable;
    if (size < (uint64_t)mapTableSize + mapTrailerSize)
        return trailerMisplaced;
    uint64_t end = size - mapTrailerSize;
    if (!pieceInFile(end, t->partOffset, t->partLength) || t->partOffset + t->partLength != end)
        return trailerMisplaced;
    if (t->ranges > t->partLength / mapRangeSize)
        return trailerBadLength;
    uint64_t rangeBytes = t->ranges * mapRangeSize;
    uint64_t fences = trailerFences(t);
    return t->partLength - rangeBytes == fences * mapFenceSize ? trailerSound : trailerBadLength;
}

// Compares two IPv6 addresses of 16 bytes in network byte order: <0, 0 or >0. As two
// 64-bit halves rather than memcmp, which is a call into the C library per compare.
inline int compareAddr6(const unsigned char *a, const unsigned char *b) {
    uint64_t x = decodeBig64(a);
    uint64_t y = decodeBig64(b);
    if (x == y) {
        x = decodeBig64(a + 8);
        y = decodeBig64(b + 8);
    }
    return x < y ? -1 : x > y ? 1 : 0;
}

// An inclusive range of IPv6 addresses (addr6.h), so that numeric order is the order
// of the part's bytes: how the map tool and the tests hold a range of the IPv6 part.
struct Range6 {
    Addr6 first;
    Addr6 last;
};

#endif
