// The address set of a build: the ranges that lists include and exclude, settled into
// the sorted list of disjoint ranges that remain. Memory follows the number of ranges
// given, never the size of the address space.
#ifndef KELVARN_ADDRSET_H
#define KELVARN_ADDRSET_H

#include <stdint.h>

#include <vector>

// An inclusive range of addresses in host byte order.
struct AddrRange {
    uint32_t first;
    uint32_t last;
};

typedef std::vector<AddrRange> RangeList;

// What the lists of one build have said so far. Ranges are kept packed as
// first << 32 | last so that sorting them is a plain integer sort.
struct AddrSet {
    std::vector<uint64_t> include;
    std::vector<uint64_t> exclude;
};

// Records first..last (first <= last) as included, or excluded when exclude is set.
void addRange(AddrSet &set, uint32_t first, uint32_t last, int exclude);

// The addresses included and not excluded, whatever the order of the calls, as sorted,
// disjoint and non-adjacent ranges: the one canonical form of the set. Empties set.
RangeList settleSet(AddrSet &set);

// Answers 1 when addr lies in one of the settled ranges, else 0.
int rangesContain(const RangeList &ranges, uint32_t addr);

// The number of addresses the settled ranges hold.
uint64_t rangesSize(const RangeList &ranges);

// Splits the settled ranges into the fewest CIDR blocks, in address order; calls
// emit(first, prefixLength, arg) for each.
void forEachBlock(const RangeList &ranges, void (*emit)(uint32_t, int, void *), void *arg);

#endif
