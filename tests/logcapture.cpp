// The system log, replaced for tests. A definition in the executable takes precedence
// over the C library's, so syslog and vsyslog, and __syslog_chk and __vsyslog_chk,
// which the C library's headers call instead when _FORTIFY_SOURCE is on, are defined
// here: whatever the module logs is formatted and kept in logLines with its priority,
// and nothing reaches the machine's own log. strdup is replaced too, so that a test
// can make the module's copy of its list fail.
#undef _FORTIFY_SOURCE

#include "logcapture.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

std::vector<LogLine> logLines;
int checkedLogCalls = 0;
std::function<void(const LogLine &)> onLog;
int failNextStrdup = 0;

void clearLog() {
    logLines.clear();
    checkedLogCalls = 0;
    onLog = nullptr;
    failNextStrdup = 0;
}

static void record(int priority, const char *format, va_list ap) {
    char *text = NULL;
    if (vasprintf(&text, format, ap) < 0) {
        logLines.push_back({priority, "(message could not be formatted)"});
    } else {
        logLines.push_back({priority, text});
        free(text);
    }
    if (onLog)
        onLog(logLines.back());
}

extern "C" {

void __syslog_chk(int priority, int flag, const char *format, ...);
void __vsyslog_chk(int priority, int flag, const char *format, va_list ap);

void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    record(priority, format, ap);
    va_end(ap);
}

void vsyslog(int priority, const char *format, va_list ap) {
    record(priority, format, ap);
}

void __syslog_chk(int priority, int, const char *format, ...) {
    checkedLogCalls++;
    va_list ap;
    va_start(ap, format);
    record(priority, format, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int, const char *format, va_list ap) {
    checkedLogCalls++;
    record(priority, format, ap);
}

char *strdup(const char *s) noexcept {
    if (failNextStrdup) {
        failNextStrdup = 0;
        return NULL;
    }
    size_t n = strlen(s) + 1;
    char *copy = (char *)malloc(n);
    if (copy != NULL)
        memcpy(copy, s, n);
    return copy;
}
}
