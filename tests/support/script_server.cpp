// SPDX-License-Identifier: Apache-2.0
// script_server.cpp - the scripted certificate server for socket tests.
#include "script_server.h"

#include <string.h>

#include <chrono>

#include "fake_platform.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
using NativeSocket = SOCKET;
static void CloseNative(NativeSocket s) { closesocket(s); }
static void SleepMs(int ms) { Sleep(static_cast<DWORD>(ms)); }
// Whether the socket has something to accept or read (or was closed),
// looking for at most ms.
static bool WaitReadable(NativeSocket l, int ms) {
    // Winsock ignores select's first argument, hence the 0. The limit is split into seconds and
    // microseconds: 50 ms becomes {0, 50000}. A timeout (0) and an error (-1) both come out as
    // "not readable".
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(l, &readable);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return select(0, &readable, nullptr, nullptr, &tv) > 0;
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using NativeSocket = int;
static void CloseNative(NativeSocket s) { close(s); }
static void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
static bool WaitReadable(NativeSocket l, int ms) {
    pollfd pfd{l, POLLIN, 0};
    // poll also counts a hang-up or an error as an event, so a closed peer reads as ready and the
    // recv that follows reports the close.
    return poll(&pfd, 1, ms) > 0;
}
#endif

namespace tavtest {

ServerStep Answer(const std::string &body) {
    ServerStep step;
    step.pieces.push_back(Frame(body));
    return step;
}

namespace {

// Gives up when the server is being destroyed, so that a client that
// never sends (a test that failed half-way) cannot hold the server up.
bool ReadExactly(NativeSocket s, char *out, size_t n, const std::atomic<bool> &stop) {
    size_t got = 0;
    while (got < n) {
        // Waits in 50 ms slices so that stop is noticed between them. Stop is looked at only when
        // nothing is waiting, so bytes that have already arrived are still read.
        if (!WaitReadable(s, 50)) {
            if (stop) return false;
            continue;
        }
        int r = static_cast<int>(recv(s, out + got, static_cast<int>(n - got), 0));
        // 0 is the peer's close and a negative result an error; either way a partly read frame is
        // given up.
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool SendAll(NativeSocket s, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
#if defined(_WIN32)
        int r = send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
#else
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE
        // could end the whole test process.
        int r = static_cast<int>(send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
#endif
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

// A listening socket on 127.0.0.1 at a port of the system's choice.
NativeSocket Listen(int backlog, int *port) {
#if defined(_WIN32)
    WSADATA data;
    WSAStartup(0x0202, &data);
#endif
    NativeSocket l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(l, backlog);
    // Port 0 made bind pick a free port, so the real number is known only by asking the socket
    // afterwards.
    socklen_t len = sizeof sa;
    getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return l;
}

}  // namespace

ScriptServer::ScriptServer(std::vector<ServerStep> steps) : steps_(std::move(steps)) {
    // The socket listens before the thread starts, so port() is valid and a client can connect as
    // soon as the constructor returns.
    listener_ = static_cast<long long>(Listen(8, &port_));
    thread_ = std::thread([this] { Run(); });
}

ScriptServer::~ScriptServer() {
    // The order matters: the flag ends the waits in Run, the join makes sure the thread has left
    // the listener, and only then is it closed.
    stop_ = true;
    Join();
    if (listener_ >= 0) CloseNative(static_cast<NativeSocket>(listener_));
}

void ScriptServer::Join() {
    // The joinable check lets a test call Join and the destructor call it again. Join does not set
    // stop_, so while steps remain Run keeps waiting for a further connection.
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptServer::Requests() {
    // Returns a copy taken under the lock, since Run may still be adding requests.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ScriptServer::Run() {
    NativeSocket l = static_cast<NativeSocket>(listener_);
    // The position in the script outlives a connection: with two steps, the first having
    // closeAfter set, the second is played to the next client that connects.
    size_t next = 0;
    while (next < steps_.size() && !stop_) {
        // Never blocks in accept: a script whose client never comes still
        // ends when the server is destroyed.
        if (!WaitReadable(l, 50)) continue;
        NativeSocket c = accept(l, nullptr, nullptr);
#if defined(_WIN32)
        if (c == INVALID_SOCKET) continue;
#else
        if (c < 0) continue;
#endif
        bool open = true;
        while (open && next < steps_.size()) {
            // The step is used up before its request is read, so one cut short by a disconnect is
            // not replayed on the next connection.
            const ServerStep &step = steps_[next++];
            if (step.readRequest) {
                char header[4];
                if (!ReadExactly(c, header, 4, stop_)) {
                    open = false;
                    break;
                }
                // Big-endian length: bytes 00 00 01 02 give 258. The cast through unsigned char
                // keeps a byte of 0x80 or more from being sign-extended into the higher bits.
                uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
                             (static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
                             (static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
                             static_cast<uint32_t>(static_cast<unsigned char>(header[3]));
                std::string body(n, '\0');
                if (n > (64u << 20) || !ReadExactly(c, body.data(), n, stop_)) {
                    open = false;
                    break;
                }
                // Recorded before the reply goes out, so a client holding its reply finds the
                // request in Requests(). The lock ends with this block and is not held during the
                // pauses below.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(std::string(header, 4) + body);
            }
            for (const auto &piece : step.pieces) {
                if (step.pauseMs) SleepMs(step.pauseMs);
                // A failed send drops only the remaining pieces of this step; a later step that
                // reads will then find the connection gone.
                if (!SendAll(c, piece)) break;
            }
            if (step.closeAfter) open = false;
        }
        CloseNative(c);
    }
}

ConnectionCounter::ConnectionCounter() {
    listener_ = static_cast<long long>(Listen(128, &port_));
    thread_ = std::thread([this] { Run(); });
}

ConnectionCounter::~ConnectionCounter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) CloseNative(static_cast<NativeSocket>(listener_));
}

int ConnectionCounter::Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

int ConnectionCounter::OpenAfter(int accepted, int timeoutMs) {
    // Counts its own 10 ms sleeps, not the clock: with timeoutMs 25 it looks at 0, 10, 20 and 30,
    // and returns at 30 at the latest.
    for (int waited = 0;; waited += 10) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Needs the accepted count as well as open_ == 0, or it would return 0 before the
            // first client had arrived. The lock is released before the sleep so that Run can
            // update the counts.
            if ((accepted_ >= accepted && open_ == 0) || waited >= timeoutMs) return open_;
        }
        SleepMs(10);
    }
}

void ConnectionCounter::Run() {
    NativeSocket l = static_cast<NativeSocket>(listener_);
    // Used by this thread alone; open_ mirrors its size under the lock for OpenAfter.
    std::vector<NativeSocket> open;
    while (!stop_) {
        if (WaitReadable(l, 5)) {
            NativeSocket c = accept(l, nullptr, nullptr);
#if defined(_WIN32)
            bool ok = c != INVALID_SOCKET;
#else
            bool ok = c >= 0;
#endif
            if (ok) {
                open.push_back(c);
                std::lock_guard<std::mutex> lock(mutex_);
                ++accepted_;
                ++open_;
            }
        }
        // The index moves on only when a connection is kept, because erase shifts the next one
        // into the same place.
        for (size_t i = 0; i < open.size();) {
            char byte;
            // The zero wait keeps an idle connection from blocking the others. A byte that arrives
            // is thrown away, one per pass, so a close is noticed only after the data sent before
            // it has been drained.
            if (WaitReadable(open[i], 0) && recv(open[i], &byte, 1, 0) <= 0) {
                CloseNative(open[i]);
                open.erase(open.begin() + static_cast<long>(i));
                std::lock_guard<std::mutex> lock(mutex_);
                --open_;
            } else {
                ++i;
            }
        }
    }
    for (NativeSocket c : open) CloseNative(c);
}

}  // namespace tavtest
