// Request frames as the client writes them and reply frames as it reads them.
//
// A request is a 4-byte big-endian length L (= 1 + payload size), one command
// byte and the payload. A reply is a 4-byte big-endian length m (never 0) and
// m body bytes. FrameReader decodes requests from whatever pieces the network
// delivers; it never assumes a frame arrives in one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tav::protocol {

enum class Command : std::uint8_t {
  Hello = 'V',
  Fetch = 'X',
  Store = 'W',
};

bool is_known_command(std::uint8_t byte);

struct Request {
  Command command = Command::Hello;
  std::string payload;
};

class FrameReader {
 public:
  enum class Status {
    NeedMore,        // no complete frame yet
    Ready,           // a complete request waits in take()
    BadLength,       // L was 0 or above the request limit
    UnknownCommand,  // the command byte is none of V, X, W
  };

  // max_request_bytes bounds L, the command byte included.
  explicit FrameReader(std::size_t max_request_bytes);

  // Consumes bytes up to and including the end of one frame and returns how
  // many it took; the rest belongs to the next frame. After BadLength or
  // UnknownCommand it consumes nothing more: the connection is to be closed.
  std::size_t feed(const std::uint8_t* data, std::size_t size);

  Status status() const { return status_; }

  // True once the first byte of a frame has arrived and the frame is not yet
  // complete; the frame time-out runs while this holds.
  bool in_frame() const;

  // Hands over the complete request and starts on the next frame.
  Request take();

 private:
  std::size_t limit_;
  std::uint8_t header_[4] = {};
  std::size_t header_have_ = 0;
  std::uint32_t length_ = 0;
  bool have_command_ = false;
  Request current_;
  Status status_ = Status::NeedMore;
};

// The length header of a reply; the body follows it unchanged. The caller
// guarantees a non-empty body, since the client reads a zero length as no reply.
std::string reply_header(std::size_t body_size);

}  // namespace tav::protocol
