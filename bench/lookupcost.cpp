// bench-lookup: looks addresses up in one map, for callgrind's count of the
// instructions of one lookup (run it with --toggle-collect on the entry point and
// divide by the number of lookups). Each address, dotted IPv4 or IPv6 text, one per
// line of the address file, is looked up rounds times; the number of listed answers
// goes to standard output, so that a wrong map or address file shows.
// Usage: bench-lookup MAP ADDRESS-FILE [ROUNDS]
#include "lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Looks the address text up once; 1, 0 or -1, or -2 when it is no address.
static int lookupText(int fd, const char *text) {
    struct in_addr a4;
    struct in6_addr a6;
    if (inet_aton(text, &a4) != 0)
        return lookupMap(fd, a4);
    if (inet_pton(AF_INET6, text, &a6) == 1)
        return lookupMap6(fd, a6);
    return -2;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: bench-lookup MAP ADDRESS-FILE [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 3 ? atoi(argv[3]) : 1;
    int fd = open(argv[1], O_RDONLY);
    FILE *f = fopen(argv[2], "r");
    if (fd < 0 || f == NULL) {
        perror("bench-lookup");
        return 1;
    }
    long listed = 0, failed = 0;
    char line[256];
    while (fgets(line, sizeof line, f) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        for (int i = 0; i < rounds; i++) {
            int answer = lookupText(fd, line);
            listed += answer == 1;
            failed += answer < 0;
        }
    }
    fclose(f);
    close(fd);
    printf("%ld listed, %ld failed\n", listed, failed);
    return failed != 0;
}
