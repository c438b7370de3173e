/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * client_state.h - the library's single state record.
 *
 * ClientState exists once per process, from load to unload; no exported
 * function creates, resets or destroys it as a whole.  It owns the toolkit
 * records, the last folder, the outcome and every reply text that was
 * handed to the host.
 */
#ifndef TAV_CLIENT_STATE_H
#define TAV_CLIENT_STATE_H

#include <stddef.h>
#include <stdint.h>

#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "toolkit/sk_toolkit.h"

namespace tav {

// The text of lastMessage.  Its first buffer lies inside the state itself,
// so it exists from load on, and it is large enough for every message of
// the outcome table: recording one of the library's own codes copies its
// text in place and never allocates, so the path that reports a failure
// cannot fail itself.  Only a toolkit message longer than the room there is
// moves the text into a larger buffer (which then stays).  The pointer the
// host holds shows whatever was written last, until such a move.
class MessageText {
  public:
    // The room of the first buffer; outcome.cpp checks that every message
    // of the table fits.
    static constexpr size_t kOwnRoom = 128;

    MessageText() noexcept { fixed_[0] = '\0'; }
    MessageText(const MessageText &) = delete;
    MessageText &operator=(const MessageText &) = delete;

    const char *c_str() const noexcept { return data_; }
    bool empty() const noexcept { return data_[0] == '\0'; }

    // One of the library's own texts, copied in place.  Never allocates; a
    // text longer than the room would be cut, and none of ours is.
    void SetOwn(const char *text) noexcept;
    // Any text.  Throws std::bad_alloc when a larger buffer is needed and
    // cannot be had; the text is then left as it was.
    void Set(const char *text);
    MessageText &operator=(const char *text) {
        Set(text);
        return *this;
    }
    // Empty again, in the first buffer (as at load).
    void Clear() noexcept;

    operator std::string() const { return data_; }
    friend bool operator==(const MessageText &m, const char *text);
    friend bool operator==(const MessageText &m, const std::string &text) {
        return text == m.data_;
    }
    friend std::ostream &operator<<(std::ostream &out, const MessageText &m);

  private:
    char fixed_[kOwnRoom];
    std::unique_ptr<char[]> grown_;
    size_t room_ = kOwnRoom;
    char *data_ = fixed_;
};

struct ClientState {
    ClientState() = default;
    // Unload: a connection the host left open is closed.
    ~ClientState();
    ClientState(const ClientState &) = delete;
    ClientState &operator=(const ClientState &) = delete;

    SocketHandle serverSocket = 0;
    ToolkitContext toolkitContext{};
    CertSelect certSelect{};
    // The folder of the last download: the library's own copy, never a
    // pointer into a reply the host holds.
    std::string lastFolder;
    int32_t lastErrorCode = 0;
    MessageText lastMessage;
    // publishedMessage is null until the first recorded outcome, and from
    // then on designates lastMessage (whatever it holds at reading time).
    // Compatibility: null until the first outcome; hosts of the old library test for that.
    bool messagePublished = false;
    // Texts handed to the host (replies, folder names); they live until
    // unload, each distinct text once, so a host that asks again and again
    // holds no more memory than its distinct answers take.
    std::set<std::string, std::less<>> keptReplies;
    // Why the last connection attempt failed (a refused connect, a TLS
    // setting, handshake or certificate check), in English, for the
    // library's record; "" after one that succeeded.  Never holds a secret.
    // A secure attempt's reason also goes to the host's diagnostic hook
    // (platform/diagnostics.h), when the host has one; no export hands it
    // out.
    std::string connectFailure;

    const char *publishedMessage() const {
        return messagePublished ? lastMessage.c_str() : nullptr;
    }
};

ClientState &State();

// Closes serverSocket when it holds a socket, and sets it to 0.  The
// platform's close is not looked at, and nothing it throws leaves here.
void CloseConnection() noexcept;

// Puts ClientState back to its values at load.  Only tests call this: the
// library itself never resets its state.
void ResetStateForTesting();

}  // namespace tav

#endif  // TAV_CLIENT_STATE_H
