// Tests of writing address text: dotted IPv4, and IPv6 in its canonical form, which
// must read back to the same address and agree with the C library's text.
#include "addrtext.h"

#include <arpa/inet.h>
#include <string.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

std::string text6(Addr6 a) {
    char buf[48];
    formatAddress6(a, buf);
    return buf;
}

TEST(FormatAddress6, CanonicalText) {
    const char *cases[][2] = {
        {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, // one zero group stays
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longest run
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // the first of equal runs
        {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
        {"0:0:0:0:0:0:0:0", "::"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"0:0:1:0:0:0:0:0", "0:0:1::"},
        {"ABCD:EF01::", "abcd:ef01::"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::ffff:c000:0201", "::ffff:192.0.2.1"}, // IPv4-mapped: dotted
        {"::ffff:0:0", "::ffff:0.0.0.0"},
        {"64:ff9b::c000:201", "64:ff9b::c000:201"},
        {"::c000:201", "::c000:201"},
        {"0:0:0:0:0:ffff:0:1", "::ffff:0.0.0.1"},
        {"1:0:0:0:0:ffff:0:1", "1::ffff:0:1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c[1], text6(addr6(c[0]))) << c[0];
}

// Outside ::/96, where the C library writes IPv4-compatible addresses dotted, the
// canonical text is what inet_ntop writes, and it reads back to the same address.
TEST(FormatAddress6, AgreesWithTheCLibrary) {
    std::mt19937 rng(6);
    for (int i = 0; i < 100000; i++) {
        unsigned char bytes[16];
        for (int g = 0; g < 8; g++) {
            unsigned v = rng() % 3 == 0 ? 0 : rng() % 5 == 0 ? 0xffff : rng() & 0xffff;
            bytes[2 * g] = (unsigned char)(v >> 8);
            bytes[2 * g + 1] = (unsigned char)v;
        }
        std::string mine = text6(addr6FromBytes(bytes));
        unsigned char back[16];
        ASSERT_EQ(1, inet_pton(AF_INET6, mine.c_str(), back)) << mine;
        ASSERT_EQ(0, memcmp(bytes, back, 16)) << mine;
        int compatible = 1;
        for (int b = 0; b < 12; b++)
            compatible = compatible && bytes[b] == 0;
        if (compatible)
            continue;
        char libc[64];
        ASSERT_NE(nullptr, inet_ntop(AF_INET6, bytes, libc, sizeof libc));
        ASSERT_EQ(std::string(libc), mine);
    }
}

TEST(FormatAddress, DottedText) {
    char buf[16];
    formatAddress(0, buf);
    EXPECT_STREQ("0.0.0.0", buf);
    formatAddress(0xffffffffu, buf);
    EXPECT_STREQ("255.255.255.255", buf);
    formatAddress(0x0a010203u, buf);
    EXPECT_STREQ("10.1.2.3", buf);
}

} // namespace
