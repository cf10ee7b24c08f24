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

namespace {

int isBlank(char c) {
    return c == ' ' || c == '\t';
}

int isDigit(char c) {
    return c >= '0' && c <= '9';
}

// What a byte is in IPv6 text: the value of a hex digit (0 to 15), ipv6Colon,
// ipv6Dot, or -1 for anything else. One table lookup per byte keeps the reading of
// IPv6 lists about as fast as that of IPv4 ones.
const signed char ipv6Colon = 16;
const signed char ipv6Dot = 17;

struct Ipv6Classes {
    signed char of[256];
};

constexpr Ipv6Classes makeIpv6Classes() {
    Ipv6Classes t{};
    for (int c = 0; c < 256; c++)
        t.of[c] = -1;
    for (int c = '0'; c <= '9'; c++)
        t.of[c] = (signed char)(c - '0');
    for (int c = 'a'; c <= 'f'; c++)
        t.of[c] = (signed char)(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; c++)
        t.of[c] = (signed char)(c - 'A' + 10);
    t.of[(unsigned char)':'] = ipv6Colon;
    t.of[(unsigned char)'.'] = ipv6Dot;
    return t;
}

constexpr Ipv6Classes ipv6Classes = makeIpv6Classes();

int ipv6Class(char c) {
    return ipv6Classes.of[(unsigned char)c];
}

// The value of a hex digit, or -1.
int hexValue(char c) {
    int v = ipv6Class(c);
    return v < 16 ? v : -1;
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

// Answers 1 when the field at p is IPv6 text: a colon comes after its leading hex
// digits, before any dot. "192.0.2.7:127.0.0.2" is an IPv4 address and a value.
int isIPv6Field(const char *p, const char *end) {
    while (p < end && (unsigned)ipv6Class(*p) < 16)
        p++;
    return p < end && *p == ':';
}

// The end of the run of characters that IPv6 text is made of, from p.
const char *ipv6TextEnd(const char *p, const char *end) {
    while (p < end && ipv6Class(*p) >= 0)
        p++;
    return p;
}

// Reads the dotted quad from p to end that ends IPv6 text into *addr: four decimal
// octets without leading zeros, as inet_pton reads them there.
int readEmbeddedIPv4(const char *p, const char *end, uint32_t *addr) {
    uint32_t value = 0;
    int octets = 0;
    while (p < end) {
        if (!isDigit(*p) || octets == 4)
            return 0;
        unsigned octet = 0;
        const char *start = p;
        while (p < end && isDigit(*p) && octet <= 255)
            octet = octet * 10 + (unsigned)(*p++ - '0');
        if (octet > 255 || (*start == '0' && p - start > 1))
            return 0;
        value = value << 8 | octet;
        octets++;
        if (p < end && (*p != '.' || p + 1 == end))
            return 0;
        if (p < end)
            p++;
    }
    *addr = value;
    return octets == 4;
}

// Reads the IPv6 text from p to end (hex digits, colons and dots only) into *addr.
// Accepts exactly what inet_pton(AF_INET6) accepts: up to eight groups of one to four
// hex digits, one "::" standing for one or more zero groups, and a dotted IPv4
// address in place of the last two groups. Answers 1, or 0 with *why.
int readAddress6(const char *p, const char *end, Addr6 *addr, const char **why) {
    uint16_t group[8];
    int n = 0;
    int gap = -1;
    *why = "malformed IPv6 address";
    if (p == end)
        return 0;
    if (*p == ':') {
        if (p + 1 == end || p[1] != ':')
            return 0;
        p++;
    }
    const char *groupStart = p;
    int digits = 0;
    unsigned value = 0;
    int afterGap = 0;
    while (p < end) {
        char c = *p++;
        int v = ipv6Class(c);
        if (v < 16 && v >= 0) {
            if (digits == 4) {
                *why = "IPv6 group of more than four hex digits";
                return 0;
            }
            value = value << 4 | (unsigned)v;
            digits++;
            afterGap = 0;
            continue;
        }
        if (c == ':') {
            groupStart = p;
            if (digits == 0) {
                if (afterGap)
                    return 0; // ":::"
                if (gap >= 0) {
                    *why = "more than one :: in an IPv6 address";
                    return 0;
                }
                gap = n;
                afterGap = 1;
                continue;
            }
            if (p == end)
                return 0; // a group must follow a single colon
            if (n == 8) {
                *why = "more than eight groups in an IPv6 address";
                return 0;
            }
            group[n++] = (uint16_t)value;
            digits = 0;
            value = 0;
            continue;
        }
        if (c != '.')
            return 0;
        uint32_t v4 = 0;
        if (n > 6) {
            *why = "more than eight groups in an IPv6 address";
            return 0;
        }
        if (!readEmbeddedIPv4(groupStart, end, &v4)) {
            *why = "malformed IPv4 part of an IPv6 address";
            return 0;
        }
        group[n++] = (uint16_t)(v4 >> 16);
        group[n++] = (uint16_t)v4;
        digits = 0;
        break;
    }
    if (digits > 0) {
        if (n == 8) {
            *why = "more than eight groups in an IPv6 address";
            return 0;
        }
        group[n++] = (uint16_t)value;
    }
    if (gap < 0 && n < 8) {
        *why = "fewer than eight groups and no :: in an IPv6 address";
        return 0;
    }
    if (gap >= 0 && n == 8) {
        *why = "more than seven groups beside :: in an IPv6 address";
        return 0;
    }
    Addr6 a = 0;
    for (int i = 0; i < 8; i++) {
        unsigned g = 0;
        if (gap < 0 || i < gap)
            g = group[i];
        else if (i >= 8 - (n - gap))
            g = group[i - (8 - n)];
        a = a << 16 | g;
    }
    *addr = a;
    return 1;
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

// ---------------------------------------------------------------------------------
// JSON lines: one object per line. The scanner checks the whole line against the
// JSON grammar (RFC 8259) and keeps only the top-level "cidr" field.

const int jsonMaxDepth = 32;

struct JsonScan {
    const char *p;
    const char *end;
    const char *why;
};

void skipJsonSpace(JsonScan &js) {
    while (js.p < js.end && (*js.p == ' ' || *js.p == '\t' || *js.p == '\r' || *js.p == '\n'))
        js.p++;
}

int jsonFail(JsonScan &js, const char *why) {
    js.why = why;
    return 0;
}

// Appends the code point cp to out as UTF-8.
void appendUtf8(std::string *out, unsigned cp) {
    if (cp < 0x80) {
        *out += (char)cp;
    } else if (cp < 0x800) {
        *out += (char)(0xc0 | cp >> 6);
        *out += (char)(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out += (char)(0xe0 | cp >> 12);
        *out += (char)(0x80 | ((cp >> 6) & 0x3f));
        *out += (char)(0x80 | (cp & 0x3f));
    } else {
        *out += (char)(0xf0 | cp >> 18);
        *out += (char)(0x80 | ((cp >> 12) & 0x3f));
        *out += (char)(0x80 | ((cp >> 6) & 0x3f));
        *out += (char)(0x80 | (cp & 0x3f));
    }
}

// Reads four hex digits of a \u escape.
int readJsonHex4(JsonScan &js, unsigned *value) {
    if (js.end - js.p < 4)
        return jsonFail(js, "malformed JSON: bad \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hexValue(js.p[i]);
        if (d < 0)
            return jsonFail(js, "malformed JSON: bad \\u escape");
        v = v << 4 | (unsigned)d;
    }
    js.p += 4;
    *value = v;
    return 1;
}

// Reads a string at js.p (on its opening quote); its decoded text goes to out when
// out is not NULL.
int readJsonString(JsonScan &js, std::string *out) {
    js.p++;
    for (;;) {
        if (js.p == js.end)
            return jsonFail(js, "malformed JSON: unterminated string");
        unsigned char c = (unsigned char)*js.p++;
        if (c == '"')
            return 1;
        if (c < 0x20)
            return jsonFail(js, "malformed JSON: control character in a string");
        if (c != '\\') {
            if (out)
                *out += (char)c;
            continue;
        }
        if (js.p == js.end)
            return jsonFail(js, "malformed JSON: unterminated string");
        char e = *js.p++;
        const char *simple = "\"\\/bfnrt";
        const char *plain = "\"\\/\b\f\n\r\t";
        const char *at = e == '\0' ? NULL : strchr(simple, e);
        if (at != NULL) {
            if (out)
                *out += plain[at - simple];
            continue;
        }
        if (e != 'u')
            return jsonFail(js, "malformed JSON: bad escape");
        unsigned cp = 0;
        if (!readJsonHex4(js, &cp))
            return 0;
        if (cp >= 0xd800 && cp < 0xdc00) {
            unsigned low = 0;
            if (js.end - js.p < 2 || js.p[0] != '\\' || js.p[1] != 'u')
                return jsonFail(js, "malformed JSON: lone surrogate");
            js.p += 2;
            if (!readJsonHex4(js, &low))
                return 0;
            if (low < 0xdc00 || low > 0xdfff)
                return jsonFail(js, "malformed JSON: lone surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            return jsonFail(js, "malformed JSON: lone surrogate");
        }
        if (out)
            appendUtf8(out, cp);
    }
}

int readJsonDigits(JsonScan &js) {
    const char *start = js.p;
    while (js.p < js.end && isDigit(*js.p))
        js.p++;
    return js.p > start;
}

// A number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
int readJsonNumber(JsonScan &js) {
    if (js.p < js.end && *js.p == '-')
        js.p++;
    if (js.p < js.end && *js.p == '0')
        js.p++;
    else if (!readJsonDigits(js))
        return jsonFail(js, "malformed JSON: bad number");
    if (js.p < js.end && *js.p == '.') {
        js.p++;
        if (!readJsonDigits(js))
            return jsonFail(js, "malformed JSON: bad number");
    }
    if (js.p < js.end && (*js.p == 'e' || *js.p == 'E')) {
        js.p++;
        if (js.p < js.end && (*js.p == '+' || *js.p == '-'))
            js.p++;
        if (!readJsonDigits(js))
            return jsonFail(js, "malformed JSON: bad number");
    }
    return 1;
}

int readJsonWord(JsonScan &js, const char *word) {
    size_t n = strlen(word);
    if ((size_t)(js.end - js.p) < n || memcmp(js.p, word, n) != 0)
        return jsonFail(js, "malformed JSON: unexpected character");
    js.p += n;
    return 1;
}

int readJsonValue(JsonScan &js, int depth);

// An object or an array at js.p (on its opening bracket), its members read and
// dropped.
int readJsonContainer(JsonScan &js, int depth) {
    if (depth >= jsonMaxDepth)
        return jsonFail(js, "malformed JSON: nested too deeply");
    char close = *js.p == '{' ? '}' : ']';
    js.p++;
    skipJsonSpace(js);
    if (js.p < js.end && *js.p == close) {
        js.p++;
        return 1;
    }
    for (;;) {
        if (close == '}') {
            if (js.p == js.end || *js.p != '"')
                return jsonFail(js, "malformed JSON: expected a member name");
            if (!readJsonString(js, NULL))
                return 0;
            skipJsonSpace(js);
            if (js.p == js.end || *js.p != ':')
                return jsonFail(js, "malformed JSON: expected a colon");
            js.p++;
        }
        if (!readJsonValue(js, depth + 1))
            return 0;
        skipJsonSpace(js);
        if (js.p < js.end && *js.p == ',') {
            js.p++;
            skipJsonSpace(js);
            continue;
        }
        if (js.p < js.end && *js.p == close) {
            js.p++;
            return 1;
        }
        return jsonFail(js, "malformed JSON: expected a comma or a closing bracket");
    }
}

int readJsonValue(JsonScan &js, int depth) {
    skipJsonSpace(js);
    if (js.p == js.end)
        return jsonFail(js, "malformed JSON: value missing");
    char c = *js.p;
    if (c == '{' || c == '[')
        return readJsonContainer(js, depth);
    if (c == '"')
        return readJsonString(js, NULL);
    if (c == '-' || isDigit(c))
        return readJsonNumber(js);
    if (c == 't')
        return readJsonWord(js, "true");
    if (c == 'f')
        return readJsonWord(js, "false");
    if (c == 'n')
        return readJsonWord(js, "null");
    return jsonFail(js, "malformed JSON: unexpected character");
}

// Reads the top-level object of a JSON line; *cidr gets the "cidr" field's text and
// *hasCidr says whether there was one. Answers 1, or 0 with js.why.
int readJsonObject(JsonScan &js, std::string *cidr, int *hasCidr) {
    *hasCidr = 0;
    js.p++;
    skipJsonSpace(js);
    if (js.p < js.end && *js.p == '}') {
        js.p++;
        return 1;
    }
    for (;;) {
        std::string name;
        if (js.p == js.end || *js.p != '"')
            return jsonFail(js, "malformed JSON: expected a member name");
        if (!readJsonString(js, &name))
            return 0;
        skipJsonSpace(js);
        if (js.p == js.end || *js.p != ':')
            return jsonFail(js, "malformed JSON: expected a colon");
        js.p++;
        skipJsonSpace(js);
        if (name == "cidr") {
            if (*hasCidr)
                return jsonFail(js, "JSON object with two cidr fields");
            if (js.p == js.end || *js.p != '"')
                return jsonFail(js, "JSON cidr field is not a string");
            *hasCidr = 1;
            if (!readJsonString(js, cidr))
                return 0;
        } else if (!readJsonValue(js, 1)) {
            return 0;
        }
        skipJsonSpace(js);
        if (js.p < js.end && *js.p == ',') {
            js.p++;
            skipJsonSpace(js);
            continue;
        }
        if (js.p < js.end && *js.p == '}') {
            js.p++;
            return 1;
        }
        return jsonFail(js, "malformed JSON: expected a comma or a closing bracket");
    }
}

// A line holding a JSON object, from p (its opening brace) to end.
int readJsonLine(const char *p, const char *end, ListEntry *entry, const char **why) {
    JsonScan js = {p, end, ""};
    std::string cidr;
    int hasCidr = 0;
    if (!readJsonObject(js, &cidr, &hasCidr)) {
        *why = js.why;
        return -1;
    }
    skipJsonSpace(js);
    if (js.p != js.end) {
        *why = "text after the JSON object";
        return -1;
    }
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

void formatAddress(uint32_t addr, char *buf) {
    snprintf(buf, 16, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff,
             addr & 0xff);
}

void formatAddress6(Addr6 addr, char *buf) {
    unsigned group[8];
    for (int i = 7; i >= 0; i--) {
        group[i] = (unsigned)(addr & 0xffff);
        addr >>= 16;
    }
    // The longest run of two or more zero groups, the first of equal ones, becomes "::".
    int bestAt = -1, bestLen = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && group[j] == 0)
            j++;
        if (j - i > bestLen) {
            bestAt = i;
            bestLen = j - i;
        }
        i = j > i ? j : i + 1;
    }
    // IPv4-mapped addresses end in their dotted IPv4 address.
    int mapped = bestAt == 0 && bestLen == 5 && group[5] == 0xffff;
    int groups = mapped ? 6 : 8;
    char *out = buf;
    for (int i = 0; i < groups; i++) {
        if (i == bestAt) {
            out += sprintf(out, "::");
            i += bestLen - 1;
            continue;
        }
        if (i > 0 && i != bestAt + bestLen)
            *out++ = ':';
        out += sprintf(out, "%x", group[i]);
    }
    if (mapped)
        out += sprintf(out, ":%u.%u.%u.%u", group[6] >> 8, group[6] & 0xff, group[7] >> 8,
                       group[7] & 0xff);
    *out = '\0';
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
