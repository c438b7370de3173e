// SPDX-License-Identifier: Apache-2.0
// english.cpp - one English line per outcome code of the library, keyed by
// the code: the "Meaning" column of docs/outcomes.md, word for word (a test
// holds the two together).  The library's own messages stay what hosts have
// always seen; these say the same for readers of English.
#include "english.h"

namespace tavtool {

namespace {

struct EnglishEntry {
    int code;
    const char *text;
};

const EnglishEntry kEnglish[] = {
    {1001, "Connecting to the TAV server failed."},
    {1002, "The socket layer did not start."},
    {1003, "No socket could be created."},
    {1101, "Sending the data failed."},
    {1102, "Registering the certificate failed."},
    {1103,
     "Fetching the certificate failed; check whether the certificate has expired, or the user ID."},
    {1104, "Writing the private key file failed."},
    {1105, "Writing the certificate file failed."},
    {1106, "Input data error."},
    {1110, "Getting the certificate's private key file failed."},
    {1111, "Getting the server certificate failed."},
    {1113, "The certificate has expired."},
    {1114, "The certificate is valid."},
};

}  // namespace

const char *EnglishMessage(int code) {
    for (const EnglishEntry &e : kEnglish) {
        if (e.code == code) return e.text;
    }
    return nullptr;
}

}  // namespace tavtool
