// Tests of the log report's pieces: finding the gate's message in a line whatever wrote
// it, the escaping of names and label values, the address of a MAIL or RCPT argument,
// the bounded tables of counts, and the sums over interleaved connections.
#include "report.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One input line and what gateMessage should make of it; pid and text are checked only when gate
// is 1.
struct LineCase {
    const char *what;
    const char *line;
    int gate;         // 1: the gate's line
    long pid;         // when gate
    const char *text; // when gate
};

// The accepted lines show the gate's prefix found at the start, after a TAI64N or svlogd stamp,
// after a syslog or journal header, and after one other program's tag such as sh[4242]:. The cron
// case shows that a prefix later in another program's message does not count. Pids of three to ten
// digits are read; eleven digits, none, or a non-digit reject the line.
TEST(GateMessage, FindsTheGateTextWhateverWroteTheLine) {
    const LineCase cases[] = {
        {"multilog, stamped", "@400000006553f10001438522 kelvarn[1005]: 192.0.2.7", 1, 1005,
         "192.0.2.7"},
        {"multilog, unstamped (multilog without t)", "kelvarn[7]: found on list drop", 1, 7,
         "found on list drop"},
        {"bare, an empty message", "kelvarn[12]: ", 1, 12, ""},
        {"journal short", "Dec 13 11:23:23 mx sh[4242]: kelvarn[4242]: verdict pass reason=clean",
         1, 4242, "verdict pass reason=clean"},
        {"syslog, day padded", "Dec  3 01:02:03 mx kelvarn[9]: kelvarn[9]: 10.0.0.1", 1, 9,
         "10.0.0.1"},
        {"journal short-precise", "Dec 13 11:23:23.123456 mx sh[5]: kelvarn[5]: 10.0.0.2", 1, 5,
         "10.0.0.2"},
        {"journal short-iso", "2026-12-13T11:23:23+0000 mx sh[6]: kelvarn[6]: 10.0.0.3", 1, 6,
         "10.0.0.3"},
        {"svlogd -tt", "2026-12-13_11:23:23.12345 kelvarn[8]: smtp-limit", 1, 8, "smtp-limit"},
        {"escaped values kept as written",
         "kelvarn[3]: smtp cmd=MAIL arg=FROM:<a\\x5cb@x>\\x20SIZE=1", 1, 3,
         "smtp cmd=MAIL arg=FROM:<a\\x5cb@x>\\x20SIZE=1"},
        {"the largest pid", "kelvarn[4194304]: 10.0.0.4", 1, 4194304, "10.0.0.4"},
        {"a pid of eight digits", "kelvarn[12345678]: x", 1, 12345678, "x"},
        {"a pid of nine digits", "kelvarn[987654321]: x", 1, 987654321, "x"},
        {"a pid of ten digits", "kelvarn[1000000009]: x", 1, 1000000009, "x"},
        {"zeros in a pid", "kelvarn[1000]: x", 1, 1000, "x"},
        {"a pid of three digits", "kelvarn[907]: x", 1, 907, "x"},
        {"tcpserver, stamped", "@400000006553f10001438522 tcpserver: pid 1005 from 192.0.2.7", 0, 0,
         ""},
        {"tcpserver, bare", "tcpserver: status: 1/40", 0, 0, ""},
        {"the SMTP server, journal", "Dec 13 11:23:23 mx exim[77]: kelvarn said hello", 0, 0, ""},
        {"another program's message naming the gate later",
         "Dec 13 11:23:23 mx cron[1]: (root) CMD (grep kelvarn[1]: log)", 0, 0, ""},
        {"no space after the colon", "kelvarn[5]:10.0.0.1", 0, 0, ""},
        {"no pid", "kelvarn[]: 10.0.0.1", 0, 0, ""},
        {"a pid that is no number", "kelvarn[12a]: 10.0.0.1", 0, 0, ""},
        {"a pid of more than ten digits", "kelvarn[12345678901]: 10.0.0.1", 0, 0, ""},
        {"another name", "kelvarnx[5]: 10.0.0.1", 0, 0, ""},
        {"a stamp that is no TAI64N", "@500000006553f10001438522 kelvarn[5]: 10.0.0.1", 0, 0, ""},
        {"cut short", "kelvarn[5", 0, 0, ""},
        {"empty", "", 0, 0, ""},
        {"the gate's mapping failure, which has no prefix", "mmap(): Invalid argument", 0, 0, ""},
    };
    for (const LineCase &c : cases) {
        // Sentinels, so a call that claims a gate line but sets nothing shows up as a pid
        // mismatch.
        long pid = -1;
        const char *text = NULL;
        size_t len = 0;
        // The length is passed rather than found by the function, so lines need not end in a NUL
        // (see the next test).
        int gate = gateMessage(c.line, strlen(c.line), &pid, &text, &len);
        EXPECT_EQ(c.gate, gate) << c.what;
        // Skipping on either side reports a wrong gate flag once, through the check above, and
        // never builds a string from text while it may still be NULL.
        if (gate != 1 || c.gate != 1)
            continue;
        EXPECT_EQ(c.pid, pid) << c.what;
        EXPECT_EQ(std::string(c.text), std::string(text, len)) << c.what;
    }
}

TEST(GateMessage, ReadsNoByteBeyondTheLine) {
    // The line is the first bytes of a longer text: what follows must not count.
    const char text[] = "kelvarn[5]: 10.0.0.1 and more";
    long pid;
    const char *found;
    size_t len;
    // "kelvarn[5]: " is 12 bytes, so a length of 16 leaves exactly the 4 bytes "10.0" as the
    // message.
    ASSERT_EQ(1, gateMessage(text, 16, &pid, &found, &len));
    EXPECT_EQ("10.0", std::string(found, len));
    // A length of 11 ends right after the colon, which fails like a line with no space after the
    // colon.
    EXPECT_EQ(0, gateMessage(text, 11, &pid, &found, &len));
}

// Spaces, backslashes, control bytes, DEL and bytes of 0x80 and up become \x and two lower-case
// hex digits, while other printable bytes stay. The cases fit an output of at most 200 bytes: 201
// bytes of 'a' keep 197 plus "...", making 200, and an escape is never split.
TEST(EscapeValue, WritesOutsideBytesAsTheGateDoes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"drop", "drop"},
        {"my list", "my\\x20list"},
        {"a\\b", "a\\x5cb"},
        {"tab\tcr\r", "tab\\x09cr\\x0d"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
        {"!~\"'", "!~\"'"},
        {"", ""},
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(201, 'a'), std::string(197, 'a') + "..."},
        // Cut between whole escapes: 49 of them are 196 bytes, a 50th would leave no
        // room for the dots.
        {std::string(100, ' '),
         [] {
             std::string s;
             for (int i = 0; i < 49; i++)
                 s += "\\x20";
             return s + "...";
         }()},
        {std::string(196, 'a') + "\n\n", std::string(196, 'a') + "..."},
        {std::string(50, ' '),
         [] {
             // Fifty escapes are exactly 200 bytes, so nothing is cut and no dots are added.
             std::string s;
             for (int i = 0; i < 50; i++)
                 s += "\\x20";
             return s;
         }()},
    };
    // The input is streamed on failure so the failing case can be identified.
    for (auto &c : cases)
        EXPECT_EQ(c.out, escapeValue(c.in.data(), c.in.size())) << c.in;
}

// Only backslash, double quote and line feed change. Input already escaped by escapeValue keeps
// its \x sequences, with the backslash doubled.
TEST(PrometheusLabel, EscapesBackslashQuoteAndLineFeed) {
    EXPECT_EQ("drop", prometheusLabel("drop"));
    EXPECT_EQ("a\\\\x20b", prometheusLabel("a\\x20b"));
    EXPECT_EQ("say \\\"hi\\\"", prometheusLabel("say \"hi\""));
    EXPECT_EQ("one\\ntwo", prometheusLabel("one\ntwo"));
    EXPECT_EQ("", prometheusLabel(""));
}

// The keyword is matched in any case, escaped spaces and tabs before the address are skipped, and
// parameters after it are dropped. Angle brackets are stripped except for the null sender "<>". An
// unclosed bracket, a bare keyword or text with no keyword comes back whole, and an empty argument
// gives "-".
TEST(EnvelopeAddress, TakesTheAddressOfMailAndRcpt) {
    const struct {
        const char *arg, *address;
    } cases[] = {
        {"FROM:<a@example.org>", "a@example.org"},
        {"from:<a@example.org>", "a@example.org"},
        {"FROM:\\x20<a@example.org>\\x20SIZE=100", "a@example.org"},
        {"TO:<postmaster@example.net>", "postmaster@example.net"},
        {"To:\\x09<b@example.net>\\x20NOTIFY=NEVER", "b@example.net"},
        {"FROM:<>", "<>"},
        {"FROM:a@example.org", "a@example.org"},
        {"FROM:a@example.org\\x20BODY=8BITMIME", "a@example.org"},
        {"FROM:<a@example.org", "FROM:<a@example.org"},
        {"FROM:", "FROM:"},
        {"garbage", "garbage"},
        {"", "-"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.address, envelopeAddress(c.arg)) << c.arg;
}

// Counts are c 3, b 2, a 1, d 1; the tie between a and d is broken by name, so a comes first.
TEST(CountTable, OrdersByCountThenName) {
    CountTable t;
    for (const char *name : {"b", "a", "c", "b", "c", "d", "c"})
        countName(t, name);
    auto top = topNames(t, 10);
    std::vector<std::pair<std::string, unsigned long>> want = {
        {"c", 3}, {"b", 2}, {"a", 1}, {"d", 1}};
    EXPECT_EQ(want, top);
    EXPECT_EQ(2u, topNames(t, 2).size());
    EXPECT_EQ("b", topNames(t, 2)[1].first);
    EXPECT_TRUE(topNames(t, 0).empty());
    // No name was ever dropped here, so shortBy stays 0.
    EXPECT_EQ(0u, t.shortBy);
}

// Each of the 50 rounds brings one new name into a table of 8 slots, so names must be evicted. The
// assertions require that "heavy" survives every eviction with its full count of 50.
TEST(CountTable, StaysWithinItsCapAndKeepsTheHeavyNames) {
    CountTable t;
    t.cap = 8;
    for (int round = 0; round < 50; round++) {
        countName(t, "heavy");
        countName(t, "other" + std::to_string(round));
        EXPECT_LE(t.used, 8u);
    }
    auto top = topNames(t, 1);
    ASSERT_EQ(1u, top.size());
    EXPECT_EQ("heavy", top[0].first);
    EXPECT_EQ(50u, top[0].second);
    // Names were dropped, each with a count of 1.
    EXPECT_EQ(1u, t.shortBy);
}

// The sums of the report over lines given as text, with the text summary.
std::string reportOf(const std::vector<std::string> &lines) {
    // The report functions take no handle, so their sums live between calls; resetting first keeps
    // one test's lines out of the next.
    reportReset();
    for (const std::string &line : lines)
        reportLine(line.data(), line.size());
    reportEnd();
    return reportText(10);
}

// The value of a "name: value" line of the summary.
std::string item(const std::string &summary, const std::string &name) {
    // The leading newline makes the match start a line, so "connections" cannot match inside
    // "listed connections: ".
    size_t at = summary.find("\n" + name + ": ");
    // A match at the very start of the summary has no newline before it and is checked separately.
    if (summary.compare(0, name.size() + 2, name + ": ") == 0)
        at = 0;
    else if (at == std::string::npos)
        return "(missing)";
    else
        at++;
    size_t start = at + name.size() + 2;
    // For the last line find gives npos, and the huge length then makes substr run to the end. For
    // example, "passed: 1\n" gives "1".
    return summary.substr(start, summary.find('\n', start) - start);
}

// Lines of pids 1, 2 and 3 are interleaved, yet each verdict is matched to its own connection. A
// would-refuse verdict still lists its address under the most refused addresses, and ties of 1 are
// ordered by address.
TEST(Report, GroupsInterleavedLinesByProcess) {
    std::string s = reportOf({
        "kelvarn[1]: 192.0.2.1",
        "kelvarn[2]: 192.0.2.2",
        "kelvarn[2]: found on list drop",
        "kelvarn[3]: 192.0.2.3",
        "kelvarn[1]: verdict pass reason=clean ip=192.0.2.1",
        "kelvarn[3]: found on list local",
        "kelvarn[2]: found on list local",
        "kelvarn[3]: verdict would-refuse reason=list ip=192.0.2.3 lists=local",
        "kelvarn[2]: verdict refuse reason=list ip=192.0.2.2 lists=drop,local",
    });
    EXPECT_EQ("3", item(s, "connections"));
    EXPECT_EQ("1", item(s, "passed"));
    EXPECT_EQ("1", item(s, "refused"));
    EXPECT_EQ("1", item(s, "would-have-refused"));
    EXPECT_EQ("2", item(s, "listed connections"));
    EXPECT_NE(std::string::npos, s.find("hits per list:\n  2 local\n  1 drop\n"));
    EXPECT_NE(std::string::npos,
              s.find("most refused addresses:\n  1 192.0.2.2\n  1 192.0.2.3\nsenders:"));
    EXPECT_EQ(std::string::npos, s.find("note:"));
}

// Pids 3 and 4 never name an address and pid 5's search fails, giving 3 passed. The first pid 2
// was listed but has no verdict, so it counts as refused and listed without a verdict. Pid 1 and
// the second pid 2 are the two unlisted ones.
TEST(Report, WithoutVerdictLinesTellsListedFromNot) {
    std::string s = reportOf({
        "kelvarn[1]: 192.0.2.1",
        "kelvarn[2]: 192.0.2.2",
        "kelvarn[2]: found on list drop",
        "kelvarn[3]: TCPREMOTEIP not set",
        "kelvarn[4]: invalid IP address",
        "kelvarn[5]: 192.0.2.5",
        "kelvarn[5]: invalid directory",
        // pid 2 used again: the first connection of it is settled, not merged
        "kelvarn[2]: 192.0.2.9",
    });
    EXPECT_EQ("6", item(s, "connections"));
    EXPECT_EQ("3", item(s, "passed")); // no address twice, the search failed once
    EXPECT_EQ("0", item(s, "refused"));
    EXPECT_EQ("1", item(s, "listed, no verdict line"));
    EXPECT_EQ("2", item(s, "not listed, no verdict line"));
    // The listed connection without a verdict still counts among the most refused addresses.
    EXPECT_NE(std::string::npos, s.find("most refused addresses:\n  1 192.0.2.2\n"));
    EXPECT_NE(std::string::npos, s.find("\nnote: no verdict lines"));
}

// Pid 1 is refused by rule and pid 2 passes by rule despite a list hit. The dialogue figures add
// up the smtp-end fields of pids 1 and 3, and map errors are grouped by map and error.
TEST(Report, CountsRulesMapErrorsAndTheEnvelope) {
    std::string s = reportOf({
        "kelvarn[1]: 192.0.2.1",
        "kelvarn[1]: map-error map=drop error=ENOENT",
        "kelvarn[1]: verdict refuse reason=rule ip=192.0.2.1",
        "kelvarn[1]: smtp cmd=MAIL arg=FROM:<a@example.org>",
        "kelvarn[1]: smtp cmd=RCPT arg=TO:<u@example.net>",
        "kelvarn[1]: smtp cmd=RCPT arg=TO:<u@example.net>",
        "kelvarn[1]: smtp-end end=quit mail=1 rcpt=2 commands=5",
        "kelvarn[2]: 192.0.2.2",
        "kelvarn[2]: found on list drop",
        "kelvarn[2]: verdict pass reason=rule ip=192.0.2.2",
        "kelvarn[3]: 192.0.2.3",
        "kelvarn[3]: map-error map=drop error=ENOENT",
        "kelvarn[3]: map-error map=my\\x20list error=unreadable",
        "kelvarn[3]: verdict refuse reason=list ip=192.0.2.3 lists=local",
        "kelvarn[3]: smtp-end end=timeout mail=0 rcpt=0 commands=0",
    });
    EXPECT_EQ("pass 1, refuse 1, would-refuse 0", item(s, "rule overrides"));
    EXPECT_EQ("2 (quit 1, eof 0, timeout 1, single 0, other 0), 1 MAIL, 2 RCPT, 5 commands, 0 "
              "cut short",
              item(s, "refusal dialogues"));
    EXPECT_NE(
        std::string::npos,
        s.find("maps that could not be read:\n  2 drop ENOENT\n  1 my\\x20list unreadable\n"));
    EXPECT_NE(std::string::npos, s.find("senders:\n  1 a@example.org\n"));
    EXPECT_NE(std::string::npos, s.find("recipients:\n  2 u@example.net\n"));
    EXPECT_NE(std::string::npos, s.find("  1 pass rule\n"));
    // Only pid 2 has a "found on list" line; pid 3's reason=list verdict does not add to this
    // count.
    EXPECT_EQ("1", item(s, "listed connections"));
}

// The name a\b is first escaped to a\x5cb, and its backslash is then doubled in the label. Byte
// order puts the quote (0x22) before the backslash (0x5c), so a"b is written first.
TEST(Report, PrometheusLabelsAreEscapedAndInNameOrder) {
    reportReset();
    for (const char *line : {"kelvarn[1]: 10.0.0.1", "kelvarn[1]: found on list zeta",
                             "kelvarn[1]: found on list a\"b", "kelvarn[1]: found on list a\\b"}) {
        reportLine(line, strlen(line));
    }
    reportEnd();
    std::string p = reportPrometheus();
    EXPECT_EQ(std::string::npos, p.find("{list=\"a\"b\"}")); // an unescaped quote
    EXPECT_NE(std::string::npos, p.find("kelvarn_list_hits_total{list=\"a\\\"b\"} 1\n"
                                        "kelvarn_list_hits_total{list=\"a\\\\x5cb\"} 1\n"
                                        "kelvarn_list_hits_total{list=\"zeta\"} 1\n"));
    // The only connection has no verdict line, so it is counted under verdict "unknown".
    EXPECT_NE(std::string::npos, p.find("kelvarn_connections_total{verdict=\"unknown\"} 1\n"));
}

} // namespace
