// Tests of reading lists: cutting the bytes into lines whatever pieces they arrive in,
// then every accepted form of a line, lines without an entry, and the reasons given
// for invalid lines.
#include "listparse.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addrtext.h"

namespace {

// One line the parser must accept, with the first and last address it must yield as text and the
// exclude flag it must set; the same shape serves the IPv4 table, read back through addrOf, and
// the IPv6 tables, read back through addr6Of.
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

// Passes the string's own size rather than a C string, so lines holding NUL bytes reach the parser
// whole, as the NUL cases of InvalidLinesSayWhy need.
int parse(const std::string &line, ListEntry *entry, const char **reason) {
    return parseListLine(line.data(), line.size(), entry, reason);
}

// The address of IPv6 text, through the C library.
Addr6 addr6Of(const char *text) {
    // inet_pton writes the address as 16 bytes in network order, the form addr6FromBytes takes;
    // text the C library refuses records a test failure.
    unsigned char bytes[16];
    EXPECT_EQ(1, inet_pton(AF_INET6, text, bytes)) << text;
    return addr6FromBytes(bytes);
}

// 48 bytes hold the longest IPv6 text, six groups with a dotted IPv4 tail at 45 characters, and
// its terminating NUL. Comparing addresses as this text makes a failing check print readable
// addresses.
std::string text6(Addr6 a) {
    char buf[48];
    formatAddress6(a, buf);
    return buf;
}

TEST(ParseListLine, AcceptsEveryEntryForm) {
    // The comma rows take blanks on either side of each comma and quoted fields, and read only the
    // first two fields, so a country code or further fields after them are ignored.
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
        // Starts from non-zero values rather than zeros, so a field the parser leaves unwritten
        // does not pass by matching a zero expectation.
        ListEntry entry = {1, 0, 7, 0, 0, 0};
        const char *reason = NULL;
        // ASSERT rather than EXPECT: once a line is refused the entry fields below mean nothing,
        // and the parser's reason, when it gave one, is printed with the line.
        ASSERT_EQ(1, parse(c.line, &entry, &reason)) << c.line << ": " << (reason ? reason : "");
        EXPECT_EQ(4, entry.family) << c.line;
        EXPECT_EQ(addrOf(c.first), entry.first) << c.line;
        EXPECT_EQ(addrOf(c.last), entry.last) << c.line;
        // Set to 1 only by a leading '!', with or without blanks after it, in every range form
        // including CSV integers.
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
        // The line is printed in quotes so that a failing blank or whitespace-only line is visible
        // in the message.
        EXPECT_EQ(0, parse(line, &entry, &reason)) << '"' << line << '"';
    }
}

TEST(ParseListLine, InvalidLinesSayWhy) {
    // std::string rather than const char *, so the two lines built with an explicit length keep
    // their NUL byte and the bytes after it.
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
        // EXPECT_STREQ compares contents, and a reason left NULL fails the check instead of
        // crashing it.
        EXPECT_STREQ(c.reason, reason) << c.line;
    }
}

// IPv6 text is read as IPv6 in every form that takes it, and never as an IPv4 prefix:
// the IPv4 parser stops at a colon, so "100::/64" would be 100.0.0.0/8.
TEST(ParseListLine, AcceptsIPv6InEveryForm) {
    const Accepted cases[] = {
        {"100::/64", "100::", "100::ffff:ffff:ffff:ffff", 0},
        {"64:ff9b::/96", "64:ff9b::", "64:ff9b::ffff:ffff", 0},
        {"10::1", "10::1", "10::1", 0},
        {"::1", "::1", "::1", 0},
        {"::", "::", "::", 0},
        {"::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7", "::ffff:192.0.2.7", 0},
        {"64:ff9b::192.0.2.1/120", "64:ff9b::c000:200", "64:ff9b::c000:2ff", 0},
        {"2001:db8::/32", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 0},
        {"2001:db8::77/64", "2001:db8::", "2001:db8::ffff:ffff:ffff:ffff", 0},
        {"2001:DB8:0:0:0:0:0:A", "2001:db8::a", "2001:db8::a", 0},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", 0},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0", 0},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", 0},
        {"!2001:db8::/48", "2001:db8::", "2001:db8:0:ffff:ffff:ffff:ffff:ffff", 1},
        {"! 10::/16", "10::", "10:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1},
        {"2001:db8::1-2001:db8::ff", "2001:db8::1", "2001:db8::ff", 0},
        {"2001:db8::a - 2001:db8::f", "2001:db8::a", "2001:db8::f", 0},
        {"2001:db8::,2001:db8::ff,XX", "2001:db8::", "2001:db8::ff", 0},
        {"2001:db8:: , 2001:db8::ff", "2001:db8::", "2001:db8::ff", 0},
        {"\"2001:db8::\",\"2001:db8::ff\",\"XX\"", "2001:db8::", "2001:db8::ff", 0},
        {"!2001:db8::,2001:db8::ff,XX", "2001:db8::", "2001:db8::ff", 1},
        {"2001:db8::/32 ; SBL123", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 0},
        {"2001:db8::/32 # comment", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 0},
        {"2001:db8::/32 :127.0.0.2:text", "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff",
         0},
        {"  2001:db8::7\r", "2001:db8::7", "2001:db8::7", 0},
    };
    for (const Accepted &c : cases) {
        ListEntry entry = {1, 0, 7, 0, 0, 0};
        const char *reason = NULL;
        ASSERT_EQ(1, parse(c.line, &entry, &reason)) << c.line << ": " << (reason ? reason : "");
        EXPECT_EQ(6, entry.family) << c.line;
        // Both sides go through text6, so the check compares the canonical text of the parsed and
        // the expected address.
        EXPECT_EQ(text6(addr6Of(c.first)), text6(entry.first6)) << c.line;
        EXPECT_EQ(text6(addr6Of(c.last)), text6(entry.last6)) << c.line;
        EXPECT_EQ(c.exclude, entry.exclude) << c.line;
    }
}

// The dotted tail refuses leading zeros, octets above 255 and anything but four octets; unlike
// IPv4, an IPv6 range end must be a full address; and a leading hex run such as "10" followed by a
// colon makes the line IPv6 text, so a zone value can only follow a dotted address.
TEST(ParseListLine, InvalidIPv6LinesSayWhy) {
    struct Rejected {
        const char *line;
        const char *reason;
    } cases[] = {
        {"fe80::1%eth0", "zone index on an IPv6 address"},
        {"2001:db8::/129", "prefix length above 128"},
        {"2001:db8::/1000", "prefix length above 128"},
        {"2001:db8::/", "missing prefix length"},
        {"2001:db8:: /32", "blank before the prefix length"},
        {"2001:db8::12345", "IPv6 group of more than four hex digits"},
        {"1::2::3", "more than one :: in an IPv6 address"},
        {"1:2:3:4:5:6:7:8:9", "more than eight groups in an IPv6 address"},
        {"1:2:3:4:5:6:7:1.2.3.4", "more than eight groups in an IPv6 address"},
        {"1:2:3:4:5:6:7", "fewer than eight groups and no :: in an IPv6 address"},
        {"dead:beef", "fewer than eight groups and no :: in an IPv6 address"},
        {"1:2:3:4:5:6:7::8", "more than seven groups beside :: in an IPv6 address"},
        {"1:2:3:4:5:6::1.2.3.4", "more than seven groups beside :: in an IPv6 address"},
        {"::1:", "malformed IPv6 address"},
        {":::", "malformed IPv6 address"},
        {"1:::2", "malformed IPv6 address"},
        {"::ffff:1.2.3", "malformed IPv4 part of an IPv6 address"},
        {"::ffff:01.2.3.4", "malformed IPv4 part of an IPv6 address"},
        {"::ffff:256.1.1.1", "malformed IPv4 part of an IPv6 address"},
        {"::ffff:1.2.3.4.", "malformed IPv4 part of an IPv6 address"},
        {"::1a.2.3.4", "malformed IPv4 part of an IPv6 address"},
        // a DNS zone's value right after an address is IPv4 only
        {"10:127.0.0.2:text", "malformed IPv4 part of an IPv6 address"},
        {"2001:db8::/32:127.0.0.2", "unexpected text after the entry"},
        {"2001:db8::g", "unexpected text after the entry"},
        {"2001:db8::ff-2001:db8::1", "range end before start"},
        {"2001:db8::1-ff", "IPv6 range needs a full IPv6 end"},
        {"2001:db8::1-", "IPv6 range needs a full IPv6 end"},
        {"2001:db8::1 - 192.0.2.1", "range mixes IPv4 and IPv6"},
        {"10.0.0.0 - 10::1", "range mixes IPv4 and IPv6"},
        {"2001:db8::1,192.0.2.1,XX", "range mixes IPv4 and IPv6"},
        {"192.0.2.1,2001:db8::1", "range mixes IPv4 and IPv6"},
        {"2001:db8::ff,2001:db8::1", "range end before start"},
        {"2001:db8::,2001:db8::ff:,XX", "malformed IPv6 address"},
        {"\"2001:db8::,2001:db8::ff", "unterminated quote"},
    };
    for (const Rejected &c : cases) {
        ListEntry entry;
        const char *reason = NULL;
        EXPECT_EQ(-1, parse(c.line, &entry, &reason)) << c.line;
        EXPECT_STREQ(c.reason, reason) << c.line;
    }
}

// The IPv6 reader against the C library's: a seeded stream of tokens made of hex
// digits, colons and dots, mostly mutated valid addresses, must be accepted exactly
// when inet_pton accepts it, as the same address.
TEST(ParseListLine, IPv6TextAsTheCLibraryReadsIt) {
    // A fixed seed makes every run test the same 200000 tokens, so a failure reported for one
    // token can be reproduced.
    std::mt19937 rng(11);
    const char alphabet[] = "0123456789abcdefABCDEF:.";
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 200000; i++) {
        unsigned char bytes[16];
        // Each byte is non-zero with a chance of 1 in 4, so most addresses have zero groups and
        // runs of them, and the C library's text often uses ::.
        for (unsigned char &b : bytes)
            b = rng() % 4 == 0 ? (unsigned char)rng() : 0;
        // One address in eight is put in ::ffff:0:0/96 form, which the C library writes with a
        // dotted IPv4 tail, so the parser's dotted-tail reading is exercised as well.
        if (rng() % 8 == 0) {
            memset(bytes, 0, 10);
            bytes[10] = bytes[11] = 0xff;
        }
        char text[64];
        ASSERT_NE(nullptr, inet_ntop(AF_INET6, bytes, text, sizeof text));
        std::string token = text;
        // Zero to three edits, each replacing, inserting or deleting one character at a random
        // place; the empty check keeps rng() % token.size() from dividing by zero once deletions
        // have emptied a short token such as "::".
        for (int m = rng() % 4; m > 0 && !token.empty(); m--) {
            size_t at = rng() % token.size();
            // sizeof alphabet counts the terminating NUL, so subtracting one keeps it out of the
            // draws.
            char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 3) {
            case 0:
                token[at] = c;
                break;
            case 1:
                token.insert(at, 1, c);
                break;
            default:
                token.erase(at, 1);
            }
        }
        // Only tokens that the list reads as IPv6 text: a colon after the leading hex
        // digits, and not a setting line's single leading colon.
        size_t hex = token.find_first_not_of("0123456789abcdefABCDEF");
        // hex is the index of the first non-hex character. Skipped are empty or all-hex tokens
        // (npos), tokens whose leading hex run ends at something other than a colon, and tokens
        // with one leading colon, which the list reads as a setting line. So "::1" and "a:b::" are
        // kept, while ":1::" and "1.2::" are not.
        if (hex == std::string::npos || token[hex] != ':' ||
            (hex == 0 && token.compare(0, 2, "::") != 0))
            continue;
        unsigned char want[16];
        // The parser must agree with inet_pton both ways: 1 exactly when the C library accepts,
        // otherwise -1 and never 0, as every kept token is IPv6 text rather than a blank or
        // setting line.
        int libc = inet_pton(AF_INET6, token.c_str(), want);
        ListEntry entry = {0, 0, 0, 0, 0, 0};
        const char *reason = NULL;
        int r = parse(token, &entry, &reason);
        ASSERT_EQ(libc == 1 ? 1 : -1, r) << token << ": " << (reason ? reason : "");
        if (r != 1) {
            rejected++;
            continue;
        }
        accepted++;
        // An accepted token is one address: IPv6 family, the same address the C library read, and
        // a range whose first equals its last.
        ASSERT_EQ(6, entry.family) << token;
        ASSERT_EQ(text6(addr6FromBytes(want)), text6(entry.first6)) << token;
        ASSERT_TRUE(entry.first6 == entry.last6) << token;
    }
    // Both answers must have been met many times for the comparison to mean anything.
    EXPECT_GT(accepted, 10000);
    EXPECT_GT(rejected, 10000);
}

TEST(ParseListLine, JsonLinesOfTheDropLists) {
    struct Json {
        const char *line;
        int result;
        // first and last are read only for result 1, and left NULL otherwise.
        const char *first; // for result 1
        const char *last;
    } cases[] = {
        {"{\"cidr\":\"1.10.16.0/20\",\"sblid\":\"SBL256894\",\"rir\":\"apnic\"}", 1, "1.10.16.0",
         "1.10.31.255"},
        {"{\"cidr\":\"2001:db8::/32\",\"sblid\":\"SBL000000\",\"rir\":\"ripencc\"}", 1,
         "2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"  { \"sblid\" : \"x\" ,\"cidr\" : \"192.0.2.0/24\" }  \r", 1, "192.0.2.0", "192.0.2.255"},
        // comment characters inside strings are text
        {"{\"cidr\":\"192.0.2.0/24\",\"note\":\"a;b#c\"}", 1, "192.0.2.0", "192.0.2.255"},
        // escapes are decoded in names and values
        {"{\"c\\u0069dr\":\"\\u0031\\u00392.0.2.7\"}", 1, "192.0.2.7", "192.0.2.7"},
        {"{\"cidr\":\"192.0.2.7\",\"more\":{\"list\":[1,-2.5e+3,true,false,null,\"\\ud83d\\ude00\"]"
         "}}",
         1, "192.0.2.7", "192.0.2.7"},
        // the closing metadata record, and other objects without "cidr"
        {"{\"type\":\"metadata\",\"timestamp\":1700000000,\"size\":1234,\"records\":1234,"
         "\"copyright\":\"(c) 2025 The Spamhaus Project SLU\","
         "\"terms\":\"https://www.spamhaus.org/drop/terms/\"}",
         0, NULL, NULL},
        {"{}", 0, NULL, NULL},
        {"{\"CIDR\":\"192.0.2.7\"}", 0, NULL, NULL},
        {"{\"nested\":{\"cidr\":\"192.0.2.7\"}}", 0, NULL, NULL},
    };
    for (const Json &c : cases) {
        ListEntry entry = {0, 0, 7, 0, 0, 0};
        const char *reason = NULL;
        ASSERT_EQ(c.result, parse(c.line, &entry, &reason))
            << c.line << ": " << (reason ? reason : "");
        if (c.result != 1)
            continue;
        // Every accepted JSON line here must yield exclude 0, as the JSON form has no '!' marker.
        EXPECT_EQ(0, entry.exclude) << c.line;
        // The expected family follows from the expected text: a colon means IPv6, compared as
        // canonical text; otherwise IPv4, compared as integers.
        if (strchr(c.first, ':') != NULL) {
            EXPECT_EQ(6, entry.family) << c.line;
            EXPECT_EQ(text6(addr6Of(c.first)), text6(entry.first6)) << c.line;
            EXPECT_EQ(text6(addr6Of(c.last)), text6(entry.last6)) << c.line;
        } else {
            EXPECT_EQ(4, entry.family) << c.line;
            EXPECT_EQ(addrOf(c.first), entry.first) << c.line;
            EXPECT_EQ(addrOf(c.last), entry.last) << c.line;
        }
    }
}

// Each malformed line is refused with a reason naming the first fault met. A well-formed object
// still fails when its cidr member is not a string, appears twice, or is not exactly an address or
// block: blanks, trailing text and an out-of-range prefix inside the string are all refused. A
// line that is no object, such as an array or a bare string, is read as an ordinary line, hence
// "not an address".
TEST(ParseListLine, MalformedJsonLinesSayWhy) {
    // An object holding 40 nested arrays, 41 levels counting the object, passes the parser's
    // nesting limit and is refused as nested too deeply.
    std::string deep = "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}";
    struct Rejected {
        std::string line;
        const char *reason;
    } cases[] = {
        {"{\"cidr\":\"192.0.2.0/24\"", "malformed JSON: expected a comma or a closing bracket"},
        {"{\"cidr\":\"192.0.2.0/24\",}", "malformed JSON: expected a member name"},
        {"{'cidr':'192.0.2.7'}", "malformed JSON: expected a member name"},
        {"{", "malformed JSON: expected a member name"},
        {"{\"a\"}", "malformed JSON: expected a colon"},
        {"{\"a\":}", "malformed JSON: unexpected character"},
        {"{\"a\":tru}", "malformed JSON: unexpected character"},
        {"{\"a\":01}", "malformed JSON: expected a comma or a closing bracket"},
        {"{\"a\":1.}", "malformed JSON: bad number"},
        {"{\"a\":-}", "malformed JSON: bad number"},
        {"{\"a\":1e}", "malformed JSON: bad number"},
        {"{\"a\":\"\\x\"}", "malformed JSON: bad escape"},
        {"{\"a\":\"\\u12g4\"}", "malformed JSON: bad \\u escape"},
        {"{\"a\":\"\\ud800\"}", "malformed JSON: lone surrogate"},
        {"{\"a\":\"\\udc00\"}", "malformed JSON: lone surrogate"},
        {"{\"a\":\"tab\there\"}", "malformed JSON: control character in a string"},
        {"{\"a\":\"open}", "malformed JSON: unterminated string"},
        {"{\"a\":[1,2}", "malformed JSON: expected a comma or a closing bracket"},
        {deep, "malformed JSON: nested too deeply"},
        {"{\"cidr\":\"192.0.2.0/24\"} x", "text after the JSON object"},
        {"{\"cidr\":\"192.0.2.0/24\"}{}", "text after the JSON object"},
        {"{\"cidr\":192}", "JSON cidr field is not a string"},
        {"{\"cidr\":null}", "JSON cidr field is not a string"},
        {"{\"cidr\":\"192.0.2.0/24\",\"cidr\":\"10.0.0.0/8\"}", "JSON object with two cidr fields"},
        {"{\"cidr\":\"example.org\"}", "JSON cidr field is not an address or CIDR block"},
        {"{\"cidr\":\"\"}", "JSON cidr field is not an address or CIDR block"},
        {"{\"cidr\":\"10.0.0.0 /8\"}", "JSON cidr field is not an address or CIDR block"},
        {"{\"cidr\":\"192.0.2.0/24 x\"}", "JSON cidr field is not an address or CIDR block"},
        {"{\"cidr\":\"192.0.2.0/33\"}", "JSON cidr field is not an address or CIDR block"},
        {"{\"cidr\":\"2001:db8::/32,x\"}", "JSON cidr field is not an address or CIDR block"},
        // a line that is no JSON object is not an entry either
        {"[{\"cidr\":\"192.0.2.7\"}]", "not an address"},
        {"\"cidr\"", "not an address"},
    };
    for (const Rejected &c : cases) {
        ListEntry entry;
        const char *reason = NULL;
        EXPECT_EQ(-1, parse(c.line, &entry, &reason)) << c.line;
        EXPECT_STREQ(c.reason, reason) << c.line;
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
    // A single leading colon makes a setting line, even with nothing after it, so both return 0.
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

    // Six bytes are "10.1.2", a partial address, so the last octet spans 0 to 255.
    ASSERT_EQ(1, parseListLine(buffer, 6, &entry, &reason));
    EXPECT_EQ(addrOf("10.1.2.0"), entry.first);
    EXPECT_EQ(addrOf("10.1.2.255"), entry.last);

    // Exactly one full-length buffer with no terminator behind it.
    char *heap = new char[7];
    // A heap block of exactly seven bytes with no NUL, so any read past the length falls outside
    // the allocation, where a memory checker such as AddressSanitizer reports it.
    memcpy(heap, "1.2.3.4", 7);
    ASSERT_EQ(1, parseListLine(heap, 7, &entry, &reason));
    EXPECT_EQ(addrOf("1.2.3.4"), entry.first);
    delete[] heap;
}

// Only a carriage return right at the end of the line is a line-end artefact.
TEST(ParseListLine, CarriageReturnOnlyAtTheEnd) {
    ListEntry entry;
    const char *reason = NULL;
    // A carriage return after a comment is still dropped, but of "\r\r" only the last is, and the
    // one left over is text after the entry, so that line is refused.
    EXPECT_EQ(1, parse("192.0.2.0/24 ; note\r", &entry, &reason));
    EXPECT_EQ(-1, parse("192.0.2.0/24\r\r", &entry, &reason));
}

// What a reader handed on: "number:text" per line, "number!text" for an overlong one;
// it stops at the line stopAt.
struct Taken {
    // Each line handed on, prefixed with its number and ':' or, when the reader marked it
    // overlong, '!'.
    std::vector<std::string> lines;
    // 0 never matches, since line numbers start at 1, so by default the reading goes to the end.
    unsigned long stopAt = 0;
};

// The reader's callback: records the line, then returns -1 at stopAt, which ends the reading, or 0
// to go on.
int takeInto(void *arg, unsigned long lineNo, const char *text, size_t len, int overlong) {
    Taken *taken = (Taken *)arg;
    taken->lines.push_back(std::to_string(lineNo) + (overlong ? "!" : ":") +
                           std::string(text, len));
    return lineNo == taken->stopAt ? -1 : 0;
}

typedef std::vector<std::string> Lines;

// Feeds the pieces in order, then finishes; the answers of the last feed and of finish.
Taken feedPieces(const Lines &pieces, unsigned long stopAt, int *fed, int *finished) {
    Taken taken;
    taken.stopAt = stopAt;
    ListReader reader;
    startListReader(&reader, takeInto, &taken);
    *fed = 0;
    *finished = 0;
    for (const std::string &piece : pieces) {
        *fed = feedListReader(&reader, piece.data(), piece.size());
        // After a non-zero answer the remaining pieces are not fed and finish is not called, so
        // *finished stays 0; a stop at a last line without line feed happens only inside finish,
        // which then returns -1.
        if (*fed != 0)
            return taken;
    }
    *finished = finishListReader(&reader);
    return taken;
}

// A line split over pieces is joined, a last line without line feed is handed on by finish, empty
// lines are counted but a final line feed starts no further line, and carriage returns and NULs
// are passed on as part of the line.
TEST(ListReader, LinesWhateverThePieces) {
    struct Case {
        const char *what;
        Lines pieces;
        Lines lines;
    } cases[] = {
        {"nothing", {}, {}},
        {"an empty piece", {""}, {}},
        {"one line", {"10.0.0.1\n"}, {"1:10.0.0.1"}},
        {"no line feed at the end", {"a\nb"}, {"1:a", "2:b"}},
        {"empty lines count", {"\n\na\n\n"}, {"1:", "2:", "3:a", "4:"}},
        {"a line over three pieces", {"10.", "0.0", ".1\nx\n"}, {"1:10.0.0.1", "2:x"}},
        {"a piece ending at the line feed", {"a\n", "b\n"}, {"1:a", "2:b"}},
        {"a piece that is only the line feed", {"a", "\n", "b"}, {"1:a", "2:b"}},
        {"carriage returns and NULs are the line's",
         {std::string("a\r\nb\0c\n", 7)},
         {"1:a\r", std::string("2:b\0c", 5)}},
        {"byte by byte", {"a", "b", "\n", "\n", "c"}, {"1:ab", "2:", "3:c"}},
    };
    for (const Case &c : cases) {
        int fed, finished;
        Taken taken = feedPieces(c.pieces, 0, &fed, &finished);
        EXPECT_EQ(fed, 0) << c.what;
        EXPECT_EQ(finished, 0) << c.what;
        EXPECT_EQ(taken.lines, c.lines) << c.what;
    }
}

// A line that take refuses ends the reading: nothing after it is handed on, from the
// same piece, from later ones or at the finish.
TEST(ListReader, StopsWhereTakeSaysSo) {
    struct Case {
        const char *what;
        Lines pieces;
        unsigned long stopAt;
        Lines lines;
        int fed;
        int finished;
    } cases[] = {
        {"in the middle of a piece", {"a\nb\nc\n", "d\n"}, 2, {"1:a", "2:b"}, -1, 0},
        {"at a line carried over", {"a\nb", "b\nc\n"}, 2, {"1:a", "2:bb"}, -1, 0},
        {"at the last line without a line feed", {"a\nb"}, 2, {"1:a", "2:b"}, 0, -1},
    };
    for (const Case &c : cases) {
        int fed, finished;
        Taken taken = feedPieces(c.pieces, c.stopAt, &fed, &finished);
        EXPECT_EQ(taken.lines, c.lines) << c.what;
        EXPECT_EQ(fed, c.fed) << c.what;
        EXPECT_EQ(finished, c.finished) << c.what;
    }
}

// A line longer than the cap is handed on once, marked, with what was read of it up
// to the piece that passed the cap (at most 80 bytes of that piece); the rest of it is
// skipped, and the next line keeps its number.
TEST(ListReader, LinesPastTheCap) {
    // full is exactly listLineCap bytes and is handed on whole; over is one byte more, the
    // shortest overlong line. In the later-piece case the first piece's bytes are kept because
    // they had not passed the cap, and "yz" is all the passing piece adds, under 80 bytes.
    const std::string full(listLineCap, 'x');
    const std::string over(listLineCap + 1, 'x');
    struct Case {
        const char *what;
        Lines pieces;
        Lines lines;
    } cases[] = {
        {"a line of the cap's length", {full + "\nok\n"}, {"1:" + full, "2:ok"}},
        {"one byte more, in one piece", {over + "\nok\n"}, {"1!" + full.substr(0, 80), "2:ok"}},
        {"passed in a later piece", {full, "yz\nok"}, {"1!" + full + "yz", "2:ok"}},
        {"the rest skipped over pieces",
         {over, "xxx", "x\nok"},
         {"1!" + full.substr(0, 80), "2:ok"}},
        {"no line feed after it", {over}, {"1!" + full.substr(0, 80)}},
    };
    for (const Case &c : cases) {
        int fed, finished;
        Taken taken = feedPieces(c.pieces, 0, &fed, &finished);
        EXPECT_EQ(fed, 0) << c.what;
        EXPECT_EQ(finished, 0) << c.what;
        // ASSERT on the count first, so the indexing below cannot run past taken.lines.
        ASSERT_EQ(taken.lines.size(), c.lines.size()) << c.what;
        // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure prints the line's first 12 bytes
        // and its size instead of two lines of cap length.
        for (size_t i = 0; i < c.lines.size(); i++)
            EXPECT_TRUE(taken.lines[i] == c.lines[i])
                << c.what << ": line " << i + 1 << " begins " << taken.lines[i].substr(0, 12)
                << " and has " << taken.lines[i].size() << " bytes";
    }
}

// readListLines over a file: the lines, a stop, and a read that fails.
TEST(ListReader, ReadsADescriptorToItsEnd) {
    char path[] = "/tmp/kelvarn-list-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Unlinked at once: the file exists only while fd is open, so nothing stays behind whatever
    // the test's outcome.
    unlink(path);
    // More than one read (of 1 MiB), so that a line is carried from one read into the
    // next: lines of 1000 bytes, then one across the boundary, then two without.
    Lines want;
    std::string text;
    // Lines of 1001 bytes with their line feed while another still fits below 1 MiB: 1047 lines,
    // 1048047 bytes. The 'y' line then runs from there to byte 1049047, across the 1048576 bytes
    // of the first read.
    while (text.size() + 1001 < (1 << 20)) {
        text += std::string(1000, 'x') + "\n";
        want.push_back(std::to_string(want.size() + 1) + ":" + std::string(1000, 'x'));
    }
    for (std::string line :
         {std::string(1000, 'y'), std::string("10.0.0.1"), std::string("10.0.0.2")}) {
        text += line + "\n";
        want.push_back(std::to_string(want.size() + 1) + ":" + line);
    }
    text.pop_back();
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());

    Taken taken;
    // Preset to -1, so the check below sees readListLines set it to 0 on success.
    int readError = -1;
    // The write left the offset at the end of the file; reading must start from its first byte.
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(readListLines(fd, takeInto, &taken, &readError), 0);
    EXPECT_EQ(readError, 0);
    EXPECT_TRUE(taken.lines == want) << taken.lines.size() << " lines, not " << want.size();

    Taken stopped;
    stopped.stopAt = 2;
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    // A stop by the callback returns -1 just as a failed read does; readError staying 0 is what
    // tells the two apart.
    EXPECT_EQ(readListLines(fd, takeInto, &stopped, &readError), -1);
    EXPECT_EQ(readError, 0) << "a stop is no read error";
    EXPECT_EQ(stopped.lines.size(), 2u);
    close(fd);

    // A descriptor open for writing only cannot be read.
    int writeOnly = open("/dev/null", O_WRONLY);
    ASSERT_GE(writeOnly, 0);
    Taken none;
    // read on a descriptor opened with O_WRONLY fails with EBADF; readListLines returns -1, puts
    // that errno in readError and hands on no line.
    EXPECT_EQ(readListLines(writeOnly, takeInto, &none, &readError), -1);
    EXPECT_EQ(readError, EBADF);
    EXPECT_TRUE(none.lines.empty());
    close(writeOnly);
}

} // namespace
