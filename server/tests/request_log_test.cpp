// SPDX-License-Identifier: Apache-2.0
// Log lines: user IDs escaped and cut, fields in a fixed order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/request_log.h"
#include "test_support.h"

namespace tav::log {
namespace {

// The limit counts input bytes, not characters written: four bytes cut at 2 become two escapes and
// the dots, while abcd with a limit of 4 gets no dots. Quote and backslash are escaped although
// printable, so a value can neither close its quoted field nor imitate an escape.
TEST(EscapeBytes, KeepsPrintableAsciiAndEscapesTheRest) {
  const struct {
    std::string bytes;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"hong", 64, "hong"},
      {"\xB0\xA1", 64, "\\xB0\\xA1"},
      {std::string("a\0b", 3), 64, "a\\x00b"},
      {"line\nbreak\r", 64, "line\\x0Abreak\\x0D"},
      {"back\\slash", 64, "back\\x5Cslash"},
      {"say \"hi\"", 64, "say \\x22hi\\x22"},
      {"\x7F\xFF", 64, "\\x7F\\xFF"},
      {"abcdef", 4, "abcd..."},
      {"\xB0\xA1\xB0\xA1", 2, "\\xB0\\xA1..."},
      {"abcd", 4, "abcd"},
      {"", 64, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_bytes(c.bytes, c.max), c.expected);
}

TEST(RequestLine, HoldsPeerCommandUserResultAndDuration) {
  const std::string hostile = std::string(100, 'A') + "\n2026-01-01 forged line";
  const std::string line = format_request({"127.0.0.1:5000", 'X', hostile, "found", std::chrono::microseconds(1500)});
  EXPECT_EQ(line, "peer=127.0.0.1:5000 cmd=X user=\"" + std::string(64, 'A') + "...\" result=found ms=1.500");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(RequestLine, UserIdsAreShownInUtf8WhereTheyConvert) {
  // Three two-byte CP949 characters, a newline and a lone 0x80. The pairs become UTF-8, the
  // newline stays escaped although it is valid text, and 0x80 is escaped because it does not
  // convert.
  const std::string line =
      format_request({"p", 'X', "\xC0\xCC\xBF\xB5\xC8\xF1\n\x80", "none", std::chrono::microseconds(0)});
  EXPECT_EQ(line, "peer=p cmd=X user=\"이영희\\x0A\\x80\" result=none ms=0.000");
}

TEST(RequestLine, DurationInMillisecondsWithThreeDecimals) {
  // 1005 needs its fraction padded to 005, 4294967296 is 2^32 and no longer fits 32 bits, and
  // -1500 must show its sign once, in front.
  const struct {
    long long micros;
    const char* expected;
  } cases[] = {
      {0, "0.000"},      {1, "0.001"},
      {999, "0.999"},    {1000, "1.000"},
      {1005, "1.005"},   {1500, "1.500"},
      {60000, "60.000"}, {123456789, "123456.789"},
      {-1500, "-1.500"}, {4294967296LL, "4294967.296"},
  };
  for (const auto& c : cases) {
    const std::string line = format_request({"p", 'X', "u", "found", std::chrono::microseconds(c.micros)});
    EXPECT_EQ(line, std::string("peer=p cmd=X user=\"u\" result=found ms=") + c.expected) << c.micros;
  }
}

TEST(LogLine, TimesAreUtcWithZeroPaddedFields) {
  // 1798761599 and 1798761600 lie on either side of a new year, and 4102444799 is past the largest
  // signed 32-bit time.
  const struct {
    std::time_t secs;
    int millis;
    const char* expected;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z "},
      {1772600767, 89, "2026-03-04T05:06:07.089Z "},
      {1798761599, 999, "2026-12-31T23:59:59.999Z "},
      {1798761600, 5, "2027-01-01T00:00:00.005Z "},
      {4102444799, 100, "2099-12-31T23:59:59.100Z "},
  };
  for (const auto& c : cases) {
    const auto at = std::chrono::system_clock::from_time_t(c.secs) + std::chrono::milliseconds(c.millis);
    EXPECT_EQ(format_line("t", Level::Info, false, at), std::string(c.expected) + "t\n") << c.secs;
  }
}

// Lines of one thread in the same second, the next one, and back (the
// clock may be set back): each carries its own time.
TEST(LogLine, EachLineOfAThreadCarriesItsOwnSecond) {
  // The order of the rows matters: they run on one thread, so a time kept from an earlier call
  // would show in a later row. The row with 86400 added repeats an earlier time of day and differs
  // only in its date and milliseconds.
  const struct {
    std::time_t secs;
    int millis;
    const char* expected;
  } cases[] = {
      {1772600767, 1, "2026-03-04T05:06:07.001Z "},         {1772600767, 999, "2026-03-04T05:06:07.999Z "},
      {1772600768, 0, "2026-03-04T05:06:08.000Z "},         {1772600767, 500, "2026-03-04T05:06:07.500Z "},
      {1772600767 + 86400, 2, "2026-03-05T05:06:07.002Z "}, {0, 0, "1970-01-01T00:00:00.000Z "},
      {1772600767, 3, "2026-03-04T05:06:07.003Z "},
  };
  for (const auto& c : cases) {
    const auto at = std::chrono::system_clock::from_time_t(c.secs) + std::chrono::milliseconds(c.millis);
    EXPECT_EQ(format_line("t", Level::Info, false, at), std::string(c.expected) + "t\n") << c.secs << "." << c.millis;
  }
}

// An empty folder drops the whole field, whereas an empty user is still written as user="".
// Otherwise folders follow the rules for users, with the same cut after 64 bytes.
TEST(RequestLine, FolderNamesAreEscapedCutAndLeftOutWhenEmpty) {
  const struct {
    const char* name;
    // In cp949_second_byte_ascii the byte 0x63 is also the letter c, so it must be read together
    // with the byte before it.
    std::string folder;
    std::string expected;  // what follows user="u"
  } cases[] = {
      {"none", "", " result=stored"},
      {"plain", "CN=Hong,OU=Test", " folder=\"CN=Hong,OU=Test\" result=stored"},
      {"cp949", "\xC8\xAB", " folder=\"홍\" result=stored"},
      {"cp949_second_byte_ascii", "\x8C\x63\x94\xEE", " folder=\"똠뷁\" result=stored"},
      {"not_cp949", "\xFF\xC8", " folder=\"\\xFF\\xC8\" result=stored"},
      {"forged_line", "a\nb\"c", " folder=\"a\\x0Ab\\x22c\" result=stored"},
      {"long", std::string(80, 'F'), " folder=\"" + std::string(64, 'F') + "...\" result=stored"},
  };
  for (const auto& c : cases) {
    const std::string line = format_request({"p", 'W', "u", "stored", std::chrono::microseconds(0), c.folder});
    EXPECT_EQ(line, "peer=p cmd=W user=\"u\"" + c.expected + " ms=0.000") << c.name;
  }
}

TEST(RequestLine, AnAcceptedHelloNamesItsCodeByLabel) {
  // The empty string before "2" is the folder, given only to reach the code. The code is written
  // between result and ms.
  EXPECT_EQ(format_request({"p", 'V', "", "accepted", std::chrono::microseconds(0), "", "2"}),
            "peer=p cmd=V user=\"\" result=accepted code=2 ms=0.000");
  EXPECT_EQ(format_request({"p", 'V', "", "refused", std::chrono::microseconds(0)}),
            "peer=p cmd=V user=\"\" result=refused ms=0.000");
}

TEST(RequestLine, AnAuthenticatedRequestNamesItsIdentity) {
  const struct {
    std::string code, identity, expected;
  } cases[] = {
      {"2", "code:2", " result=found code=2 identity=code:2 ms="},
      {"", "addr:192.0.2.7", " result=found identity=addr:192.0.2.7 ms="},
      {"", "addr:2001:db8::1", " result=found identity=addr:2001:db8::1 ms="},
      {"", "cert:CN=a b\"c\n", " result=found identity=cert:CN=a b\\x22c\\x0A ms="},
      {"", "", " result=found ms="},
  };
  for (const auto& c : cases) {
    const std::string line =
        format_request({"p", 'X', "u", "found", std::chrono::microseconds(0), "", c.code, c.identity});
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
  }
}

TEST(LogLine, OnTheJournalAPriorityInsteadOfATime) {
  // 2026-03-04T05:06:07.089Z
  const auto at = std::chrono::system_clock::from_time_t(1772600767) + std::chrono::milliseconds(89);
  // The numbers are syslog severities: 3 error, 4 warning, 6 informational. Without the journal
  // the level leaves no trace, so the first three rows expect the same line.
  const struct {
    Level level;
    bool journal;
    std::string expected;
  } cases[] = {
      {Level::Info, false, "2026-03-04T05:06:07.089Z text\n"},
      {Level::Error, false, "2026-03-04T05:06:07.089Z text\n"},
      {Level::Warning, false, "2026-03-04T05:06:07.089Z text\n"},
      {Level::Error, true, "<3>text\n"},
      {Level::Warning, true, "<4>text\n"},
      {Level::Info, true, "<6>text\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_line("text", c.level, c.journal, at), c.expected) << static_cast<int>(c.level) << c.journal;
}

TEST(LogLine, OnTheJournalEveryLineOfATextKeepsItsPriority) {
  // The journal reads a prefix at the start of each line: a line without
  // one is filed at priority 6, out of sight of "journalctl -p err".
  const auto at = std::chrono::system_clock::from_time_t(1772600767);
  const struct {
    const char* text;
    Level level;
    bool journal;
    const char* line;     // format_line
    const char* message;  // format_message
  } cases[] = {
      {"one", Level::Error, true, "<3>one\n", "<3>one\n"},
      {"a\nb\nc", Level::Error, true, "<3>a\n<3>b\n<3>c\n", "<3>a\n<3>b\n<3>c\n"},
      {"ends\n", Level::Notice, true, "<5>ends\n", "<5>ends\n"},
      {"a\n\nb", Level::Warning, true, "<4>a\n<4>\n<4>b\n", "<4>a\n<4>\n<4>b\n"},
      {"a\nb", Level::Error, false, "2026-03-04T05:06:07.000Z a\nb\n", "a\nb\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.text, c.level, c.journal, at), c.line) << c.text;
    EXPECT_EQ(format_message(c.text, c.level, c.journal), c.message) << c.text;
  }
}

// A plain file can play the journal: the text has to name the device and inode that fstat gives
// for the descriptor.
TEST(LogLine, TheJournalIsKnownByTheDeviceAndInodeOfTheStream) {
  test::TempDir dir;
  const std::string path = dir.file("stream");
  std::ofstream(path) << "";
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  // The signed, spaces and trailing_text rows are forms that strtoull would read as the right
  // numbers, so the match has to be stricter than that.
  const struct {
    const char* name;
    // No value is passed as a null pointer, as getenv gives for an unset variable.
    std::optional<std::string> value;
    bool journal;
  } cases[] = {
      {"matches", dev + ":" + ino, true},
      {"unset", std::nullopt, false},
      {"other_inode", dev + ":" + std::to_string(st.st_ino + 1), false},
      {"other_device", std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"empty", std::string(), false},
      {"no_colon", dev + ino, false},
      {"trailing_text", dev + ":" + ino + "x", false},
      {"signed", "+" + dev + ":" + ino, false},
      {"spaces", " " + dev + ": " + ino, false},
      {"overflow", "99999999999999999999999:" + ino, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_journal_stream(c.value ? c.value->c_str() : nullptr, fd), c.journal) << c.name;
  ::close(fd);
  EXPECT_FALSE(is_journal_stream((dev + ":" + ino).c_str(), fd)) << "a closed descriptor is nobody's stream";
}

// Standard error as a pipe read slowly, so that it is often full: lines
// from many threads, short ones and ones longer than a pipe takes in one
// piece, each come out whole.
TEST(LogLine, LinesOfManyThreadsComeOutWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // After this and the close below, standard error is the pipe's only write end; another left open
  // would keep the reader from ever seeing the end.
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  ::close(fds[1]);
  std::string out;
  // Has to run alongside the writers, which would otherwise block for good on a full pipe. Only
  // this thread touches out until it is joined, so no lock is needed.
  std::thread reader([&] {
    char chunk[300];  // small reads: writers wait on a full pipe
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  });
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  // Every line names its thread and number and is filled with its thread's
  // letter: a piece of another line inside it shows.
  const auto text_of = [](int t, int i) {
    // Every fourth line exceeds PIPE_BUF, the size up to which POSIX keeps a pipe write in one
    // piece, so another thread's bytes could land inside it. The others have 151 to 189 filler
    // letters.
    const std::size_t fill = i % 4 == 0 ? 3 * PIPE_BUF : 150 + static_cast<std::size_t>(i);
    return "t" + std::to_string(t) + " n" + std::to_string(i) + " " + std::string(fill, static_cast<char>('a' + t));
  };
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) write_line(text_of(t, i));
      });
    for (auto& w : writers) w.join();
  }
  ::dup2(saved, STDERR_FILENO);  // the pipe's last writer gone: the reader sees its end
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  // The 8 * 40 = 320 texts are all distinct, so each serves as a key and its value counts how
  // often it came out.
  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) expected[text_of(t, i)] = 0;
  std::size_t broken = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // The line's own text follows its time (or priority), which holds no blank.
    const std::size_t blank = line.find(' ');
    // Only the first blank separates, as the text has blanks of its own. A line without one counts
    // as broken.
    const auto found = blank == std::string::npos ? expected.end() : expected.find(line.substr(blank + 1));
    if (found == expected.end()) ++broken;
    else ++found->second;
  }
  EXPECT_EQ(broken, 0u) << "lines mixed with others";
  // A lost line shows as 0, a repeated one as 2 or more. Eight characters, such as "t7 n39 h",
  // name the line without its thousands of filler letters.
  for (const auto& [text, seen] : expected) EXPECT_EQ(seen, 1) << text.substr(0, 8);
}

}  // namespace
}  // namespace tav::log
