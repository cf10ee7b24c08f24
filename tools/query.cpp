// The query command of kelvarn-map (see query.h).
#include "query.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmdutil.h"
#include "addrtext.h"
#include "lookup.h"
#include "mapread.h"

namespace {

// A map being asked: its name as given, for the answers, and the open file, which
// stays open for every lookup.
struct QueryMap {
    std::string name;
    int fd;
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

// Opens the map at path as a sound map, named name in the answers, and adds it to
// maps. Returns 0, or -1 after a message.
int openQueryMap(const std::string &path, const std::string &name, std::vector<QueryMap> &maps) {
    // Not waiting on what turns out to be a FIFO: it is turned away below.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        complain("%s: cannot open: %s", path.c_str(), strerror(errno));
        return -1;
    }
    MapFile file;
    std::string why;
    int sound = mapOpenFile(fd, &file, &why) == 0;
    if (sound) {
        sound = checkMap(file.data, file.size, &why);
        closeMapFile(&file);
    }
    if (!sound) {
        complain("%s: %s", path.c_str(), why.c_str());
        close(fd);
        return -1;
    }
    maps.push_back(QueryMap{name, fd});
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
        if (openQueryMap(path, name, maps) != 0)
            return -1;
        if (comma == NULL)
            return 0;
        at = comma + 1;
    }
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

// Answers one address from every map: 1 when any lists it, 0 when none does, -1 when
// a lookup fails (the maps after it are not asked). With verbose, each map's answer is
// printed as it comes.
int answerAddress(const std::vector<QueryMap> &maps, const QueryAddress &a, int verbose) {
    int hits = 0;
    for (const QueryMap &map : maps) {
        int answer = askMap(map, a);
        if (answer < 0)
            return -1;
        if (verbose)
            printf("%s %s in %s\n", a.shown.c_str(), answer ? "listed" : "not listed",
                   visibleText(map.name.data(), map.name.size(), 0).c_str());
        hits += answer;
    }
    return hits > 0 ? 1 : 0;
}

// Answers every address from the open maps; returns the exit status.
int answerAll(const std::vector<QueryMap> &maps, char *const *ips, int count, int verbose) {
    int status = 0;
    for (int i = 0; i < count; i++) {
        QueryAddress a;
        if (readQueryAddress(ips[i], &a) != 0) {
            fflush(stdout);
            complain("%s: not an IPv4 or IPv6 address", ips[i]);
            status = 2;
            continue;
        }
        int answer = answerAddress(maps, a, verbose);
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

int queryList(const char *dir, const char *list, char *const *ips, int count, int verbose) {
    std::vector<QueryMap> maps;
    if (openListedMaps(dir, list, maps) != 0) {
        closeMaps(maps);
        return 2;
    }
    int status = answerAll(maps, ips, count, verbose);
    closeMaps(maps);
    return status;
}
