// The configuration check of kelvarn-map: reads the gate's configuration the way the
// gate does and reports, line by line, what the gate would make of each map name,
// including what it passes over without a word.
#ifndef KELVARN_CONFIGCHECK_H
#define KELVARN_CONFIGCHECK_H

// The gate's defaults for the map directory and the configuration file.
extern const char *gateDirectory;
extern const char *gateConfig;

// Changes into dir, reads config (relative to dir unless absolute) as the gate does
// and prints one verdict per name on standard output; user, when not NULL, is only
// named in the verdicts (the caller has already become that user). Returns 0 when
// every name is a sound map, 1 otherwise, after a message on standard error when
// the directory or the configuration cannot be read.
int checkConfig(const char *dir, const char *config, const char *user);

#endif
