// SPDX-License-Identifier: Apache-2.0
// Formatting and writing log lines.
#include "log/request_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/cp949.h"

namespace tav::log {

std::string escape_bytes(std::string_view bytes, std::size_t max_bytes) {
  static const char hex[] = "0123456789ABCDEF";
  const bool cut = bytes.size() > max_bytes;
  if (cut) bytes = bytes.substr(0, max_bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (cut) out += "...";
  return out;
}

namespace {

// value in decimal, at least width digits. One line per request is written
// on the event loop that answered it; snprintf was an eighth of a fetch's
// instructions.
void append_decimal(std::string& out, unsigned long long value, int width = 1) {
  char digits[24];
  char* const end = digits + sizeof digits;
  char* first = end;
  do {
    *--first = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (end - first < width && first > digits) *--first = '0';
  // One append: a character at a time, each checked against the capacity,
  // cost several times the digits' own arithmetic.
  out.append(first, static_cast<std::size_t>(end - first));
}

}  // namespace

std::string format_request(const RequestLine& l) {
  std::string out;
  out.reserve(96 + l.user_id.size());
  out += "peer=";
  out += l.peer;
  out += " cmd=";
  out.push_back(l.command >= 0x21 && l.command < 0x7F ? l.command : '?');
  out += " user=\"";
  out += common::cp949_to_text(l.user_id, "UTF-8", kMaxLoggedUserBytes);
  out += "\"";
  if (!l.folder.empty()) {
    out += " folder=\"";
    out += common::cp949_to_text(l.folder, "UTF-8", kMaxLoggedFolderBytes);
    out += "\"";
  }
  out += " result=";
  out += l.result;
  if (!l.code.empty()) {
    out += " code=";
    out += escape_bytes(l.code);
  }
  if (!l.identity.empty()) {
    out += " identity=";
    out += escape_bytes(l.identity);
  }
  if (!l.certificate.empty()) {
    out += " cert=\"";
    out += escape_bytes(l.certificate);
    out += "\"";
  }
  out += " ms=";
  // Milliseconds with three decimals, from whole microseconds: exact.
  const long long micros = l.duration.count();
  if (micros < 0) out.push_back('-');
  const unsigned long long magnitude =
      micros < 0 ? 0ULL - static_cast<unsigned long long>(micros) : static_cast<unsigned long long>(micros);
  append_decimal(out, magnitude / 1000);
  out.push_back('.');
  append_decimal(out, magnitude % 1000, 3);
  return out;
}

namespace {

// The whole of text as a decimal number: digits only, no sign, no blanks.
bool parse_decimal(std::string_view text, unsigned long long& out) {
  if (text.empty() || text.size() > 20) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned long long digit = static_cast<unsigned long long>(c - '0');
    if (out > (~0ULL - digit) / 10) return false;
    out = out * 10 + digit;
  }
  return true;
}

}  // namespace

bool is_journal_stream(const char* journal_stream, int fd) {
  if (!journal_stream) return false;
  const std::string_view text(journal_stream);
  const std::size_t colon = text.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (colon == std::string_view::npos || !parse_decimal(text.substr(0, colon), device) ||
      !parse_decimal(text.substr(colon + 1), inode))
    return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

namespace {

// sd-daemon(3): LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO.
const char* priority_prefix(Level level) {
  switch (level) {
    case Level::Error: return "<3>";
    case Level::Warning: return "<4>";
    case Level::Notice: return "<5>";
    case Level::Info: break;
  }
  return "<6>";
}

// text, and on the journal the priority in front of every line of it.
void append_lines(std::string& out, std::string_view text, const char* prefix) {
  if (!prefix) {
    out += text;
    return;
  }
  for (;;) {
    out += prefix;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos || end + 1 == text.size()) {
      out += text.substr(0, end);
      return;
    }
    out += text.substr(0, end + 1);
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string format_message(std::string_view text, Level level, bool journal) {
  std::string out;
  out.reserve(text.size() + 8);
  append_lines(out, text, journal ? priority_prefix(level) : nullptr);
  out.push_back('\n');
  return out;
}

std::string format_line(std::string_view text, Level level, bool journal, std::chrono::system_clock::time_point now) {
  std::string line;
  line.reserve(text.size() + 32);
  if (journal) {
    append_lines(line, text, priority_prefix(level));
    line.push_back('\n');
    return line;
  }
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // A busy event loop writes many lines in one second: the second's text
  // is made once per thread (gmtime_r takes glibc's time zone lock).
  thread_local std::time_t cached_secs = 0;
  thread_local std::string cached_text;
  if (cached_text.empty() || cached_secs != secs) {
    std::string text;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // 2026-03-04T05:06:07.089Z
    const int year = tm.tm_year + 1900;
    if (year < 0) text += "0000";  // never before 1970, but no garbage if the clock says so
    else append_decimal(text, static_cast<unsigned>(year), 4);
    const std::pair<char, int> parts[] = {
        {'-', tm.tm_mon + 1}, {'-', tm.tm_mday}, {'T', tm.tm_hour}, {':', tm.tm_min}, {':', tm.tm_sec}};
    for (const auto& [sep, value] : parts) {
      text.push_back(sep);
      append_decimal(text, static_cast<unsigned>(value), 2);
    }
    cached_text = std::move(text);
    cached_secs = secs;
  }
  line += cached_text;
  line.push_back('.');
  append_decimal(line, static_cast<unsigned>(millis < 0 ? 0 : millis), 3);
  line += "Z ";
  line += text;
  line.push_back('\n');
  return line;
}

namespace {

// The whole line in as few writes as it takes (one, but for a full disk or
// a signal): what is not written stays unwritten, as with fwrite.
void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One write() of up to PIPE_BUF bytes is not interleaved with another's: the
// kernel keeps such a write whole on a pipe, a terminal, the journal's socket
// and a file. Those writes (every request's line, and held lines) share the
// lock, so that event loops do not queue behind each other's system call; a
// longer line, which a pipe may split, has the stream to itself.
std::shared_mutex write_order;

void write_out(std::string_view bytes) {
  if (bytes.size() <= PIPE_BUF) {
    std::shared_lock<std::shared_mutex> lock(write_order);
    write_all(bytes);
  } else {
    std::unique_lock<std::shared_mutex> lock(write_order);
    write_all(bytes);
  }
}

struct HeldLines {
  void (*schedule_flush)(void*) = nullptr;
  void* context = nullptr;
  bool flush_due = false;  // scheduled and not yet run
  std::string lines;
  std::vector<std::size_t> ends;  // where each line ends in lines (a text may hold a newline of its own)
};
thread_local HeldLines held;

}  // namespace

void flush_held_lines() noexcept {
  held.flush_due = false;
  // Whole lines only, PIPE_BUF bytes at most per write (or one longer line
  // alone), so that no write splits a line.
  const std::string_view all = held.lines;
  std::size_t begin = 0;
  std::size_t line = 0;
  while (line < held.ends.size()) {
    std::size_t end = held.ends[line++];
    while (line < held.ends.size() && held.ends[line] - begin <= PIPE_BUF) end = held.ends[line++];
    write_out(all.substr(begin, end - begin));
    begin = end;
  }
  // The capacity stays, for the next turn's lines.
  held.lines.clear();
  held.ends.clear();
}

void hold_lines(void (*schedule_flush)(void*), void* context) {
  flush_held_lines();
  held.schedule_flush = schedule_flush;
  held.context = context;
}

namespace {

bool stderr_is_journal() {
  static const bool journal = is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return journal;
}

std::string line_of(std::string_view text, Level level) {
  return format_line(text, level, stderr_is_journal(), std::chrono::system_clock::now());
}

}  // namespace

void write_message(std::string_view text, Level level) {
  const std::string message = format_message(text, level, stderr_is_journal());
  if (!held.ends.empty()) flush_held_lines();
  write_out(message);
}

void write_line(std::string_view text, Level level) {
  const std::string line = line_of(text, level);
  if (!held.ends.empty()) flush_held_lines();
  write_out(line);
}

void write_line_held(std::string_view text, Level level) {
  const std::string line = line_of(text, level);
  if (!held.schedule_flush) return write_out(line);
  held.ends.reserve(held.ends.size() + 1);  // so that the line and its end go in together or not at all
  held.lines += line;
  held.ends.push_back(held.lines.size());
  if (held.flush_due) return;
  try {
    held.schedule_flush(held.context);
    held.flush_due = true;
  } catch (...) {
    flush_held_lines();  // no flush to come: the lines go out now
  }
}

}  // namespace tav::log
