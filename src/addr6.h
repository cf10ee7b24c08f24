// IPv6 addresses as numbers, for the lookup module, the map tool and the tests: one
// 128-bit unsigned integer whose most significant byte is the first byte of the
// address in network byte order, so that numeric order is address order and a range
// is two numbers, as for IPv4. Needs a compiler with 128-bit integers (every 64-bit
// target of GCC and Clang).
#ifndef KELVARN_ADDR6_H
#define KELVARN_ADDR6_H

#include <stdint.h>

typedef unsigned __int128 Addr6;

const Addr6 addr6Max = ~(Addr6)0;

// Reads the big-endian 64-bit value at p: one half of an IPv6 address, as a number.
inline uint64_t decodeBig64(const unsigned char *p) {
    return (uint64_t)p[0] << 56 | (uint64_t)p[1] << 48 | (uint64_t)p[2] << 40 |
           (uint64_t)p[3] << 32 | (uint64_t)p[4] << 24 | (uint64_t)p[5] << 16 |
           (uint64_t)p[6] << 8 | (uint64_t)p[7];
}

// The address of the 16 bytes at p, in network byte order (a struct in6_addr). Read as
// two 64-bit halves, which the compiler turns into two loads.
inline Addr6 addr6FromBytes(const unsigned char *p) {
    return (Addr6)decodeBig64(p) << 64 | decodeBig64(p + 8);
}

// Writes a as 16 bytes in network byte order at p.
inline void addr6ToBytes(Addr6 a, unsigned char *p) {
    for (int i = 15; i >= 0; i--) {
        p[i] = (unsigned char)a;
        a >>= 8;
    }
}

// The mask of the host bits below a prefix of bits (0 to 128) bits.
inline Addr6 hostMask6(int bits) {
    return bits == 0 ? addr6Max : bits == 128 ? 0 : addr6Max >> bits;
}

#endif
