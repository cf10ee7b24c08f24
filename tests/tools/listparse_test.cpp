// Tests of reading list lines: every accepted form, lines without an entry, and the
// reasons given for invalid lines.
#include "listparse.h"

#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace {

struct Accepted {
    const char *line;
    const char *first;
    const char *last;
    int exclude;
};

uint32_t addrOf(const char *dotted) {
    unsigned a, b, c, d;
    EXPECT_EQ(4, sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d)) << dotted;
    return a << 24 | b << 16 | c << 8 | d;
}

int parse(const std::string &line, ListEntry *entry, const char **reason) {
    return parseListLine(line.data(), line.size(), entry, reason);
}

TEST(ParseListLine, AcceptsEveryEntryForm) {
    const Accepted cases[] = {
        {"192.0.2.7", "192.0.2.7", "192.0.2.7", 0},
        {"0.0.0.0", "0.0.0.0", "0.0.0.0", 0},
        {"255.255.255.255", "255.255.255.255", "255.255.255.255", 0},
        {"192.0.2.0/24", "192.0.2.0", "192.0.2.255", 0},
        {"192.0.2.77/24", "192.0.2.0", "192.0.2.255", 0},
        {"192.0.2.77/32", "192.0.2.77", "192.0.2.77", 0},
        {"203.0.113.200/0", "0.0.0.0", "255.255.255.255", 0},
        {"10.1.2.3/9", "10.0.0.0", "10.127.255.255", 0},
        {"10/8", "10.0.0.0", "10.255.255.255", 0},
        {"192.168/16", "192.168.0.0", "192.168.255.255", 0},
        {"192.0.2.10-192.0.2.20", "192.0.2.10", "192.0.2.20", 0},
        {"192.0.2.10 - 192.0.2.20", "192.0.2.10", "192.0.2.20", 0},
        {"192.0.2.10\t-\t192.0.2.20", "192.0.2.10", "192.0.2.20", 0},
        {"192.0.2.10-20", "192.0.2.10", "192.0.2.20", 0},
        {"127.16-31", "127.16.0.0", "127.31.255.255", 0},
        {"10.0.0.0-10.0.0.0", "10.0.0.0", "10.0.0.0", 0},
        {"0.0.0.0-255.255.255.255", "0.0.0.0", "255.255.255.255", 0},
        {"192.0.2.0,192.0.2.255,AU", "192.0.2.0", "192.0.2.255", 0},
        {"192.0.2.0,192.0.2.255", "192.0.2.0", "192.0.2.255", 0},
        {"192.0.2.0, 192.0.2.9 ,x,y,z", "192.0.2.0", "192.0.2.9", 0},
        {"\"192.0.2.0\",\"192.0.2.255\",\"AU\"", "192.0.2.0", "192.0.2.255", 0},
        {"192.0.2", "192.0.2.0", "192.0.2.255", 0},
        {"192.0", "192.0.0.0", "192.0.255.255", 0},
        {"10", "10.0.0.0", "10.255.255.255", 0},
        {"192.0.2.7 :127.0.0.2:Listed since yesterday", "192.0.2.7", "192.0.2.7", 0},
        {"192.0.2.7:127.0.0.2:Listed", "192.0.2.7", "192.0.2.7", 0},
        {"192.0.2.0/24 spam source", "192.0.2.0", "192.0.2.255", 0},
        {"192.0.2.0/24 ; SBL123", "192.0.2.0", "192.0.2.255", 0},
        {"192.0.2.0/24;SBL123", "192.0.2.0", "192.0.2.255", 0},
        {"192.0.2.0/24 # listed by hand", "192.0.2.0", "192.0.2.255", 0},
        {"   192.0.2.7   ", "192.0.2.7", "192.0.2.7", 0},
        {"192.0.2.7\r", "192.0.2.7", "192.0.2.7", 0},
        {"192.000.002.007", "192.0.2.7", "192.0.2.7", 0},
        {"!192.0.2.7", "192.0.2.7", "192.0.2.7", 1},
        {"!192.0.2.128/25", "192.0.2.128", "192.0.2.255", 1},
        {"! 10/8", "10.0.0.0", "10.255.255.255", 1},
        {"!127.16-31", "127.16.0.0", "127.31.255.255", 1},
        {"!192.0.2.0,192.0.2.15,XX", "192.0.2.0", "192.0.2.15", 1},
        // Blanks before a CSV comma, as after it: the line is a range, not its start.
        {"1.2.3.4 ,1.2.3.9,XX", "1.2.3.4", "1.2.3.9", 0},
        {"1.2.3.4\t, 1.2.3.9 , XX", "1.2.3.4", "1.2.3.9", 0},
        {"\"1.2.3.4\" ,\"1.2.3.9\"", "1.2.3.4", "1.2.3.9", 0},
        // Integer range exports: decimal addresses, first octet most significant.
        {"16777216,16777471,AU", "1.0.0.0", "1.0.0.255", 0},
        {"\"16777216\",\"16777471\",\"AU\"", "1.0.0.0", "1.0.0.255", 0},
        {"3221225984 , 3221226239", "192.0.2.0", "192.0.2.255", 0},
        {"0,4294967295,ZZ", "0.0.0.0", "255.255.255.255", 0},
        {"0000000010,20", "0.0.0.10", "0.0.0.20", 0},
        {"!16777216,16777471,AU", "1.0.0.0", "1.0.0.255", 1},
    };
    for (const Accepted &c : cases) {
        ListEntry entry = {1, 0, 7};
        const char *reason = NULL;
        ASSERT_EQ(1, parse(c.line, &entry, &reason)) << c.line << ": " << (reason ? reason : "");
        EXPECT_EQ(addrOf(c.first), entry.first) << c.line;
        EXPECT_EQ(addrOf(c.last), entry.last) << c.line;
        EXPECT_EQ(c.exclude, entry.exclude) << c.line;
    }
}

TEST(ParseListLine, LinesWithoutEntry) {
    const char *cases[] = {
        "",
        "   \t ",
        "\r",
        "# a comment",
        "   # indented comment",
        "; DROP header ; last modified",
        "$SOA 3600 ns.example. hostmaster.example. 0 600 300 86400 300",
        "$NS 3600 ns.example.",
        ":127.0.0.2:Blocked, see https://example.org/?ip=$",
        ":3:default text",
    };
    for (const char *line : cases) {
        ListEntry entry;
        const char *reason = NULL;
        EXPECT_EQ(0, parse(line, &entry, &reason)) << '"' << line << '"';
    }
}

TEST(ParseListLine, InvalidLinesSayWhy) {
    struct Rejected {
        std::string line;
        const char *reason;
    } cases[] = {
        {"example.org", "not an address"},
        {"spam source 192.0.2.7", "not an address"},
        {"-192.0.2.7", "not an address"},
        {"!", "not an address"},
        {"!!192.0.2.7", "not an address"},
        {"300.1.2.3", "octet above 255"},
        {"1.2.3.1000", "octet above 255"},
        {"1.2.3.4.5", "more than four octets"},
        {"1..2.3", "malformed address"},
        {"192.0.2.", "malformed address"},
        {"192.0.2.0/33", "prefix length above 32"},
        {"192.0.2.0/128", "prefix length above 32"},
        {"192.0.2.0/", "missing prefix length"},
        {"192.0.2.0/x", "missing prefix length"},
        {"192.0.2.20-192.0.2.10", "range end before start"},
        {"192.0.2.20-10", "range end before start"},
        {"192.0.2.1-", "not an address"},
        {"192.0.2.1 - x", "not an address"},
        {"192.0.2.255,192.0.2.0,AU", "range end before start"},
        {"192.0.2,192.0.2.255", "CSV range needs full addresses"},
        {"192.0.2.0,192.0.2", "CSV range needs full addresses"},
        {"192.0.2.0,", "not an address"},
        {"start,end,country", "not an address"},
        {"\"192.0.2.0,192.0.2.9", "unterminated quote"},
        {"\"192.0.2.0\"", "CSV range needs an end"},
        {"192.0.2.0,\"192.0.2.9,AU", "unterminated quote"},
        {"192.0.2.0,192.0.2.9 AU", "unexpected text after the range"},
        {"192.0.2.7x", "unexpected text after the entry"},
        {"192.0.2.7/24x", "unexpected text after the entry"},
        {"192.0.2.7|", "unexpected text after the entry"},
        {"192.0.2.7\rx", "unexpected text after the entry"},
        {std::string("192.0.2.7\0", 10), "unexpected text after the entry"},
        {std::string("\0192.0.2.7", 10), "not an address"},
        // A line that says more than its first address must not shrink to it.
        {"10.0.0.0 /8", "blank before the prefix length"},
        {"10.0.0.0\t/8 ; SBL", "blank before the prefix length"},
        {"!192.0.2.0 /24", "blank before the prefix length"},
        {"0001.2.3.4", "octet of more than three digits"},
        {"1.2.3.0004", "octet of more than three digits"},
        {"1.2.3.4-1.2.3.0009", "octet of more than three digits"},
        {"0001.2.3.4,1.2.3.9", "octet of more than three digits"},
        {"16777216", "octet above 255"},
        {"4294967296,4294967297,XX", "integer above 4294967295"},
        {"0,99999999999999999999999999", "integer above 4294967295"},
        {"16777216,1.0.0.255,AU", "CSV range mixes integers and dotted addresses"},
        {"1.0.0.0,16777471,AU", "CSV range mixes integers and dotted addresses"},
        {"16777471,16777216,AU", "range end before start"},
        {"16777216,", "not an address"},
        {"16777216,16777471 AU", "unexpected text after the range"},
        {"\"16777216,16777471", "unterminated quote"},
    };
    for (const Rejected &c : cases) {
        ListEntry entry;
        const char *reason = NULL;
        EXPECT_EQ(-1, parse(c.line, &entry, &reason)) << c.line;
        EXPECT_STREQ(c.reason, reason) << c.line;
    }
}

// IPv6 text must never be read as an IPv4 prefix: the IPv4 parser stops at a colon,
// so "100::/64" would silently become 100.0.0.0/8.
TEST(ParseListLine, IPv6TextIsNotAnIPv4Prefix) {
    const char *cases[] = {
        "100::/64",
        "64:ff9b::/96",
        "10::1",
        "::1",
        "::",
        "::ffff:192.0.2.7",
        "2001:db8::/32",
        "2001:db8:1:2:3:4:5:6",
        "1:2:3:4:5:6:7:8",
        "fe80::1%eth0",
        "!2001:db8::/48",
        "! 10::/16",
        "2001:db8::1-2001:db8::ff",
        "10.0.0.0 - 10::1",
        "2001:db8::,2001:db8::ff,XX",
        "2001:db8::/32 ; SBL123",
        "2001:db8::/32 :127.0.0.2:text",
        "\"2001:db8::\",\"2001:db8::ff\",\"XX\"",
    };
    for (const char *line : cases) {
        ListEntry entry;
        const char *reason = NULL;
        EXPECT_EQ(-1, parse(line, &entry, &reason)) << line;
        EXPECT_STREQ("IPv6 entries are not supported", reason) << line;
    }
}

// A dotted address followed directly by a value or text keeps its IPv4 reading,
// and a setting line with one leading colon still holds no entry.
TEST(ParseListLine, ColonsAfterAnIPv4AddressAreText) {
    ListEntry entry;
    const char *reason = NULL;
    ASSERT_EQ(1, parse("192.0.2.7::text", &entry, &reason));
    EXPECT_EQ(addrOf("192.0.2.7"), entry.first);
    EXPECT_EQ(addrOf("192.0.2.7"), entry.last);
    ASSERT_EQ(1, parse("192.0.2.0/24:127.0.0.2:ab:cd", &entry, &reason));
    EXPECT_EQ(addrOf("192.0.2.255"), entry.last);
    EXPECT_EQ(0, parse(":127.0.0.4:listed", &entry, &reason));
    EXPECT_EQ(0, parse(":", &entry, &reason));
}

// The parser must stop at the given length: the bytes after it belong to other lines
// (or to nobody), as when a whole file is parsed in place.
TEST(ParseListLine, ReadsOnlyTheGivenBytes) {
    const char buffer[] = "10.1.2.3/16\n10.9.9.9";
    ListEntry entry;
    const char *reason = NULL;
    ASSERT_EQ(1, parseListLine(buffer, 10, &entry, &reason));
    EXPECT_EQ(addrOf("0.0.0.0"), entry.first);
    EXPECT_EQ(addrOf("127.255.255.255"), entry.last);

    ASSERT_EQ(1, parseListLine(buffer, 6, &entry, &reason));
    EXPECT_EQ(addrOf("10.1.2.0"), entry.first);
    EXPECT_EQ(addrOf("10.1.2.255"), entry.last);

    // Exactly one full-length buffer with no terminator behind it.
    char *heap = new char[7];
    memcpy(heap, "1.2.3.4", 7);
    ASSERT_EQ(1, parseListLine(heap, 7, &entry, &reason));
    EXPECT_EQ(addrOf("1.2.3.4"), entry.first);
    delete[] heap;
}

// Only a carriage return right at the end of the line is a line-end artefact.
TEST(ParseListLine, CarriageReturnOnlyAtTheEnd) {
    ListEntry entry;
    const char *reason = NULL;
    EXPECT_EQ(1, parse("192.0.2.0/24 ; note\r", &entry, &reason));
    EXPECT_EQ(-1, parse("192.0.2.0/24\r\r", &entry, &reason));
}

TEST(FormatAddress, DottedText) {
    char buf[16];
    formatAddress(0, buf);
    EXPECT_STREQ("0.0.0.0", buf);
    formatAddress(0xffffffffu, buf);
    EXPECT_STREQ("255.255.255.255", buf);
    formatAddress(addrOf("10.1.2.3"), buf);
    EXPECT_STREQ("10.1.2.3", buf);
}

} // namespace
