// SPDX-License-Identifier: Apache-2.0
// The server's log: one line per request on standard error, plus the few
// lines about starting, refusing connections and stopping.
//
// Nothing secret goes in: the access code, the PEM texts and connection
// strings never reach these functions. User IDs and folder names are code
// page 949 bytes from the network: they are written in UTF-8 where they
// convert, with every other byte escaped, and cut.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tav::log {

constexpr std::size_t kMaxLoggedUserBytes = 64;
constexpr std::size_t kMaxLoggedFolderBytes = 64;
constexpr std::size_t kMaxLoggedErrorBytes = 300;  // engine error texts, escaped like client bytes

// Bytes outside printable ASCII, and '\' and '"', become \xNN; more than
// max_bytes input bytes are cut and marked with "...".
std::string escape_bytes(std::string_view bytes, std::size_t max_bytes = kMaxLoggedUserBytes);

struct RequestLine {
  std::string_view peer;
  char command = '?';        // the command byte, '-' when the frame never completed
  std::string_view user_id;  // raw code page 949; shown in UTF-8 where it converts, else escaped
  std::string_view result;   // a fixed word from the server, never client text
  std::chrono::microseconds duration{0};
  std::string_view folder{};  // as user_id; left out when empty
  std::string_view code{};    // which access code a hello matched, as AccessCodes::label names it; left out when empty
  std::string_view identity{};     // who an authenticated request came from (ClientIdentity::key); left out when empty
  std::string_view certificate{};  // the verified TLS client certificate's subject; left out when empty
};

std::string format_request(const RequestLine& line);

// How much a line matters, for a reader that can filter on it (the journal).
enum class Level { Error, Warning, Notice, Info };

// Whether the stream on descriptor fd is the systemd journal's: systemd sets
// JOURNAL_STREAM to "DEVICE:INODE" (decimal) of the stream it connects, and
// a descriptor redirected elsewhere no longer matches it.
bool is_journal_stream(const char* journal_stream, int fd);

// One line as written: on the journal, a syslog priority prefix ("<3>",
// "<4>", "<5>", "<6>") and no time, since the journal stamps each line
// itself; elsewhere, a UTC timestamp and no priority. The journal takes the
// prefix of each line it reads, so a text with line breaks of its own gets
// the prefix on every line.
std::string format_line(std::string_view text, Level level, bool journal, std::chrono::system_clock::time_point now);

// A command's message rather than a log line: no time, as a program's error
// message reads on a terminal ("tav-server serve: ..."), but on the journal
// the priority prefix on every line, so that a start-up failure of several
// lines shows whole under "journalctl -p err".
std::string format_message(std::string_view text, Level level, bool journal);

// Writes format_message's text to standard error (the journal as
// write_line decides it).
void write_message(std::string_view text, Level level);

// Writes one line to standard error, formatted for the journal when standard
// error is the journal's stream (decided once, at the first line); lines
// from many threads do not interleave.
void write_line(std::string_view text, Level level = Level::Info);

inline void request(const RequestLine& line, Level level = Level::Info) { write_line(format_request(line), level); }

// From here on, the lines this thread writes with write_line_held are held
// and written together, in as few writes as keep every line whole, by
// flush_held_lines(), which the thread must run before it waits for anything
// (an event loop posts it to itself: schedule_flush is called with the first
// line held after each flush). write_line writes the held lines first, so a
// thread's lines keep their order. nullptr: no more holding (held lines are
// written first).
void hold_lines(void (*schedule_flush)(void*), void* context);
void flush_held_lines() noexcept;

// As write_line, held when this thread holds lines. For the line of each
// request answered: anything a client may see before its line is written
// (its connection closed) flushes first.
void write_line_held(std::string_view text, Level level = Level::Info);

inline void request_held(const RequestLine& line, Level level = Level::Info) {
  write_line_held(format_request(line), level);
}

}  // namespace tav::log
