// kelvarn-map: builds block-list maps for the gate from the text lists administrators
// have, and checks, dumps, counts and queries existing maps. The commands live here;
// reading lists, the address set, writing and reading maps, the build's guards, the
// query and the configuration check each have a file of their own.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <math.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "addrset.h"
#include "addrtext.h"
#include "buildguard.h"
#include "cmdutil.h"
#include "configcheck.h"
#include "listparse.h"
#include "mapage.h"
#include "mapread.h"
#include "mapwrite.h"
#include "query.h"
#include "report.h"

namespace {

const char *usageText =
    "usage: kelvarn-map build [-a] [-k] [-q] [-s PERCENT] [-g PERCENT] [-o MAP] "
    "[FILE...]\n"
    "       kelvarn-map check [-m AGE] MAP...\n"
    "       kelvarn-map dump MAP\n"
    "       kelvarn-map stats MAP\n"
    "       kelvarn-map query [-d DIR] [-v] LIST IP...\n"
    "       kelvarn-map query -c [-d DIR] [-f FILE] [-v] IP...\n"
    "       kelvarn-map config [-d DIR] [-f FILE] [-u USER [-G]] [-m AGE]\n"
    "       kelvarn-map report [-n TOP] [--prometheus] [-o FILE] [FILE...]\n"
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
    "        than it kept is refused unless -a is given; -s PERCENT refuses one\n"
    "        that lists over PERCENT % fewer addresses or CIDR blocks of a family\n"
    "        than MAP, and -g PERCENT one that lists over PERCENT % more\n"
    "check   validates each MAP and names its first fault; -m AGE also fails for a\n"
    "        map last modified longer ago than AGE (s, m, h or d: 90m, 2d)\n"
    "dump    prints the addresses a MAP lists as the fewest CIDR blocks, in order\n"
    "stats   counts listed addresses, full /8s and /16s, tables and bitmaps of a MAP,\n"
    "        and says when it was last modified\n"
    "query   tells for each IP whether a map of the comma-separated LIST in DIR\n"
    "        (default: the current directory) lists it; -v shows every map's answer\n"
    "        and the block of each that lists it; -c asks the maps that the gate's\n"
    "        configuration FILE names in its map directory DIR (defaults: the\n"
    "        gate's) and names each that lists the IP, with the block\n"
    "config  reads the gate's configuration FILE in its map directory DIR as the\n"
    "        gate does (defaults: the gate's) and reports each line: a sound map, or\n"
    "        what the gate would pass over; -u USER checks as that user with its\n"
    "        primary group alone (as tcpserver -u -g runs the gate), -G with its\n"
    "        supplementary groups too (as systemd's User= does); -m AGE as for check\n"
    "report  sums up the gate's log (FILEs, standard input for none or \"-\"):\n"
    "        connections and verdicts, hits per list, rule overrides, maps that\n"
    "        could not be read, and the TOP (10) most refused addresses, senders\n"
    "        and recipients; --prometheus in the node exporter's textfile format;\n"
    "        -o FILE replaces FILE atomically instead of standard output\n"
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
        complain("%s: %s -- '%c'", argv[0], what, optopt);
        usage();
    }
    return c;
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
    // A list's lines may end in a carriage return, which is no part of the entry.
    if (len > 0 && text[len - 1] == '\r')
        len--;
    complain("%s:%lu: %s: %s", run.name, lineNo, why, visibleText(text, len, 80).c_str());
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
        if (entry.family != 6)
            addRange(run.set, entry.first, entry.last, entry.exclude);
        else if (addRange6(run.set, entry.first6, entry.last6, entry.exclude) != 0) {
            complain("out of memory");
            return -1;
        }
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
        complain("%s: cannot open: %s", path, strerror(errno));
        return -1;
    }
    run.name = path;
    int readError = 0;
    int result = readListLines(fd, takeLine, &run, &readError);
    if (readError != 0)
        complain("%s: cannot read: %s", path, strerror(readError));
    if (!isStdin)
        close(fd);
    return result;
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
    complain("%s: %lu lines read, %lu entries, %lu exclusions, %lu skipped, %llu listed "
             "addresses%s, %llu bytes",
             output == NULL ? "standard output" : output, run.lines, run.entries, run.exclusions,
             run.skipped, (unsigned long long)rangesSize(ranges), listed6.c_str(),
             (unsigned long long)mapSize(ranges, count6));
}

int cmdBuild(int argc, char **argv) {
    BuildRun run = BuildRun();
    run.name = "";
    BuildGuards guards = {0, -1, -1};
    int summary = 1;
    const char *output = NULL;
    int c;
    while ((c = nextOption(argc, argv, ":akqo:s:g:")) != -1) {
        if (c == 'a') {
            guards.acceptAny = 1;
        } else if (c == 'k') {
            run.skipInvalid = 1;
        } else if (c == 'o') {
            output = optarg;
        } else if (c == 's') {
            guards.shrinkLimit = parsePercent(optarg, 100);
            if (guards.shrinkLimit < 0) {
                complain("-s takes a percentage from 0 to 100: %s", optarg);
                usage();
            }
        } else if (c == 'g') {
            guards.growthLimit = parsePercent(optarg, growthLimitMost);
            if (guards.growthLimit < 0) {
                complain("-g takes a percentage from 0 to %d: %s", growthLimitMost, optarg);
                usage();
            }
        } else if (c == 'q') {
            summary = 0;
        }
    }
    if (output == NULL && (guards.shrinkLimit >= 0 || guards.growthLimit >= 0)) {
        complain("%s needs -o MAP, the map to compare with", guards.shrinkLimit >= 0 ? "-s" : "-g");
        usage();
    }
    if (output == NULL && isatty(1)) {
        complain("refusing to write a map to a terminal; use -o MAP or redirect standard output");
        return 2;
    }
    if (output != NULL && unfitTarget(output)) {
        complain("%s: not a regular file; refusing to replace it", output);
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
        complain("skipped %lu invalid line%s", run.skipped, run.skipped == 1 ? "" : "s");
    RangeList ranges = settleSet(run.set);
    // The IPv6 ranges are settled while the map is written, never held all at once;
    // the guards and the summary walk a copy of the walk.
    Walk6 ranges6;
    walkSet6(run.set, &ranges6);
    const Walk6 start6 = ranges6;
    if (output != NULL) {
        BuildCounts counts = {run.entries + run.exclusions, run.skipped};
        if (refuseResult(counts, ranges, start6, output, guards) != 0)
            return 1;
        const char *why = "";
        if (replaceMapFile(ranges, &ranges6, output, &why) != 0) {
            complain("%s: %s: %s", output, why, strerror(errno));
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
        complain("cannot write the map to standard output: %s", strerror(errno));
        return 1;
    }
    if (summary)
        printSummary(run, ranges, start6, output);
    return 0;
}

// Reads the AGE of -m into *maxAge; a wrong one ends the call with status 2.
void takeMaxAge(const char *text, int64_t *maxAge) {
    if (parseAge(text, maxAge) == 0)
        return;
    complain("-m takes an age such as 90m, 12h or 2d (at most 100 years): %s", text);
    exit(2);
}

int cmdCheck(int argc, char **argv) {
    int64_t maxAge = -1;
    const char *ageText = "";
    int c;
    while ((c = nextOption(argc, argv, "+:m:")) != -1) {
        if (c != 'm')
            usage();
        takeMaxAge(optarg, &maxAge);
        ageText = optarg;
    }
    if (optind >= argc)
        usage();
    int status = 0;
    for (int i = optind; i < argc; i++) {
        MapFile map;
        if (openValidMap(argv[i], &map) != 0) {
            status = 1;
            continue;
        }
        std::string stale = staleVerdict(map.mtime, timeNow(), maxAge, ageText);
        closeMapFile(&map);
        if (!stale.empty()) {
            complain("%s: %s", argv[i], stale.c_str());
            status = 1;
            continue;
        }
        printf("%s: ok\n", argv[i]);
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
    int64_t mtime = map.mtime;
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
    printf("modified: %s\n", describeModified(mtime, timeNow()).c_str());
    return flushOutput() != 0 ? 1 : 0;
}

int cmdQuery(int argc, char **argv) {
    const char *dir = NULL;
    const char *config = NULL;
    int fromConfig = 0;
    int verbose = 0;
    int c;
    while ((c = nextOption(argc, argv, "+:cd:f:v")) != -1) {
        if (c == 'c') {
            fromConfig = 1;
        } else if (c == 'd') {
            dir = optarg;
        } else if (c == 'f') {
            config = optarg;
            fromConfig = 1;
        } else if (c == 'v') {
            verbose = 1;
        }
    }
    // The maps the gate consults, with its defaults, or a list of them.
    if (fromConfig) {
        if (argc - optind < 1)
            usage();
        QueryShow show = {1, verbose};
        return queryConfig(dir != NULL ? dir : gateDirectory, config != NULL ? config : gateConfig,
                           argv + optind, argc - optind, show);
    }
    if (argc - optind < 2)
        usage();
    QueryShow show = {verbose, verbose};
    return queryList(dir != NULL ? dir : ".", argv[optind], argv + optind + 1, argc - optind - 1,
                     show);
}

// Becomes user (name or number) for the rest of the process: groups, group, user.
// The groups are the user's primary group alone, as tcpserver -u UID -g GID leaves
// them, or with withGroups its supplementary groups too, as systemd's User= and su
// give them. Returns 0, or -1 after a message.
int becomeUser(const char *user, int withGroups) {
    struct passwd *pw = getpwnam(user);
    char *end;
    unsigned long number = strtoul(user, &end, 10);
    if (pw == NULL && *user != '\0' && *end == '\0')
        pw = getpwuid((uid_t)number);
    if (pw == NULL) {
        complain("%s: no such user", user);
        return -1;
    }
    if (pw->pw_uid == geteuid() && pw->pw_gid == getegid())
        return 0;
    gid_t primary = pw->pw_gid;
    int groupsSet = withGroups ? initgroups(pw->pw_name, primary) : setgroups(1, &primary);
    if (groupsSet != 0 || setgid(primary) != 0 || setuid(pw->pw_uid) != 0) {
        complain("cannot become %s: %s", user, strerror(errno));
        return -1;
    }
    return 0;
}

int cmdConfig(int argc, char **argv) {
    const char *dir = gateDirectory;
    const char *config = gateConfig;
    const char *user = NULL;
    int withGroups = 0;
    int64_t maxAge = -1;
    const char *ageText = "";
    int c;
    while ((c = nextOption(argc, argv, ":d:f:u:Gm:")) != -1) {
        if (c == 'd')
            dir = optarg;
        else if (c == 'f')
            config = optarg;
        else if (c == 'u')
            user = optarg;
        else if (c == 'G')
            withGroups = 1;
        else if (c == 'm') {
            takeMaxAge(optarg, &maxAge);
            ageText = optarg;
        }
    }
    if (optind != argc || (withGroups && user == NULL))
        usage();
    if (user != NULL && becomeUser(user, withGroups) != 0)
        return 2;
    return checkConfig(dir, config, user, withGroups, maxAge, ageText);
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
    if (strcmp(command, "report") == 0)
        return cmdReport(argc, argv, usage);
    usage();
}
