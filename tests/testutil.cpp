/*
 * Builds block-list maps byte by byte in memory, and handles the files and directories the tests
 * use. Pieces are appended zero-filled and their offsets returned, so a test links them afterwards
 * with setEntry and fills bitmaps with setBit. appendPart6 adds the IPv6 part with the trailer
 * that ends the file, so it must be the last piece appended. The remaining helpers make and remove
 * a scratch directory and write bytes or text to a file.
 */
#include "testutil.h"
#include "mapformat.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stdexcept>

MapBytes emptyMap() {
    return MapBytes(mapTableSize, 0);
}

void putEntry(MapBytes &map, size_t pos, int32_t value) {
    // Growing first lets an entry be written past the current end; any gap is zero-filled.
    if (map.size() < pos + 4)
        map.resize(pos + 4, 0);
    encodeEntry(value, &map[pos]);
}

void setEntry(MapBytes &map, size_t tableOffset, int index, int32_t value) {
    putEntry(map, tableOffset + 4 * index, value);
}

static int32_t appendZeros(MapBytes &map, size_t n) {
    // The new piece's offset is the map's old end.
    int32_t at = (int32_t)map.size();
    map.resize(map.size() + n, 0);
    return at;
}

int32_t appendTable(MapBytes &map) {
    return appendZeros(map, mapTableSize);
}

int32_t appendBitmap(MapBytes &map) {
    return appendZeros(map, mapBitmapSize);
}

void setBit(MapBytes &map, size_t bitmapOffset, int n) {
    // Highest bit first: n = 515 goes to byte 64 with mask 0x80 >> 3 = 0x10. at() throws if the
    // bitmap does not lie inside the map.
    map.at(bitmapOffset + n / 8) |= (unsigned char)(0x80 >> (n % 8));
}

void padTo(MapBytes &map, size_t size) {
    if (map.size() < size)
        map.resize(size, 0);
}

Addr6 addr6(const char *text) {
    struct in6_addr a;
    if (inet_pton(AF_INET6, text, &a) != 1)
        throw std::runtime_error(std::string("not an IPv6 address: ") + text);
    return addr6FromBytes(a.s6_addr);
}

struct in6_addr in6(Addr6 a) {
    struct in6_addr out;
    addr6ToBytes(a, out.s6_addr);
    return out;
}

void putAddr6(MapBytes &map, size_t pos, Addr6 a) {
    struct in6_addr bytes = in6(a);
    for (int i = 0; i < 16; i++)
        map.at(pos + i) = bytes.s6_addr[i];
}

static void putLittle(MapBytes &map, size_t pos, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        map.at(pos + i) = (unsigned char)(v >> (8 * i));
}

size_t appendPart6(MapBytes &map, const std::vector<Range6> &ranges, uint32_t blockRanges) {
    size_t part = map.size();
    size_t fences = (ranges.size() + blockRanges - 1) / blockRanges;
    // Sizes everything up front: 32 bytes per range (first, last), 16 per fence and the 40-byte
    // trailer. For example, 5 ranges at 2 per block make 3 fences and 160 + 48 + 40 = 248 bytes.
    map.resize(part + 32 * ranges.size() + 16 * fences + 40, 0);
    for (size_t i = 0; i < ranges.size(); i++) {
        putAddr6(map, part + 32 * i, ranges[i].first);
        putAddr6(map, part + 32 * i + 16, ranges[i].last);
    }
    for (size_t j = 0; j < fences; j++)
        putAddr6(map, part + 32 * ranges.size() + 16 * j, ranges[j * blockRanges].first);
    size_t trailer = map.size() - 40;
    // Trailer fields: an 8-byte tag, then little-endian version 1, ranges per block, the part's
    // offset, the length of the ranges and fences before the trailer, and the range count.
    memcpy(&map[trailer], "KELVARN6", 8);
    putLittle(map, trailer + 8, 1, 4);
    putLittle(map, trailer + 12, blockRanges, 4);
    putLittle(map, trailer + 16, part, 8);
    putLittle(map, trailer + 24, trailer - part, 8);
    putLittle(map, trailer + 32, ranges.size(), 8);
    return part;
}

std::string makeTempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvarn-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces the XXXXXX in place, hence the writable, NUL-terminated copy.
    if (mkdtemp(buf.data()) == NULL)
        throw std::runtime_error("mkdtemp failed");
    return std::string(buf.data());
}

void removeTree(const std::string &path) {
    std::string cmd = "rm -rf '" + path + "'";
    // A failed removal is only reported, so it never fails a test from TearDown.
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

void writeFile(const std::string &path, const MapBytes &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == NULL)
        throw std::runtime_error("cannot write " + path);
    // Nothing is written for an empty map, which still leaves an empty file behind.
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        fclose(f);
        throw std::runtime_error("short write to " + path);
    }
    fclose(f);
}

void writeText(const std::string &path, const std::string &text) {
    writeFile(path, MapBytes(text.begin(), text.end()));
}
