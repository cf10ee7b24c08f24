// Reading block lists: turns one text line of a list into an address range to include
// or exclude. Works on a single buffer and never exits, so that anything (the tool, the
// tests, a fuzzer) can call it on arbitrary bytes.
#ifndef KELVARN_LISTPARSE_H
#define KELVARN_LISTPARSE_H

#include <stddef.h>
#include <stdint.h>

// One entry of a list: the inclusive range first..last in host byte order, and whether
// the line was an exclusion (a leading '!').
struct ListEntry {
    uint32_t first;
    uint32_t last;
    int exclude;
};

// Parses the line of len bytes at text (no line feed; a trailing carriage return is
// ignored). Returns 1 with *entry filled for an entry, 0 for a line that holds none
// (blank, comment, setting), -1 for an invalid line with *reason set to a short
// static text saying why.
int parseListLine(const char *text, size_t len, ListEntry *entry, const char **reason);

// Formats the host-order address as dotted text into buf (at least 16 bytes).
void formatAddress(uint32_t addr, char *buf);

#endif
