// The lookup module: answers whether an address is listed in a block-list map.
// It reads maps through small read-only mappings and never writes them.
// Every answer is 1 (listed), 0 (not listed) or -1 (failure).
#ifndef KELVARN_LOOKUP_H
#define KELVARN_LOOKUP_H

#include <netinet/in.h>

// Looks up one address in the open map fd; fd is neither closed nor moved.
//
// Answers -1 when a piece that the walk reads lies outside the file, and for a map cut
// short while it is read: the walk catches SIGBUS. A fault in a part of the map that
// the walk does not read goes unseen. Lookups may
// run in several threads at once. While any of them walks, the process's SIGBUS
// disposition is the module's own, and a SIGBUS that no walk caused is passed on
// to the disposition it replaced (a handler is called as a plain function, the
// default action ends the process by the signal); the last walk to end puts that
// disposition back. SIGBUS is unblocked in the walking thread for the walk alone.
// A caller that changes the SIGBUS disposition while another thread looks up has
// its change undone when that lookup ends.
int lookupMap(int fd, struct in_addr addr);

// Looks up one IPv6 address in the IPv6 part of the open map fd; fd is neither closed
// nor moved. A map without an IPv6 part lists no IPv6 address (0). Answers -1 for a
// descriptor that is not a regular file, a trailer that does not fit its file, a block
// that does not begin at its fence or whose range ends before it begins, and (as
// lookupMap) a map cut short while it is read.
//
// A lookup reads only the trailer, the fences and one block; it cannot see a fault
// anywhere else. Nor can it see a map that was cut short before it began: without its
// last 40 bytes the file has no trailer and reads as a map without an IPv6 part (0).
// Telling that apart would need the end of the IPv4 structure, that is every entry of
// the map read on every lookup; the map tool's check finds it instead (bytes after the
// IPv4 structure that no trailer describes).
int lookupMap6(int fd, struct in6_addr addr);

// Looks up the dotted address ip in the map named filename in the current directory.
// The name may hold only letters and digits. Both arguments must be non-null: a null
// one stops the process with an assertion failure, in every build.
int lookupMapFile(const char *filename, const char *ip);

// Looks up ip in every map of the comma-separated list, inside dir: 1 when any lists
// it. The caller's working directory is restored. With verbose, findings also go to
// standard output.
int lookupMaps(const char *dir, const char *list, const char *ip, int verbose);

#endif
