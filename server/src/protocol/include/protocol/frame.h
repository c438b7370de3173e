// SPDX-License-Identifier: Apache-2.0
// Request frames as the client writes them and reply frames as it reads them.
//
// A request is a 4-byte big-endian length L (= 1 + payload size), one command
// byte and the payload. A reply is a 4-byte big-endian length m (never 0) and
// m body bytes. FrameReader decodes requests from whatever pieces the network
// delivers; it never assumes a frame arrives in one read.
#pragma once

#include <atomic>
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

// Frame lengths L each command may have, judged from the header alone, so
// that a frame that cannot be a valid request costs no memory: a hello is
// the command byte and a nine-character code, a fetch names one user ID.
inline constexpr std::uint32_t kHelloLength = 10;
inline constexpr std::size_t kMaxUserIdBytes = 1024;  // for fetches and stores alike
// A store before a good hello is refused whatever it carries; up to this
// length it is still read and answered (its user ID logged), longer ones
// close the connection.
inline constexpr std::uint32_t kMaxUnauthenticatedStoreLength = 16 * 1024;

// What a frame's bytes are charged to: a FrameBudget itself, or an account
// kept over one (the server keeps one per connection, to share a budget out).
class BudgetPool {
 public:
  // Takes bytes if there is room for them.
  virtual bool take(std::size_t bytes) = 0;
  virtual void give_back(std::size_t bytes) = 0;

 protected:
  ~BudgetPool() = default;
};

// Bytes that store frames hold, from their header until they have been
// answered, summed over every connection of every event loop. Hellos and
// fetches stay out of it: their own limits keep each under a kilobyte.
class FrameBudget final : public BudgetPool {
 public:
  // limit 0: no limit (the bytes are still counted).
  explicit FrameBudget(std::size_t limit) : limit_(limit) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Takes bytes when they fit under the limit with what is held already.
  bool take(std::size_t bytes) override;
  void give_back(std::size_t bytes) override;
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Every byte ever given back, for telling when much has been freed.
  std::size_t given_back() const { return given_back_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> given_back_{0};
};

// One frame's part of a budget, given back when this goes (so the pool
// must outlive it).
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(BudgetPool& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
  BudgetShare(BudgetShare&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { reset(); }

  void reset();

 private:
  BudgetPool* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

struct Request {
  Command command = Command::Hello;
  std::string payload;
};

class FrameReader {
 public:
  enum class Status {
    NeedMore,          // no complete frame yet
    Ready,             // a complete request waits in take()
    BadLength,         // L was 0 or above the request limit
    UnknownCommand,    // the command byte is none of V, X, W
    BadCommandLength,  // L does not suit the command (see command()): a
                       // hello not kHelloLength, a fetch longer than a
                       // user ID, a store before authentication too long
    OverBudget,        // a store that the frame budget has no room for
    OutOfMemory,       // the frame's buffer could not be allocated
  };

  // max_request_bytes bounds L, the command byte included. Store frames
  // draw on budget, when there is one, from their header on.
  explicit FrameReader(std::size_t max_request_bytes, BudgetPool* budget = nullptr);

  // Until this is told otherwise, stores are held to
  // kMaxUnauthenticatedStoreLength; afterwards to the request limit. It
  // applies from the next frame header on.
  void set_authenticated(bool authenticated) { authenticated_ = authenticated; }

  // Consumes bytes up to and including the end of one frame and returns how
  // many it took; the rest belongs to the next frame. After any status but
  // NeedMore and Ready it consumes nothing more: the connection is to be
  // closed. Each frame's length and command are judged as soon as they have
  // arrived, so a frame refused for them is refused before any payload byte
  // is read or allocated. Never throws.
  std::size_t feed(const std::uint8_t* data, std::size_t size);

  Status status() const { return status_; }

  // The command of the frame in progress (or refused), once its byte is in.
  Command command() const { return current_.command; }

  // True once the first byte of a frame has arrived and the frame is not yet
  // complete; the frame time-out runs while this holds.
  bool in_frame() const;

  // Hands over the complete request and starts on the next frame. The
  // frame's budget share goes to share, to be kept until the request has
  // been answered; without share it is given back at once.
  Request take(BudgetShare* share = nullptr);

 private:
  // The longest L this command may have on this connection now.
  std::size_t limit_for(Command command) const;
  // Sizes the payload buffer to the frame, once its header has been judged.
  Status start_payload();

  std::size_t limit_;
  BudgetPool* budget_;
  bool authenticated_ = false;
  BudgetShare share_;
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
