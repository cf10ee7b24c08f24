// The guards of build -o: what the tool refuses to put in place of a map. A failed
// download gives an empty list, a page of text or a list cut short, and replacing a
// good map with its result would let every client through or block whole networks;
// so a result is held against its own counts and against the map it would replace,
// in addresses and in the fewest CIDR blocks of each family (a list that lost most of
// its entries while a few large blocks stayed keeps nearly all its addresses), and
// refused with a message that says why. Also the exact texts of IPv6 sizes, which
// the build's summary and stats share.
#ifndef KELVARN_BUILDGUARD_H
#define KELVARN_BUILDGUARD_H

#include <stdint.h>

#include <string>

#include "addrset.h"

// What build -o refuses to put in place, and the shares of shrinking and growing it
// accepts.
struct BuildGuards {
    int acceptAny;
    int shrinkLimit; // percent, or -1 for no limit
    int growthLimit; // percent, or -1 for no limit
};

// The largest growth limit: a result may list at most 1001 times what is in place.
const int growthLimitMost = 100000;

// What a build read: the entries and exclusions it kept, and the invalid lines it
// skipped.
struct BuildCounts {
    unsigned long kept;
    unsigned long skipped;
};

// Answers 0 when the result (ranges, and the walk over the IPv6 ranges as it stands
// before the map is written) may replace the map at output, or -1 after saying why
// not: a result that lists nothing or skipped more lines than it kept (unless
// acceptAny), or one that lists over shrinkLimit % fewer, or over growthLimit % more,
// addresses or CIDR blocks of a family than the sound map in place (a family the map
// in place lists nothing of cannot shrink, and any entry of it is growth beyond every
// limit). Without a sound map in place only the first two apply.
int refuseResult(const BuildCounts &counts, const RangeList &ranges, const Walk6 &ranges6,
                 const char *output, const BuildGuards &guards);

// Reads a percentage from 0 to most written in decimal digits; -1 for anything else.
int parsePercent(const char *text, int most);

// Answers 1 when path names something that exists and that a map must not replace:
// anything but a regular file or a symbolic link (which is replaced itself).
int unfitTarget(const char *path);

// The decimal text of a 128-bit number.
std::string decimal128(Addr6 n);

// The exact decimal text of an IPv6 size given as whole /64s and the addresses beyond
// them (at most 2^128).
std::string size6Text(Addr6 units64, uint64_t rest);

#endif
