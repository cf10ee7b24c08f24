// The query command of kelvarn-map: tells for each address whether the maps list it.
// Every map is opened once, checked whole, and asked with the gate's own lookups
// (lookupMap for IPv4, lookupMap6 for IPv6) on that open file, so that the answer is
// the one the gate would get from the same file; the answers go to standard output in
// the tool's own words, problems to standard error.
#ifndef KELVARN_QUERY_H
#define KELVARN_QUERY_H

// Answers each of the count texts at ips from the maps of the comma-separated list,
// names relative to dir unless they begin with a slash. One line per address, "IP
// listed" or "IP not listed", IP being the text and, when it is not the canonical
// text of the address looked up, that address in parentheses; with verbose, a line
// per map before it, "IP listed in MAP" or "IP not listed in MAP". Every map must
// open as a sound map, else nothing is answered. Returns the exit status: 0 when every
// address is listed, 1 when some is not, 2 for a map that cannot be used, a text that
// is no address or a lookup that failed.
int queryList(const char *dir, const char *list, char *const *ips, int count, int verbose);

#endif
