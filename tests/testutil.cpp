#include "testutil.h"
#include "mapformat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <stdexcept>

MapBytes emptyMap() {
    return MapBytes(mapTableSize, 0);
}

void putEntry(MapBytes &map, size_t pos, int32_t value) {
    if (map.size() < pos + 4)
        map.resize(pos + 4, 0);
    encodeEntry(value, &map[pos]);
}

void setEntry(MapBytes &map, size_t tableOffset, int index, int32_t value) {
    putEntry(map, tableOffset + 4 * index, value);
}

static int32_t appendZeros(MapBytes &map, size_t n) {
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
    map.at(bitmapOffset + n / 8) |= (unsigned char)(0x80 >> (n % 8));
}

void padTo(MapBytes &map, size_t size) {
    if (map.size() < size)
        map.resize(size, 0);
}

std::string makeTempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelvarn-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == NULL)
        throw std::runtime_error("mkdtemp failed");
    return std::string(buf.data());
}

void removeTree(const std::string &path) {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

void writeFile(const std::string &path, const MapBytes &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == NULL)
        throw std::runtime_error("cannot write " + path);
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        fclose(f);
        throw std::runtime_error("short write to " + path);
    }
    fclose(f);
}

void writeText(const std::string &path, const std::string &text) {
    writeFile(path, MapBytes(text.begin(), text.end()));
}
