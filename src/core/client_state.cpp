// SPDX-License-Identifier: Apache-2.0
// client_state.cpp - the one ClientState of the process, and the text of
// its lastMessage.
#include "core/client_state.h"

#include <string.h>

#include <new>
#include <ostream>

namespace tav {

namespace {
// Constructed before any exported function can run (static initialisation
// of the library) and destroyed at unload, which releases the kept replies
// and closes a connection left open.
ClientState g_state;
}  // namespace

ClientState &State() { return g_state; }

// Mend: a host that unloads the library without TAV_Disconnect would leave
// its connection open for the rest of the process (a host that loads and
// unloads the library per task runs out of sockets).
ClientState::~ClientState() {
    if (this == &g_state) CloseConnection();
}

void CloseConnection() noexcept {
    ClientState &s = g_state;
    SocketHandle open = s.serverSocket;
    s.serverSocket = 0;
    if (open == 0 || open == kInvalidSocket) return;
    try {
        Platform().socketClose(open);
    } catch (...) {
        // The handle is forgotten either way: nothing else could close it.
    }
}

void MessageText::SetOwn(const char *text) noexcept {
    size_t n = text ? strnlen(text, room_ - 1) : 0;
    if (n) memmove(data_, text, n);
    data_[n] = '\0';
}

void MessageText::Set(const char *text) {
    size_t n = text ? strlen(text) : 0;
    if (n >= room_) {
        std::unique_ptr<char[]> larger(new char[n + 1]);
        memcpy(larger.get(), text, n + 1);
        grown_ = std::move(larger);
        data_ = grown_.get();
        room_ = n + 1;
        return;
    }
    if (n) memmove(data_, text, n);
    data_[n] = '\0';
}

void MessageText::Clear() noexcept {
    grown_.reset();
    data_ = fixed_;
    room_ = kOwnRoom;
    fixed_[0] = '\0';
}

bool operator==(const MessageText &m, const char *text) {
    return strcmp(m.data_, text ? text : "") == 0;
}

std::ostream &operator<<(std::ostream &out, const MessageText &m) { return out << m.data_; }

void ResetStateForTesting() {
    g_state.serverSocket = 0;
    g_state.toolkitContext = ToolkitContext{};
    g_state.certSelect = CertSelect{};
    g_state.lastFolder.clear();
    g_state.lastErrorCode = 0;
    g_state.lastMessage.Clear();
    g_state.messagePublished = false;
    g_state.keptReplies.clear();
    g_state.connectFailure.clear();
}

}  // namespace tav
