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
};

std::string format_request(const RequestLine& line);

// Writes one line with a UTC timestamp in front; lines from many threads do
// not interleave.
void write_line(std::string_view text);

inline void request(const RequestLine& line) { write_line(format_request(line)); }

}  // namespace tav::log
