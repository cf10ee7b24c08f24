// Fuzz target: the list reader of kelvarn-map build, and what the build makes of it.
//
// Input: one settings byte (bit 0: skip invalid lines as -k does, instead of
// stopping; bits 1 to 7: the size of the pieces the text is fed in, 0 for all at
// once), then list text. The build's own reader cuts it into lines, which must be
// the lines a plain splitter finds, numbered from 1, up to the line that stopped the
// build. Each line must parse to an entry of one family, to nothing, or to an error
// with a short printable reason. When the build would go on, the map written from the
// lines must pass the map check, read back to the same ranges of both families, list
// what the lines say (entries less exclusions, in any order) at the edges of every
// entry, in the settled ranges and in the map's bytes as the plain reader of
// maporacle.h reads them, and survive a round trip: its dump, built again, gives the
// same bytes.
//
// Everything happens in memory: the map is written to a memory stream and read where
// it lies, with no file and no memory file. That the gate's lookups answer
// what the plain reader answers, on any bytes, is lookup_fuzz's part.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "addrset.h"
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

// Where a line lies in a text, and whether the reader called it overlong.
struct Line {
    size_t start;
    size_t len;
    int overlong;
};

// The lines of text as the build must read them: every line ended by a line feed, and
// a last one without it when it is not empty.
std::vector<Line> splitLines(const char *text, size_t size) {
    std::vector<Line> lines;
    size_t start = 0;
    for (size_t i = 0; i < size; i++) {
        if (text[i] == '\n') {
            lines.push_back(Line{start, i - start, 0});
            start = i + 1;
        }
    }
    if (start < size)
        lines.push_back(Line{start, size - start, 0});
    return lines;
}

// What the lines of one list gave. The lines handed on are kept one after another in
// text: one growing buffer rather than a string each.
struct ListRun {
    int skipInvalid;
    int stopped;
    std::string text;
    std::vector<Line> lines;
    std::vector<ListEntry> entries;
    std::vector<ListEntry> entries6;
    AddrSet set;
};

std::string lineText(const ListRun &run, size_t i) {
    return run.text.substr(run.lines[i].start, run.lines[i].len);
}

void checkReason(const char *reason, const std::string &line) {
    if (reason == NULL || reason[0] == '\0')
        fail("an invalid line without a reason: " + line);
    for (const char *c = reason; *c; c++)
        if (*c < 0x20 || *c > 0x7e || c - reason > 80)
            fail("a reason that is not a short printable text");
}

std::string mapBytes(const RangeList &ranges, const Range6List &ranges6) {
    char *buf = NULL;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    if (out == NULL)
        fail("open_memstream");
    int written = writeMap(ranges, ranges6, out);
    fclose(out);
    std::string bytes(buf, size);
    free(buf);
    if (written != 0)
        fail("writeMap failed in memory");
    return bytes;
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

// The map's bytes as the plain reader takes them.
struct MapBytes {
    const uint8_t *data;
    size_t size;
};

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
int takeLine(void *arg, unsigned long lineNo, const char *text, size_t len, int overlong) {
    ListRun *run = (ListRun *)arg;
    run->lines.push_back(Line{run->text.size(), len, overlong});
    run->text.append(text, len);
    if (lineNo != run->lines.size())
        fail("line " + std::to_string(run->lines.size()) + " handed on as number " +
             std::to_string(lineNo));
    if (overlong) {
        // The build skips the line with -k, and stops here without, as for any invalid one.
        if (run->skipInvalid)
            return 0;
        run->stopped = 1;
        return -1;
    }
    ListEntry entry;
    const char *reason = NULL;
    int r = parseListLine(text, len, &entry, &reason);
    if (r == -1) {
        checkReason(reason, lineText(*run, run->lines.size() - 1));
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

// The reader's lines must be the splitter's, but for an overlong one only its start.
void checkLines(const ListRun &run, const char *text, const std::vector<Line> &want) {
    if (run.lines.size() != want.size())
        fail("the reader cut the list into " + std::to_string(run.lines.size()) +
             " lines, a plain splitter into " + std::to_string(want.size()));
    for (size_t i = 0; i < want.size(); i++) {
        const Line &got = run.lines[i];
        int cut = want[i].len > listLineCap;
        int same =
            cut ? got.len <= want[i].len && got.len <= listLineCap + 80 : got.len == want[i].len;
        if (got.overlong != cut || !same ||
            memcmp(run.text.data() + got.start, text + want[i].start, got.len) != 0)
            fail("line " + std::to_string(i + 1) + " differs from a plain splitter's");
    }
}

// Reads text through the build's reader in pieces of pieceSize bytes (0: at once).
void readList(const char *text, size_t size, size_t pieceSize, ListRun *run) {
    ListReader reader;
    startListReader(&reader, takeLine, run);
    size_t step = pieceSize == 0 ? size : pieceSize;
    for (size_t at = 0; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        if (feedListReader(&reader, text + at, n) != 0)
            return;
    }
    finishListReader(&reader);
}

// The dump of the map, as text, built again the way build reads a list: the map's
// bytes.
std::string rebuildFromDump(const RangeList &ranges, const Range6List &ranges6) {
    std::string dump;
    forEachBlock(ranges, emitBlock, &dump);
    forEachBlock6(ranges6, emitBlock6, &dump);
    ListRun run;
    run.skipInvalid = 0;
    run.stopped = 0;
    readList(dump.data(), dump.size(), 0, &run);
    if (run.stopped || run.entries.size() + run.entries6.size() != run.lines.size())
        fail("a dump line that does not read back as an entry: " +
             lineText(run, run.lines.size() - 1));
    for (const ListEntry &entry : run.entries)
        if (entry.exclude)
            fail("a dump line that reads back as an exclusion");
    for (const ListEntry &entry : run.entries6)
        if (entry.exclude)
            fail("a dump line that reads back as an exclusion");
    RangeList again = settleSet(run.set);
    Range6List again6 = settleSet6(run.set);
    return mapBytes(again, again6);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const char *text = (const char *)data + 1;
    ListRun run;
    run.skipInvalid = data[0] & 1;
    run.stopped = 0;
    readList(text, size - 1, data[0] >> 1, &run);
    std::vector<Line> want = splitLines(text, size - 1);
    if (run.stopped)
        want.resize(run.lines.size() <= want.size() ? run.lines.size() : want.size());
    checkLines(run, text, want);
    if (run.stopped)
        return 0; // the build stops here with that message

    RangeList ranges = settleSet(run.set);
    Range6List ranges6 = settleSet6(run.set);
    checkSettled(ranges);
    checkSettled6(ranges6);
    std::string bytes = mapBytes(ranges, ranges6);
    std::string problem;
    const unsigned char *mapData = (const unsigned char *)bytes.data();
    if (!checkMap(mapData, bytes.size(), &problem))
        fail("the map check refuses a built map: " + problem);
    RangeList back = mapRanges(mapData, bytes.size());
    if (!sameRanges(back, ranges))
        fail("the map reads back to other ranges than were written");
    Range6List back6 = mapRanges6(mapData, bytes.size());
    if (!sameRanges6(back6, ranges6))
        fail("the map reads back to other IPv6 ranges than were written");
    MapBytes map = {mapData, bytes.size()};
    checkEdges(run.entries, ranges, map);
    checkEdges6(run.entries6, ranges6, map);

    if (rebuildFromDump(back, back6) != bytes)
        fail("the map built from the dump differs from the map");
    return 0;
}
