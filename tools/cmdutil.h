// What the commands of kelvarn-map share: the tool's message line on standard error,
// untrusted text made safe to show in a message, opening a map that must be sound,
// and flushing standard output with a failure said. The core modules (reading lists,
// the address set, writing and reading maps) write no message and never exit; the
// commands report through these.
#ifndef KELVARN_CMDUTIL_H
#define KELVARN_CMDUTIL_H

#include <stddef.h>

#include <string>

#include "mapread.h"

// Writes "kelvarn-map: ", the message formatted as printf does, and a line feed on
// standard error, in one write.
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The len bytes at text as they may appear in a message: every byte outside printable
// ASCII, and the backslash, as \xNN, so that a control byte shows and no text can pass
// for an escape. With most above 0 the text is cut once it has reached most bytes
// (whole escapes), and "..." then follows it.
std::string visibleText(const char *text, size_t len, size_t most);

// Opens path as a map that checkMap accepts, or says why not. Returns 0 or -1.
int openValidMap(const char *path, MapFile *map);

// Flushes standard output; returns 0, or -1 after a message when anything written to
// it was lost (a full disk, a closed pipe).
int flushOutput();

#endif
