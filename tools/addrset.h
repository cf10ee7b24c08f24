// The address set of a build: the ranges that lists include and exclude, settled into
// the sorted list of disjoint ranges that remain. Memory follows the number of ranges
// given, never the size of the address space.
#ifndef KELVARN_ADDRSET_H
#define KELVARN_ADDRSET_H

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "addr6.h"
#include "mapformat.h"

// An inclusive range of addresses in host byte order.
struct AddrRange {
    uint32_t first;
    uint32_t last;
};

typedef std::vector<AddrRange> RangeList;

// An inclusive range of IPv6 addresses is mapformat.h's Range6.

typedef std::vector<Range6> Range6List;

// An included IPv6 range that is exactly one CIDR block, kept in 24 bytes instead of
// 32: its first address in two halves and its prefix length.
struct Block6 {
    uint64_t high;
    uint64_t low;
    uint32_t bits;
};

// A growable array of records of one size. It grows with realloc, which moves a large
// array by remapping its pages: growing never holds two copies of the records, so the
// memory of a build stays close to the records themselves.
struct RecordArray {
    std::unique_ptr<unsigned char, void (*)(void *)> data{nullptr, free};
    size_t count = 0;
    size_t capacity = 0;
};

// What the lists of one build have said so far, each family apart. IPv4 ranges are
// uint64_t records packed as first << 32 | last so that sorting them is a plain
// integer sort, in record arrays like the IPv6 ones. IPv6 inclusions are Block6
// records in blocks6 when they are one CIDR block, as almost all are, else Range6
// records in ranges6; exclusions are Range6 records.
struct AddrSet {
    RecordArray include;
    RecordArray exclude;
    RecordArray blocks6;
    RecordArray ranges6;
    RecordArray exclude6;
};

// Records first..last (first <= last) as included, or excluded when exclude is set.
void addRange(AddrSet &set, uint32_t first, uint32_t last, int exclude);

// Records the IPv6 range first..last (first <= last) as included or excluded. Returns
// 0, or -1 when the memory for it cannot be had (the set is then as it was).
int addRange6(AddrSet &set, Addr6 first, Addr6 last, int exclude);

// The IPv4 addresses included and not excluded, whatever the order of the calls, as
// sorted, disjoint and non-adjacent ranges: the one canonical form of the set. Empties
// the IPv4 part of set.
RangeList settleSet(AddrSet &set);

// The same for the IPv6 addresses; empties the IPv6 part of set.
Range6List settleSet6(AddrSet &set);

// A walk over settled IPv6 ranges in address order that produces them one at a time,
// so that a writer need not hold them all: the sorted inclusions of both kinds are
// merged and the sorted, merged exclusions cut out on the way.
struct Walk6 {
    const Block6 *blocks;
    size_t blockCount, blockAt;
    const Range6 *ranges;
    size_t rangeCount, rangeAt;
    const Range6 *drop;
    size_t dropCount, dropAt;
    int havePeek, haveKeep;
    Range6 peek, keep;
};

// Starts a walk over the IPv6 addresses of set, sorting its records in place. The set
// must stay as it is until the walk ends.
void walkSet6(AddrSet &set, Walk6 *walk);

// Starts a walk over ranges that are already settled.
void walkRanges6(const Range6List &ranges, Walk6 *walk);

// Answers 1 with the next settled range in *out, or 0 at the end of the walk.
int nextRange6(Walk6 *walk, Range6 *out);

// What a walk from where it stands gives, found on a copy of it, so that the walk can
// still be taken: the number of settled ranges, and their size as rangesSize6 gives it.
void walkSize6(Walk6 walk, uint64_t *ranges, Addr6 *units64, uint64_t *rest);

// Answers 1 when addr lies in one of the settled ranges, else 0.
int rangesContain(const RangeList &ranges, uint32_t addr);

// The largest CIDR block that holds addr and lies wholly inside the settled ranges,
// which is the block of forEachBlock's split that holds it: answers 1 with its first
// address and prefix length, or 0 when addr is not in the ranges.
int blockAround(const RangeList &ranges, uint32_t addr, uint32_t *first, int *prefix);

// The number of addresses the settled ranges hold.
uint64_t rangesSize(const RangeList &ranges);

// Splits the settled ranges into the fewest CIDR blocks, in address order; calls
// emit(first, prefixLength, arg) for each.
void forEachBlock(const RangeList &ranges, void (*emit)(uint32_t, int, void *), void *arg);

// Answers 1 when addr lies in one of the settled IPv6 ranges, else 0.
int rangesContain6(const Range6List &ranges, Addr6 addr);

// blockAround for settled IPv6 ranges.
int blockAround6(const Range6List &ranges, Addr6 addr, Addr6 *first, int *prefix);

// The size of the settled IPv6 ranges, which can reach 2^128: *units64 whole /64s and
// *rest addresses beyond them (below 2^64).
void rangesSize6(const Range6List &ranges, Addr6 *units64, uint64_t *rest);

// forEachBlock for settled IPv6 ranges.
void forEachBlock6(const Range6List &ranges, void (*emit)(Addr6, int, void *), void *arg);

// How many blocks forEachBlock gives for the settled ranges: the fewest CIDR blocks that
// make up what they list.
uint64_t cidrCount(const RangeList &ranges);

// The same for settled IPv6 ranges.
uint64_t cidrCount6(const Range6List &ranges);

// The same for the IPv6 ranges a walk gives from where it stands, found on a copy of it.
uint64_t walkCidrCount6(Walk6 walk);

// Answers 1 when every range of part lies within the ranges of whole, both settled
// (sorted, disjoint and not touching, so that each range of part lies within one range
// of whole): whether a set lists nothing that another does not.
template <typename List> int settledWithin(const List &part, const List &whole) {
    size_t j = 0;
    for (const auto &r : part) {
        while (j < whole.size() && whole[j].last < r.first)
            j++;
        if (j == whole.size() || r.first < whole[j].first || r.last > whole[j].last)
            return 0;
    }
    return 1;
}

#endif
