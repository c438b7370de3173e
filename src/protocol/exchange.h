/*
 * exchange.h - one request to the certificate server and its reply.
 *
 * Request frame: 4-byte big-endian length (1 + n), the command byte, the n
 * payload bytes.  Reply frame: 4-byte big-endian length m (never 0), m body
 * bytes.  The reply reaches the caller as m + 1 bytes, zero before the body
 * is written, so it is always a zero-terminated text.
 *
 * Exchange records no outcome: its callers decide what a missing reply
 * means.  It leaves the connection as it is, except when a send or receive
 * ran out of time: then it closes it (serverSocket back to 0).
 */
#ifndef TAV_EXCHANGE_H
#define TAV_EXCHANGE_H

#include <stdint.h>

#include <memory>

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

    explicit operator bool() const { return buffer_ != nullptr; }
    // The reply text, up to its first zero byte.
    char *text() const { return buffer_.get(); }
    // The announced body length m (the buffer holds m + 1 bytes).
    uint32_t length() const { return length_; }
    std::unique_ptr<char[]> release() { return std::move(buffer_); }

  private:
    std::unique_ptr<char[]> buffer_;
    uint32_t length_ = 0;
};

// Sends one request on serverSocket and receives its reply; an empty Reply
// when the exchange failed.  A null payload counts as empty.  A wait that
// ran out of time closes serverSocket and sets it to 0.
Reply Exchange(const char *payload, RequestKind command);

// True when the reply text (up to its first zero byte) equals expected,
// byte for byte and with the same length.
bool ReplyIs(const Reply &reply, const char *expected);

// Hands a reply's text to the host: ClientState keeps it until unload, one
// copy per distinct text.  Returns the kept text.
const char *KeepReply(Reply reply);

// Hands a text out of a reply to the host: ClientState keeps a copy of it
// until unload (so the rest of the reply, key and certificate included, is
// not kept for nothing), one copy per distinct text; the same text gives
// the same pointer.  Returns the kept text.
const char *KeepText(const char *text);

}  // namespace tav

#endif  // TAV_EXCHANGE_H
