// SPDX-License-Identifier: Apache-2.0
// passthrough.cpp - PEM framing, base64, the DER walk to a certificate's
// notAfter, and the store look-up of the pass-through mode.
#include "passthrough.h"

#include <string.h>
#include <time.h>

#include "store/store.h"

namespace skscript {

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// One DER element: its tag, and where its content lies.
struct Element {
    unsigned char tag;
    size_t contentStart, contentLength, end;
};

bool ReadElement(const unsigned char *der, size_t limit, size_t at, Element *e) {
    if (at + 2 > limit) return false;
    e->tag = der[at];
    size_t len = der[at + 1];
    size_t pos = at + 2;
    if (len & 0x80) {
        size_t octets = len & 0x7F;
        if (octets == 0 || octets > 4 || pos + octets > limit) return false;
        len = 0;
        for (size_t i = 0; i < octets; ++i) len = (len << 8) | der[pos++];
    }
    if (len > limit - pos) return false;
    e->contentStart = pos;
    e->contentLength = len;
    e->end = pos + len;
    return true;
}

bool Digits(const unsigned char *p, size_t n, int *value) {
    *value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        *value = *value * 10 + (p[i] - '0');
    }
    return true;
}

// timegm without the extension: days from civil.
long long UtcSeconds(int y, int m, int d, int hh, int mm, int ss) {
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (era * 146097 + doe - 719468) * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace

bool PemDecode(const char *pem, std::vector<unsigned char> *der) {
    der->clear();
    if (!pem) return false;
    const char *begin = strstr(pem, "-----BEGIN ");
    if (!begin) return false;
    const char *bodyStart = strstr(begin + 11, "-----");
    if (!bodyStart) return false;
    bodyStart += 5;
    const char *endMark = strstr(bodyStart, "-----END ");
    if (!endMark) return false;
    unsigned buffer = 0;
    int bits = 0;
    bool padding = false;
    for (const char *p = bodyStart; p < endMark; ++p) {
        if (*p == '\r' || *p == '\n' || *p == ' ' || *p == '\t') continue;
        if (*p == '=') {
            padding = true;
            continue;
        }
        int v = Base64Value(*p);
        if (v < 0 || padding) return false;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            der->push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
        }
    }
    return !der->empty();
}

std::string PemEncode(const unsigned char *der, size_t count) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // An EncryptedPrivateKeyInfo starts SEQUENCE { SEQUENCE { OID ...
    // a certificate SEQUENCE { SEQUENCE { [0] version or INTEGER ...
    const char *label = "CERTIFICATE";
    Element outer, inner;
    if (ReadElement(der, count, 0, &outer) && outer.tag == 0x30 &&
        ReadElement(der, count, outer.contentStart, &inner) && inner.tag == 0x30 &&
        inner.contentStart < count && der[inner.contentStart] == 0x06) {
        label = "ENCRYPTED PRIVATE KEY";
    }
    std::string b64;
    for (size_t i = 0; i < count; i += 3) {
        unsigned v = static_cast<unsigned>(der[i]) << 16;
        if (i + 1 < count) v |= static_cast<unsigned>(der[i + 1]) << 8;
        if (i + 2 < count) v |= der[i + 2];
        b64 += kAlphabet[(v >> 18) & 63];
        b64 += kAlphabet[(v >> 12) & 63];
        b64 += i + 1 < count ? kAlphabet[(v >> 6) & 63] : '=';
        b64 += i + 2 < count ? kAlphabet[v & 63] : '=';
    }
    std::string pem = std::string("-----BEGIN ") + label + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    return pem + "-----END " + label + "-----\n";
}

bool ReadNotAfter(const unsigned char *der, size_t count, std::string *validTo) {
    // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version?,
    // serialNumber, signature, issuer, validity SEQUENCE { notBefore,
    // notAfter } ...
    Element cert, tbs, e;
    if (!ReadElement(der, count, 0, &cert) || cert.tag != 0x30) return false;
    if (!ReadElement(der, cert.end, cert.contentStart, &tbs) || tbs.tag != 0x30) return false;
    size_t at = tbs.contentStart;
    if (!ReadElement(der, tbs.end, at, &e)) return false;
    if (e.tag == 0xA0) at = e.end;          // version
    for (int skip = 0; skip < 3; ++skip) {  // serial, signature, issuer
        if (!ReadElement(der, tbs.end, at, &e)) return false;
        at = e.end;
    }
    Element validity, notBefore, notAfter;
    if (!ReadElement(der, tbs.end, at, &validity) || validity.tag != 0x30) return false;
    if (!ReadElement(der, validity.end, validity.contentStart, &notBefore)) return false;
    if (!ReadElement(der, validity.end, notBefore.end, &notAfter)) return false;
    const unsigned char *t = der + notAfter.contentStart;
    int y, mo, d, h, mi, s;
    size_t yearDigits = notAfter.tag == 0x17 ? 2 : notAfter.tag == 0x18 ? 4 : 0;
    if (yearDigits == 0 || notAfter.contentLength != yearDigits + 11) return false;
    if (!Digits(t, yearDigits, &y) || !Digits(t + yearDigits, 2, &mo) ||
        !Digits(t + yearDigits + 2, 2, &d) || !Digits(t + yearDigits + 4, 2, &h) ||
        !Digits(t + yearDigits + 6, 2, &mi) || !Digits(t + yearDigits + 8, 2, &s)) {
        return false;
    }
    if (yearDigits == 2) y += y < 50 ? 2000 : 1900;
    time_t utc = static_cast<time_t>(UtcSeconds(y, mo, d, h, mi, s));
    tm local;
#if defined(_WIN32)
    if (localtime_s(&local, &utc) != 0) return false;
#else
    if (!localtime_r(&utc, &local)) return false;
#endif
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    *validTo = text;
    return true;
}

bool LoadSelectedCertificate(CertSelect *select) {
    if (!tav::IsPlainPathComponent(select->folderName)) return false;
    std::string drive = tav::WindowsDrive();
    std::string folder = select->folderName;
    tav::FileBlock block;
    bool found = false;
    if (tav::IsPerUserStoreOs()) {
        std::string user = tav::CurrentUserName();
        found = tav::ReadWholeFile(
                    tav::FillTemplate(tav::kPerUserCertFileTemplate, drive, user, folder),
                    &block) == 0;
    }
    if (!found) {
        found = tav::ReadWholeFile(tav::FillTemplate(tav::kSharedCertFileTemplate, drive, folder),
                                   &block) == 0;
    }
    if (!found || block.size > sizeof select->certData) return false;
    memcpy(select->certData, block.bytes.get(), block.size);
    select->certDataLen = block.size;
    return true;
}

}  // namespace skscript
