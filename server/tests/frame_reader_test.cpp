// Request frame decoding: every frame shape, fed whole, byte by byte and cut
// at every position, must decode the same way.
#include <gtest/gtest.h>

#include <random>

#include "protocol/frame.h"
#include "raw_client.h"

namespace tav::protocol {
namespace {

using Status = FrameReader::Status;
constexpr std::size_t kLimit = 16;

std::string header(std::uint32_t len) {
  return std::string{static_cast<char>(len >> 24), static_cast<char>((len >> 16) & 0xFF),
                     static_cast<char>((len >> 8) & 0xFF), static_cast<char>(len & 0xFF)};
}

struct FrameCase {
  const char* name;
  std::string bytes;
  Status status;
  char command;  // when Ready
  std::string payload;
  bool in_frame;  // after all bytes are fed
};

std::vector<FrameCase> frame_cases() {
  using tools::RawClient;
  return {
      {"hello", RawClient::frame('V', "abcdefghi"), Status::Ready, 'V', "abcdefghi", false},
      {"fetch_empty_user", RawClient::frame('X', ""), Status::Ready, 'X', "", false},
      {"store_with_dollars", RawClient::frame('W', "u$f$k$c"), Status::Ready, 'W', "u$f$k$c", false},
      {"binary_payload", RawClient::frame('X', std::string("\0\xB0\xA1\xFF", 4)), Status::Ready, 'X',
       std::string("\0\xB0\xA1\xFF", 4), false},
      {"length_at_limit", RawClient::frame('X', std::string(kLimit - 1, 'a')), Status::Ready, 'X',
       std::string(kLimit - 1, 'a'), false},
      {"length_zero", header(0), Status::BadLength, 0, "", false},
      {"length_above_limit", header(kLimit + 1) + "X", Status::BadLength, 0, "", false},
      {"length_max", header(0xFFFFFFFFu), Status::BadLength, 0, "", false},
      {"unknown_command", RawClient::frame('Z', "x"), Status::UnknownCommand, 0, "", false},
      {"lowercase_command", RawClient::frame('v', "abcdefghi"), Status::UnknownCommand, 0, "", false},
      {"nul_command", RawClient::frame('\0', ""), Status::UnknownCommand, 0, "", false},
      {"header_only_part", header(5).substr(0, 3), Status::NeedMore, 0, "", true},
      {"header_without_command", header(5), Status::NeedMore, 0, "", true},
      {"payload_short", RawClient::frame('W', "abcd").substr(0, 7), Status::NeedMore, 0, "", true},
  };
}

// Feeds bytes in pieces of the given sizes (the last size repeats).
Status feed_pieces(FrameReader& reader, const std::string& bytes, std::size_t first, std::size_t rest,
                   std::size_t& consumed) {
  consumed = 0;
  std::size_t piece = first;
  while (consumed < bytes.size() && reader.status() == Status::NeedMore) {
    const std::size_t n = std::min(piece, bytes.size() - consumed);
    const std::size_t used = reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + consumed, n);
    consumed += used;
    if (used < n) break;
    piece = rest;
  }
  return reader.status();
}

class FrameReaderCases : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameReaderCases, DecodesAlikeHoweverTheBytesAreCut) {
  const FrameCase& c = GetParam();
  // Every cut: whole, one byte at a time, and two pieces cut at each position.
  std::vector<std::pair<std::size_t, std::size_t>> cuts = {{c.bytes.size(), c.bytes.size()}, {1, 1}};
  for (std::size_t at = 1; at < c.bytes.size(); ++at) cuts.emplace_back(at, c.bytes.size());
  for (const auto& [first, rest] : cuts) {
    SCOPED_TRACE("first piece " + std::to_string(first) + ", then " + std::to_string(rest));
    FrameReader reader(kLimit);
    std::size_t consumed = 0;
    ASSERT_EQ(feed_pieces(reader, c.bytes, first, rest, consumed), c.status);
    EXPECT_EQ(reader.in_frame(), c.in_frame);
    if (c.status == Status::Ready) {
      EXPECT_EQ(consumed, c.bytes.size());
      const Request r = reader.take();
      EXPECT_EQ(static_cast<char>(r.command), c.command);
      EXPECT_EQ(r.payload, c.payload);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameReaderCases, ::testing::ValuesIn(frame_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReader, StopsAtTheEndOfEachFrameSoTheNextStaysForLater) {
  const std::string two = tools::RawClient::frame('V', "abcdefghi") + tools::RawClient::frame('X', "user");
  FrameReader reader(kLimit);
  const auto* data = reinterpret_cast<const std::uint8_t*>(two.data());
  const std::size_t first = reader.feed(data, two.size());
  ASSERT_EQ(reader.status(), Status::Ready);
  EXPECT_EQ(first, 14u);
  EXPECT_EQ(reader.take().payload, "abcdefghi");
  EXPECT_FALSE(reader.in_frame());
  EXPECT_EQ(reader.feed(data + first, two.size() - first), two.size() - first);
  ASSERT_EQ(reader.status(), Status::Ready);
  const Request second = reader.take();
  EXPECT_EQ(second.command, Command::Fetch);
  EXPECT_EQ(second.payload, "user");
}

TEST(FrameReader, ConsumesNothingAfterAnError) {
  const std::string bytes = header(0) + tools::RawClient::frame('X', "u");
  FrameReader reader(kLimit);
  const std::size_t used = reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(reader.status(), Status::BadLength);
  EXPECT_EQ(reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 4, 1), 0u);
  EXPECT_THROW(reader.take(), std::logic_error);
}

TEST(FrameReader, FrameStartsWithItsFirstByte) {
  FrameReader reader(kLimit);
  EXPECT_FALSE(reader.in_frame());
  const std::uint8_t zero = 0;
  reader.feed(&zero, 1);
  EXPECT_TRUE(reader.in_frame());
}

TEST(FrameReader, RandomInputNeverOverrunsTheLimit) {
  std::mt19937 rng(42);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(rng() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 3 ? rng() % 24 : 'W');  // small lengths, some commands
    FrameReader reader(kLimit);
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t piece = 1 + rng() % 7;
      const std::size_t n = std::min(piece, bytes.size() - at);
      const std::size_t used = reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
      ASSERT_LE(used, n);
      at += used;
      if (reader.status() == Status::Ready) {
        const Request r = reader.take();
        ASSERT_LT(r.payload.size(), kLimit);
        ASSERT_TRUE(is_known_command(static_cast<std::uint8_t>(r.command)));
      } else if (reader.status() != Status::NeedMore) {
        break;  // the connection would close here
      }
    }
  }
}

TEST(ReplyHeader, IsBigEndianLengthAndRefusesEmptyBodies) {
  const struct {
    std::size_t size;
    std::string expected;
  } cases[] = {
      {1, std::string("\0\0\0\x01", 4)},
      {2, std::string("\0\0\0\x02", 4)},
      {258, std::string("\0\0\x01\x02", 4)},
      {0x01020304, std::string("\x01\x02\x03\x04", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_header(c.size), c.expected) << c.size;
  EXPECT_THROW(reply_header(0), std::logic_error);
}

}  // namespace
}  // namespace tav::protocol
