// A list cut short in transit must never list more than the whole list: cut at any
// byte, it is refused or lists a part of what the whole lists. The lists are of the
// kinds that are fetched over the network: a DROP-style list, its JSON lines, a bogon
// list of both families, an ASN-country export, a list with a value column and DNS
// zone data. Each is read as a build reads it, through the line reader, with -k's
// skipping of invalid lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addrset.h"
#include "listparse.h"

namespace {

// What a build of a list made: its settled ranges of both families, and its invalid
// lines.
struct Built {
    RangeList v4;
    Range6List v6;
    int invalid = 0;
};

struct Reading {
    AddrSet set;
    int forms;
    int invalid;
};

int takeLine(void *arg, unsigned long, const char *text, size_t len, int flags) {
    Reading *r = (Reading *)arg;
    ListEntry entry;
    const char *why = NULL;
    int forms = r->forms | (flags & listLineUnended ? listUnended : 0);
    int got = (flags & listLineOverlong) ? -1 : parseListLine(text, len, forms, &entry, &why);
    if (got < 0)
        r->invalid++;
    if (got != 1)
        return 0;
    if (entry.family == 6)
        addRange6(r->set, entry.first6, entry.last6, entry.exclude);
    else
        addRange(r->set, entry.first, entry.last, entry.exclude);
    return 0;
}

Built buildOf(const std::string &text, int forms) {
    Reading r;
    r.forms = forms;
    r.invalid = 0;
    ListReader reader;
    startListReader(&reader, takeLine, &r);
    feedListReader(&reader, text.data(), text.size());
    finishListReader(&reader);
    Built b;
    b.v4 = settleSet(r.set);
    b.v6 = settleSet6(r.set);
    b.invalid = r.invalid;
    return b;
}

struct Fixture {
    const char *what;
    std::string text;
    int forms;
};

const Fixture fixtures[] = {
    {"DROP-style list",
     "; Spamhaus DROP List 2026/12/13 - (c) 2026 The Spamhaus Project SLU\n"
     "; Last-Modified: Sat, 12 Dec 2026 10:02:11 GMT\n"
     "1.10.16.0/20 ; SBL256894\n"
     "2.56.192.0/22 ; SBL459831\n"
     "5.134.128.0/19 ; SBL270738\n"
     "31.24.81.0/24 ; SBL637042\n"
     "45.128.232.0/22 ; SBL492871\n"
     "103.77.192.0/22 ; SBL606452\n"
     "192.0.2.128/25 ; SBL000001\n"
     "223.254.0.0/16 ; SBL212803\n",
     0},
    {"DROP JSON lines",
     "{\"cidr\":\"1.10.16.0/20\",\"sblid\":\"SBL256894\",\"rir\":\"apnic\"}\n"
     "{\"cidr\":\"192.0.0.0/24\",\"sblid\":\"SBL000002\",\"rir\":\"arin\"}\n"
     "{\"cidr\":\"2a01:111::/32\",\"sblid\":\"SBL000003\",\"rir\":\"ripencc\"}\n"
     "{\"cidr\":\"2000::/32\",\"sblid\":\"SBL000004\",\"rir\":\"ripencc\"}\n"
     "{\"type\":\"metadata\",\"timestamp\":1765620000,\"size\":4,\"records\":4}\n",
     0},
    {"bogon list",
     "# bogons of both families\n"
     "0.0.0.0/8\n10.0.0.0/8\n100.64.0.0/10\n127.0.0.0/8\n169.254.0.0/16\n172.16.0.0/12\n"
     "192.0.0.0/24\n192.0.2.0/24\n192.168.0.0/16\n198.18.0.0/15\n198.51.100.0/24\n"
     "203.0.113.0/24\n240.0.0.0/4\n"
     "::/8\n100::/64\n2001:2::/48\n2001:db8::/32\nfc00::/7\nfe80::/10\nfec0::/10\nff00::/8\n",
     0},
    {"ASN-country export",
     "1.0.0.0,1.0.0.255,AU\n1.0.1.0,1.0.3.255,CN\n1.0.4.0,1.0.7.255,AU\n"
     "\"16777216\",\"16777471\",\"AU\"\n"
     "2001:200::,2001:200:ffff:ffff:ffff:ffff:ffff:ffff,JP\n"
     "2001:218::,2001:218:3fff:ffff:ffff:ffff:ffff:ffff,JP\n"
     "223.255.252.0 , 223.255.253.255 , CN\n",
     0},
    {"ranges", "192.0.2.10-192.0.2.200\n198.51.100.1 - 198.51.100.254\n2001:db8::a-2001:db8::ff\n",
     0},
    {"value column", "# ipsum\n192.0.2.25\t9\n198.51.100.100\t3\n2001:db8::25\t2\n",
     listFirstField},
    {"DNS zone data",
     "$SOA 3600 ns.example. hostmaster.example. 0 600 300 86400 300\n"
     ":127.0.0.2:Listed\n"
     "10.1.2.3\n192.0.2.128/25 :127.0.0.3:Open proxy\n172.16.5-6\n198.51.100.200:127.0.0.4\n"
     "2001:db8::/48 text\n",
     listZone},
};

// Every cut of every fixture: refused, or a part of the whole.
TEST(ListCut, NeverWidensAtAnyByte) {
    for (const Fixture &f : fixtures) {
        Built whole = buildOf(f.text, f.forms);
        ASSERT_EQ(0, whole.invalid) << f.what;
        ASSERT_FALSE(whole.v4.empty() && whole.v6.empty()) << f.what;
        int refused = 0;
        for (size_t at = 0; at <= f.text.size(); at++) {
            Built cut = buildOf(f.text.substr(0, at), f.forms);
            refused += cut.invalid > 0;
            EXPECT_TRUE(settledWithin(cut.v4, whole.v4))
                << f.what << ", cut after " << at << " bytes";
            EXPECT_TRUE(settledWithin(cut.v6, whole.v6))
                << f.what << ", cut after " << at << " bytes";
        }
        // Cut inside an entry, the list is refused (without -k) rather than read.
        EXPECT_GT(refused, 0) << f.what;
    }
}

// Cuts that name more than the whole line, each refused: as the last line, for want
// of its line feed, and where the bits beyond the length show it, whatever follows.
TEST(ListCut, CutsThatWouldWidenAreRefused) {
    struct Case {
        std::string whole;
        size_t keep; // bytes of the whole line left by the cut
        int forms;
    } cases[] = {
        {"192.0.2.128/25\n", 13, 0}, // 192.0.2.128/2: 192.0.0.0/2 once
        {"192.0.0.0/24\n", 11, 0},   // 192.0.0.0/2: a sound block, far larger
        {"2000::/32\n", 7, 0},       // 2000::/3: all global unicast
        {"2a01:111::/32\n", 12, 0},  // 2a01:111::/3
        {"10.1.2.3\n", 4, listZone}, // 10.1: a /16
        {"10.1.2.3\n", 2, listZone}, // 10: a /8
        {"{\"cidr\":\"10.0.0.0/24\"}\n", 18, 0},
        {"192.0.2.10-192.0.2.20\n", 13, listZone}, // 192.0.2.10-19: a short end
        {"1.0.0.0,1.0.0.255,AU\n", 15, 0},
    };
    for (const Case &c : cases) {
        std::string cut = c.whole.substr(0, c.keep);
        Built last = buildOf(cut, c.forms);
        EXPECT_EQ(1, last.invalid) << cut;
        EXPECT_TRUE(last.v4.empty() && last.v6.empty()) << cut;
        Built whole = buildOf(c.whole, c.forms);
        EXPECT_EQ(0, whole.invalid) << c.whole;
    }
}

} // namespace
