// The log report: one pass over the gate's log lines, whatever wrote them, in memory
// that does not grow with the log. Lines of many gate processes interleave, so the
// lines of one connection are gathered by process id from its first line (the address,
// or the line saying there is none) to its verdict line (-L). A log without verdict
// lines still tells connections, listed connections, list hits and certain passes; a
// connection's state is then settled when its process id starts another connection,
// when too many are open (the oldest first), or at the end of the input.
#include "report.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

namespace {

// The most connections kept open at once; over it, the oldest is settled as it stands.
// The gate writes all its lines of a connection within moments, so only a log with
// more connections starting in between than this could lose a line to it.
const size_t maxOpen = 10000;

// The most names a table of counts keeps (addresses, senders, recipients, lists, ...).
const size_t maxNames = 50000;

// The longest value kept from a log line, escaped.
const size_t maxValue = 200;

enum { verdictPass, verdictRefuse, verdictWouldRefuse, verdictNone };
const char *verdictNames[] = {"pass", "refuse", "would-refuse"};

enum { endQuit, endEof, endTimeout, endSingle, endOther };
const char *endNames[] = {"quit", "eof", "timeout", "single", "other"};

// What the log has said so far about one connection.
struct Conn {
    unsigned long serial; // tells this connection from an earlier one of the same pid
    std::string ip;
    unsigned char listed;
    unsigned char noAddress;
    unsigned char searchFailed;
};

std::unordered_map<long, Conn> openConns;
std::deque<std::pair<long, unsigned long>> openOrder; // oldest first; stale entries skipped
unsigned long nextSerial;

unsigned long linesRead;
unsigned long gateLines;
unsigned long verdictLines;
unsigned long verdicts[3];
unsigned long unloggedListed;   // no verdict line, on a list
unsigned long unloggedUnlisted; // no verdict line, on no list
unsigned long listedConns;
unsigned long evicted;
unsigned long dialogues[5];
unsigned long dialogueMail, dialogueRcpt, dialogueCommands;
unsigned long smtpLimits;

CountTable reasons{{}, maxNames, 0}; // "VERDICT REASON"
CountTable lists{{}, maxNames, 0};
CountTable mapErrors{{}, maxNames, 0}; // "MAP ERROR"
CountTable refusedAddrs{{}, maxNames, 0};
CountTable senders{{}, maxNames, 0};
CountTable recipients{{}, maxNames, 0};

int isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The text after "kelvarn[PID]: " at p, or NULL.
const char *gatePrefix(const char *p, const char *end, long *pid) {
    if (end - p < 12 || memcmp(p, "kelvarn[", 8) != 0)
        return NULL;
    p += 8;
    const char *digits = p;
    long n = 0;
    while (p < end && isDigit(*p) && p - digits < 10)
        n = n * 10 + (*p++ - '0');
    if (p == digits || end - p < 3 || p[0] != ']' || p[1] != ':' || p[2] != ' ')
        return NULL;
    *pid = n;
    return p + 3;
}

// Past one token and the spaces after it, or NULL when no space ends the token.
const char *skipToken(const char *p, const char *end) {
    const char *space = (const char *)memchr(p, ' ', end - p);
    if (space == NULL || space == p)
        return NULL;
    while (space < end && *space == ' ')
        space++;
    return space;
}

// Past "host ident: " of a system-log line, or NULL.
const char *skipHostIdent(const char *p, const char *end) {
    p = skipToken(p, end);
    if (p == NULL)
        return NULL;
    const char *space = (const char *)memchr(p, ' ', end - p);
    if (space == NULL || space == p || space[-1] != ':')
        return NULL;
    return space + 1;
}

// Past "Mon DD HH:MM:SS " (the day maybe padded with a space), or NULL.
const char *skipMonthDayTime(const char *p, const char *end) {
    if (end - p < 15 || p[3] != ' ')
        return NULL;
    for (int i = 0; i < 3; i++)
        if (!((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z')))
            return NULL;
    p += 4;
    while (p < end && *p == ' ')
        p++;
    if (p >= end || !isDigit(*p))
        return NULL;
    p = skipToken(p, end);
    if (p == NULL || end - p < 9 || !isDigit(p[0]) || p[2] != ':')
        return NULL;
    return skipToken(p, end);
}

// Finds the gate's prefix in the rest of a line that began with a date (svlogd's
// stamp, or an ISO system-log header), or NULL.
const char *afterDate(const char *p, const char *end, long *pid) {
    if (end - p < 5 || !isDigit(p[0]) || !isDigit(p[3]) || p[4] != '-')
        return NULL;
    p = skipToken(p, end);
    if (p == NULL)
        return NULL;
    const char *text = gatePrefix(p, end, pid);
    if (text != NULL)
        return text;
    p = skipHostIdent(p, end);
    return p == NULL ? NULL : gatePrefix(p, end, pid);
}

const char *findGateText(const char *p, const char *end, long *pid) {
    if (end - p >= 26 && p[0] == '@' && p[25] == ' ') {
        int stamp = 1;
        for (int i = 1; i < 25 && stamp; i++)
            stamp = isHex(p[i]);
        if (stamp)
            p += 26;
    }
    if (p < end && p[0] == 'k')
        return gatePrefix(p, end, pid);
    if (p < end && isDigit(p[0]))
        return afterDate(p, end, pid);
    p = skipMonthDayTime(p, end);
    if (p == NULL)
        return NULL;
    p = skipHostIdent(p, end);
    return p == NULL ? NULL : gatePrefix(p, end, pid);
}

void escapeInto(std::string &out, const char *bytes, size_t len) {
    out.clear();
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)bytes[i];
        if (c > 0x20 && c < 0x7f && c != '\\') {
            out += (char)c;
        } else {
            static const char hex[] = "0123456789abcdef";
            out += '\\';
            out += 'x';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        if (out.size() > maxValue) {
            out.resize(maxValue);
            out += "...";
            return;
        }
    }
}

int startsWith(const char *text, size_t len, const char *prefix) {
    size_t n = strlen(prefix);
    return len >= n && memcmp(text, prefix, n) == 0;
}

int isText(const char *text, size_t len, const char *what) {
    return len == strlen(what) && memcmp(text, what, len) == 0;
}

// The value of key in the space-separated key=value fields of text, or NULL.
const char *fieldValue(const char *text, size_t len, const char *key, size_t *valueLen) {
    size_t keyLen = strlen(key);
    const char *end = text + len;
    const char *p = text;
    while (p < end) {
        const char *space = (const char *)memchr(p, ' ', end - p);
        const char *stop = space == NULL ? end : space;
        if ((size_t)(stop - p) > keyLen && memcmp(p, key, keyLen) == 0 && p[keyLen] == '=') {
            *valueLen = stop - p - keyLen - 1;
            return p + keyLen + 1;
        }
        p = stop + 1;
    }
    return NULL;
}

// The value of key as a string, cut as escapeValue cuts; def when the field is missing.
std::string field(const char *text, size_t len, const char *key, const char *def) {
    size_t n = 0;
    const char *v = fieldValue(text, len, key, &n);
    if (v == NULL)
        return def;
    if (n > maxValue)
        return std::string(v, maxValue) + "...";
    return std::string(v, n);
}

unsigned long fieldNumber(const char *text, size_t len, const char *key) {
    size_t n = 0;
    const char *v = fieldValue(text, len, key, &n);
    unsigned long value = 0;
    for (size_t i = 0; v != NULL && i < n && isDigit(v[i]) && i < 18; i++)
        value = value * 10 + (v[i] - '0');
    return value;
}

// Settles a connection: its verdict from a verdict line (verdict and reason), or, for
// verdictNone, what the lines before tell.
void settle(const Conn &conn, int verdict, const std::string &reason, const std::string &ip) {
    if (conn.listed)
        listedConns++;
    if (verdict == verdictNone) {
        if (conn.noAddress || conn.searchFailed) {
            verdict = verdictPass;
            countName(reasons, conn.noAddress ? "pass no-address" : "pass search-failed");
        } else if (conn.listed) {
            unloggedListed++;
            countName(refusedAddrs, ip);
            return;
        } else {
            unloggedUnlisted++;
            return;
        }
    } else {
        countName(reasons, std::string(verdictNames[verdict]) + " " + reason);
    }
    verdicts[verdict]++;
    if (verdict != verdictPass)
        countName(refusedAddrs, ip);
}

// Drops the oldest open connections, settled as they stand, until at most maxOpen are
// open; and stale entries of the order from its front.
void trimOpen() {
    while (!openOrder.empty()) {
        auto oldest = openOrder.front();
        auto it = openConns.find(oldest.first);
        int live = it != openConns.end() && it->second.serial == oldest.second;
        if (live && openConns.size() <= maxOpen)
            return;
        openOrder.pop_front();
        if (!live)
            continue;
        settle(it->second, verdictNone, "", it->second.ip);
        openConns.erase(it);
        evicted++;
    }
}

// Keeps the order from filling with entries of settled connections stuck behind a
// long-open one: rebuilt from the open connections when twice their number.
void compactOrder() {
    if (openOrder.size() <= 2 * maxOpen + 64)
        return;
    std::deque<std::pair<long, unsigned long>> kept;
    for (auto &entry : openOrder) {
        auto it = openConns.find(entry.first);
        if (it != openConns.end() && it->second.serial == entry.second)
            kept.push_back(entry);
    }
    openOrder.swap(kept);
}

// Starts a connection for pid; one still open for it (the pid used again) is settled.
Conn &openConn(long pid, const char *ip, size_t ipLen) {
    auto it = openConns.find(pid);
    if (it != openConns.end()) {
        settle(it->second, verdictNone, "", it->second.ip);
        openConns.erase(it);
    }
    Conn &conn = openConns[pid];
    conn.serial = ++nextSerial;
    escapeInto(conn.ip, ip, ipLen);
    conn.listed = conn.noAddress = conn.searchFailed = 0;
    openOrder.emplace_back(pid, conn.serial);
    trimOpen();
    compactOrder();
    return conn;
}

// The open connection of pid; one begun before the log did is opened without address.
Conn &connOf(long pid) {
    auto it = openConns.find(pid);
    if (it != openConns.end())
        return it->second;
    return openConn(pid, "-", 1);
}

void onVerdict(long pid, const char *text, size_t len) {
    const char *space = (const char *)memchr(text, ' ', len);
    size_t wordLen = space == NULL ? len : (size_t)(space - text);
    int verdict = -1;
    for (int v = 0; v < 3; v++)
        if (wordLen == strlen(verdictNames[v]) && memcmp(text, verdictNames[v], wordLen) == 0)
            verdict = v;
    if (verdict < 0)
        return;
    verdictLines++;
    auto it = openConns.find(pid);
    Conn implicit{0, "-", 0, 0, 0};
    const Conn &conn = it == openConns.end() ? implicit : it->second;
    std::string ip = field(text, len, "ip", conn.ip.c_str());
    settle(conn, verdict, field(text, len, "reason", "-"), ip);
    if (it != openConns.end())
        openConns.erase(it);
}

void onSmtp(const char *text, size_t len) {
    std::string cmd = field(text, len, "cmd", "");
    std::string arg = field(text, len, "arg", "");
    if (strcasecmp(cmd.c_str(), "MAIL") == 0)
        countName(senders, envelopeAddress(arg));
    else if (strcasecmp(cmd.c_str(), "RCPT") == 0)
        countName(recipients, envelopeAddress(arg));
}

void onSmtpEnd(const char *text, size_t len) {
    std::string end = field(text, len, "end", "");
    int kind = endOther;
    for (int k = 0; k < endOther; k++)
        if (end == endNames[k])
            kind = k;
    dialogues[kind]++;
    dialogueMail += fieldNumber(text, len, "mail");
    dialogueRcpt += fieldNumber(text, len, "rcpt");
    dialogueCommands += fieldNumber(text, len, "commands");
}

int isAddressByte(char c) {
    return isHex(c) || c == '.' || c == ':' || c == 'x' || c == 'X';
}

// The length of the address an address line begins with, or 0 for another line.
size_t addressLength(const char *text, size_t len) {
    size_t n = 0;
    while (n < len && isAddressByte(text[n]))
        n++;
    if (n == 0 || (n < len && (unsigned char)text[n] > 0x20))
        return 0;
    return n;
}

void onGateText(long pid, const char *text, size_t len) {
    static std::string name;
    gateLines++;
    if (startsWith(text, len, "found on list ")) {
        escapeInto(name, text + 14, len - 14);
        countName(lists, name);
        connOf(pid).listed = 1;
    } else if (startsWith(text, len, "verdict ")) {
        onVerdict(pid, text + 8, len - 8);
    } else if (startsWith(text, len, "map-error ")) {
        countName(mapErrors, field(text + 10, len - 10, "map", "-") + " " +
                                 field(text + 10, len - 10, "error", "-"));
    } else if (startsWith(text, len, "smtp ")) {
        onSmtp(text + 5, len - 5);
    } else if (startsWith(text, len, "smtp-end ")) {
        onSmtpEnd(text + 9, len - 9);
    } else if (isText(text, len, "smtp-limit")) {
        smtpLimits++;
    } else if (isText(text, len, "TCPREMOTEIP not set") ||
               isText(text, len, "invalid IP address")) {
        openConn(pid, "-", 1).noAddress = 1;
    } else if (isText(text, len, "invalid directory") ||
               isText(text, len, "unable to determine cwd") ||
               isText(text, len, "unable to open config file")) {
        connOf(pid).searchFailed = 1;
    } else if (size_t n = addressLength(text, len)) {
        openConn(pid, text, n);
    }
}

std::string countLines(const CountTable &table, size_t limit) {
    std::string out;
    char buf[32];
    for (auto &entry : topNames(table, limit)) {
        snprintf(buf, sizeof buf, "  %lu ", entry.second);
        out += buf;
        out += entry.first;
        out += '\n';
    }
    if (table.shortBy > 0) {
        snprintf(buf, sizeof buf, "%lu", table.shortBy);
        out += "  (more names than kept: a count may be short by up to ";
        out += buf;
        out += ")\n";
    }
    return out;
}

void appendf(std::string &out, const char *fmt, unsigned long value) {
    char buf[128];
    snprintf(buf, sizeof buf, fmt, value);
    out += buf;
}

unsigned long countOf(const CountTable &table, const char *name) {
    auto it = table.counts.find(name);
    return it == table.counts.end() ? 0 : it->second;
}

// The names of table in name order, for the textfile format.
std::vector<std::pair<std::string, unsigned long>> byName(const CountTable &table) {
    std::vector<std::pair<std::string, unsigned long>> all(table.counts.begin(),
                                                          table.counts.end());
    std::sort(all.begin(), all.end());
    return all;
}

void metricHead(std::string &out, const char *name, const char *help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += " counter\n";
}

void metric(std::string &out, const char *name, const std::string &labels, unsigned long value) {
    out += name;
    if (!labels.empty())
        out += "{" + labels + "}";
    appendf(out, " %lu\n", value);
}

std::string label(const char *key, const std::string &value) {
    return std::string(key) + "=\"" + prometheusLabel(value) + "\"";
}

// Reads fd to its end through reportLine; returns 0, or -1 with errno set.
int readLog(int fd) {
    static char buf[1 << 20];
    size_t have = 0;
    int skipping = 0; // within a line longer than the buffer, which is no gate line
    for (;;) {
        ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        have += n;
        char *p = buf;
        char *end = buf + have;
        char *nl;
        while ((nl = (char *)memchr(p, '\n', end - p)) != NULL) {
            if (!skipping)
                reportLine(p, nl - p);
            skipping = 0;
            p = nl + 1;
        }
        have = end - p;
        if (p == buf && have == sizeof buf) {
            linesRead += !skipping;
            skipping = 1;
            have = 0;
        } else {
            memmove(buf, p, have);
        }
    }
    if (have > 0 && !skipping)
        reportLine(buf, have);
    return 0;
}

// Writes text to path through a temporary file in the same directory, renamed over
// path when whole, so that a reader (the textfile collector) never sees half of it.
int writeAtomically(const char *path, const std::string &text) {
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) {
        fprintf(stderr, "kelvarn-map: %s: %s\n", tmp.c_str(), strerror(errno));
        return -1;
    }
    size_t done = 0;
    int ok = fchmod(fd, 0644) == 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? n : 0;
    }
    ok = ok && fsync(fd) == 0;
    int saved = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path) == 0)
        return 0;
    saved = ok ? errno : saved;
    fprintf(stderr, "kelvarn-map: %s: %s\n", path, strerror(saved));
    unlink(tmp.c_str());
    return -1;
}

int writeStdout(const std::string &text) {
    if (fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0)
        return 0;
    fprintf(stderr, "kelvarn-map: cannot write to standard output: %s\n", strerror(errno));
    return -1;
}

const char *reportUsage = "usage: kelvarn-map report [-n TOP] [--prometheus] [-o FILE] [FILE...]\n";

} // namespace

int gateMessage(const char *line, size_t len, long *pid, const char **text, size_t *textLen) {
    const char *end = line + len;
    const char *found = findGateText(line, end, pid);
    if (found == NULL)
        return 0;
    *text = found;
    *textLen = end - found;
    return 1;
}

std::string escapeValue(const char *bytes, size_t len) {
    std::string out;
    escapeInto(out, bytes, len);
    return out;
}

std::string prometheusLabel(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string envelopeAddress(const std::string &arg) {
    if (arg.empty())
        return "-";
    size_t at = 0;
    if (strncasecmp(arg.c_str(), "FROM:", 5) == 0)
        at = 5;
    else if (strncasecmp(arg.c_str(), "TO:", 3) == 0)
        at = 3;
    else
        return arg;
    // Spaces after the colon, as escaped in the log.
    while (arg.compare(at, 4, "\\x20") == 0 || arg.compare(at, 4, "\\x09") == 0)
        at += 4;
    if (at < arg.size() && arg[at] == '<') {
        size_t close = arg.find('>', at);
        if (close == std::string::npos)
            return arg;
        if (close == at + 1)
            return "<>";
        return arg.substr(at + 1, close - at - 1);
    }
    size_t stop = arg.find("\\x20", at);
    std::string bare = arg.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
    return bare.empty() ? arg : bare;
}

void countName(CountTable &table, const std::string &name, unsigned long n) {
    auto it = table.counts.find(name);
    if (it != table.counts.end()) {
        it->second += n;
        return;
    }
    if (table.counts.size() >= table.cap) {
        std::vector<unsigned long> values;
        values.reserve(table.counts.size());
        for (auto &entry : table.counts)
            values.push_back(entry.second);
        auto middle = values.begin() + values.size() / 2;
        std::nth_element(values.begin(), middle, values.end());
        unsigned long cut = *middle;
        for (auto e = table.counts.begin(); e != table.counts.end();)
            e = e->second <= cut ? table.counts.erase(e) : std::next(e);
        table.shortBy = std::max(table.shortBy, cut);
    }
    table.counts.emplace(name, n);
}

std::vector<std::pair<std::string, unsigned long>> topNames(const CountTable &table,
                                                           size_t limit) {
    std::vector<std::pair<std::string, unsigned long>> all(table.counts.begin(),
                                                          table.counts.end());
    auto order = [](const std::pair<std::string, unsigned long> &a,
                    const std::pair<std::string, unsigned long> &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    };
    if (all.size() > limit) {
        std::partial_sort(all.begin(), all.begin() + limit, all.end(), order);
        all.resize(limit);
    } else {
        std::sort(all.begin(), all.end(), order);
    }
    return all;
}

void reportReset() {
    openConns.clear();
    openOrder.clear();
    nextSerial = 0;
    linesRead = gateLines = verdictLines = 0;
    memset(verdicts, 0, sizeof verdicts);
    unloggedListed = unloggedUnlisted = listedConns = evicted = 0;
    memset(dialogues, 0, sizeof dialogues);
    dialogueMail = dialogueRcpt = dialogueCommands = smtpLimits = 0;
    for (CountTable *t : {&reasons, &lists, &mapErrors, &refusedAddrs, &senders, &recipients}) {
        t->counts.clear();
        t->shortBy = 0;
    }
}

void reportLine(const char *line, size_t len) {
    linesRead++;
    long pid;
    const char *text;
    size_t textLen;
    if (gateMessage(line, len, &pid, &text, &textLen))
        onGateText(pid, text, textLen);
}

void reportEnd() {
    for (auto &entry : openOrder) {
        auto it = openConns.find(entry.first);
        if (it == openConns.end() || it->second.serial != entry.second)
            continue;
        settle(it->second, verdictNone, "", it->second.ip);
        openConns.erase(it);
    }
    openOrder.clear();
}

std::string reportText(size_t top) {
    std::string out;
    unsigned long connections = verdicts[0] + verdicts[1] + verdicts[2] + unloggedListed +
                                unloggedUnlisted;
    appendf(out, "lines: %lu", linesRead);
    appendf(out, " (%lu of the gate)\n", gateLines);
    appendf(out, "connections: %lu\n", connections);
    appendf(out, "passed: %lu\n", verdicts[verdictPass]);
    appendf(out, "refused: %lu\n", verdicts[verdictRefuse]);
    appendf(out, "would-have-refused: %lu\n", verdicts[verdictWouldRefuse]);
    appendf(out, "listed, no verdict line: %lu\n", unloggedListed);
    appendf(out, "not listed, no verdict line: %lu\n", unloggedUnlisted);
    appendf(out, "listed connections: %lu\n", listedConns);
    appendf(out, "rule overrides: pass %lu", countOf(reasons, "pass rule"));
    appendf(out, ", refuse %lu", countOf(reasons, "refuse rule"));
    appendf(out, ", would-refuse %lu\n", countOf(reasons, "would-refuse rule"));
    appendf(out, "refusal dialogues: %lu", dialogues[0] + dialogues[1] + dialogues[2] +
                                                dialogues[3] + dialogues[4]);
    for (int k = 0; k < 5; k++) {
        out += k == 0 ? " (" : ", ";
        out += endNames[k];
        appendf(out, " %lu", dialogues[k]);
    }
    appendf(out, "), %lu", dialogueMail);
    appendf(out, " MAIL, %lu", dialogueRcpt);
    appendf(out, " RCPT, %lu", dialogueCommands);
    appendf(out, " commands, %lu cut short\n", smtpLimits);
    if (evicted > 0) {
        appendf(out, "settled early, over %lu open at once: ", (unsigned long)maxOpen);
        appendf(out, "%lu\n", evicted);
    }
    out += "verdicts by reason:\n" + countLines(reasons, maxNames);
    out += "hits per list:\n" + countLines(lists, maxNames);
    out += "maps that could not be read:\n" + countLines(mapErrors, maxNames);
    out += "most refused addresses:\n" + countLines(refusedAddrs, top);
    out += "senders:\n" + countLines(senders, top);
    out += "recipients:\n" + countLines(recipients, top);
    if (verdictLines == 0 && connections > 0)
        out += "note: no verdict lines (the gate's -L): a listed client refused cannot be told "
               "from one let through (-l), nor a rule's decision from the lists'\n";
    return out;
}

std::string reportPrometheus() {
    std::string out;
    metricHead(out, "kelvarn_connections_total",
               "Connections by verdict; unknown: no verdict line (the gate without -L).");
    for (int v = 0; v < 3; v++)
        metric(out, "kelvarn_connections_total", label("verdict", verdictNames[v]), verdicts[v]);
    metric(out, "kelvarn_connections_total", label("verdict", "unknown"),
           unloggedListed + unloggedUnlisted);
    metricHead(out, "kelvarn_listed_connections_total", "Connections on at least one list.");
    metric(out, "kelvarn_listed_connections_total", "", listedConns);
    metricHead(out, "kelvarn_verdicts_total", "Verdict lines by verdict and reason.");
    for (auto &entry : byName(reasons)) {
        size_t space = entry.first.find(' ');
        metric(out, "kelvarn_verdicts_total",
               label("verdict", entry.first.substr(0, space)) + "," +
                   label("reason", entry.first.substr(space + 1)),
               entry.second);
    }
    metricHead(out, "kelvarn_list_hits_total", "Connections found on each list.");
    for (auto &entry : byName(lists))
        metric(out, "kelvarn_list_hits_total", label("list", entry.first), entry.second);
    metricHead(out, "kelvarn_map_errors_total", "Maps that could not be opened or read.");
    for (auto &entry : byName(mapErrors)) {
        size_t space = entry.first.find(' ');
        metric(out, "kelvarn_map_errors_total",
               label("map", entry.first.substr(0, space)) + "," +
                   label("error", entry.first.substr(space + 1)),
               entry.second);
    }
    metricHead(out, "kelvarn_dialogues_total", "Refusal dialogues by how they ended.");
    for (int k = 0; k < 5; k++)
        metric(out, "kelvarn_dialogues_total", label("end", endNames[k]), dialogues[k]);
    metricHead(out, "kelvarn_dialogue_commands_total",
               "Commands answered in refusal dialogues, MAIL and RCPT among them.");
    metric(out, "kelvarn_dialogue_commands_total", label("command", "MAIL"), dialogueMail);
    metric(out, "kelvarn_dialogue_commands_total", label("command", "RCPT"), dialogueRcpt);
    metric(out, "kelvarn_dialogue_commands_total", label("command", "all"), dialogueCommands);
    metricHead(out, "kelvarn_log_lines_total", "Log lines read, the gate's and others.");
    metric(out, "kelvarn_log_lines_total", label("source", "gate"), gateLines);
    metric(out, "kelvarn_log_lines_total", label("source", "other"), linesRead - gateLines);
    return out;
}

int cmdReport(int argc, char **argv) {
    static const struct option longOptions[] = {{"prometheus", no_argument, NULL, 'p'},
                                                {NULL, 0, NULL, 0}};
    int prometheus = 0;
    const char *output = NULL;
    size_t top = 10;
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "+:n:o:", longOptions, NULL)) != -1) {
        if (c == 'p') {
            prometheus = 1;
        } else if (c == 'o') {
            output = optarg;
        } else if (c == 'n') {
            char *end;
            errno = 0;
            unsigned long n = strtoul(optarg, &end, 10);
            if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0 || n > 1000000) {
                fprintf(stderr, "kelvarn-map: report: -n wants a number up to 1000000: %s\n",
                        optarg);
                return 2;
            }
            top = n;
        } else {
            if (c == ':')
                fprintf(stderr, "kelvarn-map: report: option requires an argument -- '%c'\n",
                        optopt);
            else if (optopt != 0)
                fprintf(stderr, "kelvarn-map: report: invalid option -- '%c'\n", optopt);
            else
                fprintf(stderr, "kelvarn-map: report: invalid option -- '%s'\n",
                        argv[optind - 1]);
            fputs(reportUsage, stderr);
            return 2;
        }
    }
    reportReset();
    int files = argc - optind;
    for (int i = files == 0 ? -1 : optind; i < argc; i++) {
        const char *name = i < 0 || strcmp(argv[i], "-") == 0 ? NULL : argv[i];
        int fd = name == NULL ? 0 : open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || readLog(fd) != 0) {
            fprintf(stderr, "kelvarn-map: %s: %s\n", name == NULL ? "standard input" : name,
                    strerror(errno));
            if (fd > 0)
                close(fd);
            return 1;
        }
        if (fd > 0)
            close(fd);
        if (i < 0)
            break;
    }
    reportEnd();
    std::string text = prometheus ? reportPrometheus() : reportText(top);
    int written = output == NULL ? writeStdout(text) : writeAtomically(output, text);
    return written == 0 ? 0 : 1;
}
