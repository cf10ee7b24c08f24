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
};

// Opens and maps path. Returns 0, or -1 with *why saying what went wrong.
int openMapFile(const char *path, MapFile *map, std::string *why);
void closeMapFile(MapFile *map);

// Answers 1 when the map of size bytes at data follows the format: the first-level table
// whole, every entry -1, 0 or the offset of a piece that lies wholly inside the file.
// Otherwise answers 0 with *why naming the first fault, in address order.
int checkMap(const unsigned char *data, size_t size, std::string *why);

// The listed addresses of a map that checkMap accepts, as settled ranges.
RangeList mapRanges(const unsigned char *data, size_t size);

// What a map that checkMap accepts holds. Tables and bitmaps are counted once however
// many entries point to them; listed addresses and full blocks count every position.
struct MapStats {
    uint64_t listed;
    unsigned full8;
    unsigned full16;
    unsigned partial16;
    unsigned tables;
    unsigned bitmaps;
    uint64_t size;
};

void mapStats(const unsigned char *data, size_t size, MapStats *stats);

#endif
