// kelvarn-map: builds block-list maps for the gate from the text lists administrators
// have, and checks, dumps, counts and queries existing maps. The commands live here;
// reading lists, the address set, writing and reading maps each have a file of their own.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "addrset.h"
#include "listparse.h"
#include "lookup.h"
#include "mapread.h"
#include "mapwrite.h"

namespace {

const char *usageText = "usage: kelvarn-map build [-k] [-o MAP] [FILE...]\n"
                        "       kelvarn-map check MAP...\n"
                        "       kelvarn-map dump MAP\n"
                        "       kelvarn-map stats MAP\n"
                        "       kelvarn-map query [-d DIR] [-v] LIST IP...\n"
                        "       kelvarn-map --help\n";

const char *helpText =
    "\n"
    "build   reads block lists (FILEs in order, standard input for none or \"-\") and\n"
    "        writes the map of their entries less their exclusions; -o MAP replaces\n"
    "        MAP atomically, otherwise the map goes to standard output (never to a\n"
    "        terminal); -k skips invalid lines instead of stopping\n"
    "check   validates each MAP and names its first fault\n"
    "dump    prints the addresses a MAP lists as the fewest CIDR blocks, in order\n"
    "stats   counts listed addresses, full /8s and /16s, tables and bitmaps of a MAP\n"
    "query   tells for each IP whether a map of the comma-separated LIST in DIR\n"
    "        (default: the current directory) lists it; -v shows every map's answer\n"
    "\n"
    "Exit status: 0 on success (query: every IP listed), 1 on failure (query: some IP\n"
    "not listed), 2 for a wrong call (query: a failure).\n";

[[noreturn]] void usage() {
    fputs(usageText, stderr);
    exit(2);
}

// The line text as it may appear in a message: no control bytes, not too long.
std::string printableLine(const char *text, size_t len) {
    if (len > 0 && text[len - 1] == '\r')
        len--;
    std::string out;
    for (size_t i = 0; i < len && out.size() < 80; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x20 && c < 0x7f) {
            out += (char)c;
            continue;
        }
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    }
    if (out.size() >= 80)
        out += "...";
    return out;
}

// Settings of one build.
struct BuildRun {
    AddrSet set;
    int skipInvalid;
    unsigned long skipped;
    const char *name; // the list being read, for messages
};

// Reports an invalid line; returns -1 when it stops the build, else 0 (counted).
int rejectLine(BuildRun &run, unsigned long lineNo, const char *why, const char *text, size_t len) {
    fprintf(stderr, "kelvarn-map: %s:%lu: %s: %s\n", run.name, lineNo, why,
            printableLine(text, len).c_str());
    if (!run.skipInvalid)
        return -1;
    run.skipped++;
    return 0;
}

// Takes one line of the list being read; returns 0, or -1 for an invalid line that
// stops the build.
int takeLine(void *arg, unsigned long lineNo, const char *text, size_t len, int overlong) {
    BuildRun &run = *(BuildRun *)arg;
    if (overlong) {
        static char why[64];
        snprintf(why, sizeof why, "line longer than %zu bytes", listLineCap);
        return rejectLine(run, lineNo, why, text, len);
    }
    ListEntry entry;
    const char *why = "";
    int r = parseListLine(text, len, &entry, &why);
    if (r == 1)
        addRange(run.set, entry.first, entry.last, entry.exclude);
    if (r >= 0)
        return 0;
    return rejectLine(run, lineNo, why, text, len);
}

// Reads the list in path ("-" for standard input) line by line into the build.
// Returns 0, or -1 after a message.
int readList(BuildRun &run, const char *path) {
    int isStdin = strcmp(path, "-") == 0;
    int fd = isStdin ? 0 : open(path, O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "kelvarn-map: %s: cannot open: %s\n", path, strerror(errno));
        return -1;
    }
    run.name = path;
    int readError = 0;
    int result = readListLines(fd, takeLine, &run, &readError);
    if (readError != 0)
        fprintf(stderr, "kelvarn-map: %s: cannot read: %s\n", path, strerror(readError));
    if (!isStdin)
        close(fd);
    return result;
}

int cmdBuild(int argc, char **argv) {
    BuildRun run;
    run.skipInvalid = 0;
    run.skipped = 0;
    run.name = "";
    const char *output = NULL;
    int c;
    while ((c = getopt(argc, argv, "ko:")) != -1) {
        if (c == 'k')
            run.skipInvalid = 1;
        else if (c == 'o')
            output = optarg;
        else
            usage();
    }
    if (output == NULL && isatty(1)) {
        fputs("kelvarn-map: refusing to write a map to a terminal; use -o MAP or redirect "
              "standard output\n",
              stderr);
        return 2;
    }
    std::vector<const char *> inputs(argv + optind, argv + argc);
    if (inputs.empty())
        inputs.push_back("-");
    for (const char *path : inputs) {
        if (readList(run, path) != 0)
            return 1;
    }
    if (run.skipped > 0)
        fprintf(stderr, "kelvarn-map: skipped %lu invalid line%s\n", run.skipped,
                run.skipped == 1 ? "" : "s");
    RangeList ranges = settleSet(run.set);
    if (output != NULL) {
        const char *what = "";
        if (replaceMapFile(ranges, output, &what) != 0) {
            fprintf(stderr, "kelvarn-map: %s: %s: %s\n", output, what, strerror(errno));
            return 1;
        }
        return 0;
    }
    static char outBuf[1 << 16];
    setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
    if (writeMap(ranges, stdout) != 0) {
        fprintf(stderr, "kelvarn-map: cannot write the map to standard output: %s\n",
                strerror(errno));
        return 1;
    }
    return 0;
}

// Opens path as a valid map, or says why not. Returns 0 or -1.
int openValidMap(const char *path, MapFile *map) {
    std::string why;
    if (openMapFile(path, map, &why) != 0) {
        fprintf(stderr, "kelvarn-map: %s: %s\n", path, why.c_str());
        return -1;
    }
    if (!checkMap(map->data, map->size, &why)) {
        fprintf(stderr, "kelvarn-map: %s: %s\n", path, why.c_str());
        closeMapFile(map);
        return -1;
    }
    return 0;
}

int cmdCheck(int argc, char **argv) {
    if (argc < 2)
        usage();
    int status = 0;
    for (int i = 1; i < argc; i++) {
        MapFile map;
        if (openValidMap(argv[i], &map) != 0) {
            status = 1;
            continue;
        }
        printf("%s: ok\n", argv[i]);
        closeMapFile(&map);
    }
    return status;
}

void printBlock(uint32_t first, int prefix, void *) {
    char text[16];
    formatAddress(first, text);
    printf("%s/%d\n", text, prefix);
}

int cmdDump(int argc, char **argv) {
    if (argc != 2)
        usage();
    MapFile map;
    if (openValidMap(argv[1], &map) != 0)
        return 1;
    RangeList ranges = mapRanges(map.data, map.size);
    closeMapFile(&map);
    static char outBuf[1 << 16];
    setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
    forEachBlock(ranges, printBlock, NULL);
    if (fflush(stdout) != 0) {
        fprintf(stderr, "kelvarn-map: cannot write to standard output: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

int cmdStats(int argc, char **argv) {
    if (argc != 2)
        usage();
    MapFile map;
    if (openValidMap(argv[1], &map) != 0)
        return 1;
    MapStats stats;
    mapStats(map.data, map.size, &stats);
    closeMapFile(&map);
    printf("listed addresses: %llu\n", (unsigned long long)stats.listed);
    printf("fully listed /8s: %u\n", stats.full8);
    printf("fully listed /16s: %u\n", stats.full16);
    printf("partly listed /16s: %u\n", stats.partial16);
    printf("second-level tables: %u\n", stats.tables);
    printf("bitmaps: %u\n", stats.bitmaps);
    printf("file size: %llu bytes\n", (unsigned long long)stats.size);
    return 0;
}

// Makes sure every map of list opens in dir as a valid map, so that a missing or
// broken map is reported instead of silently answering "not listed".
int checkQueryMaps(const char *dir, const char *list) {
    std::string names(list);
    size_t at = 0;
    for (;;) {
        size_t comma = names.find(',', at);
        std::string name =
            names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (name.empty()) {
            fprintf(stderr, "kelvarn-map: empty map name in the list \"%s\"\n", list);
            return -1;
        }
        std::string path = name[0] == '/' ? name : std::string(dir) + "/" + name;
        MapFile map;
        if (openValidMap(path.c_str(), &map) != 0)
            return -1;
        closeMapFile(&map);
        if (comma == std::string::npos)
            return 0;
        at = comma + 1;
    }
}

// The address that text was read as, " (a.b.c.d)", when text is not that dotted
// quad itself: query reads addresses as the gate reads TCPREMOTEIP, where 10 is
// 0.0.0.10, 1.2.3 is 1.2.0.3 and 010.0.0.1 is 8.0.0.1, unlike a list line.
std::string understood(const char *text, struct in_addr addr) {
    char dotted[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, dotted, sizeof dotted) == NULL || strcmp(dotted, text) == 0)
        return "";
    return std::string(" (") + dotted + ")";
}

int cmdQuery(int argc, char **argv) {
    const char *dir = ".";
    int verbose = 0;
    int c;
    while ((c = getopt(argc, argv, "+d:v")) != -1) {
        if (c == 'd')
            dir = optarg;
        else if (c == 'v')
            verbose = 1;
        else
            usage();
    }
    if (argc - optind < 2)
        usage();
    const char *list = argv[optind];
    if (checkQueryMaps(dir, list) != 0)
        return 2;
    int status = 0;
    for (int i = optind + 1; i < argc; i++) {
        struct in_addr addr;
        if (inet_aton(argv[i], &addr) == 0) {
            fprintf(stderr, "kelvarn-map: %s: not an IPv4 address\n", argv[i]);
            status = 2;
            continue;
        }
        int answer = lookupMaps(dir, list, argv[i], verbose);
        if (answer < 0) {
            fflush(stdout);
            fprintf(stderr, "kelvarn-map: %s: lookup failed\n", argv[i]);
            status = 2;
            continue;
        }
        printf("%s%s %s\n", argv[i], understood(argv[i], addr).c_str(),
               answer ? "listed" : "not listed");
        if (!answer && status == 0)
            status = 1;
    }
    if (fflush(stdout) != 0)
        return 2;
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        usage();
    const char *command = argv[1];
    if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0) {
        fputs(usageText, stdout);
        fputs(helpText, stdout);
        return 0;
    }
    // Each command parses its own options from its own name on.
    argc--;
    argv++;
    optind = 1;
    if (strcmp(command, "build") == 0)
        return cmdBuild(argc, argv);
    if (strcmp(command, "check") == 0)
        return cmdCheck(argc, argv);
    if (strcmp(command, "dump") == 0)
        return cmdDump(argc, argv);
    if (strcmp(command, "stats") == 0)
        return cmdStats(argc, argv);
    if (strcmp(command, "query") == 0)
        return cmdQuery(argc, argv);
    usage();
}
