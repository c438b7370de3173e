// SPDX-License-Identifier: Apache-2.0
// The server as a client meets it: raw frames over TCP to a server running
// in this process, on SQLite and on PostgreSQL. Every case checks both the
// answer (or the close) and what the store holds afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "engines.h"
#include "in_process_server.h"
#include "make_certificate.h"
#include "net/server.h"
#include "protocol/pem.h"
#include "protocol/store_request.h"
#include "raw_client.h"

namespace tav::net {
namespace {

using namespace std::chrono_literals;
using storage::CertificateRecord;
using tools::RawClient;

constexpr const char* kCode = "good-code";
constexpr const char* kNextCode = "next-code";
constexpr std::size_t kLimit = 64 * 1024;

std::string header(std::uint32_t len) {
  return std::string{static_cast<char>(len >> 24), static_cast<char>((len >> 16) & 0xFF),
                     static_cast<char>((len >> 8) & 0xFF), static_cast<char>(len & 0xFF)};
}

std::string payload_of(const CertificateRecord& r) {
  return r.user_id + "$" + r.folder + "$" + r.key_pem + "$" + r.cert_pem;
}

std::string reply_of(const CertificateRecord& r) { return r.folder + "$" + r.key_pem + "$" + r.cert_pem; }

// Lets a test hold a store in progress, to stop the server in the middle of it.
class GateStore final : public storage::CertificateStore {
 public:
  explicit GateStore(storage::CertificateStore& inner) : inner_(inner) {}
  void close_gate() {
    std::lock_guard<std::mutex> l(m_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_entered(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, wait, [&] { return entered_; });
  }
  std::optional<storage::StoredCertificate> fetch(std::string_view u) override { return inner_.fetch(u); }
  // So that the server answers fetches where it would on the engine itself.
  bool fetch_is_local() const override { return inner_.fetch_is_local(); }
  storage::StoreResult store_version(const CertificateRecord& r, const storage::StoreOptions& o) override {
    {
      std::unique_lock<std::mutex> l(m_);
      entered_ = true;
      cv_.notify_all();
      // A test that fails with the gate closed must not leave its server
      // waiting for ever on this store.
      cv_.wait_for(l, test::kPromptly, [&] { return open_; });
    }
    return inner_.store_version(r, o);
  }
  std::vector<storage::Listing> list() override { return inner_.list(); }
  std::vector<storage::HistoryEntry> history(std::string_view u) override { return inner_.history(u); }
  std::optional<std::int64_t> restore(std::string_view u, std::int64_t v, const std::string& p) override {
    return inner_.restore(u, v, p);
  }
  std::size_t remove(std::string_view u) override { return inner_.remove(u); }
  std::size_t purge(const storage::Retention& r) override { return inner_.purge(r); }
  void backup(const std::string& path) override { inner_.backup(path); }

 private:
  storage::CertificateStore& inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  bool entered_ = false;
};

class ProtocolTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    codes_ = auth::AccessCodes::parse(std::string(kCode) + "\n" + kNextCode + "\n", error);
    gate_ = std::make_unique<GateStore>(*store_);
  }
  void TearDown() override {
    if (gate_) gate_->open_gate();
    stop();
  }

  static ServerSettings settings() {
    ServerSettings s;
    s.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.max_request_bytes = kLimit;
    s.frame_timeout = 2s;
    s.io_threads = 2;
    s.workers = 4;
    return s;
  }

  void start(ServerSettings s = settings()) { server_.start(s, *codes_, *gate_); }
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

  std::optional<auth::AccessCodes> codes_;
  std::unique_ptr<GateStore> gate_;
  test::InProcessServer server_;
};

struct CloseCase {
  const char* name;
  std::string bytes;  // sent after a successful hello
};

TEST_P(ProtocolTest, MalformedFramesCloseTheConnectionAndStoreNothing) {
  start();
  const std::string store = payload_of(test::valid_record("victim", "F", "v"));
  const CloseCase cases[] = {
      {"length_zero", header(0)},
      {"length_zero_then_store", header(0) + RawClient::frame('W', store)},
      {"length_above_limit", header(kLimit + 1) + "W" + store},
      {"length_max", header(0xFFFFFFFFu) + "W"},
      {"unknown_command", RawClient::frame('Z', store)},
      {"lowercase_store", RawClient::frame('w', store)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client = authenticated();
    ASSERT_TRUE(client.send_bytes(c.bytes));
    EXPECT_FALSE(client.read_reply(1s)) << "no reply to a malformed frame";
    EXPECT_TRUE(client.closed_by_peer(test::kPromptly));
  }
  EXPECT_TRUE(store_->list().empty());
  EXPECT_EQ(authenticated().request('X', "victim"), "#") << "the server still serves others";
}

TEST_P(ProtocolTest, FrameNotCompleteInTimeClosesTheConnection) {
  ServerSettings s = settings();
  s.frame_timeout = 300ms;
  start(s);
  const std::string frame = RawClient::frame('W', payload_of(test::valid_record("late", "F", "l")));
  const CloseCase cases[] = {
      {"part_of_header", frame.substr(0, 3)},
      {"header_and_command", frame.substr(0, 5)},
      {"all_but_last_byte", frame.substr(0, frame.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client = authenticated();
    ASSERT_TRUE(client.send_bytes(c.bytes));
    ASSERT_TRUE(server_.wait_for_timers(1)) << "the frame's timer";
    server_.advance(299ms);
    EXPECT_FALSE(client.closed_by_peer(10ms)) << "closed before its time was up";
    server_.advance(1ms);
    EXPECT_TRUE(client.closed_by_peer(test::kPromptly));
  }
  EXPECT_FALSE(store_->fetch("late"));
}

// The start of the next frame comes in the same read as a whole request:
// the request is answered, and the unfinished frame still runs out of time.
TEST_P(ProtocolTest, AFrameBegunBehindAnAnsweredOneStillTimesOut) {
  ServerSettings s = settings();
  s.frame_timeout = 300ms;
  start(s);
  const std::string next = RawClient::frame('W', payload_of(test::valid_record("behind", "F", "b")));
  for (const std::size_t part : {std::size_t{3}, next.size() - 1}) {
    SCOPED_TRACE(part);
    RawClient client = authenticated();
    ASSERT_TRUE(client.send_bytes(RawClient::frame('X', "nobody") + next.substr(0, part)));
    EXPECT_EQ(client.read_reply(), "#");
    ASSERT_TRUE(server_.wait_for_timers(1)) << "the unfinished frame's timer";
    server_.advance(300ms);
    EXPECT_TRUE(client.closed_by_peer(test::kPromptly));
  }
  EXPECT_FALSE(store_->fetch("behind"));
}

TEST_P(ProtocolTest, FrameTimeOutCountsFromTheFirstByteNotTheLast) {
  ServerSettings s = settings();
  s.frame_timeout = 300ms;
  start(s);
  const std::string frame = RawClient::frame('W', payload_of(test::valid_record("trickle", "F", "t")));
  RawClient client = authenticated();
  // A byte every 50 ms keeps the line busy but never finishes the frame.
  ASSERT_TRUE(client.send_bytes(frame.substr(0, 1)));
  ASSERT_TRUE(server_.wait_for_timers(1)) << "the frame's timer";
  for (std::size_t sent = 1; sent < 6; ++sent) {
    server_.advance(50ms);
    ASSERT_TRUE(client.send_bytes(frame.substr(sent, 1)));
    EXPECT_FALSE(client.closed_by_peer(10ms)) << sent * 50 << " ms into the frame";
  }
  server_.advance(50ms);
  EXPECT_TRUE(client.closed_by_peer(test::kPromptly));
  EXPECT_FALSE(store_->fetch("trickle"));
}

TEST_P(ProtocolTest, IdleConnectionsStayOpenUnlessAnIdleLimitIsSet) {
  ServerSettings s = settings();
  s.frame_timeout = 200ms;  // shorter than the pause: only the idle limit may apply between frames
  start(s);
  RawClient patient = authenticated();
  server_.advance(1h);
  EXPECT_EQ(patient.request('X', "anyone"), "#");
  stop();

  s.idle_timeout = 300ms;
  start(s);
  RawClient idle = authenticated();
  RawClient busy = authenticated();
  for (int i = 1; i <= 6; ++i) {
    server_.advance(100ms);
    EXPECT_EQ(busy.request('X', "anyone"), "#") << "activity restarts the idle clock";
    if (i == 2) {
      EXPECT_FALSE(idle.closed_by_peer(10ms)) << "closed before its time was up";
    } else if (i == 3) {
      EXPECT_TRUE(idle.closed_by_peer(test::kPromptly));
    }
  }
}

// The idle limit runs only while the connection waits for a client that has
// its reply: not while a frame is coming in, not while a request is being
// answered, and after either it counts from the reply, in full.
TEST_P(ProtocolTest, TheIdleLimitCountsFromTheLastReplyOnly) {
  const CertificateRecord r = test::valid_record("slow", "Slow", "s");
  struct Case {
    const char* name;
    // Makes one request that takes longer than the idle limit and returns
    // its reply.
    std::function<std::optional<std::string>(RawClient&)> slow_request;
    std::string reply;
  };
  const Case cases[] = {
      {"a frame that comes in slowly",
       [this](RawClient& client) -> std::optional<std::string> {
         const std::string frame = RawClient::frame('X', "nobody");
         if (!client.send_bytes(frame.substr(0, 3))) return std::nullopt;
         EXPECT_TRUE(server_.wait_for_timers(2)) << "the idle timer and the frame's";
         server_.advance(700ms);
         if (!client.send_bytes(frame.substr(3))) return std::nullopt;
         return client.read_reply();
       },
       "#"},
      {"a store the engine takes long over",
       [this, &r](RawClient& client) -> std::optional<std::string> {
         gate_->close_gate();
         if (!client.send_bytes(RawClient::frame('W', payload_of(r)))) return std::nullopt;
         EXPECT_TRUE(gate_->wait_entered(test::kPromptly));
         server_.advance(700ms);
         gate_->open_gate();
         return client.read_reply();
       },
       "OK"},
  };
  ServerSettings s = settings();
  s.idle_timeout = 300ms;
  s.frame_timeout = 5s;
  start(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client = authenticated();
    // Some requests first, a while apart, each within the limit of the one before.
    for (int i = 0; i < 3; ++i) {
      server_.advance(150ms);
      ASSERT_EQ(client.request('X', "anyone"), "#");
    }
    EXPECT_EQ(c.slow_request(client), c.reply);
    server_.advance(299ms);
    EXPECT_FALSE(client.closed_by_peer(10ms)) << "the limit starts again at the reply";
    server_.advance(1ms);
    EXPECT_TRUE(client.closed_by_peer(test::kPromptly)) << "and then it runs out";
  }
}

// Standard error into a file for as long as it lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The event loops write their lines a turn at a time: every line is out
// while the server sits idle with its connections open, in each
// connection's order, and a line that says why a connection was closed is
// out before the client sees the close.
TEST_P(ProtocolTest, EveryLineIsWrittenBeforeTheServerWaitsForMore) {
  const std::string path = dir_.file("server.log");
  StderrToFile redirect(path);
  ServerSettings s = settings();
  s.peer_limits.max_misses = 0;  // every fetch here is of nobody
  start(s);
  constexpr int kClients = 8;
  constexpr int kFetches = 20;
  const auto user = [](int c, int i) { return "u" + std::to_string(c) + "-" + std::to_string(i); };
  std::vector<RawClient> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(authenticated());
  for (int i = 0; i < kFetches; ++i)
    for (int c = 0; c < kClients; ++c) ASSERT_EQ(clients[c].request('X', user(c, i)), "#");
  // The replies are in; the lines may take the rest of their loop's turn.
  const auto all_written = [&](const std::string& log) {
    for (int c = 0; c < kClients; ++c) {
      std::size_t at = 0;
      for (int i = 0; i < kFetches; ++i) {
        at = log.find("user=\"" + user(c, i) + "\" result=none ", at);
        if (at == std::string::npos) return false;
      }
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!all_written(test::read_file(path)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(all_written(test::read_file(path))) << test::read_file(path);
  EXPECT_EQ(server_->open_connections(), static_cast<std::size_t>(kClients)) << "written while the server waits";

  // Closed because of the request: its line is written before the close.
  RawClient refused = connect();
  const std::string wrong[] = {"good-codf", "Good-code", "GOOD-CODE", "good-cod ", "good-coda"};
  for (const std::string& w : wrong) ASSERT_EQ(refused.request('V', w), "NO");
  ASSERT_TRUE(refused.closed_by_peer(test::kPromptly));
  EXPECT_NE(test::read_file(path).find("result=refused-closing"), std::string::npos) << test::read_file(path);
  // Closed because of bytes that were no request.
  RawClient garbled = authenticated();
  ASSERT_TRUE(garbled.send_bytes(RawClient::frame('Z', "")));
  ASSERT_TRUE(garbled.closed_by_peer(test::kPromptly));
  EXPECT_NE(test::read_file(path).find("result=unknown-command"), std::string::npos) << test::read_file(path);
}

TEST_P(ProtocolTest, FramesSplitByteByByteAreAnsweredAsWhole) {
  start();
  const CertificateRecord r = test::valid_record("split", "CN=Split", "s");
  RawClient client = connect();
  for (const std::string& frame : {RawClient::frame('V', kCode), RawClient::frame('W', payload_of(r))}) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      ASSERT_TRUE(client.send_bytes(frame.substr(i, 1)));
      if (i % 16 == 0) std::this_thread::sleep_for(1ms);  // let pieces reach the server apart
    }
    EXPECT_EQ(client.read_reply(), "OK");
  }
  EXPECT_EQ(store_->fetch("split")->record, r);
}

TEST_P(ProtocolTest, OneConnectionCarriesManyRequests) {
  start();
  const CertificateRecord first = test::valid_record("\xB0\xA1\xB3\xAA", "\xC8\xAB\xB1\xE6", "1");
  // A renewal: a new key and folder, the same subject.
  const CertificateRecord second{first.user_id, "Second", test::valid_key_pem("2"), first.cert_pem};
  const CertificateRecord other = test::valid_record("\xB0\xA1\xB3\xAB", "Other", "3");
  const struct {
    char command;
    std::string payload;
    std::string reply;
  } steps[] = {
      {'X', first.user_id, "#"},  // before hello: nothing is given out
      {'V', "wrong-one", "NO"},
      {'V', kCode, "OK"},
      {'X', first.user_id, "#"},
      {'W', payload_of(first), "OK"},
      {'X', first.user_id, reply_of(first)},
      {'W', payload_of(other), "OK"},
      {'W', payload_of(second), "OK"},
      {'X', first.user_id, reply_of(second)},
      {'X', other.user_id, reply_of(other)},
      {'X', "", "#"},
      {'V', kNextCode, "OK"},  // the code being rolled out works too
      {'X', other.user_id, reply_of(other)},
  };
  RawClient client = connect();
  for (const auto& step : steps) EXPECT_EQ(client.request(step.command, step.payload), step.reply) << step.command;
  ASSERT_EQ(store_->history(first.user_id).size(), 1u);
  EXPECT_EQ(store_->history(first.user_id)[0].record, first);
}

TEST_P(ProtocolTest, UnauthenticatedRequestsGetNothingAndStoreNothing) {
  start();
  const CertificateRecord held = test::valid_record("held", "Held", "h");
  store_->store(held);
  RawClient client = connect();
  EXPECT_EQ(client.request('X', "held"), "#");
  const auto refused = client.request('W', payload_of(test::valid_record("held", "Evil", "e")));
  ASSERT_TRUE(refused);
  EXPECT_NE(*refused, "OK");
  EXPECT_EQ(client.request('V', "good-codX"), "NO");
  EXPECT_EQ(client.request('X', "held"), "#");
  EXPECT_EQ(client.request('V', kCode), "OK");
  EXPECT_EQ(client.request('V', "bad-code9"), "NO");
  EXPECT_EQ(client.request('X', "held"), "#") << "a refused hello ends the earlier success";
  EXPECT_EQ(store_->fetch("held")->record, held);
  EXPECT_TRUE(store_->history("held").empty());
}

TEST_P(ProtocolTest, InvalidStoresAreRefusedAndChangeNothing) {
  start();
  const CertificateRecord held = test::valid_record("user", "Held", "h");
  store_->store(held);
  const std::string key = test::valid_key_pem("k");
  const std::string cert = test::valid_cert_pem("c");
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"dollar_inside_user", "us$er$F$" + key + "$" + cert},
      {"dollar_inside_folder", "user$F$G$" + key + "$" + cert},
      {"dollar_inside_key", "user$F$" + key.substr(0, 20) + "$" + key.substr(20) + "$" + cert},
      {"three_fields", "user$F$" + key},
      {"folder_dotdot", "user$..$" + key + "$" + cert},
      {"folder_dot", "user$.$" + key + "$" + cert},
      {"folder_with_slash", "user$../../etc$" + key + "$" + cert},
      {"folder_with_backslash", "user$..\\Windows$" + key + "$" + cert},
      {"folder_with_colon", "user$C:$" + key + "$" + cert},
      {"empty_folder", "user$$" + key + "$" + cert},
      {"key_bad_base64",
       "user$F$-----BEGIN ENCRYPTED PRIVATE KEY-----\nMII%%%==\n-----END ENCRYPTED PRIVATE KEY-----$" + cert},
      {"key_without_end", "user$F$-----BEGIN ENCRYPTED PRIVATE KEY-----\nAQIDBAUG\n$" + cert},
      {"cert_not_x509", "user$F$" + key + "$" + key},
      {"empty_payload", ""},
  };
  RawClient client = authenticated();
  for (const auto& c : cases) {
    const auto reply = client.request('W', c.payload);
    ASSERT_TRUE(reply) << c.name << ": the connection stays usable";
    EXPECT_NE(*reply, "OK") << c.name;
    EXPECT_EQ(reply->rfind("ERR", 0), 0u) << c.name;
  }
  EXPECT_EQ(store_->fetch("user")->record, held);
  EXPECT_TRUE(store_->history("user").empty());
  EXPECT_EQ(store_->list().size(), 1u);
  EXPECT_FALSE(store_->fetch("us"));
}

TEST_P(ProtocolTest, FiveRefusedHellosCloseTheConnection) {
  start();
  // Codes of the right length: a hello of any other length closes at once.
  const std::string wrong[] = {"good-codf", "Good-code", "GOOD-CODE", "good-cod ", std::string("good-cod\0", 9)};
  RawClient four = connect();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(four.request('V', wrong[i]), "NO") << i;
  EXPECT_EQ(four.request('V', kCode), "OK") << "four refusals leave the connection open";

  RawClient five = connect();
  for (const std::string& w : wrong) EXPECT_EQ(five.request('V', w), "NO");
  EXPECT_TRUE(five.closed_by_peer(test::kPromptly));
}

TEST_P(ProtocolTest, PipelinedFramesAreAnsweredInOrder) {
  start();
  const CertificateRecord r = test::valid_record("pipe", "Pipe", "p");
  RawClient client = connect();
  ASSERT_TRUE(client.send_bytes(RawClient::frame('V', kCode) + RawClient::frame('W', payload_of(r)) +
                                RawClient::frame('X', "pipe") + RawClient::frame('X', "none")));
  EXPECT_EQ(client.read_reply(), "OK");
  EXPECT_EQ(client.read_reply(), "OK");
  EXPECT_EQ(client.read_reply(), reply_of(r));
  EXPECT_EQ(client.read_reply(), "#");
}

TEST_P(ProtocolTest, LargeRecordsTravelWhole) {
  ServerSettings s = settings();
  s.max_request_bytes = 1024 * 1024;
  start(s);
  CertificateRecord r = test::valid_record("big", "Big", "b");
  std::string der(600 * 1024, '\0');
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<char>(i * 131);
  r.key_pem = protocol::encode_pem("ENCRYPTED PRIVATE KEY", tools::encrypted_key_info(der));  // about 800 KB of text
  RawClient client = authenticated();
  EXPECT_EQ(client.request('W', payload_of(r)), "OK");
  EXPECT_EQ(client.request('X', "big"), reply_of(r));
}

// Replies the socket cannot take at once: the client asks for many and reads
// none of them for a while, so the server's writes stop part way and go on
// where they stopped.
TEST_P(ProtocolTest, RepliesThatFillTheSocketArriveWholeAndInOrder) {
  ServerSettings s = settings();
  s.max_request_bytes = 1024 * 1024;
  start(s);
  std::vector<CertificateRecord> records;
  for (const char* user : {"big-a", "big-b"}) {
    CertificateRecord r = test::valid_record(user, user, user);
    std::string der(600 * 1024, '\0');
    for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<char>(i * 131 + user[4]);
    r.key_pem = protocol::encode_pem("ENCRYPTED PRIVATE KEY", tools::encrypted_key_info(der));
    store_->store(r);
    records.push_back(r);
  }
  RawClient client = authenticated();
  constexpr int kFetches = 16;  // some 13 MB of replies: more than the socket buffers on both sides hold
  std::string fetches;
  for (int i = 0; i < kFetches; ++i) fetches += RawClient::frame('X', records[i % 2].user_id);
  ASSERT_TRUE(client.send_bytes(fetches));
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < kFetches; ++i) ASSERT_EQ(client.read_reply(), reply_of(records[i % 2])) << i;
}

TEST_P(ProtocolTest, ClientsOutsideTheAllowListAreClosedUnanswered) {
  ServerSettings s = settings();
  std::string error;
  s.allow = *AllowList::parse("10.0.0.0/8", error);
  start(s);
  RawClient client = connect();
  client.send_bytes(RawClient::frame('V', kCode));
  EXPECT_FALSE(client.read_reply(1s));
  EXPECT_TRUE(client.closed_by_peer(test::kPromptly));
}

TEST_P(ProtocolTest, ConnectionsBeyondTheLimitAreClosed) {
  ServerSettings s = settings();
  s.max_connections = 3;
  start(s);
  std::vector<RawClient> open;
  for (int i = 0; i < 3; ++i) open.push_back(authenticated());
  RawClient extra = connect();
  EXPECT_TRUE(extra.closed_by_peer(test::kPromptly));
  open.pop_back();  // frees a place
  bool served = false;
  const auto deadline = std::chrono::steady_clock::now() + test::kPromptly;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    RawClient again = connect();
    served = again.request('V', kCode) == "OK";
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  for (auto& c : open) EXPECT_EQ(c.request('X', "x"), "#");
}

TEST_P(ProtocolTest, ThousandConnectionsAtOnce) {
  ServerSettings s = settings();
  // All from one address, all connected before any hello, all fetching at once.
  s.peer_limits.max_unauthenticated = 0;
  s.peer_limits.max_fetches = 0;
  s.max_connections_per_address = 0;
  start(s);
  store_->store(test::valid_record("many", "Many", "m"));
  std::vector<RawClient> clients(1000);
  for (auto& c : clients) ASSERT_TRUE(c.connect("127.0.0.1", server_->port()));
  for (auto& c : clients) ASSERT_TRUE(c.send_bytes(RawClient::frame('V', kCode)));
  for (auto& c : clients) ASSERT_EQ(c.read_reply(), "OK");
  for (auto& c : clients) ASSERT_TRUE(c.send_bytes(RawClient::frame('X', "many")));
  for (auto& c : clients) {
    const auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->rfind("Many$", 0), 0u);
  }
  EXPECT_EQ(server_->open_connections(), 1000u);
}

TEST_P(ProtocolTest, StopFinishesTheRequestInProgressThenCloses) {
  start();
  const CertificateRecord r = test::valid_record("stopping", "Stop", "s");
  RawClient idle = authenticated();
  RawClient working = authenticated();
  RawClient half = authenticated();
  ASSERT_TRUE(half.send_bytes(RawClient::frame('X', "stopping").substr(0, 6)));
  gate_->close_gate();
  ASSERT_TRUE(working.send_bytes(RawClient::frame('W', payload_of(r))));
  ASSERT_TRUE(gate_->wait_entered(test::kPromptly));
  server_->stop();
  EXPECT_TRUE(idle.closed_by_peer(test::kPromptly)) << "idle connections close at once";
  EXPECT_TRUE(half.closed_by_peer(test::kPromptly)) << "a frame not yet complete is no request in progress";
  gate_->open_gate();
  EXPECT_EQ(working.read_reply(), "OK");
  EXPECT_TRUE(working.closed_by_peer(test::kPromptly));
  server_.join();
  EXPECT_EQ(store_->fetch("stopping")->record, r);
}

TEST_P(ProtocolTest, AClientThatStopsReadingIsDroppedInTime) {
  ServerSettings s = settings();
  s.max_request_bytes = 1024 * 1024;
  s.frame_timeout = 300ms;
  start(s);
  CertificateRecord r = test::valid_record("heavy", "Heavy", "h");
  r.key_pem = protocol::encode_pem("ENCRYPTED PRIVATE KEY", std::string(600 * 1024, 'k'));
  store_->store(r);
  RawClient stubborn = authenticated();
  std::string fetches;
  for (int i = 0; i < 40; ++i) fetches += RawClient::frame('X', "heavy");  // far more than socket buffers hold
  ASSERT_TRUE(stubborn.send_bytes(fetches));
  // The write that cannot finish has the frame's time; what came before it
  // may have had a timer of its own that a finished write cancelled.
  const auto deadline = std::chrono::steady_clock::now() + test::kPromptly;
  while (server_->open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
    if (server_.clock().pending() > 0) server_.advance(300ms);
    else std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server_->open_connections(), 0u) << "a reply nobody reads must not pin its connection";
}

TEST_P(ProtocolTest, HostileBytesNeverBringTheServerDown) {
  ServerSettings s = settings();
  s.frame_timeout = 200ms;
  s.peer_limits.max_refused_hellos = 0;  // the noise is full of bad hellos; the lockout has its own tests
  start(s);
  std::mt19937 rng(7001);  // fixed, so a failure can be replayed
  const std::string commands = "VXWvxw\0\xFF";
  for (int round = 0; round < 150; ++round) {
    RawClient client = round % 2 ? authenticated() : connect();
    std::string bytes;
    // Mostly plausible frames with random insides, some pure noise.
    const std::size_t n = rng() % 3000;
    if (round % 5 != 0) {
      const auto len = static_cast<std::uint32_t>(round % 7 == 0 ? rng() : 1 + rng() % (n + 2));
      bytes = header(len);
      bytes.push_back(commands[rng() % commands.size()]);
    }
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(rng() % 4 ? static_cast<char>(rng()) : '$');
    client.send_bytes(bytes);
    client.read_reply(20ms);
  }
  RawClient after = authenticated();
  EXPECT_EQ(after.request('X', "anyone"), "#");
  for (const auto& l : store_->list()) {
    const auto got = store_->fetch(l.user_id);
    ASSERT_TRUE(got);
    EXPECT_EQ(protocol::check_record(got->record), protocol::StoreRefusal::None) << "stored an invalid record";
  }
}

TEST_P(ProtocolTest, StoresToOneUserAreLimitedPerMinuteByDefault) {
  start();  // the limits a deployment gets when it names none
  RawClient c = authenticated();
  for (int i = 1; i <= 10; ++i)
    ASSERT_EQ(c.request('W', payload_of(test::valid_record("hong", "F" + std::to_string(i), "hong"))), "OK") << i;
  const CertificateRecord eleventh = test::valid_record("hong", "F11", "hong");
  EXPECT_EQ(c.request('W', payload_of(eleventh)), "ERR too many requests");
  EXPECT_EQ(store_->fetch("hong")->version, 10);
  EXPECT_EQ(c.request('W', payload_of(test::valid_record("kim", "K", "k"))), "OK") << "other users are not held back";
}

TAV_ENGINES(ProtocolTest);

}  // namespace
}  // namespace tav::net
