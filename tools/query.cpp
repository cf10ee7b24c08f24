// The query command of kelvarn-map (see query.h).
#include "query.h"
#include "gatefacts.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "addrset.h"
#include "addrtext.h"
#include "cmdutil.h"
#include "lookup.h"
#include "mapread.h"

namespace {

// A map being asked: its name as shown in the answers, the open file, which stays
// open for every lookup, and what it lists as ranges, for the blocks.
struct QueryMap {
    std::string name;
    int fd;
    RangeList ranges;
    Range6List ranges6;
};

// An address to look up, of family 4 or 6, and the text that names it in the answers.
struct QueryAddress {
    int family;
    struct in_addr addr;
    struct in6_addr addr6;
    std::string shown;
};

void closeMaps(std::vector<QueryMap> &maps) {
    for (QueryMap &m : maps)
        close(m.fd);
    maps.clear();
}

// Opens the map name (relative to the directory open on dirFd, or AT_FDCWD) as a sound
// map, shown as shown in the answers and as path in messages, and adds it to maps.
// Returns 0, or -1 after a message.
int openQueryMap(int dirFd, const char *name, const std::string &path, const std::string &shown,
                 std::vector<QueryMap> &maps) {
    // As the gate opens a map: not waiting on what turns out to be a FIFO, which is
    // then turned away as not a regular file.
    int fd = openat(dirFd, name, gateOpenFlags);
    if (fd < 0) {
        complain("%s: cannot open: %s", path.c_str(), strerror(errno));
        return -1;
    }
    QueryMap map = {shown, fd, RangeList(), Range6List()};
    MapFile file;
    std::string why;
    int sound = mapOpenFile(fd, &file, &why) == 0;
    if (sound) {
        sound = checkMap(file.data, file.size, &why);
        if (sound) {
            map.ranges = mapRanges(file.data, file.size);
            map.ranges6 = mapRanges6(file.data, file.size);
        }
        closeMapFile(&file);
    }
    if (!sound) {
        complain("%s: %s", path.c_str(), why.c_str());
        close(fd);
        return -1;
    }
    maps.push_back(map);
    return 0;
}

// Opens every map of the comma-separated list in dir, in order. Returns 0, or -1 after
// a message about the first that cannot be used (an empty name among them).
int openListedMaps(const char *dir, const char *list, std::vector<QueryMap> &maps) {
    const char *at = list;
    for (;;) {
        const char *comma = strchr(at, ',');
        std::string name = comma == NULL ? std::string(at) : std::string(at, comma - at);
        if (name.empty()) {
            complain("empty map name in the list \"%s\"", list);
            return -1;
        }
        std::string path = name[0] == '/' ? name : std::string(dir) + "/" + name;
        if (openQueryMap(AT_FDCWD, path.c_str(), path, name, maps) != 0)
            return -1;
        if (comma == NULL)
            return 0;
        at = comma + 1;
    }
}

// Opens every map that the configuration open on f names, taking its lines as the gate
// does: read with fgets into a buffer of the gate's size, each piece less one line
// feed (and up to any NUL byte) a name, relative to the directory open on dirFd; names
// in messages are relative to dir. An empty name, which the gate passes over, is left
// out without a word. Returns 0 when every map opens as a sound map, 1 when some could
// not be used (each said), or -1 after a message when the configuration cannot be read.
int openConfiguredMaps(FILE *f, int dirFd, const char *dir, const std::string &configPath,
                       std::vector<QueryMap> &maps) {
    int unusable = 0;
    char line[configLineSize];
    while (fgets(line, sizeof line, f) != NULL) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] == '\n')
            line[--len] = '\0';
        if (len == 0)
            continue;
        std::string shown = visibleText(line, len, 0);
        std::string path = line[0] == '/' ? shown : std::string(dir) + "/" + shown;
        if (openQueryMap(dirFd, line, path, shown, maps) != 0)
            unusable = 1;
    }
    if (ferror(f)) {
        complain("%s: cannot read the configuration: %s", configPath.c_str(), strerror(errno));
        return -1;
    }
    return unusable;
}

// Reads text as an address: IPv4 as the gate reads its client's address (every form
// inet_aton takes, where 10 is 0.0.0.10, 1.2.3 is 1.2.0.3 and 010.0.0.1 is 8.0.0.1),
// else IPv6, an IPv4-mapped address being looked up as the IPv4 address it holds, as
// the gate does. The shown text is text followed by the address in parentheses when
// text is not its canonical form. Returns 0, or -1 for text that is no address.
int readQueryAddress(const char *text, QueryAddress *a) {
    char canonical[INET6_ADDRSTRLEN];
    if (inet_aton(text, &a->addr) != 0) {
        a->family = 4;
    } else if (inet_pton(AF_INET6, text, &a->addr6) != 1) {
        return -1;
    } else if (IN6_IS_ADDR_V4MAPPED(&a->addr6)) {
        a->family = 4;
        memcpy(&a->addr.s_addr, a->addr6.s6_addr + 12, 4);
    } else {
        a->family = 6;
    }
    if (a->family == 4)
        inet_ntop(AF_INET, &a->addr, canonical, sizeof canonical);
    else
        formatAddress6(addr6FromBytes(a->addr6.s6_addr), canonical);
    a->shown = text;
    if (strcmp(canonical, text) != 0)
        a->shown += std::string(" (") + canonical + ")";
    return 0;
}

// Asks one map about the address: 1, 0, or -1 when the lookup fails.
int askMap(const QueryMap &map, const QueryAddress &a) {
    return a.family == 6 ? lookupMap6(map.fd, a.addr6) : lookupMap(map.fd, a.addr);
}

// " (BLOCK)": the largest CIDR block that holds the address and that the map lists
// whole; empty when the map's ranges do not hold it (a file changed in place since).
std::string blockText(const QueryMap &map, const QueryAddress &a) {
    char text[INET6_ADDRSTRLEN];
    int prefix;
    if (a.family == 6) {
        Addr6 first;
        if (!blockAround6(map.ranges6, addr6FromBytes(a.addr6.s6_addr), &first, &prefix))
            return "";
        formatAddress6(first, text);
    } else {
        uint32_t first;
        if (!blockAround(map.ranges, ntohl(a.addr.s_addr), &first, &prefix))
            return "";
        formatAddress(first, text);
    }
    return std::string(" (") + text + "/" + std::to_string(prefix) + ")";
}

// Answers one address from every map: 1 when any lists it, 0 when none does, -1 when
// a lookup fails (the maps after it are not asked). The lines show asks for are
// printed as the answers come.
int answerAddress(const std::vector<QueryMap> &maps, const QueryAddress &a, QueryShow show) {
    int hits = 0;
    for (const QueryMap &map : maps) {
        int answer = askMap(map, a);
        if (answer < 0)
            return -1;
        if (answer && show.listedIn)
            printf("%s listed in %s%s\n", a.shown.c_str(), map.name.c_str(),
                   blockText(map, a).c_str());
        if (!answer && show.notListedIn)
            printf("%s not listed in %s\n", a.shown.c_str(), map.name.c_str());
        hits += answer;
    }
    return hits > 0 ? 1 : 0;
}

// Answers every address from the open maps; returns the exit status.
int answerAll(const std::vector<QueryMap> &maps, char *const *ips, int count, QueryShow show) {
    int status = 0;
    for (int i = 0; i < count; i++) {
        QueryAddress a;
        if (readQueryAddress(ips[i], &a) != 0) {
            fflush(stdout);
            complain("%s: not an IPv4 or IPv6 address", ips[i]);
            status = 2;
            continue;
        }
        int answer = answerAddress(maps, a, show);
        if (answer < 0) {
            fflush(stdout);
            complain("%s: lookup failed", ips[i]);
            status = 2;
            continue;
        }
        printf("%s %s\n", a.shown.c_str(), answer ? "listed" : "not listed");
        if (!answer && status == 0)
            status = 1;
    }
    if (flushOutput() != 0)
        return 2;
    return status;
}

} // namespace

int queryList(const char *dir, const char *list, char *const *ips, int count, QueryShow show) {
    std::vector<QueryMap> maps;
    if (openListedMaps(dir, list, maps) != 0) {
        closeMaps(maps);
        return 2;
    }
    int status = answerAll(maps, ips, count, show);
    closeMaps(maps);
    return status;
}

int queryConfig(const char *dir, const char *config, char *const *ips, int count, QueryShow show) {
    std::string configPath = config[0] == '/' ? config : std::string(dir) + "/" + config;
    // The configuration and the names in it resolve in the map directory as they do
    // for the gate, which changes into it: here through its path and a descriptor of
    // it, without changing this process's directory.
    int dirFd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        complain("%s: cannot change into the map directory: %s", dir, strerror(errno));
        return 2;
    }
    FILE *f = openConfigStream(configPath.c_str());
    if (f == NULL) {
        complain("%s: cannot open the configuration: %s", configPath.c_str(), strerror(errno));
        close(dirFd);
        return 2;
    }
    std::vector<QueryMap> maps;
    int opened = openConfiguredMaps(f, dirFd, dir, configPath, maps);
    fclose(f);
    close(dirFd);
    if (opened < 0) {
        closeMaps(maps);
        return 2;
    }
    int status = answerAll(maps, ips, count, show);
    closeMaps(maps);
    return opened != 0 ? 2 : status;
}
