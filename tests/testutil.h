// Helpers for tests: temporary directories and hand-made block-list maps.
#ifndef KELVARN_TESTUTIL_H
#define KELVARN_TESTUTIL_H

#include <stdint.h>
#include <string>
#include <vector>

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

// A fresh directory under TMPDIR (or /tmp), removed by removeTree.
std::string makeTempDir();
void removeTree(const std::string &path);
void writeFile(const std::string &path, const MapBytes &bytes);
void writeText(const std::string &path, const std::string &text);

#endif
