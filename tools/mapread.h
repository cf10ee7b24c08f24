// Reading block-list maps for the tool: opening a map file, checking it against the
// format, turning it back into ranges, and counting what it holds.
#ifndef KELVARN_MAPREAD_H
#define KELVARN_MAPREAD_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "addrset.h"

// A map file mapped read-only whole (data is NULL for an empty file).
struct MapFile {
    const unsigned char *data;
    size_t size;
    int64_t mtime; // the file's last modification, in seconds since the epoch
};

// Opens and maps path. Returns 0, or -1 with *why saying what went wrong.
int openMapFile(const char *path, MapFile *map, std::string *why);

// Maps the file open on fd, which stays open and in the caller's hands. Returns 0, or -1
// with *why saying what went wrong (anything but a regular file is turned away).
int mapOpenFile(int fd, MapFile *map, std::string *why);

// Unmaps what openMapFile or mapOpenFile mapped.
void closeMapFile(MapFile *map);

// Answers 1 when the map of size bytes at data follows the format: the first-level table
// whole, every entry -1, 0 or the offset of a piece that lies wholly inside the IPv4
// structure (the file, or the part of it before the IPv6 part); and, when the file
// ends in an IPv6 trailer, a trailer that agrees with the file, ranges sorted,
// disjoint and non-adjacent, and every fence the first address of its block.
// Otherwise answers 0 with *why naming the first fault: the trailer's first, then
// in address order.
int checkMap(const unsigned char *data, size_t size, std::string *why);

// The listed IPv4 addresses of a map that checkMap accepts, as settled ranges.
RangeList mapRanges(const unsigned char *data, size_t size);

// The listed IPv6 addresses of a map that checkMap accepts, as settled ranges.
Range6List mapRanges6(const unsigned char *data, size_t size);

// What a map that checkMap accepts holds. Tables and bitmaps are counted once however
// many entries point to them; listed addresses and full blocks count every position.
// The IPv6 figures are all 0 for a map without an IPv6 part (has6 0).
struct MapStats {
    uint64_t listed;
    unsigned full8;
    unsigned full16;
    unsigned partial16;
    unsigned tables;
    unsigned bitmaps;
    uint64_t size;
    int has6;
    uint64_t ranges6;
    uint64_t blocks6;
    uint32_t blockRanges6;
    uint64_t cidrBlocks6;
    Addr6 listed6Units64;
    uint64_t listed6Rest;
};

void mapStats(const unsigned char *data, size_t size, MapStats *stats);

#endif
