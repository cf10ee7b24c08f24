// Reading block lists. One line holds at most one entry, in one of the forms that
// administrators' lists come in:
//   192.0.2.7, 2001:db8::7        one address
//   192.0.2.0/24, 2001:db8::/32   a CIDR block (host bits beyond the prefix are cleared)
//   192.0.2.10-192.0.2.20         an inclusive range, blanks around the hyphen allowed;
//   2001:db8::a - 2001:db8::f     both ends of the same family
//   192.0.2.10-20, 127.16-31      an IPv4 range whose short end takes its leading octets
//                                 from the start and is completed with 255s
//   192.0.2.0,192.0.2.255,XX      a CSV range line of a registry or geolocation export,
//   2001:db8::,2001:db8::ff,XX    of either family
//   3221225984,3221226239,XX      an IPv4 CSV range with the addresses as decimal integers
//   192.0.2, 10                   leading IPv4 octets only: the /24 or /8 they name
//   192.0.2.7 :127.0.0.2:text     a DNS block-list server's data line: the first field
//                                 counts, anything from the first blank (or, after an
//                                 IPv4 entry, colon) is text
//   {"cidr":"2001:db8::/32",...}  a JSON object with a "cidr" field, as DROP lists now
//                                 come; an object without one holds no entry
//   !192.0.2.128/25               an exclusion, in any of the forms above but JSON
// Comments run from '#' or ';' to the end of the line (JSON lines have none); lines
// starting with one ':' or with '$' are a DNS block-list server's settings and hold no
// entry. A first field with a colon before any dot is IPv6 text and is read as IPv6 or
// refused, never as an IPv4 prefix ("100::/64" is not 100.0.0.0/8).
#include "listparse.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "addrtext.h"
#include "jsonline.h"

namespace {

int isBlank(char c) {
    return c == ' ' || c == '\t';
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

void setEntry4(ListEntry *entry, uint32_t first, uint32_t last) {
    entry->family = 4;
    entry->first = first;
    entry->last = last;
}

void setEntry6(ListEntry *entry, Addr6 first, Addr6 last) {
    entry->family = 6;
    entry->first6 = first;
    entry->last6 = last;
}

// One end of a CSV range as read: its family and value, and for IPv4 whether it was
// written as an integer.
struct Bound {
    int family;
    int integer;
    uint32_t v4;
    Addr6 v6;
};

// Reads a CSV field holding one full address, optionally in double quotes: dotted
// IPv4, IPv4 as a decimal integer, or IPv6. Blanks around it are skipped.
const char *readCsvAddress(const char *p, const char *end, Bound *b, const char **why) {
    p = skipBlanks(p, end);
    int quoted = p < end && *p == '"';
    if (quoted)
        p++;
    b->family = isIPv6Field(p, end) ? 6 : 4;
    b->integer = b->family == 4 && isIntegerField(p, end);
    if (b->family == 6) {
        const char *q = ipv6TextEnd(p, end);
        if (!readAddress6(p, q, &b->v6, why))
            return NULL;
        p = q;
    } else if (b->integer) {
        uint64_t value = 0;
        int digits = 0;
        p = readDigits(p, end, 0xffffffffu, &value, &digits);
        if (value > 0xffffffffu) {
            *why = "integer above 4294967295";
            return NULL;
        }
        b->v4 = (uint32_t)value;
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
        b->v4 = joinOctets(octet, 4, 0);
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

// The CSV form: start,end and optionally ",anything", both ends of one family and,
// for IPv4, both dotted or both decimal integers. When known is set, the start is
// already read into *known and p is past its comma.
int readCsvRange(const char *p, const char *end, const Bound *known, ListEntry *entry,
                 const char **why) {
    Bound first, last;
    if (known != NULL) {
        first = *known;
    } else {
        p = readCsvAddress(p, end, &first, why);
        if (p == NULL)
            return -1;
        if (p == end || *p != ',') {
            *why = "CSV range needs an end";
            return -1;
        }
        p++;
    }
    p = readCsvAddress(p, end, &last, why);
    if (p == NULL)
        return -1;
    if (p < end && *p != ',') {
        *why = "unexpected text after the range";
        return -1;
    }
    if (first.family != last.family) {
        *why = "range mixes IPv4 and IPv6";
        return -1;
    }
    if (first.integer != last.integer) {
        *why = "CSV range mixes integers and dotted addresses";
        return -1;
    }
    if (first.family == 6 ? last.v6 < first.v6 : last.v4 < first.v4) {
        *why = "range end before start";
        return -1;
    }
    if (first.family == 6)
        setEntry6(entry, first.v6, last.v6);
    else
        setEntry4(entry, first.v4, last.v4);
    return 1;
}

// The range form start-end; start[] and startCount hold the start already read.
const char *readRangeEnd(const char *p, const char *end, const unsigned start[4], int startCount,
                         ListEntry *entry, const char **why) {
    p = skipBlanks(p, end);
    if (isIPv6Field(p, end)) {
        *why = "range mixes IPv4 and IPv6";
        return NULL;
    }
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
    setEntry4(entry, joinOctets(start, startCount, 0), joinOctets(last, count, 255));
    if (entry->last < entry->first) {
        *why = "range end before start";
        return NULL;
    }
    return p;
}

// Reads a prefix length of at most maxBits at p (after the '/'); returns the position
// after it, or NULL with *why.
const char *readPrefixLength(const char *p, const char *end, int maxBits, int *bits,
                             const char **why) {
    uint64_t value = 0;
    int digits = 0;
    p = readDigits(p, end, 999, &value, &digits);
    if (digits == 0) {
        *why = "missing prefix length";
        return NULL;
    }
    if (digits > 3 || value > (uint64_t)maxBits) {
        *why = maxBits == 32 ? "prefix length above 32" : "prefix length above 128";
        return NULL;
    }
    *bits = (int)value;
    return p;
}

// Reads a prefix length after '/' and clears the host bits of the block.
const char *readPrefix(const char *p, const char *end, const unsigned octet[4], int count,
                       ListEntry *entry, const char **why) {
    int bits = 0;
    p = readPrefixLength(p, end, 32, &bits, why);
    if (p == NULL)
        return NULL;
    uint32_t hostMask = bits == 0 ? 0xffffffffu : (bits == 32 ? 0 : 0xffffffffu >> bits);
    uint32_t addr = joinOctets(octet, count, 0);
    setEntry4(entry, addr & ~hostMask, (addr & ~hostMask) | hostMask);
    return p;
}

// Answers 1 when the first field of an IPv4 line, dotted or a run of digits, is
// followed by a comma, blanks allowed before it: the line is a CSV range.
int isCsvLine(const char *p, const char *end) {
    while (p < end && (isDigit(*p) || *p == '.'))
        p++;
    p = skipBlanks(p, end);
    return p < end && *p == ',';
}

// An IPv6 entry: an address, a CIDR block, a range of full addresses or a CSV range,
// then the end of the line or a blank and text.
int readEntry6(const char *p, const char *end, ListEntry *entry, const char **why) {
    const char *q = ipv6TextEnd(p, end);
    Addr6 first = 0;
    if (!readAddress6(p, q, &first, why))
        return -1;
    p = q;
    q = skipBlanks(p, end);
    if (q < end && *q == ',') {
        Bound start = {6, 0, 0, first};
        return readCsvRange(q + 1, end, &start, entry, why);
    }
    if (p < end && *p == '%') {
        *why = "zone index on an IPv6 address";
        return -1;
    }
    if (p < end && *p == '/') {
        int bits = 0;
        p = readPrefixLength(p + 1, end, 128, &bits, why);
        if (p == NULL)
            return -1;
        Addr6 host = hostMask6(bits);
        setEntry6(entry, first & ~host, (first & ~host) | host);
    } else if (q < end && *q == '/') {
        *why = "blank before the prefix length";
        return -1;
    } else if (q < end && *q == '-') {
        p = skipBlanks(q + 1, end);
        if (!isIPv6Field(p, end)) {
            *why = p < end && isDigit(*p) ? "range mixes IPv4 and IPv6"
                                          : "IPv6 range needs a full IPv6 end";
            return -1;
        }
        q = ipv6TextEnd(p, end);
        Addr6 last = 0;
        if (!readAddress6(p, q, &last, why))
            return -1;
        p = q;
        if (last < first) {
            *why = "range end before start";
            return -1;
        }
        setEntry6(entry, first, last);
    } else {
        setEntry6(entry, first, first);
    }
    if (p < end && !isBlank(*p)) {
        *why = "unexpected text after the entry";
        return -1;
    }
    return 1;
}

// Everything that starts with an address: the forms listed at the top of this file.
int readEntry(const char *p, const char *end, ListEntry *entry, const char **why) {
    if (*p == '"')
        return readCsvRange(p, end, NULL, entry, why);
    if (isIPv6Field(p, end))
        return readEntry6(p, end, entry, why);
    if (isCsvLine(p, end))
        return readCsvRange(p, end, NULL, entry, why);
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
        setEntry4(entry, joinOctets(octet, count, 0), joinOctets(octet, count, 255));
    }
    if (p == NULL)
        return -1;
    if (p < end && !isBlank(*p) && *p != ':') {
        *why = "unexpected text after the entry";
        return -1;
    }
    return 1;
}

// A line holding a JSON object, from p (its opening brace) to end.
int readJsonLine(const char *p, const char *end, ListEntry *entry, const char **why) {
    std::string cidr;
    int hasCidr = 0;
    if (!readJsonCidrLine(p, end, &cidr, &hasCidr, why))
        return -1;
    if (!hasCidr)
        return 0;
    // The field holds one address or CIDR block and nothing else.
    const char *c = cidr.data();
    const char *cEnd = c + cidr.size();
    for (const char *q = c; q < cEnd; q++) {
        if (hexValue(*q) < 0 && *q != ':' && *q != '.' && *q != '/') {
            *why = "JSON cidr field is not an address or CIDR block";
            return -1;
        }
    }
    if (c == cEnd || readEntry(c, cEnd, entry, why) != 1) {
        *why = "JSON cidr field is not an address or CIDR block";
        return -1;
    }
    return 1;
}

} // namespace

int parseListLine(const char *text, size_t len, ListEntry *entry, const char **why) {
    const char *end = text + len;
    const char *p = skipBlanks(text, end);
    entry->exclude = 0;
    // A JSON object has no comments: '#' and ';' may stand inside its strings.
    if (p < end && *p == '{') {
        if (end > p && end[-1] == '\r')
            end--;
        return readJsonLine(p, end, entry, why);
    }
    const char *hash = (const char *)memchr(text, '#', len);
    const char *semicolon = (const char *)memchr(text, ';', hash ? (size_t)(hash - text) : len);
    if (semicolon != NULL)
        end = semicolon;
    else if (hash != NULL)
        end = hash;
    if (end > text && end[-1] == '\r' && end == text + len)
        end--;
    p = skipBlanks(text, end);
    if (p == end || *p == '$')
        return 0;
    // A setting line begins with one colon; "::1" is an address.
    if (*p == ':' && (p + 1 == end || p[1] != ':'))
        return 0;
    if (*p == '!') {
        entry->exclude = 1;
        p = skipBlanks(p + 1, end);
    }
    return readEntry(p, end, entry, why);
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
