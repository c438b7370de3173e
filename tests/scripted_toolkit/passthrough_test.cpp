// SPDX-License-Identifier: Apache-2.0
// The scripted toolkit's pass-through mode: PEM framing and base64, the
// label chosen by content, and a certificate's notAfter.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "passthrough.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Tlv(unsigned char tag, const Bytes &content) {
    Bytes out{tag};
    if (content.size() < 128) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(content.size() >> 8));
        out.push_back(static_cast<unsigned char>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A certificate's skeleton: enough structure for the walk to notAfter.
Bytes Certificate(unsigned char timeTag, const std::string &notAfter) {
    Bytes tbs = Cat(
        {Tlv(0xA0, Tlv(0x02, {2})), Tlv(0x02, {0x12, 0x34}), Tlv(0x30, {}), Tlv(0x30, {}),
         Tlv(0x30, Cat({Tlv(0x17, Text("260101000000Z")), Tlv(timeTag, Text(notAfter))})),
         Tlv(0x30, Bytes(300, 0x55))});
    return Tlv(0x30, Cat({Tlv(0x30, tbs), Tlv(0x30, {}), Tlv(0x03, {0})}));
}

TEST(PassthroughTest, PemRoundTripsEveryLength) {
    for (size_t n : {1u, 2u, 3u, 47u, 48u, 49u, 1000u}) {
        Bytes der = Tlv(0x30, Bytes(n, static_cast<unsigned char>(n)));
        std::string pem = skscript::PemEncode(der.data(), der.size());
        Bytes back;
        ASSERT_TRUE(skscript::PemDecode(pem.c_str(), &back)) << n;
        EXPECT_EQ(back, der);
        for (size_t at = 0; (at = pem.find('\n', at)) != std::string::npos; ++at) {
            size_t lineStart = pem.rfind('\n', at - 1);
            lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
            EXPECT_LE(at - lineStart, 64u);
        }
    }
}

TEST(PassthroughTest, LabelFollowsTheContent) {
    Bytes key = Tlv(0x30, Cat({Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x83}), Tlv(0x05, {})})),
                               Tlv(0x04, Bytes(40, 1))}));
    EXPECT_EQ(skscript::PemEncode(key.data(), key.size())
                  .rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0),
              0u);
    Bytes cert = Certificate(0x17, "301231235959Z");
    EXPECT_EQ(
        skscript::PemEncode(cert.data(), cert.size()).rfind("-----BEGIN CERTIFICATE-----\n", 0),
        0u);
}

TEST(PassthroughTest, BrokenPemIsRefused) {
    Bytes out;
    const char *bad[] = {
        "",
        "no frame at all",
        "-----BEGIN X-----\nQUJD\n",                     // no end line
        "-----BEGIN X-----\nQU*D\n-----END X-----\n",    // bad base64
        "-----BEGIN X-----\nQQ==QQ\n-----END X-----\n",  // data after padding
        "-----BEGIN X-----\n-----END X-----\n",          // nothing inside
    };
    for (const char *pem : bad) EXPECT_FALSE(skscript::PemDecode(pem, &out)) << pem;
    EXPECT_TRUE(skscript::PemDecode("-----BEGIN X-----\r\nQUJD\r\n-----END X-----\r\n", &out));
    EXPECT_EQ(out, Text("ABC"));
}

TEST(PassthroughTest, NotAfterInLocalTime) {
#if !defined(_WIN32)
    setenv("TZ", "Asia/Seoul", 1);  // UTC+9, no daylight saving
    tzset();
    struct Case {
        unsigned char tag;
        std::string time;
        const char *expected;
    } cases[] = {
        {0x17, "261231200000Z", "2027-01-01 05:00:00"},
        {0x17, "491231235959Z", "2050-01-01 08:59:59"},
        {0x17, "500101000000Z", "1950-01-01 09:00:00"},
        {0x18, "20991231150000Z", "2100-01-01 00:00:00"},
    };
    for (const Case &c : cases) {
        Bytes cert = Certificate(c.tag, c.time);
        std::string validTo;
        ASSERT_TRUE(skscript::ReadNotAfter(cert.data(), cert.size(), &validTo)) << c.time;
        EXPECT_EQ(validTo, c.expected);
    }
    unsetenv("TZ");
    tzset();
#endif
    Bytes cert = Certificate(0x17, "2612312000Z");  // too short
    std::string validTo;
    EXPECT_FALSE(skscript::ReadNotAfter(cert.data(), cert.size(), &validTo));
    for (size_t cut = 0; cut < cert.size(); cut += 7) {
        EXPECT_FALSE(skscript::ReadNotAfter(cert.data(), cut, &validTo)) << cut;
    }
}

}  // namespace
