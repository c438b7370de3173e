// Decoding of request frames and the reply header.
#include "protocol/frame.h"

#include <algorithm>
#include <stdexcept>

namespace tav::protocol {

bool is_known_command(std::uint8_t byte) {
  return byte == static_cast<std::uint8_t>(Command::Hello) ||
         byte == static_cast<std::uint8_t>(Command::Fetch) ||
         byte == static_cast<std::uint8_t>(Command::Store);
}

FrameReader::FrameReader(std::size_t max_request_bytes) : limit_(max_request_bytes) {}

bool FrameReader::in_frame() const {
  return status_ == Status::NeedMore && (header_have_ > 0 || have_command_);
}

std::size_t FrameReader::feed(const std::uint8_t* data, std::size_t size) {
  std::size_t used = 0;
  while (used < size && status_ == Status::NeedMore) {
    if (header_have_ < 4) {
      header_[header_have_++] = data[used++];
      if (header_have_ == 4) {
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
      if (length_ == 1) status_ = Status::Ready;
      continue;
    }
    // The payload grows with what has arrived, not with what the header
    // promises, so a client that announces 1 MiB and sends nothing costs nothing.
    const std::size_t missing = (length_ - 1) - current_.payload.size();
    const std::size_t take = std::min(missing, size - used);
    current_.payload.append(reinterpret_cast<const char*>(data + used), take);
    used += take;
    if (current_.payload.size() == length_ - 1) status_ = Status::Ready;
  }
  return used;
}

Request FrameReader::take() {
  if (status_ != Status::Ready) throw std::logic_error("FrameReader::take without a complete frame");
  Request done = std::move(current_);
  current_ = Request{};
  header_have_ = 0;
  length_ = 0;
  have_command_ = false;
  status_ = Status::NeedMore;
  return done;
}

std::string reply_header(std::size_t body_size) {
  if (body_size == 0 || body_size > 0xFFFFFFFFu) throw std::logic_error("reply body size out of range");
  const auto m = static_cast<std::uint32_t>(body_size);
  return std::string{static_cast<char>(m >> 24), static_cast<char>((m >> 16) & 0xFF),
                     static_cast<char>((m >> 8) & 0xFF), static_cast<char>(m & 0xFF)};
}

}  // namespace tav::protocol
