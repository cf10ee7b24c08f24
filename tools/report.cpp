// The log report: one pass over the gate's log lines, whatever wrote them, in memory
// that does not grow with the log. Lines of many gate processes interleave, so the
// lines of one connection are gathered by process id from its first line (the address,
// or the line saying there is none) to its verdict line (-L). A log without verdict
// lines still tells connections, listed connections, list hits and certain passes; a
// connection's state is then settled when its process id starts another connection,
// when another connection takes its slot, or at the end of the input.
#include "report.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "cmdutil.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Open connections are kept in this many slots, by process id. A connection still open
// when another whose id falls in its slot starts is settled as it stands. The gate
// writes all its lines of a connection within moments, and process ids are handed out
// in order, so a connection loses a line to this only when thousands of others start
// between two of its lines.
const size_t openSlots = 16384;

// The most names a table of counts keeps (addresses, senders, recipients, lists, ...).
const size_t maxNames = 50000;

// Lines this long or longer are no gate lines: the read buffer's size, so that a line
// counts alike whichever way it is read.
const size_t maxLine = 256 * 1024;

// The longest value kept from a log line, escaped.
const size_t maxValue = 200;

enum { verdictPass, verdictRefuse, verdictWouldRefuse, verdictNone };
const char *verdictNames[] = {"pass", "refuse", "would-refuse"};

// The reasons a verdict line gives; others are counted by name.
constexpr std::string_view reasonNames[] = {
    "clean", "list", "rule", "no-address", "not-looked-up", "search-failed", "pregreet"};
enum { reasonRule = 2, reasonNoAddress = 3, reasonSearchFailed = 5, knownReasons = 7 };

enum { endQuit, endEof, endTimeout, endSingle, endOther };
const char *endNames[] = {"quit", "eof", "timeout", "single", "other"};

// What the log has said so far about one connection.
struct Conn {
    long pid; // -1: the slot is free
    unsigned char ipLen;
    char ip[47]; // the address as logged (an IPv6 address has at most 45 bytes), cut
    unsigned char listed;
    unsigned char noAddress;
    unsigned char searchFailed;
};

// Sized by reportReset, so that the tool's other commands do not pay for it at start-up.
std::vector<Conn> openConns;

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

unsigned long reasonCounts[3][knownReasons];
CountTable otherReasons; // "VERDICT REASON"
std::string scratch;     // a name being counted
CountTable lists;
CountTable mapErrors; // "MAP ERROR"
CountTable refusedAddrs;
CountTable senders;
CountTable recipients;

// 1 when the 8 bytes at p are the 8 bytes of text.
int sameWord(const char *p, const char *text) {
    uint64_t a, b;
    memcpy(&a, p, 8);
    memcpy(&b, text, 8);
    return a == b;
}

int isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The first byte c in [p, end), or NULL. The bytes from lo (at or before p) to end are
// all readable: 16 are compared at once, and a last piece shorter than that is read as
// the 16 bytes that end at end when they begin at or after lo. No call for the few bytes
// of a field.
const char *findByte(const char *lo, const char *p, const char *end, char c) {
#ifdef __SSE2__
    const __m128i want = _mm_set1_epi8(c);
    for (; end - p >= 16; p += 16) {
        __m128i bytes = _mm_loadu_si128((const __m128i *)p);
        unsigned hits = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want));
        if (hits != 0)
            return p + __builtin_ctz(hits);
    }
    if (p < end && end - lo >= 16) {
        const char *from = end - 16;
        __m128i bytes = _mm_loadu_si128((const __m128i *)from);
        unsigned hits = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, want));
        hits &= 0xffffu << (p - from);
        return hits != 0 ? from + __builtin_ctz(hits) : NULL;
    }
#else
    (void)lo;
#endif
    for (; p < end; p++)
        if (*p == c)
            return p;
    return NULL;
}

// How many of the 8 bytes of word, from the first, are digits, all at once: a byte that
// is no digit gets its top bit set (a carry only ever runs past the first such byte).
size_t leadingDigits(uint64_t word) {
    uint64_t t = word ^ 0x3030303030303030ull;
    uint64_t other = ((t + 0x7676767676767676ull) | t) & 0x8080808080808080ull;
    return other == 0 ? 8 : __builtin_ctzll(other) / 8;
}

// The number that the first count (1 to 8) bytes of word are, digits all: they are moved
// to the top, behind zeros, then joined in pairs, fours, eights (the first byte is the
// most significant digit).
long wordNumber(uint64_t word, size_t count) {
    uint64_t v = (word & 0x0f0f0f0f0f0f0f0full) << (8 * (8 - count));
    v = v * 10 + (v >> 8);
    v = ((v & 0x000000ff000000ffull) * (100 + (1000000ull << 32)) +
         ((v >> 16) & 0x000000ff000000ffull) * (1 + (10000ull << 32))) >>
        32;
    return (long)(uint32_t)v;
}

// The text after "kelvarn[PID]: " at p, or NULL.
const char *gatePrefix(const char *p, const char *end, long *pid) {
    if (end - p < 12 || !sameWord(p, "kelvarn["))
        return NULL;
    p += 8;
    // The common line: an id of 1 to 7 digits, then "]: ", all within the 11 bytes that
    // follow, read as two words.
    if (end - p >= 11) {
        uint64_t word;
        memcpy(&word, p, 8);
        size_t count = leadingDigits(word);
        if (count - 1 < 7) {
            unsigned char after[4];
            memcpy(after, p + count, 4);
            if (after[0] != ']' || after[1] != ':' || after[2] != ' ')
                return NULL;
            *pid = wordNumber(word, count);
            return p + count + 3;
        }
    }
    const char *digits = p;
    long n = 0;
    size_t count = 0;
    if (end - p >= 8) {
        uint64_t word;
        memcpy(&word, p, 8);
        count = leadingDigits(word);
        if (count > 0)
            n = wordNumber(word, count);
        p += count;
    }
    // The rest of a longer id, or the id when the line is too short for the above.
    const char *limit = end - digits > 10 ? digits + 10 : end;
    for (unsigned digit;
         (count == 0 || count == 8) && p < limit && (digit = (unsigned char)*p - '0') < 10; p++)
        n = n * 10 + digit;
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

// Most lines of a busy log are stamped and not the gate's: those are told by a few bytes.
// A TAI64N stamp of a date before 2106 begins with "@4000000"; the rest of it is not
// looked at.
const char *findGateText(const char *p, const char *end, long *pid) {
    if (end - p >= 26 && p[25] == ' ' && sameWord(p, "@4000000"))
        return p[26] == 'k' ? gatePrefix(p + 26, end, pid) : NULL;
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

// 1 when the len bytes need no escaping and no cut: they stand for themselves.
int isPlain(const char *bytes, size_t len) {
    if (len > maxValue)
        return 0;
    for (size_t i = 0; i < len; i++)
        if ((unsigned char)(bytes[i] - 0x21) >= 0x5e || bytes[i] == '\\')
            return 0;
    return 1;
}

// escapeValue into out.
void escapeInto(std::string &out, const char *bytes, size_t len) {
    if (isPlain(bytes, len)) {
        out.assign(bytes, len);
        return;
    }
    out.clear();
    size_t fits = 0; // the longest run of whole escapes that leaves room for "..."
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
        if (out.size() <= maxValue - 3)
            fits = out.size();
        if (out.size() > maxValue) {
            out.resize(fits);
            out += "...";
            return;
        }
    }
}

std::string escaped; // a name being escaped for counting

// Counts the name of len bytes from a line in table, escaped.
void countEscaped(CountTable &table, const char *bytes, size_t len) {
    if (isPlain(bytes, len)) {
        countName(table, bytes, len);
        return;
    }
    escapeInto(escaped, bytes, len);
    countName(table, escaped);
}

// The prefix and the whole text are literals, so that the comparison is compiled inline.
template <size_t N> int startsWith(const char *text, size_t len, const char (&prefix)[N]) {
    return len >= N - 1 && memcmp(text, prefix, N - 1) == 0;
}

template <size_t N> int isText(const char *text, size_t len, const char (&what)[N]) {
    return len == N - 1 && memcmp(text, what, N - 1) == 0;
}

// The value of key in the space-separated key=value fields of text, or NULL.
template <size_t N>
const char *fieldValue(const char *text, size_t len, const char (&key)[N], size_t *valueLen) {
    const size_t keyLen = N - 1;
    const char *end = text + len;
    const char *p = text;
    while (p < end) {
        const char *space = findByte(text, p, end, ' ');
        const char *stop = space == NULL ? end : space;
        if ((size_t)(stop - p) > keyLen && memcmp(p, key, keyLen) == 0 && p[keyLen] == '=') {
            *valueLen = stop - p - keyLen - 1;
            return p + keyLen + 1;
        }
        p = stop + 1;
    }
    return NULL;
}

// The value of key, looked for first in the field at *at (the fields come in the order
// the gate writes them), then anywhere in text; *at moves past the field found there.
template <size_t N>
const char *nextField(const char *text, size_t len, const char **at, const char (&key)[N],
                      size_t *valueLen) {
    const size_t keyLen = N - 1;
    const char *end = text + len;
    const char *p = *at;
    if ((size_t)(end - p) > keyLen && memcmp(p, key, keyLen) == 0 && p[keyLen] == '=') {
        const char *value = p + keyLen + 1;
        const char *stop = findByte(text, value, end, ' ');
        stop = stop == NULL ? end : stop;
        *valueLen = stop - value;
        *at = stop < end ? stop + 1 : end;
        return value;
    }
    return fieldValue(text, len, key, valueLen);
}

// The value of key into out, cut as escapeValue cuts; def when the field is missing.
template <size_t N>
std::string &field(std::string &out, const char *text, size_t len, const char (&key)[N],
                   const char *def) {
    size_t n = 0;
    const char *v = fieldValue(text, len, key, &n);
    if (v == NULL)
        out.assign(def);
    else if (n > maxValue)
        out.assign(v, maxValue - 3).append("...");
    else
        out.assign(v, n);
    return out;
}

template <size_t N>
unsigned long fieldNumber(const char *text, size_t len, const char **at, const char (&key)[N]) {
    size_t n = 0;
    const char *v = nextField(text, len, at, key, &n);
    unsigned long value = 0;
    for (size_t i = 0; v != NULL && i < n && isDigit(v[i]) && i < 18; i++)
        value = value * 10 + (v[i] - '0');
    return value;
}

// Counts the reason (len bytes) of a verdict line.
void countReason(int verdict, const char *reason, size_t len) {
    for (int r = 0; r < knownReasons; r++) {
        if (reasonNames[r] == std::string_view(reason, len)) {
            reasonCounts[verdict][r]++;
            return;
        }
    }
    scratch.assign(verdictNames[verdict]).append(1, ' ').append(reason, len);
    countName(otherReasons, scratch);
}

// Settles a connection that has no verdict line by what the lines before tell.
__attribute__((noinline)) void settleUnlogged(const Conn &conn) {
    if (conn.listed)
        listedConns++;
    if (conn.noAddress || conn.searchFailed) {
        verdicts[verdictPass]++;
        reasonCounts[verdictPass][conn.noAddress ? reasonNoAddress : reasonSearchFailed]++;
    } else if (conn.listed) {
        unloggedListed++;
        countName(refusedAddrs, conn.ip, conn.ipLen);
    } else {
        unloggedUnlisted++;
    }
}

// Copies len bytes from to to: most addresses (8 to 16 bytes) as two words that may
// overlap, without a loop over the bytes.
void copyShort(char *to, const char *from, size_t len) {
    if (len < 8 || len > 16) {
        memcpy(to, from, len);
        return;
    }
    uint64_t a, b;
    memcpy(&a, from, 8);
    memcpy(&b, from + len - 8, 8);
    memcpy(to, &a, 8);
    memcpy(to + len - 8, &b, 8);
}

// Starts a connection for pid (ip is plain address bytes, or "-"); one still open in
// its slot (the pid used again, or another pid of the same slot) is settled first.
Conn &openConn(long pid, const char *ip, size_t ipLen) {
    Conn &conn = openConns[(unsigned long)pid % openSlots];
    if (conn.pid >= 0) {
        settleUnlogged(conn);
        evicted += conn.pid != pid;
    }
    conn.pid = pid;
    conn.ipLen = (unsigned char)std::min(ipLen, sizeof conn.ip);
    copyShort(conn.ip, ip, conn.ipLen);
    conn.listed = conn.noAddress = conn.searchFailed = 0;
    return conn;
}

// The open connection of pid, or NULL.
Conn *findConn(long pid) {
    Conn &conn = openConns[(unsigned long)pid % openSlots];
    return conn.pid == pid ? &conn : NULL;
}

// The open connection of pid; one begun before the log did is opened without address.
Conn &connOf(long pid) {
    Conn *conn = findConn(pid);
    return conn != NULL ? *conn : openConn(pid, "-", 1);
}

// The verdict that text begins with (a word), and where its fields begin; -1 for none.
int verdictOf(const char *text, size_t len, const char **fields) {
    int v = startsWith(text, len, "pass")           ? verdictPass
            : startsWith(text, len, "refuse")       ? verdictRefuse
            : startsWith(text, len, "would-refuse") ? verdictWouldRefuse
                                                    : -1;
    if (v < 0)
        return -1;
    size_t n = strlen(verdictNames[v]);
    if (len > n && text[n] != ' ')
        return -1;
    *fields = text + (len == n ? n : n + 1);
    return v;
}

__attribute__((noinline)) void onVerdict(long pid, const char *text, size_t len) {
    const char *at;
    int verdict = verdictOf(text, len, &at);
    if (verdict < 0)
        return;
    verdictLines++;
    size_t reasonLen = 1;
    const char *reason = nextField(text, len, &at, "reason", &reasonLen);
    countReason(verdict, reason == NULL ? "-" : reason, reason == NULL ? 1 : reasonLen);
    verdicts[verdict]++;
    Conn *conn = findConn(pid);
    if (conn != NULL && conn->listed)
        listedConns++;
    if (verdict != verdictPass) {
        size_t ipLen = 0;
        const char *ip = nextField(text, len, &at, "ip", &ipLen);
        if (ip != NULL)
            countName(refusedAddrs, ip, std::min(ipLen, maxValue));
        else
            countName(refusedAddrs, conn != NULL ? conn->ip : "-", conn != NULL ? conn->ipLen : 1);
    }
    if (conn != NULL)
        conn->pid = -1;
}

// 1 when the n bytes at text are lower, upper or mixed case for word (lower case letters
// and colons).
int sameLetters(const char *text, const char *word, size_t n) {
    uint32_t a, b;
    for (; n >= 4; n -= 4, text += 4, word += 4) {
        memcpy(&a, text, 4);
        memcpy(&b, word, 4);
        if ((a | 0x20202020u) != b)
            return 0;
    }
    for (size_t i = 0; i < n; i++)
        if ((text[i] | 0x20) != word[i])
            return 0;
    return 1;
}

// The span of the address in a MAIL or RCPT argument, as envelopeAddress tells it.
void envelopeSpan(const char *arg, size_t len, const char **addr, size_t *addrLen) {
    *addr = arg;
    *addrLen = len;
    if (len == 0) {
        *addr = "-";
        *addrLen = 1;
        return;
    }
    size_t at = 0;
    if (len >= 5 && sameLetters(arg, "from:", 5))
        at = 5;
    else if (len >= 3 && sameLetters(arg, "to:", 3))
        at = 3;
    else
        return;
    // Spaces after the colon, as escaped in the log.
    while (len - at >= 4 &&
           (memcmp(arg + at, "\\x20", 4) == 0 || memcmp(arg + at, "\\x09", 4) == 0))
        at += 4;
    if (at < len && arg[at] == '<') {
        const char *close = findByte(arg, arg + at, arg + len, '>');
        if (close == NULL)
            return;
        if (close == arg + at + 1) {
            *addr = "<>";
            *addrLen = 2;
            return;
        }
        *addr = arg + at + 1;
        *addrLen = close - *addr;
        return;
    }
    size_t stop = at;
    while (stop < len && !(len - stop >= 4 && memcmp(arg + stop, "\\x20", 4) == 0))
        stop++;
    if (stop == at)
        return;
    *addr = arg + at;
    *addrLen = stop - at;
}

// Counts the address of a refused MAIL (a sender) or RCPT (a recipient).
__attribute__((noinline)) void onSmtp(const char *text, size_t len) {
    size_t cmdLen = 0, argLen = 0;
    const char *at = text;
    const char *cmd = nextField(text, len, &at, "cmd", &cmdLen);
    const char *arg = nextField(text, len, &at, "arg", &argLen);
    if (cmd == NULL || cmdLen != 4)
        return;
    CountTable *table = sameLetters(cmd, "mail", 4)   ? &senders
                        : sameLetters(cmd, "rcpt", 4) ? &recipients
                                                      : NULL;
    if (table == NULL)
        return;
    const char *addr;
    size_t addrLen;
    envelopeSpan(arg == NULL ? "" : arg, std::min(argLen, maxValue), &addr, &addrLen);
    countName(*table, addr, addrLen);
}

// Counts a refusal dialogue by how it ended, with the commands it answered.
__attribute__((noinline)) void onSmtpEnd(const char *text, size_t len) {
    size_t endLen = 0;
    const char *at = text;
    const char *end = nextField(text, len, &at, "end", &endLen);
    int kind = endOther;
    for (int k = 0; k < endOther && end != NULL; k++)
        if (strlen(endNames[k]) == endLen && memcmp(end, endNames[k], endLen) == 0)
            kind = k;
    dialogues[kind]++;
    dialogueMail += fieldNumber(text, len, &at, "mail");
    dialogueRcpt += fieldNumber(text, len, &at, "rcpt");
    dialogueCommands += fieldNumber(text, len, &at, "commands");
}

// The bytes of an address as inet_aton and inet_pton take it: hex digits, dots,
// colons, and the x of 0x.
struct AddressBytes {
    unsigned char is[256];
    AddressBytes() : is() {
        for (const char *c = "0123456789abcdefABCDEF.:xX"; *c != '\0'; c++)
            is[(unsigned char)*c] = 1;
    }
};
const AddressBytes addressBytes;

int isAddressByte(char c) {
    return addressBytes.is[(unsigned char)c];
}

#ifdef __SSE2__
// A bit for each of the 16 bytes at p that is an address byte (as isAddressByte tells).
unsigned addressBytes16(const char *p) {
    __m128i c = _mm_loadu_si128((const __m128i *)p);
    // Digits and the colon are '0' to ':'; a byte from 0x80 up is below '0' when signed.
    __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                  _mm_cmplt_epi8(c, _mm_set1_epi8(':' + 1)));
    __m128i dot = _mm_cmpeq_epi8(c, _mm_set1_epi8('.'));
    // Letters in either case, told apart from other bytes only once they are letters.
    __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
    __m128i hex = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    __m128i x = _mm_cmpeq_epi8(lower, _mm_set1_epi8('x'));
    __m128i any = _mm_or_si128(_mm_or_si128(digit, dot), _mm_or_si128(hex, x));
    return (unsigned)_mm_movemask_epi8(any);
}
#endif

// The length of the address an address line begins with, or 0 for another line.
size_t addressLength(const char *text, size_t len) {
#ifdef __SSE2__
    // The common line: a text of 4 to 16 bytes that is all address. Its bytes are read as
    // the 16 that end where it ends; those before it are the gate's prefix ("kelvarn[" a
    // number "]: ", at least 12 bytes) of the same line.
    if (len >= 4 && len <= 16) {
        unsigned whole = 0xffffu << (16 - len) & 0xffffu;
        if ((addressBytes16(text + len - 16) & whole) == whole)
            return len;
    }
#endif
    size_t n = 0;
    while (n < len && isAddressByte(text[n]))
        n++;
    if (n == 0 || (n < len && (unsigned char)text[n] > 0x20))
        return 0;
    return n;
}

// Lines that the address and a verdict bracket: the search failed, or there is no address.
__attribute__((noinline)) void onOtherText(long pid, const char *text, size_t len) {
    if (isText(text, len, "TCPREMOTEIP not set") || isText(text, len, "invalid IP address"))
        openConn(pid, "-", 1).noAddress = 1;
    else if (isText(text, len, "invalid directory") ||
             isText(text, len, "unable to determine cwd") ||
             isText(text, len, "unable to open config file"))
        connOf(pid).searchFailed = 1;
}

std::string map, error; // the pieces of a map-error line being counted

// A line that may be an address: a connection starts.
__attribute__((noinline)) void onAddress(long pid, const char *text, size_t len) {
    if (size_t n = addressLength(text, len))
        openConn(pid, text, n);
}

// The list named after "found on list ".
__attribute__((noinline)) void onFound(long pid, const char *name, size_t len) {
    countEscaped(lists, name, len);
    connOf(pid).listed = 1;
}

// The fields after "map-error ".
__attribute__((noinline)) void onMapError(const char *text, size_t len) {
    field(map, text, len, "map", "-").append(1, ' ');
    countName(mapErrors, map.append(field(error, text, len, "error", "-")));
}

// Kept out of reportLine, which every line passes through, gate line or not. Each kind of
// line is handled by a function of its own, so that this one, which every gate line
// passes through, only chooses and saves no registers.
__attribute__((noinline)) void onGateText(long pid, const char *text, size_t len) {
    gateLines++;
    switch (len > 0 ? text[0] : 0) {
    case 'f':
        if (!startsWith(text, len, "found on list "))
            break;
        onFound(pid, text + 14, len - 14);
        return;
    case 'v':
        if (startsWith(text, len, "verdict "))
            onVerdict(pid, text + 8, len - 8);
        return;
    case 'm':
        if (startsWith(text, len, "map-error "))
            onMapError(text + 10, len - 10);
        return;
    case 's':
        if (startsWith(text, len, "smtp "))
            onSmtp(text + 5, len - 5);
        else if (startsWith(text, len, "smtp-end "))
            onSmtpEnd(text + 9, len - 9);
        else if (isText(text, len, "smtp-limit"))
            smtpLimits++;
        return;
    case 'T':
    case 'i':
    case 'u':
        onOtherText(pid, text, len);
        return;
    }
    onAddress(pid, text, len);
}

// The limit names of table with the highest counts, one "  COUNT NAME" line each.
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

// The verdicts by reason, the known reasons and the others, as "VERDICT REASON".
CountTable allReasons() {
    CountTable all = otherReasons;
    for (int v = 0; v < 3; v++)
        for (int r = 0; r < knownReasons; r++)
            if (reasonCounts[v][r] > 0)
                countName(all, std::string(verdictNames[v]) + " " + std::string(reasonNames[r]),
                          reasonCounts[v][r]);
    return all;
}

// The names of table in name order, for the textfile format.
std::vector<std::pair<std::string, unsigned long>> byName(const CountTable &table) {
    std::vector<std::pair<std::string, unsigned long>> all = allNames(table);
    std::sort(all.begin(), all.end());
    return all;
}

// The HELP and TYPE lines of a metric of the textfile format (all are counters).
void metricHead(std::string &out, const char *name, const char *help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += " counter\n";
}

// One sample line: the metric, its labels if any, its value.
void metric(std::string &out, const char *name, const std::string &labels, unsigned long value) {
    out += name;
    if (!labels.empty())
        out += "{" + labels + "}";
    appendf(out, " %lu\n", value);
}

// key="value", the value escaped.
std::string label(const char *key, const std::string &value) {
    return std::string(key) + "=\"" + prometheusLabel(value) + "\"";
}

// The two labels of a name counted as "FIRST SECOND" (a verdict and its reason, a map
// and its error).
std::string twoLabels(const char *first, const char *second, const std::string &name) {
    size_t space = name.find(' ');
    return label(first, name.substr(0, space)) + "," + label(second, name.substr(space + 1));
}

// A line of another form than multilog's, or a line longer than any the gate writes.
__attribute__((noinline)) void otherLine(const char *line, size_t len) {
    long pid;
    const char *text = len < maxLine ? findGateText(line, line + len, &pid) : NULL;
    if (text != NULL)
        onGateText(pid, text, line + len - text);
}

// Hands a line of the gate on (the caller counts the line). The common case, a line multilog
// stamped, is told at once from its stamp and the byte after it.
inline void takeLine(const char *line, size_t len) {
    if (len >= 26 && len < maxLine && line[25] == ' ' && sameWord(line, "@4000000")) {
        long pid;
        const char *text = line[26] == 'k' ? gatePrefix(line + 26, line + len, &pid) : NULL;
        if (text != NULL)
            onGateText(pid, text, line + len - text);
        return;
    }
    otherLine(line, len);
}

#ifdef __SSE2__
// A bit for each line feed among the 16 bytes at p.
uint64_t newlines16(const char *p, __m128i newline) {
    __m128i bytes = _mm_loadu_si128((const __m128i *)p);
    return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline));
}
#endif

// Lines of the gate found by scanLines, handled after the piece of input has been
// split: deciding line by line whether to handle one is a branch the processor cannot
// guess, and collecting them instead is none.
struct Pending {
    const char *line;
    size_t len;
};
Pending pending[4096];
size_t npending;

// Handles the lines collected in pending, in their order.
void handlePending() {
    for (size_t i = 0; i < npending; i++) {
        const char *end = pending[i].line + pending[i].len;
        long pid;
        const char *text = gatePrefix(pending[i].line + 26, end, &pid);
        if (text != NULL)
            onGateText(pid, text, end - text);
    }
    npending = 0;
}

// Collects a line stamped by multilog whose text begins like the gate's, without a
// branch on whether it does; hands any other line to otherLine at once, after those
// collected before it. The caller sees that pending has room for the line.
inline void sortLine(const char *line, size_t len) {
    if (len - 27 < maxLine - 27 && sameWord(line, "@4000000") && line[25] == ' ') {
        pending[npending] = Pending{line, len};
        npending += line[26] == 'k';
        return;
    }
    handlePending();
    otherLine(line, len);
}

const size_t pendingSize = sizeof pending / sizeof pending[0];

// Counts every whole line in [p, end) and hands it on; returns where the last one ends.
// The line ends are found 64 bytes at a time where the processor compares 16 at once.
const char *scanLines(const char *p, const char *end) {
    const char *line = p;
    unsigned long lines = 0;
#ifdef __SSE2__
    const __m128i newline = _mm_set1_epi8('\n');
    for (; end - p >= 64; p += 64) {
        uint64_t ends = newlines16(p, newline) | newlines16(p + 16, newline) << 16 |
                        newlines16(p + 32, newline) << 32 | newlines16(p + 48, newline) << 48;
        for (; ends != 0; ends &= ends - 1) {
            const char *nl = p + __builtin_ctzll(ends);
            sortLine(line, nl - line);
            line = nl + 1;
            lines++;
        }
        // Room for the most lines the next 64 bytes can end.
        if (npending > pendingSize - 64)
            handlePending();
    }
#endif
    const char *nl;
    while (p < end && (nl = (const char *)memchr(p, '\n', end - p)) != NULL) {
        sortLine(line, nl - line);
        line = p = nl + 1;
        lines++;
        if (npending == pendingSize)
            handlePending();
    }
    handlePending();
    linesRead += lines;
    return line;
}

// A regular file is read through windows of it mapped in turn, which saves copying it;
// each is released before the next, so that what the file occupies in memory stays
// within one window.
const size_t mapWindow = 4 << 20;

// What is written when a mapped file shrinks under the report (a log truncated in
// place while it is read): the process ends at once, with nothing on standard output.
char cutShort[4200];
size_t cutShortLen;

void onCutShort(int) {
    ssize_t written = write(2, cutShort, cutShortLen);
    (void)written;
    _exit(1);
}

// Reads the regular file fd of size bytes through takeLine; a line across two windows
// is put together in carry. Returns 0, -1 with errno set, or 1 when the file cannot be
// mapped at all (it is then read instead).
int mapLog(int fd, off_t size, const char *name) {
    cutShortLen =
        snprintf(cutShort, sizeof cutShort, "kelvarn-map: %s: cut short while being read\n", name);
    cutShortLen = std::min(cutShortLen, sizeof cutShort - 1);
    struct sigaction act, old;
    memset(&act, 0, sizeof act);
    act.sa_handler = onCutShort;
    sigemptyset(&act.sa_mask);
    sigaction(SIGBUS, &act, &old);
    std::string carry;
    int skipping = 0;
    int result = 0;
    for (off_t at = 0; at < size; at += mapWindow) {
        size_t n = (size_t)std::min((off_t)mapWindow, size - at);
        void *map = mmap(NULL, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, at);
        if (map == MAP_FAILED) {
            result = at == 0 ? 1 : -1;
            break;
        }
        const char *p = (const char *)map;
        const char *end = p + n;
        if (!carry.empty() || skipping) {
            const char *nl = (const char *)memchr(p, '\n', n);
            const char *stop = nl == NULL ? end : nl;
            if (!skipping && carry.size() + (stop - p) >= maxLine) {
                linesRead++;
                skipping = 1;
                carry.clear();
            }
            if (!skipping)
                carry.append(p, stop - p);
            if (nl != NULL) {
                if (!skipping) {
                    linesRead++;
                    takeLine(carry.data(), carry.size());
                }
                carry.clear();
                skipping = 0;
                p = nl + 1;
            } else {
                p = end;
            }
        }
        const char *rest = scanLines(p, end);
        if (rest < end && !skipping)
            carry.assign(rest, end - rest);
        munmap(map, n);
    }
    sigaction(SIGBUS, &old, NULL);
    if (result == 0 && !carry.empty()) {
        linesRead++;
        takeLine(carry.data(), carry.size());
    }
    return result;
}

// Reads fd to its end through reportLine; returns 0, or -1 with errno set. A line
// longer than the buffer is no gate line: it is counted and passed over.
int readLog(int fd, const char *name) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        int mapped = mapLog(fd, st.st_size, name);
        if (mapped <= 0)
            return mapped;
    }
    static char buf[maxLine];
    size_t have = 0;
    int skipping = 0;
    for (;;) {
        ssize_t n = read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        const char *p = buf;
        const char *end = buf + have + n;
        if (skipping) {
            const char *nl = (const char *)memchr(buf + have, '\n', n);
            have = 0;
            if (nl == NULL)
                continue;
            skipping = 0;
            p = nl + 1;
        }
        p = scanLines(p, end);
        have = end - p;
        if (have == sizeof buf) {
            linesRead++;
            skipping = 1;
            have = 0;
        } else {
            memmove(buf, p, have);
        }
    }
    if (have > 0 && !skipping) {
        linesRead++;
        takeLine(buf, have);
    }
    return 0;
}

// Writes text to path through a temporary file in the same directory, renamed over
// path when whole, so that a reader (the textfile collector) never sees half of it.
int writeAtomically(const char *path, const std::string &text) {
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0) {
        complain("%s: cannot create a file beside it: %s", path, strerror(errno));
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
    complain("%s: %s", path, strerror(saved));
    unlink(tmp.c_str());
    return -1;
}

int writeStdout(const std::string &text) {
    fwrite(text.data(), 1, text.size(), stdout);
    return flushOutput();
}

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
    const char *addr;
    size_t len;
    envelopeSpan(arg.data(), arg.size(), &addr, &len);
    return std::string(addr, len);
}

namespace {

// A hash of the len bytes at p, eight at a time.
uint64_t hashName(const char *p, size_t len) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
    uint64_t word = 0;
    if (len < 8) {
        for (size_t i = 0; i < len; i++)
            word = word << 8 | (unsigned char)p[i];
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        return h ^ (h >> 32);
    }
    // Whole words, then the last eight bytes, which may overlap the words before: no
    // loop over the bytes of a tail.
    for (size_t at = 0; at + 8 < len; at += 8) {
        memcpy(&word, p + at, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        h ^= h >> 29;
    }
    memcpy(&word, p + len - 8, 8);
    h = (h ^ word) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 32);
}

// 1 when the len bytes at a and at b are the same, compared eight at a time: names are
// short, and a call of memcmp costs more than the comparison.
int sameBytes(const char *a, const char *b, size_t len) {
    uint64_t x, y;
    if (len < 8) {
        for (size_t i = 0; i < len; i++)
            if (a[i] != b[i])
                return 0;
        return 1;
    }
    for (size_t at = 0; at + 8 < len; at += 8) {
        memcpy(&x, a + at, 8);
        memcpy(&y, b + at, 8);
        if (x != y)
            return 0;
    }
    memcpy(&x, a + len - 8, 8);
    memcpy(&y, b + len - 8, 8);
    return x == y;
}

// The slot of the name (hash h) in slots: its own, or the free one it would take.
CountSlot &slotOf(std::vector<CountSlot> &slots, uint64_t h, const char *name, size_t len) {
    size_t mask = slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        CountSlot &slot = slots[i];
        if (slot.count == 0 ||
            (slot.hash == h && slot.name.size() == len && sameBytes(slot.name.data(), name, len)))
            return slot;
    }
}

// Puts the names of old with a count above cut into table's slots, of size many.
void refill(CountTable &table, std::vector<CountSlot> &old, size_t size, unsigned long cut) {
    table.slots.assign(size, CountSlot{0, 0, std::string()});
    table.used = 0;
    for (CountSlot &slot : old) {
        if (slot.count <= cut)
            continue;
        CountSlot &to = slotOf(table.slots, slot.hash, slot.name.data(), slot.name.size());
        to.hash = slot.hash;
        to.count = slot.count;
        to.name.swap(slot.name);
        table.used++;
    }
}

// Drops the names with the lower half of the counts.
void pruneTable(CountTable &table) {
    std::vector<unsigned long> values;
    values.reserve(table.used);
    for (const CountSlot &slot : table.slots)
        if (slot.count > 0)
            values.push_back(slot.count);
    auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    unsigned long cut = *middle;
    std::vector<CountSlot> old;
    old.swap(table.slots);
    refill(table, old, old.size(), cut);
    table.shortBy = std::max(table.shortBy, cut);
}

} // namespace

namespace {

// Puts a name not yet in table there with the count n, making room first when the table
// is full or half in use.
__attribute__((noinline)) void addName(CountTable &table, const char *name, size_t len,
                                       unsigned long n) {
    if (table.slots.empty())
        table.slots.assign(64, CountSlot{0, 0, std::string()});
    uint64_t h = hashName(name, len);
    CountSlot *slot = &slotOf(table.slots, h, name, len);
    if (table.used >= table.cap) {
        pruneTable(table);
        slot = &slotOf(table.slots, h, name, len);
    } else if (2 * (table.used + 1) > table.slots.size()) {
        std::vector<CountSlot> old;
        old.swap(table.slots);
        refill(table, old, 2 * old.size(), 0);
        slot = &slotOf(table.slots, h, name, len);
    }
    slot->hash = h;
    slot->count = n;
    slot->name.assign(name, len);
    table.used++;
}

} // namespace

// A name counted before is found by its hash and a comparison, without the work of
// adding one.
void countName(CountTable &table, const char *name, size_t len, unsigned long n) {
    if (!table.slots.empty()) {
        uint64_t h = hashName(name, len);
        size_t mask = table.slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            CountSlot &slot = table.slots[i];
            if (slot.count == 0)
                break;
            if (slot.hash == h && slot.name.size() == len &&
                sameBytes(slot.name.data(), name, len)) {
                slot.count += n;
                return;
            }
        }
    }
    addName(table, name, len, n);
}

void countName(CountTable &table, const std::string &name, unsigned long n) {
    countName(table, name.data(), name.size(), n);
}

std::vector<std::pair<std::string, unsigned long>> allNames(const CountTable &table) {
    std::vector<std::pair<std::string, unsigned long>> all;
    all.reserve(table.used);
    for (const CountSlot &slot : table.slots)
        if (slot.count > 0)
            all.emplace_back(slot.name, slot.count);
    return all;
}

void clearTable(CountTable &table) {
    table.slots.clear();
    table.used = 0;
    table.shortBy = 0;
}

std::vector<std::pair<std::string, unsigned long>> topNames(const CountTable &table, size_t limit) {
    std::vector<std::pair<std::string, unsigned long>> all = allNames(table);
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
    openConns.assign(openSlots, Conn{-1, 0, "", 0, 0, 0});
    linesRead = gateLines = verdictLines = 0;
    memset(verdicts, 0, sizeof verdicts);
    unloggedListed = unloggedUnlisted = listedConns = evicted = 0;
    memset(dialogues, 0, sizeof dialogues);
    dialogueMail = dialogueRcpt = dialogueCommands = smtpLimits = 0;
    memset(reasonCounts, 0, sizeof reasonCounts);
    for (CountTable *t :
         {&otherReasons, &lists, &mapErrors, &refusedAddrs, &senders, &recipients}) {
        clearTable(*t);
    }
}

void reportLine(const char *line, size_t len) {
    linesRead++;
    takeLine(line, len);
}

void reportEnd() {
    for (Conn &conn : openConns) {
        if (conn.pid >= 0)
            settleUnlogged(conn);
        conn.pid = -1;
    }
}

std::string reportText(size_t top) {
    std::string out;
    unsigned long connections =
        verdicts[0] + verdicts[1] + verdicts[2] + unloggedListed + unloggedUnlisted;
    appendf(out, "lines: %lu", linesRead);
    appendf(out, " (%lu of the gate)\n", gateLines);
    appendf(out, "connections: %lu\n", connections);
    appendf(out, "passed: %lu\n", verdicts[verdictPass]);
    appendf(out, "refused: %lu\n", verdicts[verdictRefuse]);
    appendf(out, "would-have-refused: %lu\n", verdicts[verdictWouldRefuse]);
    appendf(out, "listed, no verdict line: %lu\n", unloggedListed);
    appendf(out, "not listed, no verdict line: %lu\n", unloggedUnlisted);
    appendf(out, "listed connections: %lu\n", listedConns);
    appendf(out, "rule overrides: pass %lu", reasonCounts[verdictPass][reasonRule]);
    appendf(out, ", refuse %lu", reasonCounts[verdictRefuse][reasonRule]);
    appendf(out, ", would-refuse %lu\n", reasonCounts[verdictWouldRefuse][reasonRule]);
    appendf(out, "refusal dialogues: %lu",
            dialogues[0] + dialogues[1] + dialogues[2] + dialogues[3] + dialogues[4]);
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
        appendf(out, "settled early (another connection in the slot): %lu\n", evicted);
    }
    out += "verdicts by reason:\n" + countLines(allReasons(), maxNames);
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
    for (auto &entry : byName(allReasons()))
        metric(out, "kelvarn_verdicts_total", twoLabels("verdict", "reason", entry.first),
               entry.second);
    metricHead(out, "kelvarn_list_hits_total", "Connections found on each list.");
    for (auto &entry : byName(lists))
        metric(out, "kelvarn_list_hits_total", label("list", entry.first), entry.second);
    metricHead(out, "kelvarn_map_errors_total", "Maps that could not be opened or read.");
    for (auto &entry : byName(mapErrors))
        metric(out, "kelvarn_map_errors_total", twoLabels("map", "error", entry.first),
               entry.second);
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

int cmdReport(int argc, char **argv, void (*usage)()) {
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
            if (!isDigit(*optarg) || *end != '\0' || errno != 0 || n > 1000000) {
                complain("-n takes a number from 0 to 1000000: %s", optarg);
                usage();
            }
            top = n;
        } else if (c == ':') {
            complain("report: option requires an argument -- '%c'", optopt);
            usage();
        } else if (optopt != 0) {
            complain("report: invalid option -- '%c'", optopt);
            usage();
        } else {
            complain("report: unrecognized option '%s'", argv[optind - 1]);
            usage();
        }
    }
    reportReset();
    int files = argc - optind;
    for (int i = files == 0 ? -1 : optind; i < argc; i++) {
        const char *name = i < 0 || strcmp(argv[i], "-") == 0 ? NULL : argv[i];
        int fd = name == NULL ? 0 : open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || readLog(fd, name == NULL ? "standard input" : name) != 0) {
            complain("%s: %s", name == NULL ? "standard input" : name, strerror(errno));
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
