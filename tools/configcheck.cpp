// The configuration check: the gate changes into its map directory, opens the
// configuration there and reads it with fgets, both as gatefacts.h says, takes each
// piece less one line feed as a file name, and passes over every name that does not
// open or whose lookup fails. This file walks the same path and says what each name is.
#include "configcheck.h"
#include "gatefacts.h"
#include "mapage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmdutil.h"
#include "mapread.h"

const char *gateDirectory = defaultDirectory;
const char *gateConfig = defaultConfig;

namespace {

// The age beyond which a map is stale (below 0: none) and that age as given; set by
// checkConfig for the run.
int64_t staleLimit = -1;
const char *staleText = "";

// What the gate would find under name (the current directory being the map
// directory): "ok", or what is wrong. Opens the name as the gate does.
std::string judgeMap(const char *name, const char *user) {
    int fd = open(name, gateOpenFlags);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT)
            return "missing";
        if (err == EACCES)
            return user == NULL ? "not readable" : std::string("not readable by ") + user;
        return std::string("cannot open: ") + strerror(err);
    }
    struct stat st;
    int statFailed = fstat(fd, &st);
    int err = errno;
    close(fd);
    if (statFailed != 0)
        return std::string("cannot read its status: ") + strerror(err);
    if (S_ISFIFO(st.st_mode))
        return "a FIFO, not a map: the gate passes over it at once";
    if (S_ISDIR(st.st_mode))
        return "a directory, not a map";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    MapFile map;
    std::string why;
    if (openMapFile(name, &map, &why) != 0)
        return why;
    int sound = checkMap(map.data, map.size, &why);
    closeMapFile(&map);
    if (!sound)
        return "fails check: " + why;
    std::string stale = staleVerdict(map.mtime, timeNow(), staleLimit, staleText);
    return stale.empty() ? "ok" : stale;
}

// The verdict on one name as the gate takes it from the configuration: first what
// the text itself gets wrong, then what the file is.
std::string judgeName(const char *name, int cutShort, const char *user) {
    size_t len = strlen(name);
    if (cutShort)
        return "longer than " + std::to_string(configLineSize - 1) +
               " bytes: the gate reads the line as more than one name";
    if (len == 0)
        return "an empty line: the gate tries to open \"\" and passes over it";
    if (name[len - 1] == '\r')
        return "ends in a carriage return, which the gate takes as part of the name";
    if (name[len - 1] == ' ' || name[len - 1] == '\t')
        return "ends in a blank, which the gate takes as part of the name";
    return judgeMap(name, user);
}

} // namespace

int checkConfig(const char *dir, const char *config, const char *user, int withGroups,
                int64_t maxAge, const char *ageText) {
    staleLimit = maxAge;
    staleText = ageText;
    std::string configPath = config[0] == '/' ? config : std::string(dir) + "/" + config;
    printf("map directory: %s\nconfiguration: %s\n", dir, configPath.c_str());
    if (user != NULL)
        printf("as user: %s%s\n", user, withGroups ? ", with its supplementary groups" : "");
    if (maxAge >= 0)
        printf("stale after: %s\n", ageText);
    fflush(stdout);
    char saved[4096];
    if (getcwd(saved, sizeof saved) == NULL) {
        complain("cannot determine the working directory: %s", strerror(errno));
        return 1;
    }
    if (chdir(dir) != 0) {
        complain("%s: cannot change into the map directory: %s", dir, strerror(errno));
        return 1;
    }
    FILE *f = openConfigStream(config);
    if (f == NULL) {
        complain("%s: cannot open the configuration: %s", configPath.c_str(), strerror(errno));
        (void)!chdir(saved);
        return 1;
    }
    int status = 0;
    unsigned long lineNo = 0;
    int continued = 0; // the previous piece did not end its line
    char buf[configLineSize];
    while (fgets(buf, sizeof buf, f) != NULL) {
        if (!continued)
            lineNo++;
        size_t len = strlen(buf);
        int ended = len > 0 && buf[len - 1] == '\n';
        if (ended)
            buf[len - 1] = '\0';
        // A full buffer without a line feed: the line goes on in the next piece,
        // unless the file ends here.
        int cutShort = 0;
        if (!ended && len == sizeof buf - 1) {
            int next = getc(f);
            cutShort = next != EOF;
            if (cutShort)
                ungetc(next, f);
        }
        std::string verdict = judgeName(buf, cutShort || continued, user);
        printf("%s:%lu: %s: %s\n", configPath.c_str(), lineNo,
               visibleText(buf, strlen(buf), 0).c_str(), verdict.c_str());
        if (verdict != "ok")
            status = 1;
        continued = cutShort;
    }
    int readFailed = ferror(f);
    int err = errno;
    fclose(f);
    (void)!chdir(saved);
    if (readFailed) {
        complain("%s: cannot read the configuration: %s", configPath.c_str(), strerror(err));
        return 1;
    }
    if (lineNo == 0) {
        printf("%s: names no map: the gate consults none\n", configPath.c_str());
        status = 1;
    }
    if (flushOutput() != 0)
        return 1;
    return status;
}
