// english.cpp - one English line per outcome code of the library, keyed by
// the code.  The library's own messages stay what hosts have always seen;
// these say the same for readers of English.
#include "english.h"

namespace tavtool {

namespace {

struct EnglishEntry {
    int code;
    const char *text;
};

const EnglishEntry kEnglish[] = {
    {1001, "could not connect to the certificate server"},
    {1002, "the socket layer could not start (WSAStartup failed)"},
    {1003, "no socket could be created"},
    {1101, "the request could not be sent, or the server did not answer OK"},
    {1102, "the server did not register the certificate"},
    {1103, "no certificate came from the server: check the user ID, and whether the "
           "certificate has expired"},
    {1104, "the private key file could not be written"},
    {1105, "the certificate file could not be written"},
    {1106, "the input is not acceptable (a folder name or password that does not fit, "
           "or no folder named)"},
    {1110, "the certificate's files could not be read from the local store"},
    {1111, "the handshake with the server failed"},
    {1113, "the certificate has expired"},
    {1114, "the certificate is valid"},
};

}  // namespace

const char *EnglishMessage(int code) {
    for (const EnglishEntry &e : kEnglish) {
        if (e.code == code) return e.text;
    }
    return nullptr;
}

}  // namespace tavtool
