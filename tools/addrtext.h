// Address text, IPv4 and IPv6: reading it from bytes that need not end in a NUL, and
// writing it. Nothing here is particular to lists: the list reader, dump, query and the
// tests use it. Nothing here exits or writes a message.
#ifndef KELVARN_ADDRTEXT_H
#define KELVARN_ADDRTEXT_H

#include <stdint.h>

#include "addr6.h"

inline int isDigit(char c) {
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

inline constexpr Ipv6Classes ipv6Classes = makeIpv6Classes();

inline int ipv6Class(char c) {
    return ipv6Classes.of[(unsigned char)c];
}

// The value of a hex digit, or -1.
inline int hexValue(char c) {
    int v = ipv6Class(c);
    return v < 16 ? v : -1;
}

// Reads the decimal digits at p into *value, counting them in *digits; returns the
// position after them. A value above limit stops growing at limit + 1, so that a run
// of any length is read whole and a large one is still seen as too large.
inline const char *readDigits(const char *p, const char *end, uint64_t limit, uint64_t *value,
                              int *digits) {
    while (p < end && isDigit(*p)) {
        uint64_t next = *value * 10 + (uint64_t)(*p - '0');
        *value = next > limit ? limit + 1 : next;
        (*digits)++;
        p++;
    }
    return p;
}

// Reads one to four dot-separated decimal octets (at most three digits each) at p.
// Returns the position after them with the octets in octet[] and their number in
// *count, or NULL with *why.
const char *readOctets(const char *p, const char *end, unsigned octet[4], int *count,
                       const char **why);

// The address of count leading octets, the octets after them set to fill.
inline uint32_t joinOctets(const unsigned octet[4], int count, unsigned fill) {
    uint32_t addr = 0;
    for (int i = 0; i < 4; i++)
        addr = addr << 8 | (i < count ? octet[i] : fill);
    return addr;
}

// Answers 1 when the text at p is IPv6 text: a colon comes after its leading hex
// digits, before any dot. "192.0.2.7:127.0.0.2" is an IPv4 address and a value.
inline int isIPv6Field(const char *p, const char *end) {
    while (p < end && (unsigned)ipv6Class(*p) < 16)
        p++;
    return p < end && *p == ':';
}

// The end of the run of characters that IPv6 text is made of, from p.
inline const char *ipv6TextEnd(const char *p, const char *end) {
    while (p < end && ipv6Class(*p) >= 0)
        p++;
    return p;
}

// Reads the IPv6 text from p to end (hex digits, colons and dots only) into *addr.
// Accepts exactly what inet_pton(AF_INET6) accepts: up to eight groups of one to four
// hex digits, one "::" standing for one or more zero groups, and a dotted IPv4
// address in place of the last two groups. Answers 1, or 0 with *why.
int readAddress6(const char *p, const char *end, Addr6 *addr, const char **why);

// Formats the host-order address as dotted text into buf (at least 16 bytes).
void formatAddress(uint32_t addr, char *buf);

// Formats the IPv6 address as its canonical text (RFC 5952: lower-case hex without
// leading zeros, the longest run of two or more zero groups, the first of equal runs,
// as "::", and an IPv4-mapped address with its IPv4 address dotted) into buf (at
// least 46 bytes).
void formatAddress6(Addr6 addr, char *buf);

#endif
