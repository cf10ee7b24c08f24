// Stands in for the system log in test executables that link the lookup module.
// See logcapture.cpp for how the module's messages end up here.
#ifndef KELVARN_LOGCAPTURE_H
#define KELVARN_LOGCAPTURE_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct LogLine {
    int priority;
    std::string text;
};

inline bool operator==(const LogLine &a, const LogLine &b) {
    return a.priority == b.priority && a.text == b.text;
}

// How GoogleTest shows a line in a failure message.
inline void PrintTo(const LogLine &line, std::ostream *os) {
    *os << "{" << line.priority << ", \"" << line.text << "\"}";
}

// Every message logged since the last clearLog, in order, formatted.
extern std::vector<LogLine> logLines;
// How many of them came through the C library's checked (fortified) entry points.
extern int checkedLogCalls;
// Called with each message right after it is recorded; lets a test change the world
// at a known point inside a call.
extern std::function<void(const LogLine &)> onLog;
// When set, the next strdup fails as if memory had run out, and the flag clears.
extern int failNextStrdup;

// Forgets the messages and disarms the hook and the strdup failure.
void clearLog();

#endif
