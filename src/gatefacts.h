// What the gate takes for granted about its files, shared by the gate and by the map
// tool's configuration check, which must read the configuration and open the maps
// exactly as the gate does: the default map directory and configuration, how the
// configuration is opened and read, and how a map is opened.
#ifndef KELVARN_GATEFACTS_H
#define KELVARN_GATEFACTS_H

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

// The defaults of -d and -f.
const char *const defaultDirectory = "/var/cache/skerrow";
const char *const defaultConfig = "/etc/corvane/control/block_lists";

// The buffer the configuration is read into with fgets: a line of more than
// configLineSize - 1 bytes arrives as several pieces, each taken as a name.
const int configLineSize = 1024;

// How the configuration and every map are opened: read-only, closed across the
// hand-off, and without blocking, so that a name that turns out to be a FIFO cannot
// hold the connection before any time limit is set. A FIFO without a writer then
// reads as empty (the configuration) or fails to map like any other file that is not
// a map.
const int gateOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// Opens the configuration at path (relative names resolve in the current directory)
// as a text stream; NULL when it cannot be opened.
inline FILE *openConfigStream(const char *path) {
    int fd = open(path, gateOpenFlags);
    if (fd < 0)
        return NULL;
    FILE *f = fdopen(fd, "r");
    if (f == NULL)
        close(fd);
    return f;
}

#endif
