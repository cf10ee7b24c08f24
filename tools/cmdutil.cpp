// What the commands of kelvarn-map share (see cmdutil.h).
#include "cmdutil.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// Formats into a 512-byte stack buffer first; when vsnprintf reports a longer result, it formats
// again into a string of exactly n + 1 bytes. A negative n leaves just the prefix and the line
// feed.
void complain(const char *format, ...) {
    std::string line = "kelvarn-map: ";
    va_list args;
    va_start(args, format);
    char first[512];
    int n = vsnprintf(first, sizeof first, format, args);
    va_end(args);
    if (n < 0)
        n = 0;
    if ((size_t)n < sizeof first) {
        line.append(first, (size_t)n);
    } else {
        std::string whole((size_t)n + 1, '\0');
        // The list was used up by the first vsnprintf, so it must be started again before reuse.
        va_start(args, format);
        vsnprintf(&whole[0], whole.size(), format, args);
        va_end(args);
        line.append(whole.data(), (size_t)n);
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), stderr);
}

std::string visibleText(const char *text, size_t len, size_t most) {
    std::string out;
    // An escape is added whole, so out can pass most by up to three bytes: with most 5, "abcd\n"
    // gives "abcd\x0a" (8 bytes), then "...".
    for (size_t i = 0; i < len && (most == 0 || out.size() < most); i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
            continue;
        }
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    }
    if (most > 0 && out.size() >= most)
        out += "...";
    return out;
}

int openValidMap(const char *path, MapFile *map) {
    std::string why;
    if (openMapFile(path, map, &why) != 0) {
        complain("%s: %s", path, why.c_str());
        return -1;
    }
    // On success the caller owns the open map and must close it.
    if (!checkMap(map->data, map->size, &why)) {
        complain("%s: %s", path, why.c_str());
        closeMapFile(map);
        return -1;
    }
    return 0;
}

int flushOutput() {
    // ferror also catches writes that failed before this flush.
    if (fflush(stdout) == 0 && !ferror(stdout))
        return 0;
    complain("cannot write to standard output: %s", strerror(errno));
    return -1;
}
