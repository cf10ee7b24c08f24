// Helpers for tests: temporary directories and hand-made block-list maps, IPv6 part
// included. The writers here follow the map format on their own, apart from the
// module's header, so that the tests compare two readings of it.
#ifndef KELVARN_TESTUTIL_H
#define KELVARN_TESTUTIL_H

#include <netinet/in.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "mapformat.h"

typedef std::vector<unsigned char> MapBytes;

// A map holding only a zeroed first-level table: nothing listed.
MapBytes emptyMap();
// Stores a little-endian 32-bit value at byte offset pos, growing the map if needed.
void putEntry(MapBytes &map, size_t pos, int32_t value);
// Sets entry index (0..255) of the table at tableOffset.
void setEntry(MapBytes &map, size_t tableOffset, int index, int32_t value);
// Appends a zeroed second-level table (1024 bytes) or bitmap (8192 bytes); returns its offset.
int32_t appendTable(MapBytes &map);
int32_t appendBitmap(MapBytes &map);
// Sets the bit for address number n (third octet * 256 + fourth) of the bitmap at offset.
void setBit(MapBytes &map, size_t bitmapOffset, int n);
// Pads the map with zero bytes up to size.
void padTo(MapBytes &map, size_t size);

// IPv6 addresses are addr6.h's Addr6; a range of them is mapformat.h's Range6.
// The number of the IPv6 text; the text must be valid.
Addr6 addr6(const char *text);
struct in6_addr in6(Addr6 a);
// Stores a at byte offset pos, 16 bytes in network byte order; the map must hold them.
void putAddr6(MapBytes &map, size_t pos, Addr6 a);
// Appends an IPv6 part holding ranges exactly as given (in that order, merged or not),
// its fences for blockRanges ranges per block (>= 1), and the 40-byte trailer that
// ends the file. Returns the part's offset.
size_t appendPart6(MapBytes &map, const std::vector<Range6> &ranges, uint32_t blockRanges);

// A fresh directory under TMPDIR (or /tmp), removed by removeTree.
std::string makeTempDir();
void removeTree(const std::string &path);
void writeFile(const std::string &path, const MapBytes &bytes);
void writeText(const std::string &path, const std::string &text);

#endif
