// SPDX-License-Identifier: Apache-2.0
// What a connection may make the server hold, over TCP to a server in this
// process: frames refused from their header alone, the budget that all
// store frames share, and memory that runs out. This program replaces the
// global operator new, so that a test can make large allocations fail on
// purpose; the other suites keep the ordinary one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "engines.h"
#include "in_process_server.h"
#include "net/server.h"
#include "net/test_hooks.h"
#include "raw_client.h"

namespace {

// While armed, an allocation of at least fail_from bytes fails once the
// first big_allowed such allocations have succeeded.
std::atomic<std::size_t> fail_from{0};  // 0: disarmed
std::atomic<int> big_allowed{0};

void* allocate(std::size_t size) {
  const std::size_t from = fail_from.load(std::memory_order_relaxed);
  if (from != 0 && size >= from && big_allowed.fetch_sub(1) <= 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// GCC takes free() in an operator delete for a mismatch; here operator new
// is malloc().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tav::net {
namespace {

using namespace std::chrono_literals;
using tools::RawClient;

constexpr const char* kCode = "good-code";

std::string header(std::uint32_t len) {
  return std::string{static_cast<char>(len >> 24), static_cast<char>((len >> 16) & 0xFF),
                     static_cast<char>((len >> 8) & 0xFF), static_cast<char>(len & 0xFF)};
}

// Makes big allocations fail while it lives.
class FailingAllocations {
 public:
  FailingAllocations(std::size_t from, int allowed_first) {
    big_allowed = allowed_first;
    fail_from = from;
  }
  ~FailingAllocations() { fail_from = 0; }
};

// On SQLite the event loops answer fetches, on PostgreSQL the workers do.
class MemoryTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    codes_ = auth::AccessCodes::parse(std::string(kCode) + "\n", error);
  }
  void TearDown() override { stop(); }

  static ServerSettings settings() {
    ServerSettings s;
    s.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    // Long enough that no close below can be a frame time-out.
    s.frame_timeout = 30s;
    s.io_threads = 2;
    s.workers = 2;
    return s;
  }
  void start(ServerSettings s = settings()) { server_.start(s, *codes_, *store_); }
  void stop() { server_.stop(); }
  RawClient connect() {
    RawClient c;
    EXPECT_TRUE(c.connect("127.0.0.1", server_->port()));
    return c;
  }
  RawClient authenticated() {
    RawClient c = connect();
    EXPECT_EQ(c.request('V', kCode), "OK");
    return c;
  }
  // The server still serves: a new connection's hello and fetch.
  void expect_serving() {
    RawClient c = connect();
    EXPECT_EQ(c.request('V', kCode), "OK");
    EXPECT_EQ(c.request('X', "anyone"), "#");
  }

  std::optional<auth::AccessCodes> codes_;
  test::InProcessServer server_;
};

TEST_P(MemoryTest, FramesThatCannotBeValidCloseAtTheirHeaderBeforeAnyBody) {
  start();
  const std::uint32_t megabyte = 1024 * 1024;
  const struct {
    const char* name;
    bool authenticated;
    std::string bytes;  // the header, the command and the body's first bytes; the rest never comes
    const char* logged;
  } cases[] = {
      {"hello_of_a_megabyte", false, header(megabyte) + "V" + std::string(1000, 'v'), "result=bad-length:hello"},
      {"hello_one_long", false, header(11) + "V" + "good-cod", "result=bad-length:hello"},
      {"hello_one_short_authenticated", true, header(9) + "V" + "good-co", "result=bad-length:hello"},
      {"fetch_user_above_1024", true, header(1 + 1025) + "X" + std::string(1000, 'u'), "result=bad-length:fetch"},
      {"fetch_of_a_megabyte", false, header(megabyte) + "X", "result=bad-length:fetch"},
      {"store_of_a_megabyte_before_hello", false, header(megabyte) + "W" + std::string(1000, 's'),
       "result=bad-length:unauthenticated-store"},
      {"store_above_16k_before_hello", false, header(16 * 1024 + 1) + "W" + "u$f$",
       "result=bad-length:unauthenticated-store"},
  };
  int from = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each from an address of its own: the refusals of one kind from one
    // address after the first are counted for a summary, not each written.
    RawClient client;
    const std::string address = "127.0.0." + std::to_string(from++);
    ASSERT_TRUE(client.connect_from(address.c_str(), "127.0.0.1", server_->port()));
    if (c.authenticated) {
      ASSERT_EQ(client.request('V', kCode), "OK");
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(client.send_bytes(c.bytes));
    EXPECT_TRUE(client.closed_by_peer(3s)) << "closed at once, not after the frame time-out";
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  EXPECT_EQ(server_->frame_budget().held(), 0u);
  // What stays allowed: a 16 KiB store before hello is read and answered.
  RawClient before = connect();
  const auto refused = before.request('W', "u$f$" + std::string(16 * 1024 - 5, 'k'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "ERR not authenticated");
  expect_serving();
}

TEST_P(MemoryTest, AStoreThatWouldPassTheBudgetClosesItsConnectionAndTheRestGoOn) {
  ServerSettings s = settings();
  s.max_request_bytes = 256 * 1024;
  s.max_buffered_bytes = 100 * 1024;
  start(s);
  const std::string body(60 * 1024, 'k');
  // Holds 60 KiB of the budget with a frame it has only begun.
  RawClient holder = authenticated();
  ASSERT_TRUE(holder.send_bytes(header(1 + 60 * 1024) + "W" + body.substr(0, 100)));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server_->frame_budget().held() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->frame_budget().held(), 60u * 1024);

  RawClient newcomer = authenticated();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(newcomer.send_bytes(header(1 + 50 * 1024) + "W"));
  EXPECT_TRUE(newcomer.closed_by_peer(3s)) << "60 + 50 KiB would pass the 100 KiB budget";
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("result=limit:buffered-bytes"), std::string::npos) << log;
  expect_serving();

  // The held frame finishes and is answered (a refusal: it is no record);
  // its bytes then go back, and a frame the same size as the refused one fits.
  ASSERT_TRUE(holder.send_bytes(body.substr(100)));
  const auto answer = holder.read_reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("ERR", 0), 0u) << *answer;
  EXPECT_EQ(server_->frame_budget().held(), 0u);
  RawClient later = authenticated();
  const auto reply = later.request('W', std::string(50 * 1024, 'k'));
  ASSERT_TRUE(reply) << "the budget was given back";
  EXPECT_EQ(reply->rfind("ERR", 0), 0u);
}

// One address with the code holds the whole budget with frames it has only
// begun (and would begin again as soon as they close); stores from every
// other address still go through, each taking the bytes it needs from the
// holder's frames, while the holder itself gets no more than its share.
TEST_P(MemoryTest, OneAddressHoldingTheWholeBudgetGivesWayToOthersStores) {
  ServerSettings s = settings();
  s.max_request_bytes = 64 * 1024;
  s.max_buffered_bytes = 64 * 1024;
  start(s);
  constexpr std::size_t kFrame = 16 * 1024;
  std::vector<RawClient> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(authenticated());
    ASSERT_TRUE(holders.back().send_bytes(header(1 + kFrame) + "W" + std::string(100, 'k')));
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server_->frame_budget().held() < 4 * kFrame && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->frame_budget().held(), 4 * kFrame) << "the budget is full";

  ::testing::internal::CaptureStderr();
  const struct {
    const char* from;
    std::size_t bytes;
  } stores[] = {
      {"127.0.0.2", 8 * 1024},   // 64 KiB held: one of the holder's frames gives way
      {"127.0.0.3", 20 * 1024},  // 48 KiB held, 4 KiB short: another
      {"127.0.0.2", 8 * 1024},   // 32 KiB held: it fits
  };
  for (const auto& st : stores) {
    RawClient other;
    ASSERT_TRUE(other.connect_from(st.from, "127.0.0.1", server_->port()));
    ASSERT_EQ(other.request('V', kCode), "OK");
    const auto reply = other.request('W', std::string(st.bytes, 'k'));
    ASSERT_TRUE(reply) << st.from << ": closed, not answered";
    EXPECT_EQ(reply->rfind("ERR", 0), 0u) << "answered (refused: it is no record)";
  }
  // Their closes are done once the loops have run what was posted to them.
  ASSERT_TRUE(server_->settle());
  std::size_t closed = 0;
  for (auto& h : holders) closed += h.closed_by_peer(200ms);
  EXPECT_EQ(closed, 2u);
  // Another address begins a frame of 24 KiB: 56 KiB held, 32 KiB by the
  // holder, which is its share of two. One more frame of its own would
  // pass its share: refused, and the other's frame stays.
  RawClient other;
  ASSERT_TRUE(other.connect_from("127.0.0.2", "127.0.0.1", server_->port()));
  ASSERT_EQ(other.request('V', kCode), "OK");
  ASSERT_TRUE(other.send_bytes(header(1 + 24 * 1024) + "W"));
  // The two connections may be on different loops: the other's frame must
  // be counted before the holder's next one comes, or the order is the
  // machine's.
  const auto counted = std::chrono::steady_clock::now() + 20s;
  while (server_->frame_budget().held() < 56 * 1024 && std::chrono::steady_clock::now() < counted)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->frame_budget().held(), 56u * 1024) << "the other's frame is held";
  RawClient more = authenticated();
  ASSERT_TRUE(more.send_bytes(header(1 + kFrame) + "W"));
  EXPECT_TRUE(more.closed_by_peer(20s));
  ASSERT_TRUE(other.send_bytes(std::string(24 * 1024, 'k')));
  const auto reply = other.read_reply();
  ASSERT_TRUE(reply) << "the other address's frame was kept";
  EXPECT_EQ(reply->rfind("ERR", 0), 0u);
  EXPECT_TRUE(server_->settle());
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t evicted = 0;
  for (std::size_t at = 0; (at = log.find("result=evicted:buffered-bytes", at)) != std::string::npos; ++at) ++evicted;
  EXPECT_EQ(evicted, 2u) << log;
  EXPECT_NE(log.find("result=limit:buffered-bytes"), std::string::npos) << log;
  EXPECT_LE(server_->frame_budget().held(), 64u * 1024);
  expect_serving();
}

// A code holder asks for a big record again and again, pipelined, on
// connections that never read. Each such connection holds one reply at
// most (the requests behind it wait in the socket), the held replies
// together stay within the budget, a reply that finds no room closes its
// connection, and a reply that does not drain closes its connection after
// the send time-out; another client is served all along.
TEST_P(MemoryTest, RepliesThatAreNotReadStayWithinTheBudgetAndTimeOut) {
  const std::size_t record_bytes = 1536 * 1024;
  ServerSettings s = settings();
  s.max_buffered_bytes = 11 * record_bytes;  // held replies may take half: room for five
  s.send_timeout = 10s;                      // before the frame time-out (30 s)
  start(s);
  store_->store({"big", "F", std::string(record_bytes, 'k'), "c"});
  store_->store({"small", "F", "key", "c"});
  // A client that reads gets the big record, and what it weighs.
  const std::size_t reply_frame_bytes = 4 + authenticated().request('X', "big").value_or("").size();
  ASSERT_GT(reply_frame_bytes, record_bytes);

  // More replies than any socket buffer takes (tcp_wmem's most is 4 MiB).
  std::string fetches;
  for (int i = 0; i < 8; ++i) fetches += RawClient::frame('X', "big");
  constexpr std::size_t kFlooders = 12;
  constexpr std::size_t kHeld = 5;
  std::vector<RawClient> flooders(kFlooders);
  ::testing::internal::CaptureStderr();
  for (RawClient& c : flooders) {
    c.set_receive_buffer(4096);
    ASSERT_TRUE(c.connect("127.0.0.1", server_->port()));
    ASSERT_EQ(c.request('V', kCode), "OK");
    ASSERT_TRUE(c.send_bytes(fetches));
  }
  // Five hold a reply each; the others found the budget full and are gone.
  EXPECT_TRUE(server_.wait_for_connections(kHeld));
  EXPECT_EQ(server_->held_replies().held(), kHeld * reply_frame_bytes);
  EXPECT_EQ(server_->frame_budget().held(), kHeld * reply_frame_bytes);
  // The other half stays for stores: one of a megabyte goes through.
  {
    RawClient storer = authenticated();
    const auto stored = storer.request('W', std::string(1024 * 1024 - 64, 'k'));
    EXPECT_EQ(stored.value_or("(none)").rfind("ERR", 0), 0u) << "answered (refused: it is no record), not closed";
  }

  RawClient other;
  ASSERT_TRUE(other.connect_from("127.0.0.2", "127.0.0.1", server_->port()));
  EXPECT_EQ(other.request('V', kCode), "OK");
  EXPECT_EQ(other.request('X', "small"), "F$key$c");

  // Nothing has drained: just before the send time-out all five wait still,
  // and at it they are closed.
  server_.advance(s.send_timeout - 1s);
  EXPECT_TRUE(server_.wait_for_connections(kHeld + 1));
  server_.advance(1s);
  EXPECT_TRUE(server_.wait_for_connections(1));
  EXPECT_TRUE(server_->settle());
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t timed_out = 0, refused = 0;
  for (std::size_t at = 0; (at = log.find("result=found+send-timeout", at)) != std::string::npos; ++at) ++timed_out;
  for (std::size_t at = 0; (at = log.find("result=found+limit:buffered-bytes", at)) != std::string::npos; ++at)
    ++refused;
  EXPECT_EQ(timed_out, kHeld) << log;
  EXPECT_EQ(refused, kFlooders - kHeld) << log;
  EXPECT_EQ(server_->held_replies().held(), 0u);
  EXPECT_EQ(server_->frame_budget().held(), 0u);
  EXPECT_EQ(other.request('X', "small"), "F$key$c");
  expect_serving();
}

// Replies held for clients that do not read count as that address's too:
// when another address's store needs room, the holder's largest holding
// (here a held reply) gives way, and its request's line says so.
TEST_P(MemoryTest, AHeldReplyGivesWayLikeAFrame) {
  const std::size_t record_bytes = 1536 * 1024;
  store_->store({"big", "F", std::string(record_bytes, 'k'), "c"});
  ServerSettings probe_settings = settings();
  start(probe_settings);
  const std::size_t reply_frame_bytes = 4 + authenticated().request('X', "big").value_or("").size();
  stop();
  ASSERT_GT(reply_frame_bytes, record_bytes);
  ServerSettings s = settings();
  s.max_buffered_bytes = 5 * reply_frame_bytes;  // held replies may take half: room for two
  start(s);

  std::string fetches;
  for (int i = 0; i < 8; ++i) fetches += RawClient::frame('X', "big");
  std::vector<RawClient> readers_who_do_not_read(2);
  for (RawClient& c : readers_who_do_not_read) {
    c.set_receive_buffer(4096);
    ASSERT_TRUE(c.connect("127.0.0.1", server_->port()));
    ASSERT_EQ(c.request('V', kCode), "OK");
    ASSERT_TRUE(c.send_bytes(fetches));
  }
  // And four frames of a megabyte begun from the same address.
  constexpr std::size_t kFrame = 1024 * 1024 - 1;
  std::vector<RawClient> frames;
  for (int i = 0; i < 4; ++i) {
    frames.push_back(authenticated());
    ASSERT_TRUE(frames.back().send_bytes(header(1 + kFrame) + "W" + std::string(100, 'k')));
  }
  const std::size_t held = 2 * reply_frame_bytes + 4 * kFrame;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (server_->frame_budget().held() < held && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->frame_budget().held(), held);
  ASSERT_EQ(server_->held_replies().held(), 2 * reply_frame_bytes);

  ::testing::internal::CaptureStderr();
  RawClient other;
  ASSERT_TRUE(other.connect_from("127.0.0.2", "127.0.0.1", server_->port()));
  ASSERT_EQ(other.request('V', kCode), "OK");
  const std::size_t store_bytes = 5 * reply_frame_bytes - held + 64 * 1024;  // 64 KiB more than is left
  const auto reply = other.request('W', std::string(store_bytes, 'k'));
  ASSERT_TRUE(reply) << "closed, not answered";
  EXPECT_EQ(reply->rfind("ERR", 0), 0u);
  EXPECT_TRUE(server_.wait_for_connections(2 + 4 + 1 - 1)) << "one reader closed";
  EXPECT_TRUE(server_->settle());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("cmd=X user=\"big\" folder=\"F\" result=found+evicted:buffered-bytes"), std::string::npos) << log;
  EXPECT_EQ(server_->held_replies().held(), reply_frame_bytes) << "the other reply waits still";
  std::size_t frames_open = 0;
  for (auto& f : frames) frames_open += !f.closed_by_peer(10ms);
  EXPECT_EQ(frames_open, 4u) << "the largest holding went, no frame";
}

// An allocation that fails in a handler, the accept's included, closes what
// that handler served; the server accepts and serves the next connection.
TEST_P(MemoryTest, AnAllocationFailingInAHandlerClosesWhatItServedAndTheNextConnectionIsServed) {
  using test_hooks::Fault;
  const struct {
    const char* name;
    Fault fault;
    bool proxied;       // the server reads a PROXY header first
    bool after_hello;   // armed once the first connection has said its hello, before it asks for a record
    bool first_closed;  // the failure was in serving the first connection, which is then closed
    const char* reply;  // what the first connection's fetch gets before that, if anything
    const char* logged;
  } cases[] = {
      // The accepted socket is lost with the handler, and the loop that
      // accepts must not be.
      {"accept_completion", Fault::AcceptCompletion, false, false, true, nullptr, "accept: armed again"},
      // The first connection is in; accepting the next one failed to start.
      {"accept_arming", Fault::AcceptArming, false, false, false, nullptr, "accept: out of memory"},
      {"connection_read", Fault::ConnectionRead, false, true, true, "#", "result=out-of-memory"},
      {"connection_reply", Fault::ConnectionReply, false, true, true, nullptr, "result=out-of-memory"},
      {"proxy_header_read", Fault::ProxyHeaderRead, true, false, true, nullptr, "result=out-of-memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings s = settings();
    s.proxy_protocol = c.proxied;
    start(s);  // a server of its own: a failed case leaves nothing behind
    // A balancer's health check: a LOCAL header, the socket's address kept.
    const std::string local_header = c.proxied ? std::string("\r\n\r\n\0\r\nQUIT\n\x20\0\0\0", 16) : "";
    const auto connect_as_client = [&](RawClient& client) {
      ASSERT_TRUE(client.connect("127.0.0.1", server_->port()));
      ASSERT_TRUE(client.send_bytes(local_header));
    };
    ::testing::internal::CaptureStderr();
    RawClient first;
    if (!c.after_hello) test_hooks::fail_once(c.fault);
    connect_as_client(first);
    if (c.after_hello) {
      ASSERT_EQ(first.request('V', kCode), "OK");
      // Its next read is armed by now, and the fault meets what comes after
      // it: the handler that sent the reply has posted that read by the time
      // the first settle is through, and the second comes after the read.
      ASSERT_TRUE(server_->settle());
      ASSERT_TRUE(server_->settle());
      test_hooks::fail_once(c.fault);
      ASSERT_TRUE(first.send_bytes(RawClient::frame('X', "anyone")));
      const auto reply = first.read_reply(test::kPromptly);
      EXPECT_EQ(reply.value_or("(none)"), c.reply ? c.reply : "(none)");
    } else if (!c.first_closed) {
      EXPECT_EQ(first.request('V', kCode), "OK");
    }
    if (c.first_closed) {
      EXPECT_TRUE(first.closed_by_peer(test::kPromptly)) << "closed, not left without a handler";
    }
    first.close();
    {
      RawClient next;
      connect_as_client(next);
      EXPECT_EQ(next.request('V', kCode), "OK");
      EXPECT_EQ(next.request('X', "anyone"), "#");
    }
    EXPECT_TRUE(server_.wait_for_connections(0));
    test_hooks::disarm_all();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

TEST_P(MemoryTest, MemoryRunningOutEndsTheConnectionNotTheServer) {
  ServerSettings s = settings();
  s.max_request_bytes = 64 * 1024 * 1024;
  s.max_buffered_bytes = 0;  // no budget: the allocation itself must fail
  start(s);
  const std::size_t big = 8 * 1024 * 1024;
  // Stored behind the server's back: its rules have no say here, only its size.
  storage::CertificateRecord huge{"huge", "F", std::string(3 * big, 'k'), "c"};
  store_->store(huge);
  huge = {};
  // A store frame sent whole, so that a server that grew its buffer with
  // the bytes would also reach the failing size.
  const std::string store_frame = RawClient::frame('W', "user$F$" + std::string(3 * big, 'k') + "$c");
  const struct {
    const char* name;
    std::string bytes;
    bool reply;  // whether the client gets an answer before the close
  } cases[] = {
      {"buffer_for_a_frame", store_frame, false},
      // The record read from the store and the reply made of it; where
      // fetches are answered depends on the engine.
      {"answer_to_a_fetch", RawClient::frame('X', "huge"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client = authenticated();
    std::optional<std::string> answer;
    ::testing::internal::CaptureStderr();
    {
      FailingAllocations failing(big, 0);
      client.send_bytes(c.bytes);  // the server may close before it has all
      answer = client.read_reply(10s);
      EXPECT_TRUE(client.closed_by_peer(5s));
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("result=out-of-memory"), std::string::npos) << log;
    if (c.reply) {
      EXPECT_EQ(answer.value_or("(none)"), "ERR internal");
    } else {
      EXPECT_FALSE(answer);
    }
    EXPECT_EQ(server_->frame_budget().held(), 0u);
    expect_serving();
  }
  EXPECT_FALSE(store_->fetch("user"));
  EXPECT_EQ(store_->fetch("huge")->record.key_pem.size(), 3 * big) << "and the next fetch works";
}

TAV_ENGINES(MemoryTest);

}  // namespace
}  // namespace tav::net
