// lookupMapFile and lookupMaps: their answers, every system-log message with its
// priority, the verbose lines on standard output byte for byte, the walk of the list,
// and the caller's working directory.
//
// The system log is seen through logcapture.cpp, linked into this executable: it
// defines syslog and the C library's checked entry point __syslog_chk (used instead
// of syslog when _FORTIFY_SOURCE is on), and the executable's definitions take
// precedence over the C library's. So each message is recorded here with its
// priority and formatted text, and the machine's own log is never touched; no
// privileges, no listener and no timing are involved. The same file is built a
// second time against the module compiled with NDEBUG and _FORTIFY_SOURCE
// (KELVARN_RELEASE_MODULE), where the null checks must still hold and every message
// comes through __syslog_chk.
#include "logcapture.h"
#include "lookup.h"
#include "testutil.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

typedef std::vector<LogLine> Log;

const char *const ip = "10.1.2.3";

std::string cwdNow() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("(none)");
}

std::string errorText(int err) {
    return strerror(err);
}

// Lists every address of 10.0.0.0/8.
MapBytes listing() {
    MapBytes map = emptyMap();
    setEntry(map, 0, 10, -1);
    return map;
}

// What one call left behind.
struct Outcome {
    int answer;
    std::string out;
    std::string err;
    Log log;
};

// Stderr from the mapping failure of a directory starts so; empty means nothing at all.
bool errMatches(const std::string &err, const std::string &start) {
    return start.empty() ? err.empty() : err.rfind(start, 0) == 0;
}

// A map directory "maps" and an unrelated working directory "work" in a fresh
// temporary directory. In maps: a (clean), b and hit2 (listing 10/8), c (clean), short
// (too short to hold its first table, so its lookup answers -1 without a word), sub
// (a directory, whose lookup fails in the mapping), and the files that lookupMapFile
// must refuse by name although they exist. In work: a decoy c that lists 10/8, so
// that a name looked up outside the map directory shows.
class LookupMapsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = cwdNow();
        top = makeTempDir();
        maps = top + "/maps";
        work = top + "/work";
        ASSERT_EQ(mkdir(maps.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((maps + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo((maps + "/fifo").c_str(), 0644), 0);
        writeFile(maps + "/a", emptyMap());
        writeFile(maps + "/b", listing());
        writeFile(maps + "/hit2", listing());
        writeFile(maps + "/c", emptyMap());
        writeFile(maps + "/short", MapBytes(100, 0));
        writeFile(maps + "/map1", listing());
        // An IPv6 part changes nothing for these two: they take IPv4 text only.
        MapBytes both = listing();
        appendPart6(both, {{addr6("2001:db8::"), addr6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff")}},
                    64);
        writeFile(maps + "/both", both);
        writeFile(maps + "/MAP2", emptyMap());
        for (const char *name : {"map.db", "a-b", "a_b", "\xe9map", " map1", ".map1"})
            writeFile(maps + "/" + name, listing());
        writeFile(maps + "/sub/map1", listing());
        writeFile(work + "/c", listing());
        clearLog();
    }
    void TearDown() override {
        clearLog();
        EXPECT_EQ(chdir(saved.c_str()), 0);
        removeTree(top);
    }
    // Runs call with standard output and standard error captured.
    Outcome run(const std::function<int()> &call) {
        clearLog();
        fflush(stdout);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int answer = call();
        fflush(stdout);
        Outcome o;
        o.answer = answer;
        o.out = testing::internal::GetCapturedStdout();
        o.err = testing::internal::GetCapturedStderr();
        o.log = logLines;
        return o;
    }
    void enter(const std::string &path) {
        ASSERT_EQ(chdir(path.c_str()), 0) << path;
    }
    std::string saved, top, maps, work;
};

TEST_F(LookupMapsTest, LookupMapFileAnswersAndReports) {
    struct Case {
        std::string name;
        std::string ip;
        int answer;
        Log log;
        std::string out;
        std::string errStart;
    };
    const std::string invalidChars = "lookupMapFile(): Invalid chars in filename";
    const std::string noFile = errorText(ENOENT);
    const Case cases[] = {
        {"map1", "10.1.2.3", 1, {}, "", ""},
        {"map1", "11.1.2.3", 0, {}, "", ""},
        {"both", "10.1.2.3", 1, {}, "", ""},
        {"both", "11.1.2.3", 0, {}, "", ""},
        {"both",
         "2001:db8::1",
         -1,
         {{LOG_WARNING, "lookupMapFile(): 2001:db8::1 is not a valid IP address"}},
         "",
         ""},
        {"MAP2", "10.1.2.3", 0, {}, "", ""},
        // Names that hold anything but letters and digits are refused, though each exists.
        {"map.db", "10.1.2.3", -1, {{LOG_ERR, invalidChars}}, "", ""},
        {"sub/map1", "10.1.2.3", -1, {{LOG_ERR, invalidChars}}, "", ""},
        {"a-b", "10.1.2.3", -1, {{LOG_ERR, invalidChars}}, "", ""},
        {"a_b", "10.1.2.3", -1, {{LOG_ERR, invalidChars}}, "", ""},
        {"\xe9map", "10.1.2.3", -1, {{LOG_ERR, invalidChars}}, "", ""},
        {" map1", "10.1.2.3", -1, {{LOG_ERR, invalidChars}}, "", ""},
        {".map1", "10.1.2.3", -1, {{LOG_ERR, invalidChars}}, "", ""},
        {"../maps/map1", "10.1.2.3", -1, {{LOG_ERR, invalidChars}}, "", ""},
        {maps + "/map1", "10.1.2.3", -1, {{LOG_ERR, invalidChars}}, "", ""},
        // The empty name passes the test of its letters and fails to open.
        {"", "10.1.2.3", -1, {{LOG_ERR, "lookupMapFile(): Unable to open []: " + noFile}}, "", ""},
        {"missing",
         "10.1.2.3",
         -1,
         {{LOG_ERR, "lookupMapFile(): Unable to open [missing]: " + noFile}},
         "",
         ""},
        // The address is examined before the name.
        {"map1",
         "10.1.2.256",
         -1,
         {{LOG_WARNING, "lookupMapFile(): 10.1.2.256 is not a valid IP address"}},
         "",
         ""},
        {"map.db",
         "nonsense",
         -1,
         {{LOG_WARNING, "lookupMapFile(): nonsense is not a valid IP address"}},
         "",
         ""},
        {"", "", -1, {{LOG_WARNING, "lookupMapFile():  is not a valid IP address"}}, "", ""},
        {"missing",
         "::ffff:10.1.2.3",
         -1,
         {{LOG_WARNING, "lookupMapFile(): ::ffff:10.1.2.3 is not a valid IP address"}},
         "",
         ""},
        // A lookup that fails is passed on as -1 with no message of its own.
        {"short", "10.1.2.3", -1, {}, "", ""},
        {"sub", "10.1.2.3", -1, {}, "failed 1 my_mmap()\n", "mmap(): "},
        {"fifo", "10.1.2.3", -1, {}, "failed 1 my_mmap()\n", "mmap(): "},
    };
    enter(maps);
    for (const Case &c : cases) {
        Outcome o = run([&] { return lookupMapFile(c.name.c_str(), c.ip.c_str()); });
        EXPECT_EQ(o.answer, c.answer) << "[" << c.name << "] " << c.ip;
        EXPECT_EQ(o.log, c.log) << "[" << c.name << "] " << c.ip;
        EXPECT_EQ(o.out, c.out) << "[" << c.name << "] " << c.ip;
        EXPECT_TRUE(errMatches(o.err, c.errStart)) << "[" << c.name << "] " << o.err;
        EXPECT_EQ(cwdNow(), maps) << c.name;
    }
}

TEST_F(LookupMapsTest, LookupMapFileReadsTheCurrentDirectory) {
    // work holds a c that lists, maps a c that does not: the working directory decides.
    enter(work);
    Outcome o = run([] { return lookupMapFile("c", ip); });
    EXPECT_EQ(o.answer, 1);
    enter(maps);
    o = run([] { return lookupMapFile("c", ip); });
    EXPECT_EQ(o.answer, 0);
    EXPECT_EQ(o.log, Log{});
}

// Each list is walked with verbose off and on: the system log is the same either way,
// standard output differs by the verbose lines only.
TEST_F(LookupMapsTest, LookupMapsWalksTheList) {
    struct Case {
        std::string list;
        int answer;
        Log log;
        std::string verboseOut;
        std::string quietOut;
        std::string errStart;
    };
    const std::string on = "lookupMaps(): IP 10.1.2.3 is on block list ";
    const std::string notOn = "lookupMaps(): IP 10.1.2.3 is NOT on block list ";
    const std::string noOpen = "lookupMaps(): failed to open map [";
    const std::string noFile = "]: " + errorText(ENOENT);
    const std::string failed = "lookupMaps(): lookupMap() returned: -1";
    const Case cases[] = {
        {"a", 0, {}, notOn + "a\n", "", ""},
        {"b", 1, {{LOG_INFO, on + "b"}}, on + "b\n", "", ""},
        // Every map is consulted, in order, after a hit too; c is the map directory's.
        {"a,b,c", 1, {{LOG_INFO, on + "b"}}, notOn + "a\n" + on + "b\n" + notOn + "c\n", "", ""},
        {"b,hit2",
         1,
         {{LOG_INFO, on + "b"}, {LOG_INFO, on + "hit2"}},
         on + "b\n" + on + "hit2\n",
         "",
         ""},
        {"a,c", 0, {}, notOn + "a\n" + notOn + "c\n", "", ""},
        // Empty names are tried, fail to open and are skipped.
        {"a,,b",
         1,
         {{LOG_DEBUG, noOpen + noFile}, {LOG_INFO, on + "b"}},
         notOn + "a\n" + on + "b\n",
         "",
         ""},
        {"a,", 0, {{LOG_DEBUG, noOpen + noFile}}, notOn + "a\n", "", ""},
        {"", 0, {{LOG_DEBUG, noOpen + noFile}}, "", "", ""},
        {",", 0, {{LOG_DEBUG, noOpen + noFile}, {LOG_DEBUG, noOpen + noFile}}, "", "", ""},
        {"missing,b",
         1,
         {{LOG_DEBUG, noOpen + "missing" + noFile}, {LOG_INFO, on + "b"}},
         on + "b\n",
         "",
         ""},
        // Blanks belong to the names.
        {"a, b", 0, {{LOG_DEBUG, noOpen + " b" + noFile}}, notOn + "a\n", "", ""},
        {"b ", 0, {{LOG_DEBUG, noOpen + "b " + noFile}}, "", "", ""},
        // Names are files of the map directory, and may climb out of it.
        {"../work/c", 1, {{LOG_INFO, on + "../work/c"}}, on + "../work/c\n", "", ""},
        {"sub/map1", 1, {{LOG_INFO, on + "sub/map1"}}, on + "sub/map1\n", "", ""},
        {work + "/c", 1, {{LOG_INFO, on + work + "/c"}}, on + work + "/c\n", "", ""},
        // A lookup that fails ends the walk with -1, even after a hit; later maps are
        // not consulted.
        {"b,short,c", -1, {{LOG_INFO, on + "b"}, {LOG_WARNING, failed}}, on + "b\n", "", ""},
        {"short,b", -1, {{LOG_WARNING, failed}}, "", "", ""},
        // A FIFO without a writer does not hold the walk up: it fails in the mapping.
        {"fifo,b",
         -1,
         {{LOG_WARNING, failed}},
         "failed 1 my_mmap()\n",
         "failed 1 my_mmap()\n",
         "mmap(): "},
        {"a,sub,b",
         -1,
         {{LOG_WARNING, failed}},
         notOn + "a\nfailed 1 my_mmap()\n",
         "failed 1 my_mmap()\n",
         "mmap(): "},
    };
    enter(work);
    for (const Case &c : cases) {
        for (int verbose : {0, 1}) {
            Outcome o = run([&] { return lookupMaps(maps.c_str(), c.list.c_str(), ip, verbose); });
            std::string what = "[" + c.list + "] verbose " + std::to_string(verbose);
            EXPECT_EQ(o.answer, c.answer) << what;
            EXPECT_EQ(o.log, c.log) << what;
            EXPECT_EQ(o.out, verbose ? c.verboseOut : c.quietOut) << what;
            EXPECT_TRUE(errMatches(o.err, c.errStart)) << what << ": " << o.err;
            EXPECT_EQ(cwdNow(), work) << what;
        }
    }
}

TEST_F(LookupMapsTest, LookupMapsPrintsTheCallersAddressText) {
    // inet_aton takes the short form; the lines carry the text as the caller gave it.
    enter(work);
    Outcome o = run([&] { return lookupMaps(maps.c_str(), "b,a", "10.258", 1); });
    EXPECT_EQ(o.answer, 1);
    EXPECT_EQ(o.log, (Log{{LOG_INFO, "lookupMaps(): IP 10.258 is on block list b"}}));
    EXPECT_EQ(o.out, "lookupMaps(): IP 10.258 is on block list b\n"
                     "lookupMaps(): IP 10.258 is NOT on block list a\n");
}

TEST_F(LookupMapsTest, LookupMapsFailsBeforeTheWalk) {
    struct Case {
        std::string dir;
        std::string ip;
        Log log;
        std::string verboseOut;
    };
    const std::string noDir = "lookupMaps(): could not chdir to map dir";
    const Case cases[] = {
        {"", "10.1.2.3", {{LOG_ERR, noDir}}, noDir + "\n"},
        {top + "/missing", "10.1.2.3", {{LOG_ERR, noDir}}, noDir + "\n"},
        {top + "/maps/b", "10.1.2.3", {{LOG_ERR, noDir}}, noDir + "\n"},
        // The address is examined first, and its failure prints nothing.
        {top + "/maps",
         "10.1.2.256",
         {{LOG_WARNING, "lookupMaps(): 10.1.2.256 is not a valid IP address"}},
         ""},
        {top + "/missing",
         "bad",
         {{LOG_WARNING, "lookupMaps(): bad is not a valid IP address"}},
         ""},
        {top + "/maps", "", {{LOG_WARNING, "lookupMaps():  is not a valid IP address"}}, ""},
        {top + "/maps",
         "2001:db8::1",
         {{LOG_WARNING, "lookupMaps(): 2001:db8::1 is not a valid IP address"}},
         ""},
    };
    enter(work);
    for (const Case &c : cases) {
        for (int verbose : {0, 1}) {
            Outcome o = run([&] { return lookupMaps(c.dir.c_str(), "b", c.ip.c_str(), verbose); });
            std::string what = "[" + c.dir + "] " + c.ip + " verbose " + std::to_string(verbose);
            EXPECT_EQ(o.answer, -1) << what;
            EXPECT_EQ(o.log, c.log) << what;
            EXPECT_EQ(o.out, verbose ? c.verboseOut : "") << what;
            EXPECT_EQ(o.err, "") << what;
            EXPECT_EQ(cwdNow(), work) << what;
        }
    }
}

TEST_F(LookupMapsTest, LookupMapsOutOfMemory) {
    enter(work);
    Outcome o = run([&] {
        failNextStrdup = 1;
        return lookupMaps(maps.c_str(), "b", ip, 1);
    });
    EXPECT_EQ(o.answer, -1);
    EXPECT_EQ(o.log, (Log{{LOG_ERR, "lookupMaps(): Out of memory"}}));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(cwdNow(), work);
}

TEST_F(LookupMapsTest, LookupMapsWithoutAWorkingDirectory) {
    // A working directory that has been removed has no name to come back to.
    std::string gone = top + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    enter(gone);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    Outcome o = run([&] { return lookupMaps(maps.c_str(), "b", ip, 1); });
    EXPECT_EQ(o.answer, -1);
    EXPECT_EQ(o.log, (Log{{LOG_ERR, "lookupMaps(): could not determine cwd"}}));
    EXPECT_EQ(o.out, "");
}

// The working directory vanishes during the walk, right after the message named; the
// change back then fails and adds its line, and the answer is -1 even after a hit.
TEST_F(LookupMapsTest, LookupMapsCannotChangeBack) {
    struct Case {
        std::string list;
        std::string removeAfter;
        Log log;
    };
    const std::string back = "lookupMaps(): could not chdir back to oldpath";
    const std::string on = "lookupMaps(): IP 10.1.2.3 is on block list b";
    const std::string noOpen = "lookupMaps(): failed to open map [missing]: " + errorText(ENOENT);
    const std::string failed = "lookupMaps(): lookupMap() returned: -1";
    const Case cases[] = {
        {"missing,b", noOpen, {{LOG_DEBUG, noOpen}, {LOG_INFO, on}, {LOG_ERR, back}}},
        {"b,short,c", failed, {{LOG_INFO, on}, {LOG_WARNING, failed}, {LOG_ERR, back}}},
    };
    std::string gone = top + "/gone";
    for (const Case &c : cases) {
        ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
        enter(gone);
        int removed = 0;
        Outcome o = run([&] {
            onLog = [&](const LogLine &line) {
                if (line.text == c.removeAfter)
                    removed += rmdir(gone.c_str()) == 0;
            };
            return lookupMaps(maps.c_str(), c.list.c_str(), ip, 0);
        });
        EXPECT_EQ(removed, 1) << c.list;
        EXPECT_EQ(o.answer, -1) << c.list;
        EXPECT_EQ(o.log, c.log) << c.list;
        enter(work);
    }
}

// The descriptors open in this process, the one that reads the list included.
int openDescriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d != NULL && readdir(d) != NULL)
        n++;
    if (d != NULL)
        closedir(d);
    return n;
}

// A map's answer is reported while the map is still open, and the map is closed
// after it: one more descriptor during each report of a lookup, none after the call.
TEST_F(LookupMapsTest, EachMapIsStillOpenWhenItsAnswerIsReported) {
    enter(work);
    int before = 0, after = 0;
    std::vector<int> during;
    run([&] {
        onLog = [&](const LogLine &) { during.push_back(openDescriptors()); };
        before = openDescriptors();
        int answer = lookupMaps(maps.c_str(), "b,hit2,short", ip, 0);
        after = openDescriptors();
        return answer;
    });
    EXPECT_EQ(during, (std::vector<int>{before + 1, before + 1, before + 1}));
    EXPECT_EQ(after, before);
}

#ifdef KELVARN_RELEASE_MODULE
TEST_F(LookupMapsTest, ReleaseModuleLogsThroughTheCheckedEntry) {
    enter(work);
    Outcome o = run([&] { return lookupMaps(maps.c_str(), "b,hit2", ip, 0); });
    EXPECT_EQ(o.log.size(), 2u);
    EXPECT_EQ(checkedLogCalls, 2);
}
#endif

// A null argument stops the process with the C library's assertion report, the
// name checked before the address; the release build of the test proves the check
// survives NDEBUG.
TEST(LookupMapFileDeathTest, NullArgumentsAbort) {
    EXPECT_EXIT(lookupMapFile(NULL, ip), testing::KilledBySignal(SIGABRT),
                "Assertion .filename != NULL. failed");
    EXPECT_EXIT(lookupMapFile("map1", NULL), testing::KilledBySignal(SIGABRT),
                "Assertion .ip != NULL. failed");
    EXPECT_EXIT(lookupMapFile(NULL, NULL), testing::KilledBySignal(SIGABRT),
                "Assertion .filename != NULL. failed");
}

} // namespace
