// Unit tests of the refusal dialogue's line reader, readCommand: the lines it hands
// out whatever pieces the reads of standard input bring, how a NUL byte cuts a read,
// and where it gives up on a line that never ends. Each case runs the reader in a
// child process, since its pending input is process-wide, with standard input on a
// sequenced-packet socket so that every read takes exactly one piece.
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvarn.h"

namespace {

typedef std::vector<std::string> Pieces;

struct Outcome {
    std::vector<std::string> lines; // every line readCommand returned, in order
    std::string err;                // what the child wrote to standard error
    bool moreFollowed = false;      // input was left when the reader gave up
    int childPid = 0;
};

// Reads the whole of a temporary file from its start.
std::string slurp(FILE *f) {
    std::string text;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

// In the child: calls readCommand until it answers null, recording each line as a
// 32-bit length and its bytes; then records whether any input was left unread.
[[noreturn]] void readerChild(int input, FILE *results, FILE *errors) {
    dup2(input, 0);
    close(input);
    dup2(fileno(errors), 2);
    pid = getpid();
    char *line;
    while ((line = readCommand()) != NULL) {
        uint32_t n = strlen(line);
        fwrite(&n, sizeof n, 1, results);
        fwrite(line, 1, n, results);
        free(line);
    }
    char next;
    unsigned char more = recv(0, &next, 1, 0) > 0;
    fwrite(&more, 1, 1, results);
    fflush(results);
    _exit(0);
}

Outcome readPieces(const Pieces &pieces) {
    Outcome out;
    // A read takes at most 1023 bytes; a longer message would be cut short.
    for (const std::string &piece : pieces)
        if (piece.empty() || piece.size() > 1023) {
            ADD_FAILURE() << "a piece of " << piece.size() << " bytes";
            return out;
        }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        ADD_FAILURE() << "socketpair: " << strerror(errno);
        return out;
    }
    FILE *results = tmpfile();
    FILE *errors = tmpfile();
    if (results == NULL || errors == NULL) {
        ADD_FAILURE() << "tmpfile: " << strerror(errno);
        return out;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]);
        readerChild(sv[1], results, errors);
    }
    close(sv[1]);
    out.childPid = child;
    // One message per piece; the writer stops when the reader has gone.
    std::thread writer([&] {
        for (const std::string &piece : pieces)
            if (send(sv[0], piece.data(), piece.size(), MSG_NOSIGNAL) < 0)
                break;
        shutdown(sv[0], SHUT_WR);
    });
    int status = 0;
    waitpid(child, &status, 0);
    writer.join();
    close(sv[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    std::string data = slurp(results);
    size_t at = 0;
    while (at + sizeof(uint32_t) <= data.size()) {
        uint32_t n;
        memcpy(&n, data.data() + at, sizeof n);
        at += sizeof n;
        out.lines.push_back(data.substr(at, n));
        at += n;
    }
    if (at < data.size())
        out.moreFollowed = data[at] != 0;
    out.err = slurp(errors);
    fclose(results);
    fclose(errors);
    return out;
}

std::string logged(const Outcome &out, const char *message) {
    return "kelvarn[" + std::to_string(out.childPid) + "]: " + message + "\n";
}

// Splits text into pieces of at most size bytes.
Pieces bySize(const std::string &text, size_t size) {
    Pieces pieces;
    for (size_t at = 0; at < text.size(); at += size)
        pieces.push_back(text.substr(at, size));
    return pieces;
}

// Cuts text right after (after = true) or right before every line feed, and
// wherever a piece would outgrow one read.
Pieces atLineFeeds(const std::string &text, bool after) {
    Pieces pieces;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        size_t cut = after ? i + 1 : i;
        if (i - start == 1023)
            cut = i;
        else if (text[i] != '\n' || cut == start)
            continue;
        pieces.push_back(text.substr(start, cut - start));
        start = cut;
    }
    if (start < text.size())
        pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, nl + 1 - start));
        start = nl + 1;
    }
    return lines;
}

struct Stream {
    const char *name;
    std::string text;
};

const Stream streams[] = {
    {"session", "EHLO client.example\r\nMAIL FROM:<a@example.org>\r\n"
                "RCPT TO:<b@example.net>\r\nDATA\r\nQUIT\r\n"},
    {"longLine", "MAIL FROM:<" + std::string(3000, 'x') + ">\r\nRSET\n"},
    {"blanks", "\n\r\n\n"},
};

// What follows the last whole line: nothing, or a line that never ends.
struct Tail {
    const char *name;
    const char *text;
};

const Tail tails[] = {{"whole", ""}, {"partialNoop", "NOO"}, {"quitWithoutLineFeed", "QUIT\r"}};

struct Split {
    const char *name;
    Pieces (*cut)(const std::string &);
};

const Split splits[] = {
    {"readsOf1023", [](const std::string &t) { return bySize(t, 1023); }},
    {"singleBytes", [](const std::string &t) { return bySize(t, 1); }},
    {"pairs", [](const std::string &t) { return bySize(t, 2); }},
    {"sevens", [](const std::string &t) { return bySize(t, 7); }},
    {"afterEachLineFeed", [](const std::string &t) { return atLineFeeds(t, true); }},
    {"beforeEachLineFeed", [](const std::string &t) { return atLineFeeds(t, false); }},
};

// gtest would otherwise print the parameters' bytes.
void PrintTo(const Stream &s, std::ostream *os) {
    *os << s.name;
}
void PrintTo(const Split &s, std::ostream *os) {
    *os << s.name;
}
void PrintTo(const Tail &t, std::ostream *os) {
    *os << t.name;
}

typedef std::tuple<Stream, Split, Tail> SplitCase;

class ReadSplits : public ::testing::TestWithParam<SplitCase> {};

// Whatever the reads, the lines come out whole and in order, each with its own
// line ending; a last line without a line feed never comes out.
TEST_P(ReadSplits, LinesComeOutWholeAndInOrder) {
    const Stream &stream = std::get<0>(GetParam());
    const Split &split = std::get<1>(GetParam());
    const Tail &tail = std::get<2>(GetParam());
    Outcome out = readPieces(split.cut(stream.text + tail.text));
    EXPECT_EQ(out.lines, linesOf(stream.text));
    EXPECT_EQ(out.err, "");
    EXPECT_FALSE(out.moreFollowed);
}

INSTANTIATE_TEST_SUITE_P(Streams, ReadSplits,
                         ::testing::Combine(::testing::ValuesIn(streams),
                                            ::testing::ValuesIn(splits),
                                            ::testing::ValuesIn(tails)),
                         [](const ::testing::TestParamInfo<SplitCase> &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name + "_" +
                                    std::get<2>(info.param).name;
                         });

struct PiecesCase {
    const char *name;
    Pieces pieces;
    std::vector<std::string> lines;
    const char *message; // logged before the reader gave up, or null
    bool moreFollowed;
};

void PrintTo(const PiecesCase &c, std::ostream *os) {
    *os << c.name;
}

std::string caseName(const ::testing::TestParamInfo<PiecesCase> &info) {
    std::string name = info.param.name;
    for (char &ch : name)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return name;
}

class ReadPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(ReadPieces, LinesAndMessage) {
    const PiecesCase &c = GetParam();
    Outcome out = readPieces(c.pieces);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.err, c.message ? logged(out, c.message) : "");
    EXPECT_EQ(out.moreFollowed, c.moreFollowed);
}

// A NUL byte ends the text of its read: the rest of that read is lost, and a read
// that begins with one, while nothing is pending, ends the reader.
INSTANTIATE_TEST_SUITE_P(
    Nul, ReadPieces,
    ::testing::Values(
        PiecesCase{
            "first", {std::string("\0HELO\r\n", 7), "NOOP\r\n"}, {}, "asprintf failed", true},
        PiecesCase{"first after a whole line",
                   {"HELO\r\n", std::string("\0", 1), "NOOP\r\n"},
                   {"HELO\r\n"},
                   "asprintf failed",
                   true},
        PiecesCase{"first while a line is pending",
                   {"HE", std::string("\0junk\r\n", 7), "LO\r\n"},
                   {"HELO\r\n"},
                   NULL,
                   false},
        PiecesCase{"later in a read",
                   {std::string("HELO\r\nNO\0OP\r\n", 13), "RSET\r\n"},
                   {"HELO\r\n", "NORSET\r\n"},
                   NULL,
                   false},
        PiecesCase{
            "just before the line feed", {std::string("A\0\n", 3), "B\n"}, {"AB\n"}, NULL, false}),
    caseName);

Pieces filler(size_t total, size_t size, const std::string &after) {
    Pieces pieces = bySize(std::string(total, 'A'), size);
    if (!after.empty())
        pieces.push_back(after);
    return pieces;
}

// A line may hold 64 KiB before its line end (a line feed, or a carriage return
// and a line feed); past that the reader logs "line too long" and stops reading,
// whatever follows, also when the line feed came in the same read.
INSTANTIATE_TEST_SUITE_P(
    Cap, ReadPieces,
    ::testing::Values(
        PiecesCase{
            "at the cap", filler(65536, 1000, "\n"), {std::string(65536, 'A') + "\n"}, NULL, false},
        PiecesCase{"at the cap, with a carriage return",
                   filler(65536, 1000, "\r\n"),
                   {std::string(65536, 'A') + "\r\n"},
                   NULL,
                   false},
        PiecesCase{"at the cap, the line feed in the read after the carriage return",
                   [] {
                       Pieces p = filler(65536, 1000, "\r");
                       p.push_back("\nNOOP\r\n");
                       return p;
                   }(),
                   {std::string(65536, 'A') + "\r\n", "NOOP\r\n"},
                   NULL,
                   false},
        PiecesCase{"one past the cap, ended in the same read",
                   filler(65000, 1000, std::string(537, 'A') + "\r\nNOOP\r\n"),
                   {},
                   "line too long",
                   false},
        PiecesCase{"one past the cap, ended by a bare line feed in the same read",
                   filler(65000, 1000, std::string(537, 'A') + "\n"),
                   {},
                   "line too long",
                   false},
        PiecesCase{"a carriage return past the cap that ends nothing",
                   filler(65536, 1000, "\rX\n"),
                   {},
                   "line too long",
                   false},

        PiecesCase{
            "one past the cap", filler(65537, 1000, "\nNOOP\r\n"), {}, "line too long", true},
        PiecesCase{"one past the cap at the end of input",
                   filler(65537, 1000, ""),
                   {},
                   "line too long",
                   false},
        PiecesCase{"in single bytes", filler(70000, 1, "\n"), {}, "line too long", true},
        PiecesCase{"after a whole line",
                   [] {
                       Pieces p = filler(66000, 1000, "\n");
                       p.insert(p.begin(), "NOOP\r\n");
                       return p;
                   }(),
                   {"NOOP\r\n"},
                   "line too long",
                   true},
        PiecesCase{"long lines that end in time",
                   [] {
                       Pieces p = filler(60000, 1000, "\n");
                       Pieces q = filler(60000, 999, "\n");
                       p.insert(p.end(), q.begin(), q.end());
                       return p;
                   }(),
                   {std::string(60000, 'A') + "\n", std::string(60000, 'A') + "\n"},
                   NULL,
                   false}),
    caseName);

} // namespace
