// The address set of a build. Inclusions and exclusions are only collected while lists
// are read; settling sorts each, merges overlapping and adjacent ranges, and takes the
// exclusions out in one sweep. Ten million single addresses cost 80 MB here, where a
// bitmap of the address space would cost 512 MiB whatever was listed.
#include "addrset.h"

#include <stdlib.h>

#include <algorithm>

namespace {

// The range of the settled ranges that holds addr, or NULL when none does.
template <typename Range, typename Addr>
const Range *rangeHolding(const std::vector<Range> &ranges, Addr addr) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), addr,
                               [](Addr a, const Range &r) { return a < r.first; });
    if (it == ranges.begin() || addr > (it - 1)->last)
        return NULL;
    return &*(it - 1);
}

uint64_t pack(uint32_t first, uint32_t last) {
    return (uint64_t)first << 32 | last;
}

// Answers 1 when the n packed ranges at v are already in order of their start, as
// the ranges of most published lists are.
int sortedByStart(const uint64_t *v, size_t n) {
    for (size_t i = 1; i < n; i++) {
        if (v[i] >> 32 < v[i - 1] >> 32)
            return 0;
    }
    return 1;
}

// Sorts the n packed ranges at v by their start: two passes of a 16-bit radix sort
// over the upper half, stable, so equal starts keep their order (merging does not
// care). A list in order already costs one look at each range: the radix sort's
// scattered stores into a second array as large as the first cost more than the
// reading of the list.
void sortByStart(uint64_t *v, size_t n) {
    if (sortedByStart(v, n))
        return;
    if (n < 4096) {
        std::sort(v, v + n);
        return;
    }
    std::vector<uint64_t> tmp(n);
    std::vector<size_t> count(65537);
    uint64_t *from = v, *to = tmp.data();
    for (int shift = 32; shift <= 48; shift += 16) {
        std::fill(count.begin(), count.end(), 0);
        for (size_t i = 0; i < n; i++)
            count[((from[i] >> shift) & 0xffff) + 1]++;
        for (size_t i = 1; i < count.size(); i++)
            count[i] += count[i - 1];
        for (size_t i = 0; i < n; i++)
            to[count[(from[i] >> shift) & 0xffff]++] = from[i];
        std::swap(from, to);
    }
    // Two passes: the sorted ranges are back in v.
}

// Sorts and merges the packed ranges of a into disjoint, non-adjacent ranges, and
// empties a.
RangeList mergeRanges(RecordArray &a) {
    uint64_t *packed = (uint64_t *)a.data.get();
    sortByStart(packed, a.count);
    RangeList out;
    for (size_t i = 0; i < a.count; i++) {
        uint32_t first = (uint32_t)(packed[i] >> 32);
        uint32_t last = (uint32_t)packed[i];
        if (!out.empty() && (uint64_t)first <= (uint64_t)out.back().last + 1) {
            if (last > out.back().last)
                out.back().last = last;
            continue;
        }
        out.push_back(AddrRange{first, last});
    }
    a = RecordArray();
    return out;
}

// The addresses of keep that lie in none of drop; both sorted and disjoint.
RangeList subtractRanges(const RangeList &keep, const RangeList &drop) {
    RangeList out;
    size_t d = 0;
    for (const AddrRange &k : keep) {
        uint64_t from = k.first;
        while (d < drop.size() && drop[d].last < k.first)
            d++;
        for (size_t j = d; j < drop.size() && drop[j].first <= k.last; j++) {
            if (drop[j].first > from)
                out.push_back(AddrRange{(uint32_t)from, drop[j].first - 1});
            from = (uint64_t)drop[j].last + 1;
        }
        if (from <= k.last)
            out.push_back(AddrRange{(uint32_t)from, k.last});
    }
    return out;
}

// Appends one record of size bytes to a; the records never move while they are read
// (sorting and walking come after the last append). Answers NULL when the memory for
// more records cannot be had; a then stays as it was.
void *appendRecord(RecordArray &a, size_t size) {
    if (a.count == a.capacity) {
        size_t capacity = a.capacity < 1024 ? 1024 : a.capacity * 2;
        unsigned char *grown = (unsigned char *)realloc(a.data.get(), capacity * size);
        if (grown == NULL)
            return NULL;
        a.data.release();
        a.data.reset(grown);
        a.capacity = capacity;
    }
    return a.data.get() + size * a.count++;
}

Range6 rangeOfBlock(const Block6 &b) {
    Addr6 first = (Addr6)b.high << 64 | b.low;
    return Range6{first, first | hostMask6((int)b.bits)};
}

// Sorts ranges by their start and merges them in place into disjoint, non-adjacent
// ranges; returns how many remain. A range that reaches the last address takes in
// everything after it.
size_t mergeInPlace6(Range6 *r, size_t n) {
    std::sort(r, r + n, [](const Range6 &a, const Range6 &b) { return a.first < b.first; });
    size_t out = 0;
    for (size_t i = 0; i < n; i++) {
        if (out > 0 && (r[out - 1].last == addr6Max || r[i].first <= r[out - 1].last + 1)) {
            if (r[i].last > r[out - 1].last)
                r[out - 1].last = r[i].last;
            continue;
        }
        r[out++] = r[i];
    }
    return out;
}

// The next inclusion in order of first address, from either kind of record.
int takeInclusion(Walk6 *w, Range6 *r) {
    if (w->havePeek) {
        *r = w->peek;
        w->havePeek = 0;
        return 1;
    }
    int haveBlock = w->blockAt < w->blockCount;
    int haveRange = w->rangeAt < w->rangeCount;
    if (!haveBlock && !haveRange)
        return 0;
    Range6 block = haveBlock ? rangeOfBlock(w->blocks[w->blockAt]) : Range6{0, 0};
    if (haveBlock && (!haveRange || block.first <= w->ranges[w->rangeAt].first)) {
        *r = block;
        w->blockAt++;
    } else {
        *r = w->ranges[w->rangeAt++];
    }
    return 1;
}

// The next inclusion merged with every one that overlaps or touches it.
int takeMerged(Walk6 *w, Range6 *m) {
    if (!takeInclusion(w, m))
        return 0;
    Range6 r;
    while (takeInclusion(w, &r)) {
        if (m->last != addr6Max && r.first > m->last + 1) {
            w->peek = r;
            w->havePeek = 1;
            break;
        }
        if (r.last > m->last)
            m->last = r.last;
    }
    return 1;
}

} // namespace

int addRange6(AddrSet &set, Addr6 first, Addr6 last, int exclude) {
    // One CIDR block: the span is 2^k - 1 and the first address has k low zero bits.
    Addr6 span = last - first;
    if (!exclude && (span & (span + 1)) == 0 && (first & span) == 0) {
        int hostBits =
            __builtin_popcountll((uint64_t)(span >> 64)) + __builtin_popcountll((uint64_t)span);
        Block6 *b = (Block6 *)appendRecord(set.blocks6, sizeof(Block6));
        if (b == NULL)
            return -1;
        b->high = (uint64_t)(first >> 64);
        b->low = (uint64_t)first;
        b->bits = (uint32_t)(128 - hostBits);
        return 0;
    }
    Range6 *r = (Range6 *)appendRecord(exclude ? set.exclude6 : set.ranges6, sizeof(Range6));
    if (r == NULL)
        return -1;
    r->first = first;
    r->last = last;
    return 0;
}

void walkSet6(AddrSet &set, Walk6 *walk) {
    Block6 *blocks = (Block6 *)set.blocks6.data.get();
    std::sort(blocks, blocks + set.blocks6.count, [](const Block6 &a, const Block6 &b) {
        return a.high != b.high ? a.high < b.high : a.low < b.low;
    });
    Range6 *ranges = (Range6 *)set.ranges6.data.get();
    std::sort(ranges, ranges + set.ranges6.count,
              [](const Range6 &a, const Range6 &b) { return a.first < b.first; });
    Range6 *drop = (Range6 *)set.exclude6.data.get();
    set.exclude6.count = mergeInPlace6(drop, set.exclude6.count);
    *walk = Walk6{blocks,
                  set.blocks6.count,
                  0,
                  ranges,
                  set.ranges6.count,
                  0,
                  drop,
                  set.exclude6.count,
                  0,
                  0,
                  0,
                  Range6{0, 0},
                  Range6{0, 0}};
}

void walkRanges6(const Range6List &ranges, Walk6 *walk) {
    *walk = Walk6{NULL, 0, 0, ranges.data(), ranges.size(), 0, NULL, 0,
                  0,    0, 0, Range6{0, 0},  Range6{0, 0}};
}

int nextRange6(Walk6 *w, Range6 *out) {
    for (;;) {
        if (!w->haveKeep) {
            if (!takeMerged(w, &w->keep))
                return 0;
            w->haveKeep = 1;
        }
        while (w->dropAt < w->dropCount && w->drop[w->dropAt].last < w->keep.first)
            w->dropAt++;
        if (w->dropAt == w->dropCount || w->drop[w->dropAt].first > w->keep.last) {
            *out = w->keep;
            w->haveKeep = 0;
            return 1;
        }
        const Range6 &d = w->drop[w->dropAt];
        Range6 piece = Range6{w->keep.first, d.first - 1};
        int before = d.first > w->keep.first;
        // What is left of the range after the exclusion, if anything, comes next.
        if (d.last >= w->keep.last)
            w->haveKeep = 0;
        else
            w->keep.first = d.last + 1;
        if (before) {
            *out = piece;
            return 1;
        }
    }
}

Range6List settleSet6(AddrSet &set) {
    Walk6 walk;
    walkSet6(set, &walk);
    Range6List out;
    Range6 r;
    while (nextRange6(&walk, &r))
        out.push_back(r);
    set.blocks6 = RecordArray();
    set.ranges6 = RecordArray();
    set.exclude6 = RecordArray();
    return out;
}

int rangesContain6(const Range6List &ranges, Addr6 addr) {
    return rangeHolding(ranges, addr) != NULL;
}

int blockAround6(const Range6List &ranges, Addr6 addr, Addr6 *first, int *prefix) {
    const Range6 *r = rangeHolding(ranges, addr);
    if (r == NULL)
        return 0;
    // The shortest prefix whose block around addr lies inside the range; /128 always does.
    for (int bits = 0;; bits++) {
        Addr6 start = addr & ~hostMask6(bits);
        if (start >= r->first && (start | hostMask6(bits)) <= r->last) {
            *first = start;
            *prefix = bits;
            return 1;
        }
    }
}

namespace {

// Adds the size of r to *units (/64s) and *low (the addresses beyond them): the size
// (last - first) + 1 taken apart, so that 2^128 cannot overflow.
void addSize6(const Range6 &r, Addr6 *units, Addr6 *low) {
    Addr6 span = r.last - r.first;
    *units += span >> 64;
    *low += (span & 0xffffffffffffffffull) + 1;
    *units += *low >> 64;
    *low &= 0xffffffffffffffffull;
}

} // namespace

void rangesSize6(const Range6List &ranges, Addr6 *units64, uint64_t *rest) {
    Addr6 units = 0;
    Addr6 low = 0;
    for (const Range6 &r : ranges)
        addSize6(r, &units, &low);
    *units64 = units;
    *rest = (uint64_t)low;
}

void walkSize6(Walk6 walk, uint64_t *ranges, Addr6 *units64, uint64_t *rest) {
    Addr6 units = 0;
    Addr6 low = 0;
    uint64_t count = 0;
    Range6 r;
    while (nextRange6(&walk, &r)) {
        addSize6(r, &units, &low);
        count++;
    }
    *ranges = count;
    *units64 = units;
    *rest = (uint64_t)low;
}

namespace {

// Splits one IPv6 range into the fewest CIDR blocks, in address order.
void forEachBlockOf6(const Range6 &r, void (*emit)(Addr6, int, void *), void *arg) {
    Addr6 at = r.first;
    for (;;) {
        // The largest aligned block at 'at' that ends inside the range.
        int bits = 128;
        if (at != 0) {
            uint64_t low = (uint64_t)at;
            bits = low != 0 ? __builtin_ctzll(low) : 64 + __builtin_ctzll((uint64_t)(at >> 64));
        }
        while (bits > 0 && hostMask6(128 - bits) > r.last - at)
            bits--;
        emit(at, 128 - bits, arg);
        Addr6 lastOfBlock = at + hostMask6(128 - bits);
        if (lastOfBlock == r.last)
            return;
        at = lastOfBlock + 1;
    }
}

void countBlock(uint32_t, int, void *count) {
    ++*(uint64_t *)count;
}

void countBlock6(Addr6, int, void *count) {
    ++*(uint64_t *)count;
}

} // namespace

void forEachBlock6(const Range6List &ranges, void (*emit)(Addr6, int, void *), void *arg) {
    for (const Range6 &r : ranges)
        forEachBlockOf6(r, emit, arg);
}

uint64_t walkCidrCount6(Walk6 walk) {
    uint64_t count = 0;
    Range6 r;
    while (nextRange6(&walk, &r))
        forEachBlockOf6(r, countBlock6, &count);
    return count;
}

void addRange(AddrSet &set, uint32_t first, uint32_t last, int exclude) {
    uint64_t *r = (uint64_t *)appendRecord(exclude ? set.exclude : set.include, sizeof(uint64_t));
    *r = pack(first, last);
}

RangeList settleSet(AddrSet &set) {
    RangeList keep = mergeRanges(set.include);
    RangeList drop = mergeRanges(set.exclude);
    if (drop.empty())
        return keep;
    return subtractRanges(keep, drop);
}

int rangesContain(const RangeList &ranges, uint32_t addr) {
    return rangeHolding(ranges, addr) != NULL;
}

int blockAround(const RangeList &ranges, uint32_t addr, uint32_t *first, int *prefix) {
    const AddrRange *r = rangeHolding(ranges, addr);
    if (r == NULL)
        return 0;
    // The shortest prefix whose block around addr lies inside the range; /32 always does.
    for (int bits = 0;; bits++) {
        uint32_t host = (uint32_t)(0xffffffffull >> bits);
        uint32_t start = addr & ~host;
        if (start >= r->first && (start | host) <= r->last) {
            *first = start;
            *prefix = bits;
            return 1;
        }
    }
}

uint64_t rangesSize(const RangeList &ranges) {
    uint64_t n = 0;
    for (const AddrRange &r : ranges)
        n += (uint64_t)r.last - r.first + 1;
    return n;
}

void forEachBlock(const RangeList &ranges, void (*emit)(uint32_t, int, void *), void *arg) {
    for (const AddrRange &r : ranges) {
        uint64_t at = r.first;
        uint64_t end = (uint64_t)r.last + 1;
        while (at < end) {
            // The largest block that starts at 'at' (aligned) and ends inside the range.
            int bits = at == 0 ? 32 : __builtin_ctzll(at);
            while (bits > 0 && at + ((uint64_t)1 << bits) > end)
                bits--;
            emit((uint32_t)at, 32 - bits, arg);
            at += (uint64_t)1 << bits;
        }
    }
}

uint64_t cidrCount(const RangeList &ranges) {
    uint64_t count = 0;
    forEachBlock(ranges, countBlock, &count);
    return count;
}

uint64_t cidrCount6(const Range6List &ranges) {
    uint64_t count = 0;
    forEachBlock6(ranges, countBlock6, &count);
    return count;
}
