// kelvarn-map report: reads the gate's log (as multilog, the system log or the journal
// writes it, or bare) in one pass and in bounded memory, and sums it up: connections and
// their verdicts, hits per list, rule overrides, maps that could not be read, the most
// refused addresses, and the senders and recipients of refused dialogues. As text, or in
// the node exporter's textfile format.
#ifndef KELVARN_REPORT_H
#define KELVARN_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

// Finds the gate's own message in one log line (without its line end): 1 with the
// process id in *pid and the text after "kelvarn[PID]: " in *text and *textLen, 0 for a
// line of another program. The line may begin with a TAI64N stamp ("@" and 24 hex
// digits and a space, as multilog and s6-log write it), a stamp of date and time and a
// space (svlogd -tt), or a system-log header ("Mon DD HH:MM:SS host ident: ", also with
// an ISO date as journalctl -o short-iso writes it), or with the gate's prefix itself.
int gateMessage(const char *line, size_t len, long *pid, const char **text, size_t *textLen);

// Writes bytes as the gate's -L lines write values from outside: every byte below 0x21
// or above 0x7e, and "\", as \xNN; a result over 200 bytes is cut between whole escapes
// to at most 200 bytes with the "..." it then ends in.
std::string escapeValue(const char *bytes, size_t len);

// A label value of the textfile format: "\" as \\, a double quote as \", a line feed
// as \n.
std::string prometheusLabel(const std::string &value);

// The address of a refused MAIL or RCPT argument as the -L line holds it (escaped):
// "FROM:<a@b>" and "TO: <a@b> SIZE=1" give "a@b", "FROM:<>" gives "<>", an argument
// of another form is kept whole, an empty one is "-".
std::string envelopeAddress(const std::string &arg);

// Counts per name, at most cap names: when a new name would make more, the names with
// the lower half of the counts are dropped (lossy counting), and shortBy remembers the
// largest count dropped, by which a count shown may be short. An open-addressing table
// of slots, so that a name is counted from its bytes in the log without a copy.
struct CountSlot {
    uint64_t hash;
    unsigned long count; // 0: the slot is free
    std::string name;
};

struct CountTable {
    std::vector<CountSlot> slots; // a power of two in number, at most half in use
    size_t used = 0;
    size_t cap = 50000;
    unsigned long shortBy = 0;
};

// Adds n to the count of the name of len bytes in table.
void countName(CountTable &table, const char *name, size_t len, unsigned long n = 1);
void countName(CountTable &table, const std::string &name, unsigned long n = 1);

// Every name of table with its count, in no order.
std::vector<std::pair<std::string, unsigned long>> allNames(const CountTable &table);

// The limit names of table with the highest counts, count descending, then name.
std::vector<std::pair<std::string, unsigned long>> topNames(const CountTable &table, size_t limit);

// Empties table.
void clearTable(CountTable &table);

// The report's running sums. reportReset empties them; reportLine adds one log line;
// reportEnd settles the connections still open at the end of the input.
void reportReset();
void reportLine(const char *line, size_t len);
void reportEnd();

// The summary as text, with top names per table; or in the textfile format.
std::string reportText(size_t top);
std::string reportPrometheus();

// The command: kelvarn-map report [-n TOP] [--prometheus] [-o FILE] [FILE...]. Returns
// the exit status: 0, or 1 when an input or the output fails; a wrong call ends in usage,
// which does not return.
int cmdReport(int argc, char **argv, void (*usage)());

#endif
