// The address set of a build. Inclusions and exclusions are only collected while lists
// are read; settling sorts each, merges overlapping and adjacent ranges, and takes the
// exclusions out in one sweep. Ten million single addresses cost 80 MB here, where a
// bitmap of the address space would cost 512 MiB whatever was listed.
#include "addrset.h"

#include <algorithm>

namespace {

uint64_t pack(uint32_t first, uint32_t last) {
    return (uint64_t)first << 32 | last;
}

// Sorts packed ranges by their start: two passes of a 16-bit radix sort over the
// upper half, stable, so equal starts keep their order (merging does not care).
void sortByStart(std::vector<uint64_t> &v) {
    if (v.size() < 4096) {
        std::sort(v.begin(), v.end());
        return;
    }
    std::vector<uint64_t> tmp(v.size());
    std::vector<size_t> count(65537);
    for (int shift = 32; shift <= 48; shift += 16) {
        std::fill(count.begin(), count.end(), 0);
        for (uint64_t x : v)
            count[((x >> shift) & 0xffff) + 1]++;
        for (size_t i = 1; i < count.size(); i++)
            count[i] += count[i - 1];
        for (uint64_t x : v)
            tmp[count[(x >> shift) & 0xffff]++] = x;
        v.swap(tmp);
    }
}

// Sorts and merges packed ranges into disjoint, non-adjacent ranges.
RangeList mergeRanges(std::vector<uint64_t> &packed) {
    sortByStart(packed);
    RangeList out;
    for (uint64_t x : packed) {
        uint32_t first = (uint32_t)(x >> 32);
        uint32_t last = (uint32_t)x;
        if (!out.empty() && (uint64_t)first <= (uint64_t)out.back().last + 1) {
            if (last > out.back().last)
                out.back().last = last;
            continue;
        }
        out.push_back(AddrRange{first, last});
    }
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

} // namespace

void addRange(AddrSet &set, uint32_t first, uint32_t last, int exclude) {
    (exclude ? set.exclude : set.include).push_back(pack(first, last));
}

RangeList settleSet(AddrSet &set) {
    RangeList keep = mergeRanges(set.include);
    RangeList drop = mergeRanges(set.exclude);
    std::vector<uint64_t>().swap(set.include);
    std::vector<uint64_t>().swap(set.exclude);
    if (drop.empty())
        return keep;
    return subtractRanges(keep, drop);
}

int rangesContain(const RangeList &ranges, uint32_t addr) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), addr,
                               [](uint32_t a, const AddrRange &r) { return a < r.first; });
    if (it == ranges.begin())
        return 0;
    --it;
    return addr <= it->last ? 1 : 0;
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
