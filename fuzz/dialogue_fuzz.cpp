// Fuzz target: the refusal dialogue (doSMTP with its line reader readCommand) on
// arbitrary client input cut into arbitrary reads.
//
// Input: one settings byte (bit 0: time limit 0 instead of 30; bit 1: the
// temporary code 451; bit 2: -L, the envelope and end lines; bit 3: the pregreet test
// first, as -g makes it for a clean client), then a script of what each read of
// standard input returns:
//   0            the read fails (EIO)
//   1..239  n    the next n bytes of the script come back from one read
//   240..255     a flood: a byte c and a 16-bit count k follow, and
//                ((op & 1) << 16 | k) + 1 copies of c come back, in reads of
//                whatever size the reader asks for
// and end of input when the script runs out or reaches scriptLimit bytes. Every
// line feed costs a reply, so a flood of them is cut to floodLines: both limits
// keep one run short.
//
// The dialogue runs for real: read, write (for the log on descriptor 2), exit,
// alarm, signal and asprintf are wrapped at link time (--wrap), so that reads come
// from the script, the log is kept, exit returns here, no alarm is armed and the
// size of every joined text is seen. With the pregreet test, poll and ioctl are
// wrapped too: the client talked before the greeting when the script holds anything
// (FIONREAD counts the bytes of its first step), hung up when that step is a failed
// read (nothing to count), and kept quiet when the script is empty; only a client that
// talked gets the dialogue, after the 220- line, and its early input is what the
// dialogue reads first. Standard output goes to a memory file. A
// plain model of the dialogue then says what must have been written, to standard
// output and to the log, at every read and at the end; and no joined text may
// exceed the 64 KiB cap on a line (and a carriage return) plus one read.
#include <errno.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// The gate's settings and dialogue, from the front end compiled with main renamed.
#include "kelvarn.h"

extern "C" ssize_t __real_read(int fd, void *buf, size_t count);
extern "C" ssize_t __real_write(int fd, const void *buf, size_t count);
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" unsigned __real_alarm(unsigned seconds);
extern "C" sighandler_t __real_signal(int signum, sighandler_t handler);
extern "C" int __real_poll(struct pollfd *fds, nfds_t n, int ms);
extern "C" int __real_ioctl(int fd, unsigned long request, void *arg);

namespace {

const size_t cap = 64 * 1024;
const size_t readSize = 1023;
const int testPid = 4242;
const size_t scriptLimit = 96 * 1024;
const size_t floodLines = 1024;

// One step of the script: a failed read, or bytes to hand out.
struct Step {
    int fails;
    std::string bytes;
};

// What the wrapped calls saw during one dialogue.
struct Seen {
    std::vector<std::string> reads; // what each read returned (empty: end of input)
    std::vector<int> readFailed;
    std::vector<size_t> outAtRead; // bytes on standard output when each read began
    std::string log;
    size_t largestJoin;
    int exitStatus;
    int alarms;
    unsigned alarmSeconds;
    int alarmHandlers;
    int polls;
    int pollMs;
    int counts; // FIONREAD asked of standard input
};

// 1 while the dialogue runs, 2 while the reader is drained afterwards.
int capturing;
std::vector<Step> script;
size_t stepAt;
size_t byteAt;
Seen seen;
sigjmp_buf leave;
int outFd = -1;

void fail(const std::string &what) {
    fprintf(stderr, "dialogue_fuzz: %s\n", what.c_str());
    abort();
}

std::vector<Step> parseScript(const uint8_t *data, size_t size) {
    std::vector<Step> steps;
    size_t i = 0;
    size_t total = 0;
    while (i < size && total < scriptLimit) {
        uint8_t op = data[i++];
        Step step = {0, ""};
        if (op == 0) {
            step.fails = 1;
        } else if (op < 240) {
            size_t n = op < size - i ? op : size - i;
            step.bytes.assign((const char *)data + i, n);
            i += n;
        } else {
            if (size - i < 3)
                break;
            size_t count = ((size_t)(op & 1) << 16 | data[i + 1] | (size_t)data[i + 2] << 8) + 1;
            if (count > scriptLimit - total)
                count = scriptLimit - total;
            if (data[i] == '\n' && count > floodLines)
                count = floodLines;
            step.bytes.assign(count, (char)data[i]);
            i += 3;
        }
        total += step.bytes.size();
        if (step.fails || !step.bytes.empty())
            steps.push_back(step);
    }
    return steps;
}

size_t outputSize() {
    struct stat st;
    if (fstat(outFd, &st) != 0)
        fail("fstat");
    return (size_t)st.st_size;
}

std::string outputText() {
    std::string text(outputSize(), '\0');
    if (!text.empty() && pread(outFd, &text[0], text.size(), 0) != (ssize_t)text.size())
        fail("pread");
    return text;
}

// Hands out the next piece of the script to a read of count bytes.
ssize_t scriptedRead(void *buf, size_t count) {
    seen.outAtRead.push_back(outputSize());
    if (stepAt >= script.size()) {
        seen.reads.push_back("");
        seen.readFailed.push_back(0);
        return 0;
    }
    const Step &step = script[stepAt];
    if (step.fails) {
        stepAt++;
        seen.reads.push_back("");
        seen.readFailed.push_back(1);
        errno = EIO;
        return -1;
    }
    size_t n = step.bytes.size() - byteAt;
    if (n > count)
        n = count;
    memcpy(buf, step.bytes.data() + byteAt, n);
    seen.reads.push_back(step.bytes.substr(byteAt, n));
    seen.readFailed.push_back(0);
    byteAt += n;
    if (byteAt == step.bytes.size()) {
        stepAt++;
        byteAt = 0;
    }
    return (ssize_t)n;
}

// The dialogue as it must go, replayed over the reads that really happened.
struct Model {
    std::string out;
    std::string log;
    std::vector<size_t> outAtRead;
    size_t readsUsed;
};

std::string logLine(const std::string &message) {
    return "kelvarn[" + std::to_string(testPid) + "]: " + message + "\n";
}

// A value of an -L line: bytes below 0x21 or above 0x7e and the backslash as \xNN,
// cut to at most 200 bytes, "..." included, after a whole byte or escape.
std::string escapedValue(const std::string &text) {
    std::vector<std::string> units;
    for (unsigned char c : text) {
        char buf[8];
        if (c < 0x21 || c > 0x7e || c == '\\')
            snprintf(buf, sizeof buf, "\\x%02x", c);
        else
            snprintf(buf, sizeof buf, "%c", c);
        units.push_back(buf);
    }
    std::string whole;
    for (const std::string &u : units)
        whole += u;
    if (whole.size() <= 200)
        return whole;
    std::string cut;
    for (const std::string &u : units) {
        if (cut.size() + u.size() > 197)
            break;
        cut += u;
    }
    return cut + "...";
}

// The -L line for one command line, if it is a MAIL or RCPT; counts them.
std::string envelopeLine(const std::string &line, int *mails, int *rcpts) {
    int mail = line.compare(0, 4, "MAIL") == 0;
    if (!mail && line.compare(0, 4, "RCPT") != 0)
        return "";
    ++*(mail ? mails : rcpts);
    int noted = *mails + *rcpts;
    if (noted > 21)
        return "";
    if (noted == 21)
        return logLine("smtp-limit");
    std::string arg = line.size() > 4 ? line.substr(4) : "";
    arg.erase(0, arg.find_first_not_of(' ') == std::string::npos ? arg.size()
                                                                 : arg.find_first_not_of(' '));
    if (!arg.empty() && arg.back() == '\n')
        arg.pop_back();
    if (!arg.empty() && arg.back() == '\r')
        arg.pop_back();
    return logLine(std::string("smtp cmd=") + (mail ? "MAIL" : "RCPT") +
                   " arg=" + escapedValue(arg));
}

std::string endLine(const char *end, int mails, int rcpts, int commands) {
    return logLine(std::string("smtp-end end=") + end + " mail=" + std::to_string(mails) +
                   " rcpt=" + std::to_string(rcpts) + " commands=" + std::to_string(commands));
}

std::string refusal() {
    return std::string(code) + " your IP (" + remote + ") is on our block list\r\n";
}

// The reply to one line; sets *quit for QUIT.
std::string replyTo(const std::string &line, int *quit) {
    static const char *const acknowledged[] = {"HELO", "EHLO", "MAIL", "RSET", "NOOP"};
    for (const char *command : acknowledged)
        if (line.compare(0, 4, command) == 0)
            return std::string(ack) + "\r\n";
    if (line.compare(0, 4, "QUIT") == 0) {
        *quit = 1;
        return std::string(exitmsg) + "\r\n";
    }
    return refusal();
}

// The next line from pending input, reading as needed; false when the dialogue
// ends (end of input, a failed read, an empty join, too long a line).
bool modelLine(Model &m, std::string &pending, std::string &line) {
    for (;;) {
        size_t nl = pending.find('\n');
        // The next line as far as it has come, without its line end (a line feed
        // and a carriage return before it, or a carriage return still waiting).
        std::string next = pending.substr(0, nl == std::string::npos ? nl : nl + 1);
        if (!next.empty() && next.back() == '\n')
            next.pop_back();
        if (!next.empty() && next.back() == '\r')
            next.pop_back();
        if (next.size() > cap) {
            m.log += logLine("line too long");
            return false;
        }
        if (nl != std::string::npos) {
            line = pending.substr(0, nl + 1);
            pending.erase(0, nl + 1);
            return true;
        }
        m.outAtRead.push_back(m.out.size());
        if (m.readsUsed >= seen.reads.size())
            fail("the model reads more often than the dialogue did");
        size_t r = m.readsUsed++;
        if (seen.readFailed[r]) {
            m.log += logLine(std::string("read(): ") + strerror(EIO));
            return false;
        }
        if (seen.reads[r].empty())
            return false;
        std::string piece = seen.reads[r].substr(0, seen.reads[r].find('\0'));
        if (pending.empty() && piece.empty()) {
            m.log += logLine("asprintf failed");
            return false;
        }
        pending += piece;
    }
}

Model modelDialogue() {
    Model m;
    m.readsUsed = 0;
    if (timeout < 1) {
        m.out = refusal();
        if (verdicts)
            m.log += endLine("single", 0, 0, 0);
        return m;
    }
    m.out = std::string(greeting) + "\r\n";
    std::string pending;
    std::string line;
    int mails = 0, rcpts = 0, commands = 0;
    const char *end = "eof";
    while (modelLine(m, pending, line)) {
        int quit = 0;
        if (verdicts) {
            commands++;
            m.log += envelopeLine(line, &mails, &rcpts);
        }
        m.out += replyTo(line, &quit);
        if (quit) {
            end = "quit";
            break;
        }
    }
    if (verdicts)
        m.log += endLine(end, mails, rcpts, commands);
    return m;
}

// Frees whatever input the reader still holds, so that the next run starts clean:
// every read now meets end of input, and nothing is recorded.
void drainReader() {
    capturing = 2;
    for (int i = 0; i < 100000; i++) {
        char *line = readCommand();
        if (line == NULL)
            return;
        free(line);
    }
    fail("the reader never ran dry");
}

void runDialogue(int testFirst) {
    fflush(stdout);
    int savedOut = dup(1);
    if (savedOut < 0 || ftruncate(outFd, 0) != 0 || lseek(outFd, 0, SEEK_SET) != 0 ||
        dup2(outFd, 1) < 0)
        fail("cannot redirect standard output");
    capturing = 1;
    if (sigsetjmp(leave, 0) == 0 && (!testFirst || waitForGreeting() == 1))
        doSMTP();
    fflush(stdout);
    drainReader();
    capturing = 0;
    dup2(savedOut, 1);
    close(savedOut);
}

std::string visible(const std::string &text) {
    std::string shown;
    for (unsigned char c : text.substr(0, 300)) {
        char buf[8];
        if (c >= 32 && c < 127)
            shown += (char)c;
        else {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            shown += buf;
        }
    }
    return shown;
}

void compare(const char *what, const std::string &got, const std::string &want) {
    if (got != want)
        fail(std::string(what) + " differs:\n got  " + visible(got) + "\n want " + visible(want));
}

} // namespace

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count) {
    if (capturing == 2 && fd == 0)
        return 0;
    if (capturing && fd == 0)
        return scriptedRead(buf, count);
    return __real_read(fd, buf, count);
}

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count) {
    if (capturing && fd == 2) {
        if (capturing == 1)
            seen.log.append((const char *)buf, count);
        return (ssize_t)count;
    }
    return __real_write(fd, buf, count);
}

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (!capturing)
        __real_exit(status);
    seen.exitStatus = status;
    siglongjmp(leave, 1);
}

extern "C" unsigned __wrap_alarm(unsigned seconds) {
    if (!capturing)
        return __real_alarm(seconds);
    seen.alarms++;
    seen.alarmSeconds = seconds;
    return 0;
}

extern "C" sighandler_t __wrap_signal(int signum, sighandler_t handler) {
    if (!capturing)
        return __real_signal(signum, handler);
    if (signum == SIGALRM)
        seen.alarmHandlers++;
    return SIG_DFL;
}

extern "C" int __wrap_poll(struct pollfd *fds, nfds_t n, int ms) {
    if (!capturing)
        return __real_poll(fds, n, ms);
    seen.polls++;
    seen.pollMs = ms;
    if (n != 1 || fds[0].fd != 0 || !(fds[0].events & POLLIN))
        fail("the test waits on something else than standard input");
    fds[0].revents = script.empty() ? 0 : POLLIN;
    return script.empty() ? 0 : 1;
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, void *arg) {
    if (!capturing || fd != 0 || request != FIONREAD)
        return __real_ioctl(fd, request, arg);
    seen.counts++;
    *(int *)arg = script.empty() || script[0].fails ? 0 : (int)script[0].bytes.size();
    return 0;
}

extern "C" int __wrap_asprintf(char **result, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vasprintf(result, format, ap);
    va_end(ap);
    if (capturing == 1 && n > 0 && (size_t)n > seen.largestJoin)
        seen.largestJoin = (size_t)n;
    return n;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    outFd = memfd_create("dialogue-fuzz-out", MFD_CLOEXEC);
    if (outFd < 0)
        fail("memfd_create");
    remote = "192.0.2.7";
    pid = testPid;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    timeout = data[0] & 1 ? 0 : 30;
    code = data[0] & 2 ? "451" : "553";
    verdicts = data[0] & 4 ? 1 : 0;
    script = parseScript(data + 1, size - 1);
    stepAt = byteAt = 0;
    seen = Seen();
    seen.exitStatus = -1;
    int testFirst = data[0] & 8;
    pregreet = 5;

    runDialogue(testFirst);
    // The replies written while the dialogue ran; drainReader wrote nothing.
    std::string out = outputText();
    // Without the test, or when the client talked, the dialogue as always; else nothing.
    int talked = !script.empty() && !script[0].fails;
    Model m = {};
    if (!testFirst || talked)
        m = modelDialogue();
    if (testFirst) {
        m.out = std::string(waitmsg) + "\r\n" + m.out;
        for (size_t &at : m.outAtRead)
            at += strlen(waitmsg) + 2;
        if (seen.polls != 1 || seen.pollMs != 5000)
            fail("the test did not wait once for the client, for its time");
        if (seen.counts != (script.empty() ? 0 : 1))
            fail("the test did not count the waiting bytes once when there were any");
    }

    if ((!testFirst || talked) && seen.exitStatus != 0)
        fail("the dialogue did not end with exit(0)");
    compare("standard output", out, m.out);
    compare("log", seen.log, m.log);
    if (m.readsUsed != seen.reads.size())
        fail("the dialogue read " + std::to_string(seen.reads.size()) + " times, the model " +
             std::to_string(m.readsUsed));
    for (size_t i = 0; i < m.outAtRead.size(); i++)
        if (seen.outAtRead[i] != m.outAtRead[i])
            fail("read " + std::to_string(i) + " began before every reply was sent");
    int dialogue = !testFirst || talked;
    if (timeout < 1 || !dialogue
            ? seen.alarms != 0 || seen.alarmHandlers != 0
            : seen.alarms != 1 || seen.alarmSeconds != 30 || seen.alarmHandlers != 1)
        fail("the time limit was not set once for the whole dialogue");
    if (seen.largestJoin > cap + 1 + readSize)
        fail("pending input grew to " + std::to_string(seen.largestJoin) + " bytes");
    return 0;
}
