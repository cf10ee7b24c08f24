// spawnbench: times whole processes, started the way a super-server starts the gate.
// It reads a list of rows (a command, its environment and its standard input), then
// runs every row once per round, rows interleaved and the starting row rotated each
// round, so that a slow moment of the machine falls on all rows alike. For every run
// it prints one CSV line: row,round,nanoseconds,peak RSS in KiB,exit status.
//
// With -m it times nothing: it runs each row once, watched with ptrace, and prints
// row,image,peak RSS in KiB for every program image of the row (the gate, then the
// child it execs), read from the kernel just before the image is replaced or exits.
// The peak that wait4 reports cannot tell these apart, and it also counts the memory
// of the process that started the row.
//
// Usage: spawnbench [-r ROUNDS] [-w WARMUP] ROWFILE
//        spawnbench -m ROWFILE
// The row file holds, one item a line: "row NAME", then any of "stdin PATH",
// "env NAME=VALUE" and "arg TEXT" (the first arg is the program's path). Each row runs
// with exactly its env lines as the environment, its stdin (default /dev/null), and
// standard output and standard error on /dev/null.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

struct Row {
    std::string name;
    std::string input = "/dev/null";
    std::vector<std::string> env;
    std::vector<std::string> args;
};

static std::vector<Row> rows;

// Splits "key value" lines into rows; returns 0, or -1 with a message.
static int readRows(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        perror(path);
        return -1;
    }
    char line[8192];
    int lineno = 0;
    int result = 0;
    while (result == 0 && fgets(line, sizeof line, f) != NULL) {
        lineno++;
        size_t n = strcspn(line, "\n");
        line[n] = '\0';
        char *space = strchr(line, ' ');
        std::string key = space ? std::string(line, space - line) : std::string(line);
        std::string value = space ? std::string(space + 1) : std::string();
        if (key == "row") {
            rows.push_back(Row());
            rows.back().name = value;
        } else if (rows.empty() || (key != "stdin" && key != "env" && key != "arg")) {
            fprintf(stderr, "spawnbench: %s:%d: expected row, stdin, env or arg\n", path, lineno);
            result = -1;
        } else if (key == "stdin") {
            rows.back().input = value;
        } else if (key == "env") {
            rows.back().env.push_back(value);
        } else {
            rows.back().args.push_back(value);
        }
    }
    fclose(f);
    for (const Row &row : rows) {
        if (result == 0 && row.args.empty()) {
            fprintf(stderr, "spawnbench: row %s has no program\n", row.name.c_str());
            result = -1;
        }
    }
    return result;
}

static std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> out;
    for (std::string &text : texts)
        out.push_back(&text[0]);
    out.push_back(NULL);
    return out;
}

static long long nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Runs one row to its end; prints its line unless round is negative (a warm-up).
static int runRow(Row &row, int round) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, row.input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv = pointers(row.args);
    std::vector<char *> envp = pointers(row.env);
    pid_t child;
    long long start = nowNs();
    int err = posix_spawn(&child, argv[0], &actions, NULL, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        fprintf(stderr, "spawnbench: %s: %s\n", argv[0], strerror(err));
        return -1;
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("spawnbench: wait4");
            return -1;
        }
    }
    long long elapsed = nowNs() - start;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (round >= 0)
        printf("%s,%d,%lld,%ld,%d\n", row.name.c_str(), round, elapsed, usage.ru_maxrss, code);
    return 0;
}

// The peak resident memory (VmHWM) of the image that process pid runs, in KiB.
static long imagePeak(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = atol(line + 6);
    }
    fclose(f);
    return kib;
}

// Starts the row stopped under ptrace, with the same descriptors and environment as
// runRow; returns the child's pid, or -1.
static pid_t startTraced(Row &row) {
    std::vector<char *> argv = pointers(row.args);
    std::vector<char *> envp = pointers(row.env);
    pid_t child = fork();
    if (child != 0)
        return child;
    int in = open(row.input.c_str(), O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
        _exit(126);
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    raise(SIGSTOP);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Runs the row once under ptrace and prints the peak of each of its images.
static int measureRow(Row &row) {
    pid_t child = startTraced(row);
    int status;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        return -1;
    long options =
        PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
    ptrace(PTRACE_SETOPTIONS, child, NULL, (void *)options);
    int image = -1; // the starting copy of this process is not the row's
    int deliver = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, child, NULL, (void *)(long)deliver);
        deliver = 0;
        if (waitpid(child, &status, 0) != child)
            return -1;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            return 0;
        int event = status >> 16;
        int sig = WSTOPSIG(status);
        if (event == PTRACE_EVENT_EXEC) {
            image++;
        } else if (event == PTRACE_EVENT_EXIT) {
            printf("%s,%d,%ld\n", row.name.c_str(), image, imagePeak(child));
        } else if (sig == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info info;
            if (ptrace(PTRACE_GET_SYSCALL_INFO, child, (void *)sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_execve && image >= 0)
                printf("%s,%d,%ld\n", row.name.c_str(), image, imagePeak(child));
        } else if (sig != SIGTRAP) {
            deliver = sig;
        }
    }
}

// One round: every row once, starting at row number first.
static int runRound(int round, size_t first) {
    for (size_t i = 0; i < rows.size(); i++) {
        if (runRow(rows[(first + i) % rows.size()], round) != 0)
            return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    int rounds = 200;
    int warmup = 5;
    int memory = 0;
    int c;
    while ((c = getopt(argc, argv, "mr:w:")) != -1) {
        if (c == 'm')
            memory = 1;
        else if (c == 'r')
            rounds = atoi(optarg);
        else if (c == 'w')
            warmup = atoi(optarg);
        else
            return 2;
    }
    if (optind + 1 != argc) {
        fprintf(stderr, "usage: spawnbench [-r ROUNDS] [-w WARMUP] ROWFILE\n"
                        "       spawnbench -m ROWFILE\n");
        return 2;
    }
    if (readRows(argv[optind]) != 0 || rows.empty())
        return 2;
    if (memory) {
        printf("row,image,peak_kib\n");
        for (Row &row : rows) {
            if (measureRow(row) != 0) {
                fprintf(stderr, "spawnbench: cannot trace row %s\n", row.name.c_str());
                return 1;
            }
        }
        return 0;
    }
    for (int i = 0; i < warmup; i++) {
        if (runRound(-1, i) != 0)
            return 1;
    }
    printf("row,round,ns,maxrss_kib,status\n");
    for (int round = 0; round < rounds; round++) {
        if (runRound(round, round % rows.size()) != 0)
            return 1;
    }
    return 0;
}
