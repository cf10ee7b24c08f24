// The age of a map, for the commands that can be asked to fail for a stale one
// (check -m, config -m) and for stats: an age given as a number of seconds, minutes,
// hours or days, and the age of a map's last change in words.
#ifndef KELVARN_MAPAGE_H
#define KELVARN_MAPAGE_H

#include <stdint.h>

#include <string>

// The current time in seconds since the epoch, from the precise clock: time() may
// read a coarse one that lags a file's fresh modification time.
int64_t timeNow();

// Reads an age such as "90s", "30m", "12h" or "2d" (a bare number is seconds) into
// *seconds. Returns 0, or -1 for text that is no age or an age over 100 years.
int parseAge(const char *text, int64_t *seconds);

// seconds (at least 0) as days, hours, minutes and seconds, from the largest unit
// that is not 0: "3d 0h 5m 12s", "5m 0s", "12s".
std::string formatAge(int64_t seconds);

// What stats says of a map last modified at mtime (seconds since the epoch), at now:
// the time in UTC and how long ago, e.g. "2026-12-10 08:00:00 UTC, 3d 0h 5m 12s ago".
std::string describeModified(int64_t mtime, int64_t now);

// The verdict on a map last modified at mtime, at now, for a limit of maxAge seconds
// (below 0: no limit) given as the text ageText: "" when it is not older, else
// "older than AGE: modified ... ago". A time in the future is never stale.
std::string staleVerdict(int64_t mtime, int64_t now, int64_t maxAge, const char *ageText);

#endif
