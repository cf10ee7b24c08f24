// The query command of kelvarn-map: tells for each address whether the maps list it,
// and which of them do, with the block of each that holds it. Every map is opened
// once, checked whole, and asked with the gate's own lookups (lookupMap for IPv4,
// lookupMap6 for IPv6) on that open file, so that the answer is the one the gate
// would get from the same file; the block comes from the same file read back as
// ranges. Answers go to standard output in the tool's own words, problems to standard
// error.
#ifndef KELVARN_QUERY_H
#define KELVARN_QUERY_H

// What a query prints besides the answer line of each address.
struct QueryShow {
    int listedIn;    // a line for each map that lists the address, with its block
    int notListedIn; // a line for each map that does not
};

// Answers each of the count texts at ips from the maps of the comma-separated list,
// names relative to dir unless they begin with a slash. One line per address, "IP
// listed" or "IP not listed", IP being the text and, when it is not the canonical
// text of the address looked up, that address in parentheses; before it, as show
// asks, "IP listed in MAP (BLOCK)" and "IP not listed in MAP", BLOCK being the largest
// CIDR block that holds the address and that MAP lists whole. Every map must open as
// a sound map, else nothing is answered. Returns the exit status: 0 when every
// address is listed, 1 when some is not, 2 for a map that cannot be used, a text that
// is no address or a lookup that failed.
int queryList(const char *dir, const char *list, char *const *ips, int count, QueryShow show);

// The same with the maps the gate would consult: the names in the configuration
// config (relative to dir unless absolute), read as the gate reads it, each relative
// to the map directory dir unless absolute. A map that cannot be opened or is not a
// sound map is named on standard error and left out, the others answer, and the
// status is then 2.
int queryConfig(const char *dir, const char *config, char *const *ips, int count, QueryShow show);

#endif
