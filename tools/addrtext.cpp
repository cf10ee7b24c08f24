// Reading and writing address text. IPv6 text is read in two steps: its groups as
// written, with where "::" stood, and then those groups placed around the "::" into
// the eight of an address.
#include "addrtext.h"

#include <stdio.h>

namespace {

// The groups of IPv6 text in the order written: n values, and gap, the number of
// groups before "::" (-1 without one).
struct Groups6 {
    uint16_t group[8];
    int n;
    int gap;
};

const char *tooManyGroups = "more than eight groups in an IPv6 address";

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

// Appends a group; answers 0 with *why when eight are there already.
int addGroup(Groups6 *g, unsigned value, const char **why) {
    if (g->n == 8) {
        *why = tooManyGroups;
        return 0;
    }
    g->group[g->n++] = (uint16_t)value;
    return 1;
}

// Reads the groups of the IPv6 text from p to end into *g: groups of one to four hex
// digits between single colons, at most one "::", and a dotted IPv4 address that
// ends the text as two groups. Answers 1, or 0 with *why.
int readGroups6(const char *p, const char *end, Groups6 *g, const char **why) {
    g->n = 0;
    g->gap = -1;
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
                if (g->gap >= 0) {
                    *why = "more than one :: in an IPv6 address";
                    return 0;
                }
                g->gap = g->n;
                afterGap = 1;
                continue;
            }
            if (p == end)
                return 0; // a group must follow a single colon
            if (!addGroup(g, value, why))
                return 0;
            digits = 0;
            value = 0;
            continue;
        }
        if (c != '.')
            return 0;
        uint32_t v4 = 0;
        if (g->n > 6) {
            *why = tooManyGroups;
            return 0;
        }
        if (!readEmbeddedIPv4(groupStart, end, &v4)) {
            *why = "malformed IPv4 part of an IPv6 address";
            return 0;
        }
        g->group[g->n++] = (uint16_t)(v4 >> 16);
        g->group[g->n++] = (uint16_t)v4;
        return 1;
    }
    return digits == 0 || addGroup(g, value, why);
}

// The address of the groups: those before "::" first, those after it last, zeros
// between. Answers 1, or 0 with *why when the groups do not make eight.
int placeGroups6(const Groups6 *g, Addr6 *addr, const char **why) {
    if (g->gap < 0 && g->n < 8) {
        *why = "fewer than eight groups and no :: in an IPv6 address";
        return 0;
    }
    if (g->gap >= 0 && g->n == 8) {
        *why = "more than seven groups beside :: in an IPv6 address";
        return 0;
    }
    Addr6 a = 0;
    for (int i = 0; i < 8; i++) {
        unsigned v = 0;
        if (g->gap < 0 || i < g->gap)
            v = g->group[i];
        else if (i >= 8 - (g->n - g->gap))
            v = g->group[i - (8 - g->n)];
        a = a << 16 | v;
    }
    *addr = a;
    return 1;
}

} // namespace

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

int readAddress6(const char *p, const char *end, Addr6 *addr, const char **why) {
    Groups6 g;
    return readGroups6(p, end, &g, why) && placeGroups6(&g, addr, why);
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
