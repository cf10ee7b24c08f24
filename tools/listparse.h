// Reading block lists: cuts a list's bytes into lines, as they arrive in pieces, and
// turns one text line into an address range to include or exclude. Nothing here
// exits or writes a message, so that anything (the tool, the tests, a fuzzer) can call
// it on arbitrary bytes.
#ifndef KELVARN_LISTPARSE_H
#define KELVARN_LISTPARSE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "addr6.h"

// The longest line a list may hold, line feed excluded. Lines of real lists are a
// few hundred bytes at most; the cap keeps the memory of a build bounded when the
// input never ends a line.
const size_t listLineCap = 65536;

// Takes line number lineNo (from 1) of a list: the len bytes at text, without its line
// feed. With overlong set the line is longer than listLineCap: text holds what was
// read of it up to the piece that passed the cap (and at most 80 bytes of that piece),
// and the rest of it is skipped. Answers 0 to go on, -1 to stop the reading.
typedef int (*ListLineFn)(void *arg, unsigned long lineNo, const char *text, size_t len,
                          int overlong);

// A list being cut into lines: the lines handed on so far, and the start of a line
// that the pieces fed so far have not ended, or, past the cap, only that the line is
// being skipped.
struct ListReader {
    ListLineFn take;
    void *arg;
    unsigned long lines;
    std::string partial;
    int skipping;
};

// Starts a reader that hands every line to take, with arg.
void startListReader(ListReader *reader, ListLineFn take, void *arg);

// Hands on, in order, every line that the n bytes at piece end; keeps the rest for the
// next piece. Answers 0, or -1 when take stopped the reading (feed no more then).
int feedListReader(ListReader *reader, const char *piece, size_t n);

// The list has ended: hands on its last line when it has no line feed. Answers 0, or -1
// when take stopped.
int finishListReader(ListReader *reader);

// Reads the list open on fd to its end and hands each line to take. Answers 0, or -1
// when take stopped the reading or a read failed; *readError is then the read's errno,
// or 0 when take stopped.
int readListLines(int fd, ListLineFn take, void *arg, int *readError);

// One entry of a list: an inclusive range, and whether the line was an exclusion (a
// leading '!'). An IPv4 range (family 4) is first..last in host byte order, an IPv6
// range (family 6) first6..last6.
struct ListEntry {
    uint32_t first;
    uint32_t last;
    int exclude;
    int family;
    Addr6 first6;
    Addr6 last6;
};

// Parses the line of len bytes at text (no line feed; a trailing carriage return is
// ignored). Returns 1 with *entry filled for an entry, 0 for a line that holds none
// (blank, comment, setting), -1 for an invalid line with *why set to a short
// static text saying why.
int parseListLine(const char *text, size_t len, ListEntry *entry, const char **why);

#endif
