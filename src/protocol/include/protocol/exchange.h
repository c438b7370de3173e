/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * exchange.h - one request to the certificate server and its reply.
 *
 * Request frame: 4-byte big-endian length (1 + n), the command byte, the n
 * payload bytes.  Reply frame: 4-byte big-endian length m (never 0), m body
 * bytes.  The reply reaches the caller as m + 1 bytes, zero before the body
 * is written, so it is always a zero-terminated text.
 *
 * Exchange works on the socket it is given and knows nothing of the
 * library's state.  It records no outcome and never closes the socket: its
 * callers decide what a missing reply means, and a reply that says the
 * wait ran out tells them the connection can no longer be used.
 */
#ifndef TAV_EXCHANGE_H
#define TAV_EXCHANGE_H

#include <stdint.h>

#include <memory>

#include "platform/platform.h"

namespace tav {

enum RequestKind : unsigned char {
    REQ_HELLO = 0x56,  // 'V': the access code
    REQ_STORE = 0x57,  // 'W': "user$folder$keyPem$certPem"
    REQ_FETCH = 0x58,  // 'X': the user ID
};

// Replies longer than this are refused like a buffer that cannot be
// obtained: a broken or hostile server must not make the host allocate
// gigabytes.
constexpr uint32_t kMaxReplyLength = 16u * 1024u * 1024u;

// The pause between a reply's length field and its body.
constexpr unsigned kReplyPauseMilliseconds = 100;

class Reply {
  public:
    Reply() = default;
    Reply(std::unique_ptr<char[]> buffer, uint32_t length)
        : buffer_(std::move(buffer)), length_(length) {}
    // No reply because a send or receive ran out of time.
    static Reply TimedOut() {
        Reply reply;
        reply.timedOut_ = true;
        return reply;
    }

    // No reply because the peer turned a secure connection down at the
    // first send or receive (kSocketRefused): the connection attempt
    // failed after all.
    static Reply Refused() {
        Reply reply;
        reply.refused_ = true;
        return reply;
    }

    explicit operator bool() const { return buffer_ != nullptr; }
    // The peer refused the secure connection: it must be closed, and the
    // caller reports a failed connection.
    bool refused() const { return refused_; }
    // The exchange failed because a wait ran out of time: the connection
    // is unusable (a late reply may still arrive on it) and must be closed.
    bool timedOut() const { return timedOut_; }
    // The reply text, up to its first zero byte.
    char *text() const { return buffer_.get(); }
    // The announced body length m (the buffer holds m + 1 bytes).
    uint32_t length() const { return length_; }
    std::unique_ptr<char[]> release() { return std::move(buffer_); }

  private:
    std::unique_ptr<char[]> buffer_;
    uint32_t length_ = 0;
    bool timedOut_ = false;
    bool refused_ = false;
};

// Sends one request on socket and receives its reply; an empty Reply when
// the exchange failed, one whose timedOut() is true when a wait ran out of
// time, one whose refused() is true when the peer refused a secure
// connection.  A null payload counts as empty.
Reply Exchange(SocketHandle socket, const char *payload, RequestKind command);

// True when the reply text (up to its first zero byte) equals expected,
// byte for byte and with the same length.
bool ReplyIs(const Reply &reply, const char *expected);

}  // namespace tav

#endif  // TAV_EXCHANGE_H
