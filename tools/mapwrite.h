// Writing block-list maps: the smallest map that lists exactly a settled set of ranges,
// laid out the same way for the same set, and the atomic replacement of a map file.
#ifndef KELVARN_MAPWRITE_H
#define KELVARN_MAPWRITE_H

#include <stdio.h>

#include "addrset.h"

// Writes the map of ranges (sorted, disjoint, non-adjacent, as settleSet gives them)
// to out. Returns 0, or -1 when writing failed (errno tells why).
int writeMap(const RangeList &ranges, FILE *out);

// The size of the buffer to give a stream that a map is written to: a map of many
// megabytes goes out in a few dozen writes, and the buffer's pages are few.
const size_t mapWriteBuffer = 256 * 1024;

// The size in bytes of the map that writeMap writes for ranges.
uint64_t mapSize(const RangeList &ranges);

// Writes the map of ranges to path through a temporary file in the same directory,
// flushed to disk and then renamed over path, with mode 0644 less the umask. A reader
// opening path at any moment sees the old file or the new one, never a part. Returns
// 0, or -1 with *why naming the step that failed (errno tells its error); path is
// then untouched and no temporary file is left behind.
int replaceMapFile(const RangeList &ranges, const char *path, const char **why);

#endif
