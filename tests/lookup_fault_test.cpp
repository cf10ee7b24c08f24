// lookupMap when the map is cut short in place after its size was checked: the read
// of the window raises SIGBUS, which must give the answer -1, release the window and
// leave the caller's SIGBUS disposition as it was.
//
// The cut is made deterministic by providing fstat in this test executable: it
// reports the file's size as it is, and then, when asked, truncates the file, as a
// list producer rewriting the map in place at the worst moment would.
#include "lookup.h"
#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace {
std::string cutPath; // truncated to cutSize right after the next fstat, when not empty
off_t cutSize;
} // namespace

extern "C" int fstat(int fd, struct stat *st) {
    int r = (int)syscall(SYS_fstat, fd, st);
    if (r == 0 && !cutPath.empty()) {
        if (truncate(cutPath.c_str(), cutSize) != 0)
            perror("truncate");
        cutPath.clear();
    }
    return r;
}

namespace {

// The lines of /proc/self/maps that map path.
std::string mappingsOf(const std::string &path) {
    FILE *f = fopen("/proc/self/maps", "r");
    std::string found;
    char line[4096];
    while (f != NULL && fgets(line, sizeof line, f) != NULL)
        if (strstr(line, path.c_str()) != NULL)
            found += line;
    if (f != NULL)
        fclose(f);
    return found;
}

class LookupFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = makeTempDir();
        path = dir + "/map";
        map = emptyMap();
        int32_t t = appendTable(map);
        // The bitmap three pages in, so that a cut can leave the tables and take it.
        padTo(map, 3 * getpagesize());
        int32_t b = appendBitmap(map);
        setEntry(map, 0, 10, t);
        setEntry(map, t, 1, b);
        setBit(map, b, 2 * 256 + 3);
    }
    void TearDown() override {
        cutPath.clear();
        removeTree(dir);
    }
    int askCut(off_t size, const char *ip) {
        writeFile(path, map);
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        struct in_addr a;
        inet_aton(ip, &a);
        cutPath = path;
        cutSize = size;
        int answer = lookupMap(fd, a);
        EXPECT_EQ(mappingsOf(path), "") << "a window is still mapped";
        close(fd);
        return answer;
    }
    std::string dir, path;
    MapBytes map;
};

TEST_F(LookupFaultTest, CutShortAfterTheSizeCheckAnswersFailure) {
    struct Case {
        const char *what;
        off_t size;
    } cases[] = {
        {"emptied: the first window faults", 0},
        {"the bitmap's pages gone: the third window faults", (off_t)getpagesize()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(askCut(c.size, "10.1.2.3"), -1) << c.what;
    // A cut that leaves every page the walk reads changes nothing.
    EXPECT_EQ(askCut((off_t)map.size(), "10.1.2.3"), 1);
    EXPECT_EQ(askCut((off_t)map.size(), "10.1.2.4"), 0);
}

void countBus(int) {}

TEST_F(LookupFaultTest, CallersDispositionIsPutBack) {
    struct Case {
        const char *what;
        void (*handler)(int);
    } cases[] = {{"default", SIG_DFL}, {"ignored", SIG_IGN}, {"own handler", countBus}};
    for (const Case &c : cases) {
        struct sigaction set, now;
        memset(&set, 0, sizeof set);
        set.sa_handler = c.handler;
        sigemptyset(&set.sa_mask);
        ASSERT_EQ(sigaction(SIGBUS, &set, NULL), 0);
        EXPECT_EQ(askCut(0, "10.1.2.3"), -1) << c.what;
        EXPECT_EQ(askCut((off_t)map.size(), "10.1.2.3"), 1) << c.what;
        ASSERT_EQ(sigaction(SIGBUS, NULL, &now), 0);
        EXPECT_EQ(now.sa_handler, c.handler) << c.what;
    }
    signal(SIGBUS, SIG_DFL);
}

} // namespace
