// The gate's front end and refusal dialogue (kelvarn.cpp): the process-wide settings,
// set once at start-up and read afterwards, and the steps of one connection. Texts are
// literals or point into the argument vector and the environment: nothing here is
// copied or freed. Functions that end the process are declared [[noreturn]].
#ifndef KELVARN_KELVARN_H
#define KELVARN_KELVARN_H

#include <netinet/in.h>

extern const char *code;      // reply code that opens every refusal line ("553", -r "451")
extern const char *config;    // file naming the maps, one per line (-f)
extern const char *directory; // map directory, where config and map names resolve (-d)
extern const char *ack;       // reply to the commands the dialogue pretends to accept
extern const char *greeting;  // the dialogue's first line
extern const char *exitmsg;   // reply to QUIT
extern const char *version;   // printed by -v
extern int timeout;           // seconds the dialogue may last; below 1, one refusal line (-t)
extern int logonly;           // 1: log hits but never refuse (-l)
extern int pid;               // the process id, in every log line
extern int ipv6;              // 1: IPv6 text in TCPREMOTEIP is looked up too (-6)
extern int verdicts;          // 1: the verdict, map errors and a refused envelope logged (-L)
extern int pregreet;          // seconds a client must keep quiet at the greeting; -1 none (-g)
extern const char *waitmsg;   // the greeting's first line while it waits, without line end
extern int listedenv;         // 1: a client handed on though listed learns why (-e)
extern const char *remote;    // TCPREMOTEIP as received
extern struct in_addr addr;   // remote parsed, network byte order
extern struct in6_addr addr6; // remote parsed, when it is IPv6 and not IPv4-mapped (-6)
extern int client6;           // 1: the client is addr6, looked up in the maps' IPv6 parts
extern char **childargv;      // the real server's command: prog and its args

// Writes the usage text to standard error and ends the process with status 1.
[[noreturn]] void usage();

// Sets remote and addr from TCPREMOTEIP (with -6, addr6 and client6 for IPv6 text; an
// IPv4-mapped address goes to addr): 0, or -1 (after a log line) when it is absent or
// not an address.
int getRemoteIP();

// Answers 0 when RZIDERUZ is not set; otherwise never returns: empty text (or -l)
// hands the connection on, any other text refuses it.
int doRZIDERUZ();

// Asks every map the configuration names: 1 when one lists the client (addr, or addr6
// in the maps' IPv6 parts), 0 when none does, -1 when the search failed before any map
// was read. The working directory is restored.
int doLookups();

// Writes waitmsg as the first line of a multi-line greeting, then waits up to
// pregreet seconds for the client without reading from it: 1 when it talked, -1 when
// it hung up, 0 when it kept quiet or the wait failed (the client then passes).
int waitForGreeting();

// Replaces the process with childargv, searched on PATH; ends with status 1 if it cannot.
[[noreturn]] void runProg();

// Holds the refusal dialogue on standard input and output, then ends with status 0.
[[noreturn]] void doSMTP();

// The next complete input line with its line feed, on the heap (the caller frees it);
// NULL at end of input or on failure.
char *readCommand();

// The alarm's handler: the dialogue's time is up; ends the process with status 0.
[[noreturn]] void timedout(int);

#endif
