// lookupMap when the map is cut short in place after its size was checked: the read
// of the window raises SIGBUS, which must give the answer -1, release the window and
// leave the caller's SIGBUS disposition and signal mask as they were, also when the
// caller blocks SIGBUS and when several threads look up at once.
//
// The cut is made deterministic by providing fstat in this test executable: it
// reports the file's size as it is, and then, when asked, truncates the file, as a
// list producer rewriting the map in place at the worst moment would. The same
// fstat lets a thread stop in the middle of its walk, so that the threads' walks
// overlap in a chosen order. mmap is wrapped at link time to cut the file just before
// a given window of an IPv6 lookup is mapped.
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

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

extern "C" void *__wrap_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
extern "C" void *__real_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);

namespace {
std::string cutPath; // truncated to cutSize right after the next fstat, when not empty
off_t cutSize;
int cutBeforeWindow; // when above 0: the cut waits for that window (1, 2, 3) instead
int windowsSeen;
thread_local void (*midWalk)(); // called by this thread's fstat, inside its walk
} // namespace

extern "C" void *__wrap_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (!cutPath.empty() && cutBeforeWindow > 0 && ++windowsSeen == cutBeforeWindow) {
        if (truncate(cutPath.c_str(), cutSize) != 0)
            perror("truncate");
        cutPath.clear();
    }
    return __real_mmap(addr, length, prot, flags, fd, offset);
}

extern "C" int fstat(int fd, struct stat *st) {
    int r = (int)syscall(SYS_fstat, fd, st);
    if (midWalk != NULL)
        midWalk();
    if (r == 0 && !cutPath.empty() && cutBeforeWindow == 0) {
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
        cutBeforeWindow = 0;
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

// An IPv6 lookup reads the trailer at the end, then the fences, then one block; the part
// lies pages behind the first-level table, so that a cut can take it and leave the table.
TEST_F(LookupFaultTest, IPv6PartCutShortAfterTheSizeCheckAnswersFailure) {
    MapBytes map6 = emptyMap();
    padTo(map6, 3 * getpagesize());
    std::vector<Range6> ranges;
    for (int i = 0; i < 400; i++)
        ranges.push_back({addr6("2001:db8::") + 256 * i, addr6("2001:db8::") + 256 * i + 9});
    size_t part = appendPart6(map6, ranges, 64);
    struct in6_addr probe = in6(ranges[300].first + 5);
    struct Case {
        const char *what;
        int window;
        off_t size;
        int answer;
    } cases[] = {
        {"emptied: the trailer's window faults", 0, 0, -1},
        {"the part gone before the fences are mapped", 2, (off_t)part, -1},
        {"the part gone before the block is mapped", 3, (off_t)part, -1},
        {"the first page alone left before the block is mapped", 3, (off_t)getpagesize(), -1},
        {"nothing gone", 3, (off_t)map6.size(), 1},
    };
    for (const Case &c : cases) {
        writeFile(path, map6);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        cutPath = path;
        cutSize = c.size;
        cutBeforeWindow = c.window;
        windowsSeen = 0;
        struct sigaction before, after;
        ASSERT_EQ(sigaction(SIGBUS, NULL, &before), 0);
        EXPECT_EQ(lookupMap6(fd, probe), c.answer) << c.what;
        EXPECT_EQ(cutPath, "") << c.what << ": the cut was never made";
        EXPECT_EQ(mappingsOf(path), "") << c.what << ": a window is still mapped";
        ASSERT_EQ(sigaction(SIGBUS, NULL, &after), 0);
        EXPECT_EQ(after.sa_handler, before.sa_handler) << c.what;
        close(fd);
    }
}

volatile sig_atomic_t busCount; // SIGBUS signals that reached countBus

void countBus(int) {
    busCount = busCount + 1;
}

void setBusHandler(void (*handler)(int)) {
    struct sigaction set;
    memset(&set, 0, sizeof set);
    set.sa_handler = handler;
    sigemptyset(&set.sa_mask);
    sigaction(SIGBUS, &set, NULL);
}

int busIn(int how) {
    sigset_t set;
    sigemptyset(&set);
    if (how == 0)
        pthread_sigmask(SIG_BLOCK, NULL, &set);
    else
        sigpending(&set);
    return sigismember(&set, SIGBUS);
}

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

// A caller that blocks SIGBUS (a mask inherited from whoever started the process)
// still gets -1 for a map cut short, not death by the signal; its mask is as it was
// afterwards, and a SIGBUS that was pending for it stays pending.
TEST_F(LookupFaultTest, BlockedSigbusStillGuardsAndStaysBlocked) {
    struct Case {
        const char *what;
        int pending; // a SIGBUS is sent to the thread before the lookup
        off_t size;
        int answer;
    } cases[] = {
        {"map cut", 0, 0, -1},
        {"bitmap cut", 0, (off_t)getpagesize(), -1},
        {"a SIGBUS pending, map whole", 1, (off_t)map.size(), 1},
        {"a SIGBUS pending, map cut", 1, 0, -1},
    };
    sigset_t bus, before;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    for (const Case &c : cases) {
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &bus, &before), 0);
        if (c.pending)
            raise(SIGBUS);
        EXPECT_EQ(askCut(c.size, "10.1.2.3"), c.answer) << c.what;
        EXPECT_EQ(busIn(0), 1) << c.what << ": SIGBUS no longer blocked";
        EXPECT_EQ(busIn(1), c.pending) << c.what;
        // Ignoring a pending signal discards it.
        signal(SIGBUS, SIG_IGN);
        signal(SIGBUS, SIG_DFL);
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, NULL), 0);
    }
}

// Steps of a test's threads, each marked once, that other threads wait for.
struct Steps {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> marked;
    int timedOut = 0;
} steps;

void mark(const char *step) {
    std::lock_guard<std::mutex> hold(steps.lock);
    steps.marked.insert(step);
    steps.changed.notify_all();
}

// Waits until step is marked; gives up after half a minute, and the test then fails.
void await(const char *step) {
    std::unique_lock<std::mutex> hold(steps.lock);
    if (!steps.changed.wait_for(hold, std::chrono::seconds(30),
                                [step] { return steps.marked.count(step) > 0; }))
        steps.timedOut++;
}

int lookupIn(const std::string &file, const char *ip) {
    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0)
        return -2;
    struct in_addr a;
    inet_aton(ip, &a);
    int answer = lookupMap(fd, a);
    close(fd);
    return answer;
}

std::string firstPath, secondPath; // the maps of the first and the second thread
int cutFirst;                      // the first thread's map is cut in its walk

// The first thread, inside its walk, waits for the second to be inside its own,
// then (when asked) has its map cut before it reads a window.
void firstMidWalk() {
    mark("first walks");
    await("second walks");
    if (cutFirst && truncate(firstPath.c_str(), 0) != 0)
        perror("truncate");
}

// The second thread stays inside its walk until the first has finished.
void secondMidWalk() {
    mark("second walks");
    await("first done");
}

class LookupThreadsTest : public LookupFaultTest {
  protected:
    void SetUp() override {
        LookupFaultTest::SetUp();
        firstPath = dir + "/first";
        secondPath = dir + "/second";
        writeFile(firstPath, map);
        writeFile(secondPath, map);
        std::lock_guard<std::mutex> hold(steps.lock);
        steps.marked.clear();
        steps.timedOut = 0;
    }
    void TearDown() override {
        setBusHandler(SIG_DFL);
        LookupFaultTest::TearDown();
    }
};

// Two threads whose walks overlap, the first leaving while the second is still
// inside: each gets its own answer, also when the first one's map is cut and
// faults meanwhile, and afterwards the caller's disposition is back, so that a
// later SIGBUS reaches the caller's handler.
TEST_F(LookupThreadsTest, OverlappingWalksEachGetTheirAnswer) {
    struct Case {
        const char *what;
        int cut;
        int firstAnswer;
    } cases[] = {{"both maps whole", 0, 1}, {"the first map cut", 1, -1}};
    for (const Case &c : cases) {
        setBusHandler(countBus);
        {
            std::lock_guard<std::mutex> hold(steps.lock);
            steps.marked.clear();
        }
        writeFile(firstPath, map);
        cutFirst = c.cut;
        int firstAnswer = 0, secondAnswer = 0;
        std::thread first([&] {
            midWalk = firstMidWalk;
            firstAnswer = lookupIn(firstPath, "10.1.2.3");
            midWalk = NULL;
            mark("first done");
        });
        std::thread second([&] {
            await("first walks");
            midWalk = secondMidWalk;
            secondAnswer = lookupIn(secondPath, "10.1.2.3");
            midWalk = NULL;
        });
        first.join();
        second.join();
        EXPECT_EQ(steps.timedOut, 0) << c.what;
        EXPECT_EQ(firstAnswer, c.firstAnswer) << c.what;
        EXPECT_EQ(secondAnswer, 1) << c.what;
        struct sigaction now;
        ASSERT_EQ(sigaction(SIGBUS, NULL, &now), 0);
        ASSERT_EQ(now.sa_handler, countBus) << c.what << ": the lookup's handler was left in place";
        busCount = 0;
        raise(SIGBUS);
        EXPECT_EQ(busCount, 1) << c.what;
    }
}

// Raises SIGBUS in this thread while another thread is inside its walk (its
// handler installed); returns what that walk answered.
int raiseDuringAWalk() {
    int answer = 0;
    std::thread walker([&] {
        midWalk = [] {
            mark("second walks");
            await("sent");
        };
        answer = lookupIn(secondPath, "10.1.2.3");
        midWalk = NULL;
    });
    await("second walks");
    raise(SIGBUS);
    mark("sent");
    walker.join();
    return answer;
}

// A SIGBUS that no walk caused, arriving while another thread walks, goes where
// the caller's disposition sends it, and the walk goes on undisturbed.
TEST_F(LookupThreadsTest, ForeignSigbusGoesToTheCallersDisposition) {
    struct Case {
        const char *what;
        void (*handler)(int);
        int counted;
    } cases[] = {{"own handler", countBus, 1}, {"ignored", SIG_IGN, 0}};
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> hold(steps.lock);
            steps.marked.clear();
        }
        setBusHandler(c.handler);
        busCount = 0;
        EXPECT_EQ(raiseDuringAWalk(), 1) << c.what;
        EXPECT_EQ(steps.timedOut, 0) << c.what;
        EXPECT_EQ(busCount, c.counted) << c.what;
    }
}

TEST_F(LookupThreadsTest, ForeignSigbusWithTheDefaultActionEndsTheProcess) {
    EXPECT_EXIT(
        {
            setBusHandler(SIG_DFL);
            raiseDuringAWalk();
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

} // namespace
