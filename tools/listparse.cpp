// Reading block lists. One line holds at most one entry, in one of the forms that
// administrators' lists come in:
//   192.0.2.7                     one address
//   192.0.2.0/24                  a CIDR block (host bits beyond the prefix are cleared)
//   192.0.2.10-192.0.2.20         an inclusive range, blanks around the hyphen allowed
//   192.0.2.10-20, 127.16-31      a range whose short end takes its leading octets from
//                                 the start and is completed with 255s
//   192.0.2.0,192.0.2.255,XX      a CSV range line of a registry or geolocation export
//   3221225984,3221226239,XX      the same with the addresses as decimal integers
//   192.0.2, 10                   leading octets only: the /24 or /8 they name
//   192.0.2.7 :127.0.0.2:text     a DNS block-list server's data line: the first field
//                                 counts, anything from the first blank or colon is text
//   !192.0.2.128/25               an exclusion, in any of the forms above
// Comments run from '#' or ';' to the end of the line; lines starting with ':' or '$'
// are a DNS block-list server's settings and hold no entry.
#include "listparse.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

int isBlank(char c) {
    return c == ' ' || c == '\t';
}

int isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the decimal digits at p into *value, counting them in *digits; returns the
// position after them. A value above limit stops growing at limit + 1, so that a run
// of any length is read whole and a large one is still seen as too large.
const char *readDigits(const char *p, const char *end, uint64_t limit, uint64_t *value,
                       int *digits) {
    while (p < end && isDigit(*p)) {
        uint64_t next = *value * 10 + (uint64_t)(*p - '0');
        *value = next > limit ? limit + 1 : next;
        (*digits)++;
        p++;
    }
    return p;
}

const char *skipBlanks(const char *p, const char *end) {
    while (p < end && isBlank(*p))
        p++;
    return p;
}

// Answers 1 when p starts a run of digits that ends the field: a decimal integer of
// an integer range export, not the first octet of a dotted address.
int isIntegerField(const char *p, const char *end) {
    const char *q = p;
    while (q < end && isDigit(*q))
        q++;
    return q > p && (q == end || *q != '.');
}

// Reads one to four dot-separated decimal octets at p. Returns the position after
// them with the octets in octet[] and their number in *count, or NULL with *why.
const char *readOctets(const char *p, const char *end, unsigned octet[4], int *count,
                       const char **why) {
    if (p == end || !isDigit(*p)) {
        *why = "not an address";
        return NULL;
    }
    int n = 0;
    for (;;) {
        uint64_t value = 0;
        int digits = 0;
        p = readDigits(p, end, 255, &value, &digits);
        if (digits == 0) {
            *why = "malformed address";
            return NULL;
        }
        if (value > 255) {
            *why = "octet above 255";
            return NULL;
        }
        // Octets have three digits at most: what "0001" was meant to be is a guess.
        if (digits > 3) {
            *why = "octet of more than three digits";
            return NULL;
        }
        octet[n++] = (unsigned)value;
        if (p == end || *p != '.')
            break;
        if (n == 4) {
            *why = "more than four octets";
            return NULL;
        }
        p++;
    }
    *count = n;
    return p;
}

uint32_t joinOctets(const unsigned octet[4], int count, unsigned fill) {
    uint32_t addr = 0;
    for (int i = 0; i < 4; i++)
        addr = addr << 8 | (i < count ? octet[i] : fill);
    return addr;
}

// Reads a CSV field holding one full address, dotted or as a decimal integer,
// optionally in double quotes; *integer tells which. Blanks around it are skipped.
const char *readCsvAddress(const char *p, const char *end, uint32_t *addr, int *integer,
                           const char **why) {
    p = skipBlanks(p, end);
    int quoted = p < end && *p == '"';
    if (quoted)
        p++;
    *integer = isIntegerField(p, end);
    if (*integer) {
        uint64_t value = 0;
        int digits = 0;
        p = readDigits(p, end, 0xffffffffu, &value, &digits);
        if (value > 0xffffffffu) {
            *why = "integer above 4294967295";
            return NULL;
        }
        *addr = (uint32_t)value;
    } else {
        unsigned octet[4];
        int count = 0;
        p = readOctets(p, end, octet, &count, why);
        if (p == NULL)
            return NULL;
        if (count != 4) {
            *why = "CSV range needs full addresses";
            return NULL;
        }
        *addr = joinOctets(octet, 4, 0);
    }
    if (quoted) {
        if (p == end || *p != '"') {
            *why = "unterminated quote";
            return NULL;
        }
        p++;
    }
    return skipBlanks(p, end);
}

// The CSV form: start,end and optionally ",anything", both ends dotted or both
// decimal integers.
int readCsvRange(const char *p, const char *end, ListEntry *entry, const char **why) {
    uint32_t first = 0, last = 0;
    int firstInteger = 0, lastInteger = 0;
    p = readCsvAddress(p, end, &first, &firstInteger, why);
    if (p == NULL)
        return -1;
    if (p == end || *p != ',') {
        *why = "CSV range needs an end";
        return -1;
    }
    p = readCsvAddress(p + 1, end, &last, &lastInteger, why);
    if (p == NULL)
        return -1;
    if (p < end && *p != ',') {
        *why = "unexpected text after the range";
        return -1;
    }
    if (firstInteger != lastInteger) {
        *why = "CSV range mixes integers and dotted addresses";
        return -1;
    }
    if (last < first) {
        *why = "range end before start";
        return -1;
    }
    entry->first = first;
    entry->last = last;
    return 1;
}

// The range form start-end; start[] and startCount hold the start already read.
const char *readRangeEnd(const char *p, const char *end, const unsigned start[4], int startCount,
                         ListEntry *entry, const char **why) {
    p = skipBlanks(p, end);
    unsigned tail[4];
    int tailCount = 0;
    p = readOctets(p, end, tail, &tailCount, why);
    if (p == NULL)
        return NULL;
    // A short end keeps the start's leading octets: 192.0.2.10-20 ends at 192.0.2.20.
    unsigned last[4];
    int count = 0;
    int keep = startCount > tailCount ? startCount - tailCount : 0;
    for (int i = 0; i < keep; i++)
        last[count++] = start[i];
    for (int i = 0; i < tailCount; i++)
        last[count++] = tail[i];
    entry->first = joinOctets(start, startCount, 0);
    entry->last = joinOctets(last, count, 255);
    if (entry->last < entry->first) {
        *why = "range end before start";
        return NULL;
    }
    return p;
}

// Reads a prefix length after '/' and clears the host bits of the block.
const char *readPrefix(const char *p, const char *end, const unsigned octet[4], int count,
                       ListEntry *entry, const char **why) {
    uint64_t bits = 0;
    int digits = 0;
    p = readDigits(p, end, 999, &bits, &digits);
    if (digits == 0) {
        *why = "missing prefix length";
        return NULL;
    }
    if (bits > 32) {
        *why = "prefix length above 32";
        return NULL;
    }
    uint32_t hostMask = bits == 0 ? 0xffffffffu : (bits == 32 ? 0 : 0xffffffffu >> bits);
    uint32_t addr = joinOctets(octet, count, 0);
    entry->first = addr & ~hostMask;
    entry->last = entry->first | hostMask;
    return p;
}

// Answers 1 when the first field of the line, dotted or a run of digits, is followed
// by a comma, blanks allowed before it: the line is a CSV range.
int isCsvLine(const char *p, const char *end) {
    while (p < end && (isDigit(*p) || *p == '.'))
        p++;
    p = skipBlanks(p, end);
    return p < end && *p == ',';
}

// Everything that starts with an address: the forms listed at the top of this file.
int readEntry(const char *p, const char *end, ListEntry *entry, const char **why) {
    if (*p == '"' || isCsvLine(p, end))
        return readCsvRange(p, end, entry, why);
    unsigned octet[4];
    int count = 0;
    p = readOctets(p, end, octet, &count, why);
    if (p == NULL)
        return -1;
    const char *q = skipBlanks(p, end);
    if (p < end && *p == '/') {
        p = readPrefix(p + 1, end, octet, count, entry, why);
    } else if (q < end && *q == '/') {
        // "10.0.0.0 /8": the address alone would list one address where the line
        // names a block, and the block is a guess at a damaged line.
        *why = "blank before the prefix length";
        return -1;
    } else if (q < end && *q == '-') {
        p = readRangeEnd(q + 1, end, octet, count, entry, why);
    } else {
        entry->first = joinOctets(octet, count, 0);
        entry->last = joinOctets(octet, count, 255);
    }
    if (p == NULL)
        return -1;
    if (p < end && !isBlank(*p) && *p != ':') {
        *why = "unexpected text after the entry";
        return -1;
    }
    return 1;
}

int isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the field from p to its first blank holds a token of hex digits, colons
// and dots shaped like IPv6 text: two or more colons, and no dot before the first
// one. Read as IPv4, "100::/64" would be 100.0.0.0/8 and "64:ff9b::/96" 64.0.0.0/8
// (the IPv4 parser stops at the colon, which can begin a DNS block-list server's
// value). A dotted address with such a value ("192.0.2.7:127.0.0.2:text") is not
// IPv6-shaped: its first colon follows a dot.
const char *ipv6ShapedField(const char *p, const char *end) {
    while (p < end && !isBlank(*p)) {
        if (*p == '/') {
            // A prefix length, and any value behind it, is not an address.
            while (p < end && !isBlank(*p) && *p != '-' && *p != ',')
                p++;
            continue;
        }
        if (!isHexDigit(*p) && *p != ':' && *p != '.') {
            p++;
            continue;
        }
        int colons = 0;
        int dotFirst = 0;
        for (; p < end && (isHexDigit(*p) || *p == ':' || *p == '.'); p++) {
            if (*p == '.' && colons == 0)
                dotFirst = 1;
            colons += *p == ':';
        }
        if (colons >= 2 && !dotFirst)
            return p;
    }
    return NULL;
}

// Whether the entry at p reads as IPv6: its first field, or the end of a range
// written with blanks around the hyphen.
int looksLikeIPv6(const char *p, const char *end) {
    if (ipv6ShapedField(p, end) != NULL)
        return 1;
    while (p < end && !isBlank(*p))
        p++;
    p = skipBlanks(p, end);
    if (p == end || *p != '-')
        return 0;
    return ipv6ShapedField(skipBlanks(p + 1, end), end) != NULL;
}

} // namespace

int parseListLine(const char *text, size_t len, ListEntry *entry, const char **why) {
    const char *end = text + len;
    for (const char *c = text; c < end; c++) {
        if (*c == '#' || *c == ';') {
            end = c;
            break;
        }
    }
    if (end > text && end[-1] == '\r' && end == text + len)
        end--;
    const char *p = skipBlanks(text, end);
    if (p == end || *p == '$')
        return 0;
    // A setting line begins with one colon; "::1" is an address.
    if (*p == ':' && (p + 1 == end || p[1] != ':'))
        return 0;
    entry->exclude = 0;
    if (*p == '!') {
        entry->exclude = 1;
        p = skipBlanks(p + 1, end);
    }
    if (looksLikeIPv6(p, end)) {
        *why = "IPv6 entries are not supported";
        return -1;
    }
    return readEntry(p, end, entry, why);
}

void formatAddress(uint32_t addr, char *buf) {
    snprintf(buf, 16, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff,
             addr & 0xff);
}

namespace {

// The bytes of an overlong line that are handed on: enough for a message to show it.
const size_t overlongShown = 80;

// Takes the len bytes at text of the current line, ended by a line feed when ended is
// set. Answers 0, or -1 when take stopped the reading.
int takePiece(ListReader *reader, const char *text, size_t len, int ended) {
    if (reader->skipping) {
        reader->skipping = !ended;
        return 0;
    }
    int r = 0;
    if (reader->partial.size() + len > listLineCap) {
        reader->partial.append(text, len < overlongShown ? len : overlongShown);
        r = reader->take(reader->arg, ++reader->lines, reader->partial.data(),
                         reader->partial.size(), 1);
        reader->partial.clear();
        reader->skipping = !ended;
    } else if (!ended) {
        reader->partial.append(text, len);
    } else if (reader->partial.empty()) {
        // The usual case, a line whole in one piece, is handed on without a copy.
        r = reader->take(reader->arg, ++reader->lines, text, len, 0);
    } else {
        reader->partial.append(text, len);
        r = reader->take(reader->arg, ++reader->lines, reader->partial.data(),
                         reader->partial.size(), 0);
        reader->partial.clear();
    }
    return r != 0 ? -1 : 0;
}

} // namespace

void startListReader(ListReader *reader, ListLineFn take, void *arg) {
    reader->take = take;
    reader->arg = arg;
    reader->lines = 0;
    reader->partial.clear();
    reader->skipping = 0;
}

int feedListReader(ListReader *reader, const char *piece, size_t n) {
    const char *p = piece;
    const char *end = piece + n;
    const char *nl;
    while ((nl = (const char *)memchr(p, '\n', end - p)) != NULL) {
        if (takePiece(reader, p, nl - p, 1) != 0)
            return -1;
        p = nl + 1;
    }
    return takePiece(reader, p, end - p, 0);
}

int finishListReader(ListReader *reader) {
    // A last line without a line feed; one already skipped as too long is done.
    if (reader->partial.empty())
        return 0;
    return takePiece(reader, "", 0, 1);
}

int readListLines(int fd, ListLineFn take, void *arg, int *readError) {
    *readError = 0;
    ListReader reader;
    startListReader(&reader, take, arg);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t got = read(fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *readError = errno;
            return -1;
        }
        if (got == 0)
            return finishListReader(&reader);
        if (feedListReader(&reader, buf.data(), (size_t)got) != 0)
            return -1;
    }
}
