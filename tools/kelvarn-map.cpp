// kelvarn-map: builds block-list maps for the gate from the text lists administrators
// have, and checks, dumps, counts and queries existing maps. The commands live here;
// reading lists, the address set, writing and reading maps each have a file of their own.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <math.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "addrset.h"
#include "addrtext.h"
#include "configcheck.h"
#include "listparse.h"
#include "lookup.h"
#include "mapread.h"
#include "mapwrite.h"

namespace {

const char *usageText = "usage: kelvarn-map build [-a] [-k] [-q] [-s PERCENT] [-o MAP] [FILE...]\n"
                        "       kelvarn-map check MAP...\n"
                        "       kelvarn-map dump MAP\n"
                        "       kelvarn-map stats MAP\n"
                        "       kelvarn-map query [-d DIR] [-v] LIST IP...\n"
                        "       kelvarn-map config [-d DIR] [-f FILE] [-u USER]\n"
                        "       kelvarn-map --help\n"
                        "       kelvarn-map --version\n";

const char *versionText = "kelvarn-map " KELVARN_VERSION "\n";

const char *helpText =
    "\n"
    "build   reads block lists (FILEs in order, standard input for none or \"-\") and\n"
    "        writes the map of their entries less their exclusions; -o MAP replaces\n"
    "        MAP atomically, otherwise the map goes to standard output (never to a\n"
    "        terminal); -k skips invalid lines instead of stopping; a successful\n"
    "        build is reported in one line on standard error, which -q leaves out;\n"
    "        with -o, a map that lists nothing or for which -k skipped more lines\n"
    "        than it kept is refused unless -a is given, and -s PERCENT refuses one\n"
    "        that lists over PERCENT % fewer addresses than MAP\n"
    "check   validates each MAP and names its first fault\n"
    "dump    prints the addresses a MAP lists as the fewest CIDR blocks, in order\n"
    "stats   counts listed addresses, full /8s and /16s, tables and bitmaps of a MAP\n"
    "query   tells for each IP whether a map of the comma-separated LIST in DIR\n"
    "        (default: the current directory) lists it; -v shows every map's answer\n"
    "config  reads the gate's configuration FILE in its map directory DIR as the\n"
    "        gate does (defaults: the gate's) and reports each line: a sound map, or\n"
    "        what the gate would pass over; -u USER checks as that user\n"
    "\n"
    "Exit status: 0 on success (query: every IP listed), 1 on failure (query: some IP\n"
    "not listed), 2 for a wrong call (query: a failure).\n";

[[noreturn]] void usage() {
    fputs(usageText, stderr);
    exit(2);
}

// getopt for a command, with its own diagnostics (opterr is off) in the tool's
// form. Returns the option, or -1 at the end; a wrong option ends in the usage.
int nextOption(int argc, char **argv, const char *options) {
    opterr = 0;
    int c = getopt(argc, argv, options);
    if (c == '?' || c == ':') {
        const char *what = c == ':' ? "option requires an argument" : "invalid option";
        fprintf(stderr, "kelvarn-map: %s: %s -- '%c'\n", argv[0], what, optopt);
        usage();
    }
    return c;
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

// Settings and counts of one build.
struct BuildRun {
    AddrSet set;
    int skipInvalid;
    unsigned long lines;
    unsigned long entries;
    unsigned long exclusions;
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
    run.lines++;
    if (overlong) {
        static char why[64];
        snprintf(why, sizeof why, "line longer than %zu bytes", listLineCap);
        return rejectLine(run, lineNo, why, text, len);
    }
    ListEntry entry;
    const char *why = "";
    int r = parseListLine(text, len, &entry, &why);
    if (r == 1) {
        if (entry.family == 6)
            addRange6(run.set, entry.first6, entry.last6, entry.exclude);
        else
            addRange(run.set, entry.first, entry.last, entry.exclude);
        if (entry.exclude)
            run.exclusions++;
        else
            run.entries++;
    }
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

// What build -o refuses to put in place, and the share of shrinking it accepts.
struct BuildGuards {
    int acceptAny;
    int shrinkLimit; // percent, or -1 for no limit
};

// How many addresses a map lists: IPv4 ones, and IPv6 ones as whole /64s and the
// addresses beyond them (the IPv6 space holds 2^128).
struct ListedSize {
    uint64_t v4;
    Addr6 units64;
    uint64_t rest;
};

// The decimal text of a 128-bit number.
std::string decimal128(Addr6 n) {
    char digits[48];
    int at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + (int)(n % 10));
        n /= 10;
    } while (n != 0);
    return digits + at;
}

// The exact decimal text of an IPv6 size given as /64s and the rest.
std::string size6Text(Addr6 units64, uint64_t rest) {
    if (units64 >> 64 != 0)
        return "340282366920938463463374607431768211456"; // 2^128, the whole space
    return decimal128(units64 << 64 | rest);
}

long double size6Value(Addr6 units64, uint64_t rest) {
    return (long double)units64 * 18446744073709551616.0L + (long double)rest;
}

// What the map at path lists, or -1 when there is no sound map there to compare with.
int listedInPlace(const char *path, ListedSize *before) {
    MapFile map;
    std::string why;
    if (openMapFile(path, &map, &why) != 0)
        return -1;
    int result = -1;
    if (checkMap(map.data, map.size, &why)) {
        MapStats stats;
        mapStats(map.data, map.size, &stats);
        before->v4 = stats.listed;
        before->units64 = stats.listed6Units64;
        before->rest = stats.listed6Rest;
        result = 0;
    }
    closeMapFile(&map);
    return result;
}

// An IPv6 size (whole /64s and the addresses beyond them, at most 2^128) times a small
// factor, as a number of three 64-bit limbs, most significant first: the shrink
// guard compares IPv6 sizes in whole numbers, as it does IPv4 ones.
struct Wide {
    uint64_t limb[3];
};

Wide wideTimes(Addr6 units64, uint64_t rest, unsigned factor) {
    unsigned __int128 low = (unsigned __int128)rest * factor;
    unsigned __int128 mid = (unsigned __int128)(uint64_t)units64 * factor + (uint64_t)(low >> 64);
    unsigned __int128 high =
        (unsigned __int128)(uint64_t)(units64 >> 64) * factor + (uint64_t)(mid >> 64);
    return Wide{{(uint64_t)high, (uint64_t)mid, (uint64_t)low}};
}

int wideLess(const Wide &a, const Wide &b) {
    for (int i = 0; i < 3; i++)
        if (a.limb[i] != b.limb[i])
            return a.limb[i] < b.limb[i];
    return 0;
}

// Answers 0 when the IPv6 space of the result keeps its share of the map in place's,
// or -1 after saying why not.
int refuseShrink6(const ListedSize &before, Addr6 units64, uint64_t rest, const char *output,
                  int limit) {
    // Compared in whole numbers: now < was * (100 - limit) / 100.
    if (!wideLess(wideTimes(units64, rest, 100),
                  wideTimes(before.units64, before.rest, (unsigned)(100 - limit))))
        return 0;
    long double was = size6Value(before.units64, before.rest);
    long double now = size6Value(units64, rest);
    fprintf(stderr,
            "kelvarn-map: %s: refusing the map: it lists %s IPv6 addresses, %.1f %% fewer than "
            "the %s of the map in place (-s %d)\n",
            output, size6Text(units64, rest).c_str(), (double)(100 * (was - now) / was),
            size6Text(before.units64, before.rest).c_str(), limit);
    return -1;
}

// Answers 0 when the result of run may replace the map at output, or -1 after saying
// why not: a download that failed gives an empty list or a page of text, and
// replacing a good map with its result would let every client through.
int refuseResult(const BuildRun &run, const RangeList &ranges, const Walk6 &ranges6,
                 const char *output, const BuildGuards &guards) {
    uint64_t listed = rangesSize(ranges);
    Walk6 peek = ranges6;
    Range6 first;
    int has6 = nextRange6(&peek, &first);
    unsigned long kept = run.entries + run.exclusions;
    if (!guards.acceptAny && listed == 0 && !has6) {
        fprintf(stderr, "kelvarn-map: %s: refusing a map that lists nothing (-a writes it)\n",
                output);
        return -1;
    }
    if (!guards.acceptAny && run.skipped > kept) {
        fprintf(stderr,
                "kelvarn-map: %s: refusing the map: %lu invalid lines skipped, more than the "
                "%lu kept (-a writes it)\n",
                output, run.skipped, kept);
        return -1;
    }
    ListedSize was;
    if (guards.shrinkLimit < 0 || listedInPlace(output, &was) != 0)
        return 0;
    uint64_t count6 = 0;
    Addr6 units64 = 0;
    uint64_t rest = 0;
    walkSize6(ranges6, &count6, &units64, &rest);
    if (refuseShrink6(was, units64, rest, output, guards.shrinkLimit) != 0)
        return -1;
    int64_t before = (int64_t)was.v4;
    if (before <= 0 || (uint64_t)before <= listed)
        return 0;
    // Compared in whole numbers: listed < before * (100 - limit) / 100.
    unsigned __int128 lhs = (unsigned __int128)listed * 100;
    unsigned __int128 rhs = (unsigned __int128)before * (unsigned)(100 - guards.shrinkLimit);
    if (lhs >= rhs)
        return 0;
    uint64_t lost = (uint64_t)before - listed;
    fprintf(stderr,
            "kelvarn-map: %s: refusing the map: it lists %llu addresses, %llu (%.1f %%) fewer "
            "than the %llu of the map in place (-s %d)\n",
            output, (unsigned long long)listed, (unsigned long long)lost,
            100.0 * (double)lost / (double)before, (unsigned long long)before, guards.shrinkLimit);
    return -1;
}

// Reads a percentage from 0 to 100 written in decimal digits; -1 for anything else.
int parsePercent(const char *text) {
    int value = 0;
    if (*text == '\0')
        return -1;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || value > 100)
            return -1;
        value = value * 10 + (*p - '0');
    }
    return value <= 100 ? value : -1;
}

// Answers 1 when path names something that exists and that a map must not replace:
// anything but a regular file or a symbolic link (which is replaced itself).
int unfitTarget(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return 0;
    return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

// The summary of a build; ranges6 is the walk over the IPv6 ranges as it stood before
// the map was written.
void printSummary(const BuildRun &run, const RangeList &ranges, const Walk6 &ranges6,
                  const char *output) {
    // The IPv6 addresses are named only when there are any, so that the line of an
    // IPv4 map stays as it was.
    uint64_t count6 = 0;
    Addr6 units64 = 0;
    uint64_t rest = 0;
    walkSize6(ranges6, &count6, &units64, &rest);
    std::string listed6;
    if (count6 > 0)
        listed6 = ", " + size6Text(units64, rest) + " listed IPv6 addresses";
    fprintf(stderr,
            "kelvarn-map: %s: %lu lines read, %lu entries, %lu exclusions, %lu skipped, %llu "
            "listed addresses%s, %llu bytes\n",
            output == NULL ? "standard output" : output, run.lines, run.entries, run.exclusions,
            run.skipped, (unsigned long long)rangesSize(ranges), listed6.c_str(),
            (unsigned long long)mapSize(ranges, count6));
}

int cmdBuild(int argc, char **argv) {
    BuildRun run = BuildRun();
    run.name = "";
    BuildGuards guards = {0, -1};
    int summary = 1;
    const char *output = NULL;
    int c;
    while ((c = nextOption(argc, argv, ":akqo:s:")) != -1) {
        if (c == 'a') {
            guards.acceptAny = 1;
        } else if (c == 'k') {
            run.skipInvalid = 1;
        } else if (c == 'o') {
            output = optarg;
        } else if (c == 's') {
            guards.shrinkLimit = parsePercent(optarg);
            if (guards.shrinkLimit < 0) {
                fprintf(stderr, "kelvarn-map: -s takes a percentage from 0 to 100: %s\n", optarg);
                usage();
            }
        } else if (c == 'q') {
            summary = 0;
        }
    }
    if (output == NULL && guards.shrinkLimit >= 0) {
        fputs("kelvarn-map: -s needs -o MAP, the map to compare with\n", stderr);
        usage();
    }
    if (output == NULL && isatty(1)) {
        fputs("kelvarn-map: refusing to write a map to a terminal; use -o MAP or redirect "
              "standard output\n",
              stderr);
        return 2;
    }
    if (output != NULL && unfitTarget(output)) {
        fprintf(stderr, "kelvarn-map: %s: not a regular file; refusing to replace it\n", output);
        return 1;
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
    // The IPv6 ranges are settled while the map is written, never held all at once;
    // the guards and the summary walk a copy of the walk.
    Walk6 ranges6;
    walkSet6(run.set, &ranges6);
    const Walk6 start6 = ranges6;
    if (output != NULL) {
        if (refuseResult(run, ranges, start6, output, guards) != 0)
            return 1;
        const char *why = "";
        if (replaceMapFile(ranges, &ranges6, output, &why) != 0) {
            fprintf(stderr, "kelvarn-map: %s: %s: %s\n", output, why, strerror(errno));
            return 1;
        }
        if (summary)
            printSummary(run, ranges, start6, output);
        return 0;
    }
    // Large writes, as for a map file.
    static char outBuf[mapWriteBuffer];
    setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
    if (writeMap(ranges, &ranges6, stdout) != 0) {
        fprintf(stderr, "kelvarn-map: cannot write the map to standard output: %s\n",
                strerror(errno));
        return 1;
    }
    if (summary)
        printSummary(run, ranges, start6, output);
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

// Flushes standard output; returns 0, or -1 after a message when anything written to
// it was lost (a full disk, a closed pipe).
int flushOutput() {
    if (fflush(stdout) == 0 && !ferror(stdout))
        return 0;
    fprintf(stderr, "kelvarn-map: cannot write to standard output: %s\n", strerror(errno));
    return -1;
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
    if (flushOutput() != 0)
        return 1;
    return status;
}

void printBlock(uint32_t first, int prefix, void *) {
    char text[16];
    formatAddress(first, text);
    printf("%s/%d\n", text, prefix);
}

void printBlock6(Addr6 first, int prefix, void *) {
    char text[48];
    formatAddress6(first, text);
    printf("%s/%d\n", text, prefix);
}

int cmdDump(int argc, char **argv) {
    if (argc != 2)
        usage();
    MapFile map;
    if (openValidMap(argv[1], &map) != 0)
        return 1;
    RangeList ranges = mapRanges(map.data, map.size);
    Range6List ranges6 = mapRanges6(map.data, map.size);
    closeMapFile(&map);
    static char outBuf[1 << 16];
    setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
    forEachBlock(ranges, printBlock, NULL);
    forEachBlock6(ranges6, printBlock6, NULL);
    return flushOutput() != 0 ? 1 : 0;
}

// The IPv6 lines of stats: ranges, index blocks, CIDR blocks, and the listed space as
// whole /64s and the addresses beyond them, with its size as a power of two.
void printStats6(const MapStats &stats) {
    printf("IPv6 ranges: %llu\n", (unsigned long long)stats.ranges6);
    printf("IPv6 index blocks: %llu of up to %u ranges\n", (unsigned long long)stats.blocks6,
           stats.blockRanges6);
    printf("IPv6 CIDR blocks: %llu\n", (unsigned long long)stats.cidrBlocks6);
    Addr6 units = stats.listed6Units64;
    uint64_t rest = stats.listed6Rest;
    std::string size = decimal128(units) + " /64s";
    if (rest != 0)
        size += " + " + decimal128(rest) + (rest == 1 ? " address" : " addresses");
    // The size as 2^e: exact when it is a power of two, else to two decimals.
    long double total = (long double)units * 18446744073709551616.0L + (long double)rest;
    int power = -1;
    if (rest == 0 && units != 0 && (units & (units - 1)) == 0)
        power = 64 + (int)(units >> 64 != 0 ? 64 + __builtin_ctzll((uint64_t)(units >> 64))
                                            : __builtin_ctzll((uint64_t)units));
    else if (units == 0 && rest != 0 && (rest & (rest - 1)) == 0)
        power = __builtin_ctzll(rest);
    char exponent[32];
    if (power >= 0)
        snprintf(exponent, sizeof exponent, "2^%d", power);
    else
        snprintf(exponent, sizeof exponent, "about 2^%.2Lf", log2l(total));
    printf("listed IPv6 space: %s (%s addresses)\n", size.c_str(), exponent);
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
    if (stats.has6)
        printStats6(stats);
    printf("file size: %llu bytes\n", (unsigned long long)stats.size);
    return flushOutput() != 0 ? 1 : 0;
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

// The canonical text of an IPv6 address, " (2001:db8::1)", when text is not that text
// itself.
std::string understood6(const char *text, const struct in6_addr &addr) {
    char canonical[48];
    formatAddress6(addr6FromBytes(addr.s6_addr), canonical);
    if (strcmp(canonical, text) == 0)
        return "";
    return std::string(" (") + canonical + ")";
}

// Looks the IPv6 address up in every map of the comma-separated list in dir, as
// lookupMaps does an IPv4 one: 1 when a map lists it, 0 when none does, -1 when a map
// cannot be opened or a lookup fails. With verbose, a line for each map on standard
// output, in the words lookupMaps uses.
int lookupMaps6(const char *dir, const char *list, const char *ip, const struct in6_addr &addr,
                int verbose) {
    std::string names(list);
    int hits = 0;
    size_t at = 0;
    for (;;) {
        size_t comma = names.find(',', at);
        std::string name =
            names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        std::string path = name[0] == '/' ? name : std::string(dir) + "/" + name;
        // Not blocking on what turns out to be a FIFO: lookupMap6 refuses anything but a
        // regular file.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return -1;
        int answer = lookupMap6(fd, addr);
        close(fd);
        if (answer < 0)
            return -1;
        if (verbose)
            printf("lookupMaps(): IP %s is %son block list %s\n", ip, answer ? "" : "NOT ",
                   name.c_str());
        hits += answer;
        if (comma == std::string::npos)
            return hits > 0 ? 1 : 0;
        at = comma + 1;
    }
}

// Looks up one address of a query, IPv4 or IPv6, in the maps of list; *shown gets
// what to print before the answer. An IPv4-mapped IPv6 address is looked up as its
// IPv4 address, as the gate does. Answers as lookupMaps, or -2 for text that is no
// address.
int queryAddress(const char *dir, const char *list, const char *text, int verbose,
                 std::string *shown) {
    struct in_addr addr;
    if (inet_aton(text, &addr) != 0) {
        *shown = std::string(text) + understood(text, addr);
        return lookupMaps(dir, list, text, verbose);
    }
    struct in6_addr addr6;
    if (inet_pton(AF_INET6, text, &addr6) != 1)
        return -2;
    if (IN6_IS_ADDR_V4MAPPED(&addr6)) {
        char dotted[INET_ADDRSTRLEN];
        memcpy(&addr.s_addr, addr6.s6_addr + 12, 4);
        inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
        *shown = std::string(text) + " (" + dotted + ")";
        return lookupMaps(dir, list, dotted, verbose);
    }
    *shown = std::string(text) + understood6(text, addr6);
    return lookupMaps6(dir, list, text, addr6, verbose);
}

int cmdQuery(int argc, char **argv) {
    const char *dir = ".";
    int verbose = 0;
    int c;
    while ((c = nextOption(argc, argv, "+:d:v")) != -1) {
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
        std::string shown;
        int answer = queryAddress(dir, list, argv[i], verbose, &shown);
        if (answer == -2) {
            fprintf(stderr, "kelvarn-map: %s: not an IPv4 or IPv6 address\n", argv[i]);
            status = 2;
            continue;
        }
        if (answer < 0) {
            fflush(stdout);
            fprintf(stderr, "kelvarn-map: %s: lookup failed\n", argv[i]);
            status = 2;
            continue;
        }
        printf("%s %s\n", shown.c_str(), answer ? "listed" : "not listed");
        if (!answer && status == 0)
            status = 1;
    }
    if (fflush(stdout) != 0)
        return 2;
    return status;
}

// Becomes user (name or number) for the rest of the process: groups, group, user.
// Returns 0, or -1 after a message.
int becomeUser(const char *user) {
    struct passwd *pw = getpwnam(user);
    char *end;
    unsigned long number = strtoul(user, &end, 10);
    if (pw == NULL && *user != '\0' && *end == '\0')
        pw = getpwuid((uid_t)number);
    if (pw == NULL) {
        fprintf(stderr, "kelvarn-map: %s: no such user\n", user);
        return -1;
    }
    if (pw->pw_uid == geteuid() && pw->pw_gid == getegid())
        return 0;
    if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
        setuid(pw->pw_uid) != 0) {
        fprintf(stderr, "kelvarn-map: cannot become %s: %s\n", user, strerror(errno));
        return -1;
    }
    return 0;
}

int cmdConfig(int argc, char **argv) {
    const char *dir = gateDirectory;
    const char *config = gateConfig;
    const char *user = NULL;
    int c;
    while ((c = nextOption(argc, argv, ":d:f:u:")) != -1) {
        if (c == 'd')
            dir = optarg;
        else if (c == 'f')
            config = optarg;
        else if (c == 'u')
            user = optarg;
    }
    if (optind != argc)
        usage();
    if (user != NULL && becomeUser(user) != 0)
        return 2;
    return checkConfig(dir, config, user);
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
    if (strcmp(command, "--version") == 0) {
        fputs(versionText, stdout);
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
    if (strcmp(command, "config") == 0)
        return cmdConfig(argc, argv);
    usage();
}
