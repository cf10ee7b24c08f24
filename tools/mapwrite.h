// Writing block-list maps: the smallest map that lists exactly a settled set of ranges,
// laid out the same way for the same set, and the atomic replacement of a map file.
#ifndef KELVARN_MAPWRITE_H
#define KELVARN_MAPWRITE_H

#include <stdio.h>

#include "addrset.h"

// Writes the map of ranges (sorted, disjoint, non-adjacent, as settleSet gives them)
// and of the IPv6 ranges that ranges6 walks over to out, taking the IPv6 ranges one at
// a time. Without IPv6 ranges the map is the IPv4 structure alone (followed by 40 zero
// bytes only when its last 40 bytes would read as a trailer); with them, the IPv6 part
// and its trailer follow it. Returns 0, or -1 when writing failed (errno
// tells why).
int writeMap(const RangeList &ranges, Walk6 *ranges6, FILE *out);

// The same for IPv6 ranges already settled.
int writeMap(const RangeList &ranges, const Range6List &ranges6, FILE *out);

// The size of the buffer to give a stream that a map is written to: a map of many
// megabytes goes out in a few dozen writes, and the buffer's pages are few.
const size_t mapWriteBuffer = 256 * 1024;

// The size in bytes of the map that writeMap writes for ranges and a number of
// settled IPv6 ranges (0 for none).
uint64_t mapSize(const RangeList &ranges, uint64_t ranges6);

// Writes the map of ranges to path through a temporary file in the same directory,
// flushed to disk and then renamed over path. The new file takes the mode, owner and
// group of the regular file it replaces, or mode 0644 whatever the umask; a caller
// that cannot keep the owner or group fails unless the old file was readable by every
// account. A reader opening path at any moment sees the old file or the new one,
// never a part. Returns
// 0, or -1 with *why naming the step that failed (errno tells its error); path is
// then untouched and no temporary file is left behind.
int replaceMapFile(const RangeList &ranges, Walk6 *ranges6, const char *path, const char **why);
int replaceMapFile(const RangeList &ranges, const Range6List &ranges6, const char *path,
                   const char **why);

#endif
