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
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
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
int verdicts = 0;
int listedenv = 0;
int pregreet = -1;
const char *waitmsg = "220-kelvarn";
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

// What the refusal dialogue has seen, for its end line (-L); read by the alarm's
// handler, hence of a type it may read.
static volatile sig_atomic_t mails, rcpts, commands;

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

// Escaped values of the -L lines: every byte below 0x21 or above 0x7e, and the
// backslash, written as \xNN, so that a value never holds a space and a line can be
// split at its blanks; in a list of names the comma too. A value longer than
// maxValue bytes is cut at a whole escape and ends in "...".
static const size_t maxValue = 200;

struct Value {
    char text[maxValue + 1];
    size_t length; // bytes in text, which is NUL-terminated
    size_t room;   // length at the last whole unit that leaves room for "..."
    int cut;       // 1: cut, nothing more is taken
};

// The names of the maps that listed the client, kept for the verdict line (-L) and
// KELVARNLISTED (-e).
static struct Value listedOn;

// Adds one unit of n bytes (a byte or its escape) to v, or cuts v there.
static void appendUnit(struct Value *v, const char *unit, size_t n) {
    if (v->cut)
        return;
    if (v->length + n > maxValue) {
        memcpy(v->text + v->room, "...", 4);
        v->length = v->room + 3;
        v->cut = 1;
        return;
    }
    memcpy(v->text + v->length, unit, n);
    v->length += n;
    v->text[v->length] = '\0';
    if (v->length <= maxValue - 3)
        v->room = v->length;
}

// Adds the n bytes at text to v, escaped; commas too when commas is 1.
static void appendEscaped(struct Value *v, const char *text, size_t n, int commas) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x21 || c > 0x7e || c == '\\' || (commas && c == ',')) {
            char unit[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            appendUnit(v, unit, sizeof unit);
        } else {
            appendUnit(v, (const char *)&c, 1);
        }
    }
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
    if (optopt != 0 && strchr("dftg", optopt) != NULL)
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
    while ((c = getopt(argc, argv, "d:f:lrt:v6Leg:")) != -1) {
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
        case 'L':
            verdicts = 1;
            break;
        case 'e':
            listedenv = 1;
            break;
        case 'g':
            pregreet = parseTimeout(optarg);
            if (pregreet < 0)
                pregreet = -1;
            break;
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

// Writes the verdict line (-L): what happens to the client and why, with the lists
// that listed it when they decided.
static void logVerdict(const char *verdict, const char *reason, const char *lists) {
    struct Value ip = {};
    if (remote != NULL)
        appendEscaped(&ip, remote, strlen(remote), 0);
    else
        appendUnit(&ip, "-", 1);
    if (lists != NULL)
        logLine("verdict %s reason=%s ip=%s lists=%s\n", verdict, reason, ip.text, lists);
    else
        logLine("verdict %s reason=%s ip=%s\n", verdict, reason, ip.text);
}

// Hands the client on after a decision to let it pass. With -e, a KELVARNLISTED that
// reached the gate is not passed on: the real server must not take it for the gate's.
[[noreturn]] static void passClient(const char *reason) {
    if (verdicts)
        logVerdict("pass", reason, NULL);
    if (listedenv)
        unsetenv("KELVARNLISTED");
    runProg();
}

// Refuses the client for reason (the lists that listed it, or NULL); in log-only mode
// hands it on instead, with -e telling the real server the lists, or the reason when
// no list decided.
[[noreturn]] static void refuseClient(const char *reason, const char *lists) {
    if (!logonly) {
        if (verdicts)
            logVerdict("refuse", reason, lists);
        doSMTP();
    }
    if (verdicts)
        logVerdict("would-refuse", reason, lists);
    if (listedenv && setenv("KELVARNLISTED", lists != NULL ? lists : reason, 1) != 0)
        unsetenv("KELVARNLISTED");
    runProg();
}

// Answers 1 when the client has an address the gate does not look up (IPv6 text
// without -6), 0 when it has none at all.
static int unlooked() {
    struct in6_addr ignored;
    return remote != NULL && inet_pton(AF_INET6, remote, &ignored) == 1;
}

int waitForGreeting() {
    char line[64];
    size_t n = strlen(waitmsg);
    if (n > sizeof line - 2)
        n = sizeof line - 2;
    memcpy(line, waitmsg, n);
    memcpy(line + n, "\r\n", 2);
    n += 2;
    if (write(1, line, n) != (ssize_t)n)
        return 0;
    struct pollfd in = {0, POLLIN, 0};
    int ms = pregreet > INT_MAX / 1000 ? INT_MAX : pregreet * 1000;
    if (poll(&in, 1, ms) <= 0)
        return 0;
    // Readable: bytes waiting, or none at all when the client has hung up. Counted
    // without taking any, so that the real server would find them all.
    int waiting = 0;
    if (ioctl(0, FIONREAD, &waiting) != 0)
        return 0;
    return waiting > 0 ? 1 : -1;
}

// The pregreet test (-g) of a client about to be handed on. One that talks before
// the greeting is refused as a listed client would be (or, with -l, handed on as
// one); one that hangs up ends the connection quietly; one that waits returns here.
static void testGreeting() {
    int talked = waitForGreeting();
    if (talked == 0)
        return;
    // Nothing is left to say to a client that has gone: whatever standard output
    // holds (a failed mapping's line) is dropped, as at a hand-off.
    if (talked < 0)
        _exit(0);
    logLine("talked before the greeting\n");
    refuseClient("pregreet", NULL);
}

int doRZIDERUZ() {
    const char *value = getenv("RZIDERUZ");
    if (value == NULL)
        return 0;
    if (value[0] == '\0')
        passClient("rule");
    refuseClient("rule", NULL);
}

// Looks the client up in the open map fd: an IPv6 client (six) in the map's IPv6 part.
template <int six> static int askMap(int fd) {
    return six ? lookupMap6(fd, addr6) : lookupMap(fd, addr);
}

// Writes the line (-L) for a configured map that could not be asked: what failed.
static void logMapError(const char *name, const char *error) {
    struct Value map = {};
    appendEscaped(&map, name, strlen(name), 0);
    logLine("map-error map=%s error=%s\n", map.text, error);
}

// The map named by line cannot be opened, with errno e: logged with the error's name
// (-L), or its number where the C library knows no name.
static void logOpenFailure(const char *line, int e) {
    const char *name = strerrorname_np(e);
    char number[16];
    if (name == NULL) {
        snprintf(number, sizeof number, "%d", e);
        name = number;
    }
    logMapError(line, name);
}

// Keeps the name of a map that lists the client, for the verdict and KELVARNLISTED.
static void noteList(const char *line) {
    if (listedOn.length > 0)
        appendUnit(&listedOn, ",", 1);
    appendEscaped(&listedOn, line, strlen(line), 1);
}

// Looks the client up in the map named by line; logs a hit.
template <int six> static int lookupLine(const char *line) {
    int fd = open(line, gateOpenFlags);
    if (fd < 0) {
        if (verdicts)
            logOpenFailure(line, errno);
        return 0;
    }
    int answer = askMap<six>(fd);
    if (answer == 1) {
        logLine("found on list %s\n", line);
        if (verdicts || listedenv)
            noteList(line);
    } else if (answer < 0 && verdicts) {
        logMapError(line, "unreadable");
    }
    close(fd);
    return answer == 1;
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

// Forms the dialogue's end line (-L) by hand into buf (at least 128 bytes), so that
// the alarm's handler can form it too; returns its length.
static size_t formEndLine(char *buf, const char *end) {
    const char *parts[] = {"kelvarn[", "]: smtp-end end=", end, " mail=", " rcpt=", " commands="};
    long numbers[] = {pid, -1, -1, mails, rcpts, commands};
    size_t n = 0;
    for (size_t i = 0; i < sizeof parts / sizeof parts[0]; i++) {
        for (const char *p = parts[i]; *p != '\0'; p++)
            buf[n++] = *p;
        long value = numbers[i];
        if (value < 0)
            continue;
        char digits[24];
        size_t d = 0;
        do {
            digits[d++] = (char)('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (d > 0)
            buf[n++] = digits[--d];
    }
    buf[n++] = '\n';
    return n;
}

// Writes the dialogue's end line (-L): how it ended and what it answered.
static void logEnd(const char *end) {
    char buf[128];
    writeOnce(2, buf, formEndLine(buf, end));
}

void timedout(int) {
    if (verdicts)
        logEnd("timeout");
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

// The most MAIL and RCPT lines one dialogue logs (-L); the next gets smtp-limit.
static const int maxEnvelope = 20;

// Logs a MAIL or RCPT line of the refused client with its argument (-L): the text
// after the command, its leading spaces and its line end left out, escaped.
static void noteEnvelope(const char *line) {
    int mail = strncmp(line, "MAIL", 4) == 0;
    if (!mail && strncmp(line, "RCPT", 4) != 0)
        return;
    if (mail)
        mails = mails + 1;
    else
        rcpts = rcpts + 1;
    int noted = mails + rcpts;
    if (noted > maxEnvelope) {
        if (noted == maxEnvelope + 1)
            logLine("smtp-limit\n");
        return;
    }
    const char *arg = line + 4;
    while (*arg == ' ')
        arg++;
    struct Value v = {};
    appendEscaped(&v, arg, withoutLineEnd(arg, strlen(arg)), 0);
    logLine("smtp cmd=%s arg=%s\n", mail ? "MAIL" : "RCPT", v.text);
}

// Answers one command line; returns 1 when it ends the dialogue (QUIT).
static int answer(const char *line) {
    if (verdicts) {
        commands = commands + 1;
        noteEnvelope(line);
    }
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
    mails = rcpts = commands = 0;
    if (timeout < 1) {
        refuse();
        fflush(stdout);
        if (verdicts)
            logEnd("single");
        exit(0);
    }
    signal(SIGALRM, timedout);
    unblockAlarm();
    alarm(timeout);
    reply(greeting);
    const char *end = "eof";
    for (;;) {
        fflush(stdout);
        char *line = readCommand();
        if (line == NULL)
            break;
        int done = answer(line);
        free(line);
        if (done) {
            end = "quit";
            break;
        }
    }
    fflush(stdout);
    if (verdicts)
        logEnd(end);
    exit(0);
}

int main(int argc, char **argv) {
    int first = parseOptions(argc, argv);
    pid = getpid();
    if (first >= argc)
        usage();
    childargv = argv + first;
    if (getRemoteIP() != 0) {
        // Only the options that treat such a client apart pay for telling it apart.
        int notLooked = (pregreet >= 0 || verdicts) && unlooked();
        if (pregreet >= 0 && notLooked)
            testGreeting();
        passClient(notLooked ? "not-looked-up" : "no-address");
    }
    logLine("%s\n", remote);
    doRZIDERUZ();
    int found = doLookups();
    if (found == 1)
        refuseClient("list", listedOn.text);
    if (pregreet >= 0)
        testGreeting();
    passClient(found == 0 ? "clean" : "search-failed");
}
