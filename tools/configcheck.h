// The configuration check of kelvarn-map: reads the gate's configuration the way the
// gate does and reports, line by line, what the gate would make of each map name,
// including what it passes over without a word.
#ifndef KELVARN_CONFIGCHECK_H
#define KELVARN_CONFIGCHECK_H

#include <stdint.h>

// The gate's defaults for the map directory and the configuration file.
extern const char *gateDirectory;
extern const char *gateConfig;

// Changes into dir, reads config (relative to dir unless absolute) as the gate does
// and prints one verdict per name on standard output; user, when not NULL, is only
// named in the verdicts (the caller has already become that user, withGroups saying
// whether with its supplementary groups). A sound map last modified more than maxAge
// seconds ago (ageText, as given) is stale; below 0, no map is. Returns 0 when every
// name is a sound map that is not stale, 1 otherwise, after a message on standard
// error when the directory or the configuration cannot be read.
int checkConfig(const char *dir, const char *config, const char *user, int withGroups,
                int64_t maxAge, const char *ageText);

#endif
