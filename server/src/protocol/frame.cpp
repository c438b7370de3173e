// SPDX-License-Identifier: Apache-2.0
// Decoding of request frames and the reply header.
#include "protocol/frame.h"

#include <algorithm>
#include <stdexcept>

namespace tav::protocol {

// Turns a byte stream into requests, one frame at a time, and charges store payloads to a budget
// that readers can share. feed() gathers the length, then the command byte, where start_payload()
// judges the length, charges the budget and reserves the buffer, then the payload. The status
// steers this: feed() consumes only while it is NeedMore, and take() requires Ready and sets
// NeedMore again. No other status is ever cleared, so a refused reader stays stopped.
bool is_known_command(std::uint8_t byte) {
  return byte == static_cast<std::uint8_t>(Command::Hello) || byte == static_cast<std::uint8_t>(Command::Fetch) ||
         byte == static_cast<std::uint8_t>(Command::Store);
}

bool FrameBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  // A failed exchange reloads held, so the limit is tested again against what other threads have
  // taken meanwhile.
  do {
    // Subtracting rather than adding keeps a huge request from wrapping round: with limit 100 and
    // 90 held, 10 bytes fit and 11 do not.
    if (limit_ != 0 && (held > limit_ || bytes > limit_ - held)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void FrameBudget::give_back(std::size_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  given_back_.fetch_add(bytes, std::memory_order_relaxed);
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  // Without this test a self-move would give the share back and lose it.
  if (this != &other) {
    reset();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

void BudgetShare::reset() {
  if (budget_) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

FrameReader::FrameReader(std::size_t max_request_bytes, BudgetPool* budget)
    : limit_(max_request_bytes), budget_(budget) {}

std::size_t FrameReader::limit_for(Command command) const {
  switch (command) {
    case Command::Hello: return kHelloLength;
    case Command::Fetch: return 1 + kMaxUserIdBytes;
    case Command::Store: return authenticated_ ? limit_ : std::min<std::size_t>(limit_, kMaxUnauthenticatedStoreLength);
  }
  return 0;
}

FrameReader::Status FrameReader::start_payload() {
  // A hello must match its length exactly; the other commands only have an upper bound.
  const bool too_long =
      current_.command == Command::Hello ? length_ != kHelloLength : length_ > limit_for(current_.command);
  if (too_long) return Status::BadCommandLength;
  // feed() has already refused length 0, so this cannot wrap.
  const std::size_t size = length_ - 1;
  // With L = 1 no payload byte will follow to complete the frame, so it is ready here.
  if (size == 0) return Status::Ready;
  if (budget_ && current_.command == Command::Store) {
    if (!budget_->take(size)) return Status::OverBudget;
    share_ = BudgetShare(*budget_, size);
  }
  // One allocation of exactly the frame's size, which take() hands on and
  // the request's end frees: nothing stays behind at the capacity of the
  // largest frame this connection ever sent.
  try {
    current_.payload.reserve(size);
  } catch (const std::exception&) {  // bad_alloc, or length_error past max_size()
    // The bytes go back to the budget now, not when the connection's reader is destroyed.
    share_.reset();
    return Status::OutOfMemory;
  }
  return Status::NeedMore;
}

bool FrameReader::in_frame() const { return status_ == Status::NeedMore && (header_have_ > 0 || have_command_); }

std::size_t FrameReader::feed(const std::uint8_t* data, std::size_t size) {
  std::size_t used = 0;
  while (used < size && status_ == Status::NeedMore) {
    if (header_have_ < 4) {
      header_[header_have_++] = data[used++];
      if (header_have_ == 4) {
        // Big-endian: 00 00 01 02 gives 258, a command byte and 257 payload bytes.
        length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                  (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
        if (length_ == 0 || length_ > limit_) status_ = Status::BadLength;
      }
      continue;
    }
    if (!have_command_) {
      const std::uint8_t byte = data[used++];
      if (!is_known_command(byte)) {
        status_ = Status::UnknownCommand;
        break;
      }
      current_.command = static_cast<Command>(byte);
      have_command_ = true;
      status_ = start_payload();
      continue;
    }
    // The buffer was sized to the frame and the budget charged for all of
    // it; the pages fill as the bytes arrive.
    const std::size_t missing = (length_ - 1) - current_.payload.size();
    // Stops at the frame's end: with 6 bytes missing and 50 at hand it takes 6, leaving 44 to the
    // caller.
    const std::size_t take = std::min(missing, size - used);
    current_.payload.append(reinterpret_cast<const char*>(data + used), take);
    used += take;
    if (current_.payload.size() == length_ - 1) status_ = Status::Ready;
  }
  return used;
}

Request FrameReader::take(BudgetShare* share) {
  if (status_ != Status::Ready) throw std::logic_error("FrameReader::take without a complete frame");
  Request done = std::move(current_);
  current_ = Request{};
  if (share) *share = std::move(share_);
  else share_.reset();
  header_have_ = 0;
  length_ = 0;
  have_command_ = false;
  status_ = Status::NeedMore;
  return done;
}

std::string reply_header(std::size_t body_size) {
  // A larger size would lose its upper bits in the 32-bit header, and the client would misjudge
  // where the reply ends.
  if (body_size == 0 || body_size > 0xFFFFFFFFu) throw std::logic_error("reply body size out of range");
  const auto m = static_cast<std::uint32_t>(body_size);
  return std::string{static_cast<char>(m >> 24), static_cast<char>((m >> 16) & 0xFF),
                     static_cast<char>((m >> 8) & 0xFF), static_cast<char>(m & 0xFF)};
}

}  // namespace tav::protocol
