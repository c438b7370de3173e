// SPDX-License-Identifier: Apache-2.0
// Request frame decoding: every frame shape, fed whole, byte by byte and cut
// at every position, must decode the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "protocol/frame.h"
#include "raw_client.h"

namespace tav::protocol {
namespace {

using Status = FrameReader::Status;
// Bounds the length field, which counts the command byte too, so the longest payload here is 15
// bytes.
constexpr std::size_t kLimit = 16;

// Builds the big-endian length alone, so a test can announce a length that no real frame would
// match. header(5) is 00 00 00 05: one command byte and four payload bytes to come.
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
  // True just for a frame that has begun and is still incomplete; finished and refused frames both
  // expect false.
  bool in_frame;  // after all bytes are fed
};

// Rows that end in an error or in NeedMore leave command and payload at 0 and empty, since the
// test compares them only when Ready. The short rows cut a valid start: "payload_short" keeps 7 of
// 9 bytes, so two of its four payload bytes have arrived.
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
  // Stops at the first status other than NeedMore, so bytes behind a finished or refused frame are
  // never offered.
  while (consumed < bytes.size() && reader.status() == Status::NeedMore) {
    const std::size_t n = std::min(piece, bytes.size() - consumed);
    const std::size_t used = reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + consumed, n);
    consumed += used;
    // Taking less than was offered means the reader has stopped. Without this exit, a reader that
    // took nothing yet still asked for more would loop forever.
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
  // The second size may exceed what is left, because feed_pieces trims it. A five-byte frame gets
  // cuts at 1 to 4, six runs in all with the two above.
  for (std::size_t at = 1; at < c.bytes.size(); ++at) cuts.emplace_back(at, c.bytes.size());
  for (const auto& [first, rest] : cuts) {
    SCOPED_TRACE("first piece " + std::to_string(first) + ", then " + std::to_string(rest));
    // A new reader for each cut, because an error status stays and would spoil the next run.
    FrameReader reader(kLimit);
    std::size_t consumed = 0;
    // Must be an ASSERT: take() below throws when the reader is not Ready.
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
  // 4 length bytes, 1 command byte and 9 payload bytes; the second frame stays with the caller,
  // who has to offer it again.
  EXPECT_EQ(first, 14u);
  EXPECT_EQ(reader.take().payload, "abcdefghi");
  // Taking the request also readies the reader for the next frame, with no separate reset.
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
  // Zero is refused from the length alone, as a length must at least count its command byte. The
  // valid frame behind it is not looked at.
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(reader.status(), Status::BadLength);
  EXPECT_EQ(reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 4, 1), 0u);
  EXPECT_THROW(reader.take(), std::logic_error);
}

// One length byte is enough to be inside a frame, even a zero, which is how every short frame
// begins.
TEST(FrameReader, FrameStartsWithItsFirstByte) {
  FrameReader reader(kLimit);
  EXPECT_FALSE(reader.in_frame());
  const std::uint8_t zero = 0;
  reader.feed(&zero, 1);
  EXPECT_TRUE(reader.in_frame());
}

TEST(FrameReader, RandomInputNeverOverrunsTheLimit) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(42);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(rng() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 3 ? rng() % 24 : 'W');  // small lengths, some commands
    FrameReader reader(kLimit);
    std::size_t at = 0;
    // Ends only if a reader that still wants bytes takes at least one per call; taking none would
    // spin here.
    while (at < bytes.size()) {
      const std::size_t piece = 1 + rng() % 7;
      const std::size_t n = std::min(piece, bytes.size() - at);
      const std::size_t used = reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
      // A larger count would push the position past the end of the input.
      ASSERT_LE(used, n);
      at += used;
      if (reader.status() == Status::Ready) {
        const Request r = reader.take();
        // Strictly less, because the command byte uses up one of the bytes the limit allows.
        ASSERT_LT(r.payload.size(), kLimit);
        ASSERT_TRUE(is_known_command(static_cast<std::uint8_t>(r.command)));
      } else if (reader.status() != Status::NeedMore) {
        break;  // the connection would close here
      }
    }
  }
}

// Limits that depend on the command are judged from the five bytes of
// length and command alone: nothing of the payload is read or allocated.
struct HeaderCase {
  const char* name;
  char command;
  // Counts the command byte, so the payload is one byte shorter than this.
  std::uint32_t length;
  bool authenticated;
  Status status;  // once the five bytes are in
};

// The overall cap on a frame's length; the limits per command apply beneath it.
constexpr std::size_t kRequestLimit = 1024 * 1024;

// The rows sit on both sides of each limit. A hello must be exactly 10 long, authenticated or not;
// a fetch may reach 1 + 1024, and authentication does not raise that. A store may reach 16 KiB
// before the hello and the full request limit after it. One byte above that limit is BadLength
// rather than BadCommandLength, because the overall cap is checked first.
std::vector<HeaderCase> header_cases() {
  const std::uint32_t big = kRequestLimit;
  return {
      {"hello_of_a_nine_character_code", 'V', 10, false, Status::NeedMore},
      {"hello_empty", 'V', 1, false, Status::BadCommandLength},
      {"hello_one_short", 'V', 9, false, Status::BadCommandLength},
      {"hello_one_long", 'V', 11, false, Status::BadCommandLength},
      {"hello_of_a_megabyte", 'V', big, false, Status::BadCommandLength},
      {"hello_long_when_authenticated", 'V', 11, true, Status::BadCommandLength},
      {"fetch_empty_user", 'X', 1, false, Status::Ready},
      {"fetch_longest_user", 'X', 1 + 1024, false, Status::NeedMore},
      {"fetch_user_too_long", 'X', 1 + 1025, false, Status::BadCommandLength},
      {"fetch_of_a_megabyte_authenticated", 'X', big, true, Status::BadCommandLength},
      {"store_before_hello_small", 'W', 16 * 1024, false, Status::NeedMore},
      {"store_before_hello_too_long", 'W', 16 * 1024 + 1, false, Status::BadCommandLength},
      {"store_before_hello_of_a_megabyte", 'W', big, false, Status::BadCommandLength},
      {"store_authenticated_at_the_limit", 'W', big, true, Status::NeedMore},
      {"store_authenticated_above_the_limit", 'W', big + 1, true, Status::BadLength},
  };
}

// GoogleTest finds this by argument lookup and prints the row's name in failures instead of the
// struct's raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class FrameHeaderCases : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FrameHeaderCases, AreJudgedBeforeAnyPayloadIsRead) {
  const HeaderCase& c = GetParam();
  // A budget of 0 sets no cap: the store rows that expect NeedMore would otherwise end as
  // OverBudget.
  FrameBudget budget(0);
  FrameReader reader(kRequestLimit, &budget);
  reader.set_authenticated(c.authenticated);
  // The header, and then payload bytes that must stay unread when refused.
  const std::string bytes = header(c.length) + c.command + std::string(64, 'p');
  const std::size_t used = reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), 5);
  EXPECT_EQ(reader.status(), c.status);
  // BadLength is decided on the fourth byte, leaving the command unread; the other verdicts need
  // the fifth.
  EXPECT_EQ(used, c.status == Status::BadLength ? 4u : 5u);
  if (c.status != Status::NeedMore && c.status != Status::Ready) {
    EXPECT_EQ(reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + used, bytes.size() - used), 0u);
    EXPECT_EQ(budget.held(), 0u) << "nothing is held for a refused frame";
    EXPECT_FALSE(reader.in_frame());
  }
  // The command was read before this refusal, so the reader can still name it. After BadLength
  // there is none to name.
  if (c.status == Status::BadCommandLength) {
    EXPECT_EQ(static_cast<char>(reader.command()), c.command);
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, FrameHeaderCases, ::testing::ValuesIn(header_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReader, StoresGetTheFullLimitOnlyOnceAuthenticated) {
  // 20 KiB lies between the 16 KiB allowed before a hello and the full limit, so only the
  // authenticated flag can change the outcome.
  const std::string store = header(20 * 1024) + "W";
  FrameReader reader(kRequestLimit);
  reader.feed(reinterpret_cast<const std::uint8_t*>(store.data()), store.size());
  EXPECT_EQ(reader.status(), Status::BadCommandLength) << "a new reader has not seen a good hello";

  FrameReader again(kRequestLimit);
  const std::string hello = tools::RawClient::frame('V', "abcdefghi");
  again.feed(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
  ASSERT_EQ(again.status(), Status::Ready);
  again.take();
  // Decoding a hello does not authenticate the reader; its owner has to say so, and before the
  // next header arrives, since the limit is applied as the command byte comes in.
  again.set_authenticated(true);
  again.feed(reinterpret_cast<const std::uint8_t*>(store.data()), store.size());
  EXPECT_EQ(again.status(), Status::NeedMore);
}

// Feeds one frame's header and `body` payload bytes to a fresh reader.
Status begin_store(FrameReader& reader, std::uint32_t length, std::size_t body) {
  // Set so that the store limit before a hello does not get in the way of the sizes used below.
  reader.set_authenticated(true);
  // The body may be shorter than the announced length minus one, which leaves the frame open on
  // purpose.
  const std::string bytes = header(length) + "W" + std::string(body, 's');
  reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return reader.status();
}

TEST(FrameBudgetTest, StoreFramesDrawOnItFromTheirHeaderUntilAnswered) {
  FrameBudget budget(1000);
  // Held by pointer so that it can be destroyed mid-frame further down.
  auto first = std::make_unique<FrameReader>(kRequestLimit, &budget);
  ASSERT_EQ(begin_store(*first, 1 + 600, 10), Status::NeedMore);
  EXPECT_EQ(budget.held(), 600u) << "the whole announced payload counts, not what has arrived";

  FrameReader second(kRequestLimit, &budget);
  EXPECT_EQ(begin_store(second, 1 + 401, 0), Status::OverBudget) << "600 + 401 > 1000";
  // A refused draw takes nothing, not even the 400 bytes that were still free.
  EXPECT_EQ(budget.held(), 600u);
  FrameReader exact(kRequestLimit, &budget);
  EXPECT_EQ(begin_store(exact, 1 + 400, 0), Status::NeedMore) << "600 + 400 fits exactly";
  EXPECT_EQ(budget.held(), 1000u);

  FrameReader hello(kRequestLimit, &budget);
  const std::string h = tools::RawClient::frame('V', "abcdefghi") + tools::RawClient::frame('X', "user");
  EXPECT_EQ(hello.feed(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()), 14u);
  EXPECT_EQ(hello.status(), Status::Ready) << "hellos and fetches are not held back by a full budget";

  // A frame completed and taken keeps its share until the request is done.
  FrameReader third(kRequestLimit, &budget);
  // The temporary string lives until the end of the full expression, so the pointer stays valid
  // during the call.
  exact.feed(reinterpret_cast<const std::uint8_t*>(std::string(400, 'x').data()), 400);
  ASSERT_EQ(exact.status(), Status::Ready);
  BudgetShare share;
  // The 400 bytes pass from the reader to the share, which now decides when they are returned; the
  // reader may go on to other frames.
  Request taken = exact.take(&share);
  EXPECT_EQ(taken.payload.size(), 400u);
  EXPECT_EQ(budget.held(), 1000u);
  share.reset();
  EXPECT_EQ(budget.held(), 600u);

  // A connection closed mid-frame gives its share back with its reader.
  first.reset();
  // 600 - 600: the refused reader and the one whose share was reset hold nothing either.
  EXPECT_EQ(budget.held(), 0u);
  // Fits only because the budget is completely empty again.
  EXPECT_EQ(begin_store(third, 1 + 1000, 0), Status::NeedMore);
}

TEST(FrameBudgetTest, ATakeWithoutAShareGivesTheBytesBackAtOnce) {
  FrameBudget budget(100);
  FrameReader reader(kRequestLimit, &budget);
  ASSERT_EQ(begin_store(reader, 1 + 100, 100), Status::Ready);
  EXPECT_EQ(budget.held(), 100u);
  // With no share to carry them, the bytes are released by the take itself, even if the request is
  // still being worked on.
  reader.take();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(FrameBudgetTest, SharedByThreadsItNeverGoesPastItsLimit) {
  constexpr std::size_t kLimitBytes = 10000;
  FrameBudget budget(kLimitBytes);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 20000; ++i) {
        // Eight threads asking for up to 3000 each can want 24000 against 10000, so draws compete
        // for the last free bytes.
        const std::size_t n = 1 + rng() % 3000;
        // A failed take owes nothing; giving back after it would return bytes that other threads
        // hold.
        if (!budget.take(n)) continue;
        // The reading includes the other threads' draws, so one value above the limit proves a
        // breach whoever caused it.
        if (budget.held() > kLimitBytes) over = true;
        budget.give_back(n);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over);
  // Each successful take was matched by one give_back, so a remainder would mean a lost update.
  EXPECT_EQ(budget.held(), 0u);
}

TEST(FrameReader, APayloadBufferIsSizedToItsFrameAndLeavesWithIt) {
  FrameReader reader(kRequestLimit);
  ASSERT_EQ(begin_store(reader, 1 + 100000, 0), Status::NeedMore);
  const std::string piece(1000, 'b');  // as the network delivers it
  for (int i = 0; i < 100; ++i) reader.feed(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  ASSERT_EQ(reader.status(), Status::Ready);
  const Request big = reader.take();
  EXPECT_EQ(big.payload.size(), 100000u);
  // The 64 spare bytes allow for the string's own rounding. Growth by doubling from 1000 would end
  // at 128000 and fail.
  EXPECT_LT(big.payload.capacity(), 100000u + 64) << "one allocation of the frame's size, not a doubling";
  // The next small frame does not inherit the big buffer.
  ASSERT_EQ(begin_store(reader, 1 + 10, 10), Status::Ready);
  // The big buffer left with its request, so an idle connection does not keep the memory of its
  // largest frame.
  EXPECT_LT(reader.take().payload.capacity(), 64u);
}

TEST(ReplyHeader, IsBigEndianLengthAndRefusesEmptyBodies) {
  const struct {
    std::size_t size;
    // Built with an explicit size of 4, as a literal that starts with NUL would otherwise give an
    // empty string. 258 is 1 * 256 + 2, hence 00 00 01 02, and the last row puts a different value
    // in each byte to expose a swapped order.
    std::string expected;
  } cases[] = {
      {1, std::string("\0\0\0\x01", 4)},
      {2, std::string("\0\0\0\x02", 4)},
      {258, std::string("\0\0\x01\x02", 4)},
      {0x01020304, std::string("\x01\x02\x03\x04", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_header(c.size), c.expected) << c.size;
  // A body length of zero is an error in the caller, reported by an exception rather than sent as
  // a header.
  EXPECT_THROW(reply_header(0), std::logic_error);
}

}  // namespace
}  // namespace tav::protocol
