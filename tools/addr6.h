// IPv6 addresses in the map tool: one 128-bit unsigned integer whose most significant
// byte is the first byte of the address in network byte order, so that numeric order
// is address order and a range is two numbers, as for IPv4.
#ifndef KELVARN_ADDR6_H
#define KELVARN_ADDR6_H

#include <stdint.h>

typedef unsigned __int128 Addr6;

const Addr6 addr6Max = ~(Addr6)0;

// The address of the 16 bytes at p, in network byte order (a struct in6_addr).
inline Addr6 addr6FromBytes(const unsigned char *p) {
    Addr6 a = 0;
    for (int i = 0; i < 16; i++)
        a = a << 8 | p[i];
    return a;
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
