// SPDX-License-Identifier: Apache-2.0
// tls_peer.cpp - a Linux program beside the Wine tests: the TLS test
// server of the Linux suites (tests/support/tls_test_server.cpp), one per
// request on a plain control port, so that the Windows tests reach a TLS
// server made with OpenSSL on the loopback.
//
//   tls_peer start FILE   makes the test certificates (and client.pfx,
//                         the client's for a Windows store), listens, writes
//                         "PORT CERTIFICATE-DIRECTORY" to FILE, and goes
//                         on in the background (until stopped, or ten
//                         idle minutes);
//   tls_peer stop FILE    stops the one that FILE names.
//
// Built with the build host's compiler by the cross tree
// (tests/windows/CMakeLists.txt).  The control protocol, one connection
// per TLS server:
//   -> serve CERT [OPTION=VALUE ...]\n     (texts in hexadecimal)
//   <- port N\n                            (the TLS server is listening)
//   <- done handshake=0|1 updated=0|1 sni=HEX received=HEX error=HEX
//           resumed=[01]*\n                (one digit per connection served)
//   -> quit\n                              (ends the program)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "tls_test_server.h"

namespace tavtest {

// The frame of the protocol, as the Linux suites' fake_platform.cpp has it
// (not linked here: this program needs nothing of the library).
std::string Frame(const std::string &body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string f;
    f += static_cast<char>((n >> 24) & 0xFF);
    f += static_cast<char>((n >> 16) & 0xFF);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>(n & 0xFF);
    return f + body;
}

}  // namespace tavtest

namespace {

std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Unhex(const std::string &text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

bool ReadLine(int fd, std::string *line) {
    line->clear();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return true;
        *line += c;
        if (line->size() > (1u << 20)) return false;
    }
    return false;
}

void SendText(int fd, const std::string &text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

std::atomic<bool> g_quit{false};

// client.pfx beside client.pem: the client certificate and its key for a
// Windows store, under an empty password.
bool WriteClientPfx(const tavtest::TestCertificates &certs) {
    FILE *f = fopen(certs.Path("client.pem").c_str(), "r");
    X509 *cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    f = fopen(certs.Key("client.pem").c_str(), "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    PKCS12 *p12 = cert && key
                      ? PKCS12_create("", "TAV test client", key, cert, nullptr, 0, 0, 0, 0, 0)
                      : nullptr;
    f = p12 ? fopen(certs.Path("client.pfx").c_str(), "wb") : nullptr;
    bool ok = f && i2d_PKCS12_fp(f, p12) == 1;
    if (f) fclose(f);
    PKCS12_free(p12);
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}

void Serve(int fd, const tavtest::TestCertificates *certs) {
    std::string line;
    if (!ReadLine(fd, &line)) {
        ::close(fd);
        return;
    }
    std::istringstream words(line);
    std::string command, cert;
    words >> command;
    if (command == "quit") {
        g_quit = true;
        ::close(fd);
        return;
    }
    words >> cert;
    if (command != "serve" || cert.empty()) {
        SendText(fd, "error unknown request\n");
        ::close(fd);
        return;
    }
    tavtest::TlsServerOptions o;
    o.cert = certs->Path(cert);
    o.key = certs->Key(cert);
    std::string option;
    try {
        while (words >> option) {
            size_t eq = option.find('=');
            std::string name = option.substr(0, eq);
            std::string value = eq == std::string::npos ? "1" : option.substr(eq + 1);
            if (name == "clientCa") o.clientCa = certs->Path(Unhex(value));
            else if (name == "tls12Only") o.tls12Only = value == "1";
            else if (name == "renegotiate") o.renegotiate = value == "1";
            else if (name == "keyUpdate") o.keyUpdate = value == "1";
            else if (name == "replyBody") o.replyBody = Unhex(value);
            else if (name == "piece") o.replyPieces.push_back(Unhex(value));
            else if (name == "piecesOnly") o.piecesOnly = value == "1";
            else if (name == "pauseMs") o.pauseMs = std::stoi(value);
            else if (name == "closeAfterReply") o.closeAfterReply = value == "1";
            else if (name == "pieceSize") o.pieceSize = std::stoi(value);
            else if (name == "cutReplyAfter") o.cutReplyAfter = std::stol(value);
            else if (name == "closeOnHandshakeFailure") o.closeOnHandshakeFailure = value == "1";
            else if (name == "oversizeRecord") o.oversizeRecord = value == "1";
            else if (name == "connections") o.connections = std::stoi(value);
            else throw std::runtime_error("unknown option " + name);
        }
        tavtest::TlsServer server(o);
        SendText(fd, "port " + std::to_string(server.port()) + "\n");
        server.Join();
        std::string resumed;
        for (bool r : server.resumed()) resumed += r ? '1' : '0';
        SendText(fd, std::string("done handshake=") + (server.handshakeDone() ? "1" : "0") +
                         " updated=" + (server.sessionUpdated() ? "1" : "0") + " sni=" +
                         Hex(server.serverName()) + " received=" + Hex(server.received()) +
                         " error=" + Hex(server.handshakeError()) + " resumed=" + resumed + "\n");
    } catch (const std::exception &e) {
        SendText(fd, std::string("error ") + e.what() + "\n");
    }
    ::close(fd);
}

int Start(const char *file) {
    signal(SIGPIPE, SIG_IGN);
    unlink(file);  // left by a run that was killed
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 64) != 0) {
        perror("tls_peer: listen");
        return 1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);

    // The child serves; the parent returns once the file is written, so
    // that the fixture's next step finds it.
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
        int status = 0;
        for (int i = 0; i < 600; ++i) {
            std::ifstream in(file);
            std::string port;
            if (in >> port) return 0;
            if (waitpid(child, &status, WNOHANG) == child) return 1;
            usleep(50 * 1000);
        }
        return 1;
    }
    setsid();
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) ::close(null);
    tavtest::TestCertificates certs(true);
    if (!WriteClientPfx(certs)) return 1;
    {
        std::string temporary = std::string(file) + ".new";
        std::ofstream out(temporary);
        out << ntohs(sa.sin_port) << " " << certs.Path("") << "\n";
        out.close();
        if (rename(temporary.c_str(), file) != 0) return 1;
    }
    int idle = 0;
    while (!g_quit && idle < 10 * 60 * 10) {
        pollfd pfd{listener, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) {
            ++idle;
            continue;
        }
        idle = 0;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(Serve, fd, &certs).detach();
    }
    // The servers still running end by their own guard; the certificates'
    // directory goes with this program.
    unlink(file);
    return 0;
}

int Stop(const char *file) {
    std::ifstream in(file);
    int port = 0;
    if (!(in >> port)) return 0;  // none running
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) SendText(fd, "quit\n");
    ::close(fd);
    for (int i = 0; i < 100 && access(file, F_OK) == 0; ++i) usleep(50 * 1000);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "start") == 0) return Start(argv[2]);
    if (argc == 3 && strcmp(argv[1], "stop") == 0) return Stop(argv[2]);
    fprintf(stderr, "usage: tls_peer start|stop FILE\n");
    return 2;
}
