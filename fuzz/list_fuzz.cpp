// Fuzz target: the list reader of kelvarn-map build, and what the build makes of it.
//
// Input: one settings byte (bit 0: skip invalid lines as -k does, instead of
// stopping; bit 1: read the text as DNS zone data, as -z does; bit 2: with a value
// column, as -f does; bits 3 to 7: the size of the pieces the text is fed in, 0 for
// all at once), then list text. The build's own reader cuts it into lines, which must be
// the lines a plain splitter finds, numbered from 1, up to the line that stopped the
// build. Each line must parse to an entry of one family, to nothing, or to an error
// with a short printable reason. When the build would go on, the map written from the
// lines must pass the map check, read back to the same ranges of both families, list
// what the lines say (entries less exclusions, in any order) at the edges of every
// entry, in the settled ranges and in the map's bytes as the plain reader of
// maporacle.h reads them, and survive a round trip: its dump, built again, settles to
// the same ranges, and so to the same map.
//
// A list cut short never lists more than the whole: the text cut at a byte that the
// input picks, read with -k, lists exactly what its lines before the cut list (the
// line cut short adds nothing), and, when the text holds no exclusion, which a cut can
// drop, a part of what the whole text lists.
//
// Everything happens in memory: the map is written to a stream over a buffer kept from
// input to input, and read where it lies, with no file and no memory file. That the
// gate's lookups answer what the plain reader answers, on any bytes, is lookup_fuzz's
// part.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "addrset.h"
#include "addrtext.h"
#include "listparse.h"
#include "maporacle.h"
#include "mapread.h"
#include "mapwrite.h"

namespace {

// Entries whose edges are checked against every other entry (the check is quadratic).
const size_t edgeChecks = 128;

void fail(const std::string &what) {
    fprintf(stderr, "list_fuzz: %s\n", what.c_str());
    abort();
}

std::string dotted(uint32_t addr) {
    char text[16];
    formatAddress(addr, text);
    return text;
}

std::string dotted6(Addr6 addr) {
    char text[48];
    formatAddress6(addr, text);
    return text;
}

// What the lines of one list gave. The lines the reader hands on are checked as they
// come against a plain splitter's walk over the same text (src, at): every line ended
// by a line feed, and a last one without it when it is not empty. One run is reused
// from input to input, so that its vectors keep their memory.
struct ListRun {
    int skipInvalid;
    int forms;
    int stopped;
    const char *src;
    size_t size;
    size_t at;
    unsigned long lines;
    std::vector<ListEntry> entries;
    std::vector<ListEntry> entries6;
    AddrSet set;
};

void startRun(ListRun *run, const char *src, size_t size, int skipInvalid, int forms) {
    run->skipInvalid = skipInvalid;
    run->forms = forms;
    run->stopped = 0;
    run->src = src;
    run->size = size;
    run->at = 0;
    run->lines = 0;
    run->entries.clear();
    run->entries6.clear();
    run->set = AddrSet(); // what a stopped run left unsettled
}

void lineFail(const ListRun *run, const std::string &what) {
    fail("line " + std::to_string(run->lines) + " " + what);
}

// The next line must be the splitter's next one, but for an overlong one only its start.
void checkLine(ListRun *run, unsigned long lineNo, const char *text, size_t len, int flags) {
    if (lineNo != ++run->lines)
        lineFail(run, "handed on as number " + std::to_string(lineNo));
    if (run->at >= run->size)
        lineFail(run, "handed on after the end of the text");
    const char *want = run->src + run->at;
    const char *nl = (const char *)memchr(want, '\n', run->size - run->at);
    size_t wantLen = nl == NULL ? run->size - run->at : (size_t)(nl - want);
    run->at += wantLen + 1;
    int cut = wantLen > listLineCap;
    int same = cut ? len <= wantLen && len <= listLineCap + 80 : len == wantLen;
    int overlong = (flags & listLineOverlong) != 0;
    if (overlong != cut || !same || memcmp(text, want, len) != 0)
        lineFail(run, "differs from a plain splitter's");
}

void checkReason(const char *reason, const char *line, size_t len) {
    if (reason == NULL || reason[0] == '\0')
        fail("an invalid line without a reason: " + std::string(line, len));
    for (const char *c = reason; *c; c++)
        if (*c < 0x20 || *c > 0x7e || c - reason > 100)
            fail("a reason that is not a short printable text");
}

// The map's bytes as the plain reader takes them.
struct MapBytes {
    const uint8_t *data;
    size_t size;
};

// The bytes a map is written to, kept from input to input.
std::vector<uint8_t> mapBuffer;

ssize_t appendToMap(void *, const char *data, size_t size) {
    mapBuffer.insert(mapBuffer.end(), (const uint8_t *)data, (const uint8_t *)data + size);
    return (ssize_t)size;
}

// Writes the map of the ranges into memory, unbuffered: each write of the writer lands
// at the end of mapBuffer. The bytes stay until the next call.
MapBytes mapBytes(const RangeList &ranges, const Range6List &ranges6) {
    mapBuffer.clear();
    cookie_io_functions_t io = {NULL, appendToMap, NULL, NULL};
    FILE *out = fopencookie(NULL, "w", io);
    if (out == NULL || setvbuf(out, NULL, _IONBF, 0) != 0)
        fail("fopencookie");
    int written = writeMap(ranges, ranges6, out);
    fclose(out);
    if (written != 0)
        fail("writeMap failed in memory");
    return MapBytes{mapBuffer.data(), mapBuffer.size()};
}

void checkSettled(const RangeList &ranges) {
    for (size_t i = 0; i < ranges.size(); i++) {
        if (ranges[i].first > ranges[i].last)
            fail("a settled range that ends before it starts");
        if (i > 0 && (uint64_t)ranges[i - 1].last + 1 >= ranges[i].first)
            fail("settled ranges out of order, overlapping or adjacent");
    }
}

void checkSettled6(const Range6List &ranges) {
    for (size_t i = 0; i < ranges.size(); i++) {
        if (ranges[i].first > ranges[i].last)
            fail("a settled IPv6 range that ends before it starts");
        if (i > 0 && (ranges[i - 1].last == addr6Max || ranges[i - 1].last + 1 >= ranges[i].first))
            fail("settled IPv6 ranges out of order, overlapping or adjacent");
    }
}

int sameRanges6(const Range6List &a, const Range6List &b) {
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].first != b[i].first || a[i].last != b[i].last)
            return 0;
    return 1;
}

int sameRanges(const RangeList &a, const RangeList &b) {
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].first != b[i].first || a[i].last != b[i].last)
            return 0;
    return 1;
}

// What the IPv6 entries say of addr: in some entry and in no exclusion.
int listedByEntries6(const std::vector<ListEntry> &entries, Addr6 addr) {
    int included = 0;
    for (const ListEntry &e : entries) {
        if (addr < e.first6 || addr > e.last6)
            continue;
        if (e.exclude)
            return 0;
        included = 1;
    }
    return included;
}

// What the entries say of addr: in some entry and in no exclusion.
int listedByEntries(const std::vector<ListEntry> &entries, uint32_t addr) {
    int included = 0;
    for (const ListEntry &e : entries) {
        if (addr < e.first || addr > e.last)
            continue;
        if (e.exclude)
            return 0;
        included = 1;
    }
    return included;
}

void emitBlock(uint32_t first, int prefix, void *arg) {
    char line[32];
    formatAddress(first, line);
    size_t len = strlen(line);
    snprintf(line + len, sizeof line - len, "/%d\n", prefix);
    ((std::string *)arg)->append(line);
}

void emitBlock6(Addr6 first, int prefix, void *arg) {
    char line[64];
    formatAddress6(first, line);
    size_t len = strlen(line);
    snprintf(line + len, sizeof line - len, "/%d\n", prefix);
    ((std::string *)arg)->append(line);
}

// Takes one line as the build does, keeping what it gave.
int takeLine(void *arg, unsigned long lineNo, const char *text, size_t len, int flags) {
    ListRun *run = (ListRun *)arg;
    checkLine(run, lineNo, text, len, flags);
    if (flags & listLineOverlong) {
        // The build skips the line with -k, and stops here without, as for any invalid one.
        if (run->skipInvalid)
            return 0;
        run->stopped = 1;
        return -1;
    }
    ListEntry entry;
    const char *reason = NULL;
    int unended = run->at >= run->size && (run->size == 0 || run->src[run->size - 1] != '\n');
    if (((flags & listLineUnended) != 0) != unended)
        lineFail(run, "handed on with a wrong mark of the last line without a line feed");
    int forms = run->forms | (unended ? listUnended : 0);
    int r = parseListLine(text, len, forms, &entry, &reason);
    if (r == -1) {
        checkReason(reason, text, len);
        if (run->skipInvalid)
            return 0;
        run->stopped = 1;
        return -1;
    }
    if (r == 0)
        return 0;
    if (r != 1)
        fail("parseListLine answered " + std::to_string(r));
    if (entry.exclude != 0 && entry.exclude != 1)
        fail("an entry neither included nor excluded: " + std::string(text, len));
    if (entry.family == 6) {
        if (entry.first6 > entry.last6)
            fail("an IPv6 entry that ends before it starts: " + std::string(text, len));
        addRange6(run->set, entry.first6, entry.last6, entry.exclude);
        run->entries6.push_back(entry);
        return 0;
    }
    if (entry.family != 4 || entry.first > entry.last)
        fail("an entry of no family, or that ends before it starts: " + std::string(text, len));
    addRange(run->set, entry.first, entry.last, entry.exclude);
    run->entries.push_back(entry);
    return 0;
}

// Reads the run's text through the build's reader in pieces of pieceSize bytes (0: at
// once). Unless a line stopped the reading, the reader must have handed on every line.
void readList(ListRun *run, size_t pieceSize) {
    static ListReader reader;
    startListReader(&reader, takeLine, run);
    size_t size = run->size;
    size_t step = pieceSize == 0 ? size : pieceSize;
    for (size_t at = 0; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        if (feedListReader(&reader, run->src + at, n) != 0)
            return;
    }
    if (finishListReader(&reader) != 0)
        return;
    if (run->at < run->size)
        fail("the reader handed on " + std::to_string(run->lines) +
             " lines, and the text has more");
}

// Builds the dump of the map, as text, again the way build reads a list, and answers
// 1 when that gives the same settled ranges. The map's bytes are a function of its
// ranges alone, so the same ranges write the same map.
int sameAfterDump(const RangeList &ranges, const Range6List &ranges6) {
    static std::string dump;
    static ListRun run;
    dump.clear();
    forEachBlock(ranges, emitBlock, &dump);
    forEachBlock6(ranges6, emitBlock6, &dump);
    startRun(&run, dump.data(), dump.size(), 0, 0);
    readList(&run, 0);
    if (run.stopped || run.entries.size() + run.entries6.size() != run.lines)
        fail("dump line " + std::to_string(run.lines) + " does not read back as an entry");
    for (const ListEntry &entry : run.entries)
        if (entry.exclude)
            fail("a dump line that reads back as an exclusion");
    for (const ListEntry &entry : run.entries6)
        if (entry.exclude)
            fail("a dump line that reads back as an exclusion");
    return sameRanges(settleSet(run.set), ranges) && sameRanges6(settleSet6(run.set), ranges6);
}

// Asks the settled set and the map at the edges of the entries.
void checkEdges(const std::vector<ListEntry> &entries, const RangeList &ranges, MapBytes map) {
    size_t n = entries.size() < edgeChecks ? entries.size() : edgeChecks;
    for (size_t i = 0; i < n; i++) {
        uint64_t probes[] = {(uint64_t)entries[i].first - 1, entries[i].first, entries[i].last,
                             (uint64_t)entries[i].last + 1};
        for (uint64_t probe : probes) {
            if (probe > 0xffffffffu)
                continue;
            uint32_t addr = (uint32_t)probe;
            int want = listedByEntries(entries, addr);
            if (rangesContain(ranges, addr) != want)
                fail("the settled set disagrees with the entries at " + dotted(addr));
            if (oracleLookup(map.data, map.size, addr) != want)
                fail("the map disagrees with the entries at " + dotted(addr));
        }
    }
}

// Asks the settled IPv6 set and the map at the edges of the IPv6 entries.
void checkEdges6(const std::vector<ListEntry> &entries, const Range6List &ranges, MapBytes map) {
    size_t n = entries.size() < edgeChecks ? entries.size() : edgeChecks;
    for (size_t i = 0; i < n; i++) {
        Addr6 probes[] = {entries[i].first6 - 1, entries[i].first6, entries[i].last6,
                          entries[i].last6 + 1};
        for (int k = 0; k < 4; k++) {
            // The probes around the ends of the space wrap; they are no edges there.
            if ((k == 0 && entries[i].first6 == 0) || (k == 3 && entries[i].last6 == addr6Max))
                continue;
            int want = listedByEntries6(entries, probes[k]);
            if (rangesContain6(ranges, probes[k]) != want)
                fail("the settled IPv6 set disagrees with the entries at " + dotted6(probes[k]));
            uint8_t bytes[16];
            addr6ToBytes(probes[k], bytes);
            if (oracleLookup6(map.data, map.size, bytes) != want)
                fail("the map disagrees with the IPv6 entries at " + dotted6(probes[k]));
        }
    }
}

// What the text lists, read with -k in forms.
void settledOf(const char *src, size_t size, int forms, RangeList *ranges, Range6List *ranges6) {
    static ListRun run;
    startRun(&run, src, size, 1, forms);
    readList(&run, 0);
    *ranges = settleSet(run.set);
    *ranges6 = settleSet6(run.set);
}

// The text cut after cut bytes lists what its whole lines list, and when nothing is
// excluded, a part of what the whole text lists.
void checkCut(const char *src, size_t size, int forms, size_t cut) {
    RangeList cutRanges, lineRanges, wholeRanges;
    Range6List cutRanges6, lineRanges6, wholeRanges6;
    settledOf(src, cut, forms, &cutRanges, &cutRanges6);
    const char *nl = (const char *)memrchr(src, '\n', cut);
    settledOf(src, nl == NULL ? 0 : (size_t)(nl - src) + 1, forms, &lineRanges, &lineRanges6);
    if (!sameRanges(cutRanges, lineRanges) || !sameRanges6(cutRanges6, lineRanges6))
        fail("the line cut short after " + std::to_string(cut) + " bytes lists addresses");
    if (memchr(src, '!', size) != NULL)
        return;
    settledOf(src, size, forms, &wholeRanges, &wholeRanges6);
    if (!settledWithin(cutRanges, wholeRanges) || !settledWithin(cutRanges6, wholeRanges6))
        fail("the text cut after " + std::to_string(cut) + " bytes lists more than the whole");
}

// A byte of the text picked by the input as a whole.
size_t cutPoint(const uint8_t *data, size_t size, size_t textSize) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; i++)
        h = (h ^ data[i]) * 16777619u;
    return h % (textSize + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    static ListRun run;
    const char *text = (const char *)data + 1;
    int forms = (data[0] & 2 ? listZone : 0) | (data[0] & 4 ? listFirstField : 0);
    checkCut(text, size - 1, forms, cutPoint(data, size, size - 1));
    startRun(&run, text, size - 1, data[0] & 1, forms);
    readList(&run, data[0] >> 3);
    if (run.stopped)
        return 0; // the build stops here with that message

    RangeList ranges = settleSet(run.set);
    Range6List ranges6 = settleSet6(run.set);
    checkSettled(ranges);
    checkSettled6(ranges6);
    MapBytes map = mapBytes(ranges, ranges6);
    std::string problem;
    if (!checkMap(map.data, map.size, &problem))
        fail("the map check refuses a built map: " + problem);
    RangeList back = mapRanges(map.data, map.size);
    if (!sameRanges(back, ranges))
        fail("the map reads back to other ranges than were written");
    Range6List back6 = mapRanges6(map.data, map.size);
    if (!sameRanges6(back6, ranges6))
        fail("the map reads back to other IPv6 ranges than were written");
    checkEdges(run.entries, ranges, map);
    checkEdges6(run.entries6, ranges6, map);

    if (!sameAfterDump(back, back6))
        fail("the dump, built again, settles to other ranges than the map's");
    return 0;
}
