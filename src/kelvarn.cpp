// kelvarn: a mail gate started by a TCP super-server once per SMTP connection.
// It looks the client's address (TCPREMOTEIP) up in the block-list maps that the
// configuration names, then either replaces itself with the real SMTP server given
// on its command line, or holds a short refusal dialogue with a listed client.
// Whatever fails on the way to a decision lets the client through. IPv6 clients are
// looked up only with -6; without it their address is invalid, as it always was.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "gatefacts.h"
#include "kelvarn.h"
#include "lookup.h"

// Settings, set once at start-up.
const char *code = "553";
const char *config = defaultConfig;
const char *directory = defaultDirectory;
const char *ack = "250 kelvarn";
const char *greeting = "220 kelvarn";
const char *exitmsg = "221 kelvarn";
const char *version = "$Id: kelvarn,v 1.7 2004/09/28 22:16:42 dorran Exp $";
int timeout = 30;
int logonly = 0;
int ipv6 = 0;
int pid;
const char *remote;
struct in_addr addr;
struct in6_addr addr6;
int client6 = 0;
char **childargv;

// The line reader's pending input: the text of the last join and the first byte
// of it not yet returned; both null when nothing is pending.
static char *lines;
static char *ptr;

// The most bytes a command line may hold before its line end (a line feed, or a
// carriage return and a line feed); a longer line ends the dialogue unanswered.
static const size_t maxLine = 64 * 1024;

// Writes n bytes of buf to descriptor fd in one call; a log line that cannot be
// written is lost, and nothing else can be done about it.
static void writeOnce(int fd, const char *buf, size_t n) {
    ssize_t written = write(fd, buf, n);
    (void)written;
}

// Writes head and then the formatted message to standard error in a single write,
// so that lines of many processes sharing one log pipe stay whole. A message too
// long for the stack buffer (a long address text or program name) is formatted
// again on the heap.
static void vwriteLine(const char *head, const char *fmt, va_list ap) {
    char buf[1280];
    va_list again;
    va_copy(again, ap);
    int headLength = snprintf(buf, sizeof buf, "%s", head);
    int body = vsnprintf(buf + headLength, sizeof buf - headLength, fmt, ap);
    size_t total = (size_t)headLength + body;
    char *line = buf;
    if (body >= 0 && total >= sizeof buf) {
        line = (char *)malloc(total + 1);
        if (line != NULL) {
            memcpy(line, head, headLength);
            vsnprintf(line + headLength, total + 1 - headLength, fmt, again);
        } else {
            // Out of memory: the line is cut, but still ends its line.
            line = buf;
            total = sizeof buf - 1;
            buf[total - 1] = '\n';
        }
    }
    if (body >= 0)
        writeOnce(2, line, total);
    if (line != buf)
        free(line);
    va_end(again);
}

// Writes one log line "kelvarn[pid]: message".
static void logLine(const char *fmt, ...) {
    char head[32];
    snprintf(head, sizeof head, "kelvarn[%d]: ", pid);
    va_list ap;
    va_start(ap, fmt);
    vwriteLine(head, fmt, ap);
    va_end(ap);
}

// Writes a formatted message without the log prefix.
static void writeMessage(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwriteLine("", fmt, ap);
    va_end(ap);
}

void usage() {
    static const char text[] =
        "Usage: kelvarn [-d <dir>][-f <config>][-l][-r][-t <secs>][-v] <prog> [args]\n";
    writeOnce(2, text, sizeof text - 1);
    exit(1);
}

// Converts the value of -t like strtol, kept within the range of a 32-bit int.
static int parseTimeout(const char *text) {
    long value = strtol(text, NULL, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

// Says what was wrong with the option that getopt rejected, then gives the usage
// text. The diagnostic is formed here rather than by getopt so that its wording
// does not depend on the C library's version.
[[noreturn]] static void badOption(const char *prog) {
    if (optopt != 0 && strchr("dft", optopt) != NULL)
        writeMessage("%s: option requires an argument -- %c\n", prog, optopt);
    else
        writeMessage("%s: invalid option -- %c\n", prog, optopt);
    usage();
}

// Writes the version line to standard error and ends the process with status 0.
[[noreturn]] static void printVersion() {
    writeMessage("%s\n", version);
    exit(0);
}

// Reads the options into the settings; returns the index of the first argument
// that is not an option.
static int parseOptions(int argc, char **argv) {
    int c;
    opterr = 0;
    while ((c = getopt(argc, argv, "d:f:lrt:v6")) != -1) {
        switch (c) {
        case 'd':
            directory = optarg;
            break;
        case 'f':
            config = optarg;
            break;
        case 'l':
            logonly = 1;
            break;
        case 'r':
            code = "451";
            break;
        case 't':
            timeout = parseTimeout(optarg);
            break;
        case 'v':
            printVersion();
        case '6':
            ipv6 = 1;
            break;
        default:
            badOption(argv[0]);
        }
    }
    return optind;
}

// Reads IPv6 text into the client's address: an IPv4-mapped address (::ffff:a.b.c.d,
// how a dual-stack listener names an IPv4 client) into addr, to be looked up as the
// IPv4 address it is, any other into addr6. Returns 1, or 0 when text is no IPv6 address.
static int parseIPv6(const char *text) {
    if (inet_pton(AF_INET6, text, &addr6) != 1)
        return 0;
    if (IN6_IS_ADDR_V4MAPPED(&addr6))
        memcpy(&addr.s_addr, addr6.s6_addr + 12, sizeof addr.s_addr);
    else
        client6 = 1;
    return 1;
}

int getRemoteIP() {
    remote = getenv("TCPREMOTEIP");
    if (remote == NULL) {
        logLine("TCPREMOTEIP not set\n");
        return -1;
    }
    if (inet_aton(remote, &addr) != 0)
        return 0;
    if (ipv6 && parseIPv6(remote))
        return 0;
    logLine("invalid IP address\n");
    return -1;
}

int doRZIDERUZ() {
    const char *value = getenv("RZIDERUZ");
    if (value == NULL)
        return 0;
    if (value[0] == '\0' || logonly)
        runProg();
    doSMTP();
}

// Looks the client up in the open map fd: an IPv6 client (six) in the map's IPv6 part.
template <int six> static int askMap(int fd) {
    return six ? lookupMap6(fd, addr6) : lookupMap(fd, addr);
}

// Looks the client up in the map named by line; logs a hit.
template <int six> static int lookupLine(const char *line) {
    int fd = open(line, gateOpenFlags);
    if (fd < 0)
        return 0;
    int found = askMap<six>(fd) == 1;
    if (found)
        logLine("found on list %s\n", line);
    close(fd);
    return found;
}

// Asks every map named in the configuration, one name per line. The family is a
// template argument so that it is decided once per connection, not once per map: an
// IPv4 client's search is the same code as before there were two.
template <int six> static int searchConfig(FILE *f) {
    char line[configLineSize];
    int found = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        if (lookupLine<six>(line))
            found = 1;
    }
    return found;
}

// Returns to the directory the search started in: through its descriptor, which
// works also when the way there by name is closed to the gate's user (an ancestor
// it may not search), else by name. A failure is not reported: the decision
// stands, and the child then starts in the map directory.
static void returnToStart(int start, const char *cwd) {
    if (start < 0 || fchdir(start) != 0) {
        int failed = chdir(cwd);
        (void)failed;
    }
    if (start >= 0)
        close(start);
}

int doLookups() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == NULL) {
        logLine("unable to determine cwd\n");
        return -1;
    }
    // Without search permission on the directory itself no descriptor of it can
    // be had; the way back by name is then all there is, as it would be anyway.
    int start = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (chdir(directory) != 0) {
        logLine("invalid directory\n");
        if (start >= 0)
            close(start);
        return -1;
    }
    FILE *f = openConfigStream(config);
    if (f == NULL) {
        logLine("unable to open config file\n");
        returnToStart(start, cwd);
        return -1;
    }
    int found = client6 ? searchConfig<1>(f) : searchConfig<0>(f);
    fclose(f);
    returnToStart(start, cwd);
    return found;
}

void runProg() {
    execvp(childargv[0], childargv);
    exit(1);
}

void timedout(int) {
    _exit(0);
}

// Forgets the pending input; the dialogue is over.
static void dropPending() {
    free(lines);
    lines = ptr = NULL;
}

// The length of the n bytes at text without their line end: a final line feed with
// the carriage return before it, or a final carriage return, which a line feed in
// the next read may complete.
static size_t withoutLineEnd(const char *text, size_t n) {
    if (n > 0 && text[n - 1] == '\n')
        n--;
    if (n > 0 && text[n - 1] == '\r')
        n--;
    return n;
}

// Answers 1 when the next line of the pending input, complete up to nl or still
// coming, is past the cap. Checked after every read, so pending input never grows
// beyond the cap by more than one read.
static int lineTooLong(const char *nl) {
    if (ptr == NULL)
        return 0;
    size_t n = nl != NULL ? (size_t)(nl + 1 - ptr) : strlen(ptr);
    return withoutLineEnd(ptr, n) > maxLine;
}

char *readCommand() {
    for (;;) {
        char *nl = ptr != NULL ? strchr(ptr, '\n') : NULL;
        if (lineTooLong(nl)) {
            logLine("line too long\n");
            dropPending();
            return NULL;
        }
        if (nl != NULL) {
            char *result = strndup(ptr, nl + 1 - ptr);
            if (result == NULL) {
                logLine("out of memory\n");
                return NULL;
            }
            ptr = nl + 1;
            if (*ptr == '\0')
                dropPending();
            return result;
        }
        char buf[1024];
        ssize_t n = read(0, buf, sizeof buf - 1);
        if (n == 0) {
            dropPending();
            return NULL;
        }
        if (n < 0) {
            logLine("read(): %s\n", strerror(errno));
            dropPending();
            return NULL;
        }
        buf[n] = '\0';
        char *joined = NULL;
        int joinedLength = asprintf(&joined, "%s%s", ptr != NULL ? ptr : "", buf);
        if (joinedLength <= 0) {
            // After a failed asprintf the pointer is undefined and must not be freed.
            if (joinedLength == 0)
                free(joined);
            logLine("asprintf failed\n");
            return NULL;
        }
        free(lines);
        lines = ptr = joined;
    }
}

static void reply(const char *text) {
    printf("%s\r\n", text);
}

static void refuse() {
    printf("%s your IP (%s) is on our block list\r\n", code, remote);
}

// Answers one command line; returns 1 when it ends the dialogue (QUIT).
static int answer(const char *line) {
    static const char *const accepted[] = {"HELO", "EHLO", "MAIL", "RSET", "NOOP"};
    for (const char *cmd : accepted) {
        if (strncmp(line, cmd, 4) == 0) {
            reply(ack);
            return 0;
        }
    }
    if (strncmp(line, "QUIT", 4) == 0) {
        reply(exitmsg);
        return 1;
    }
    refuse();
    return 0;
}

// The gate inherits its signal mask from whoever starts it, and with SIGALRM
// blocked the time limit would never end a dialogue.
static void unblockAlarm() {
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarmOnly, NULL);
}

void doSMTP() {
    if (timeout < 1) {
        refuse();
        fflush(stdout);
        exit(0);
    }
    signal(SIGALRM, timedout);
    unblockAlarm();
    alarm(timeout);
    reply(greeting);
    for (;;) {
        fflush(stdout);
        char *line = readCommand();
        if (line == NULL)
            break;
        int done = answer(line);
        free(line);
        if (done)
            break;
    }
    fflush(stdout);
    exit(0);
}

int main(int argc, char **argv) {
    int first = parseOptions(argc, argv);
    pid = getpid();
    if (first >= argc)
        usage();
    childargv = argv + first;
    if (getRemoteIP() != 0)
        runProg();
    logLine("%s\n", remote);
    doRZIDERUZ();
    int found = doLookups();
    if (found == 1 && !logonly)
        doSMTP();
    runProg();
}
