// Formatting and writing log lines.
#include "log/request_log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "protocol/cp949.h"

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

std::string format_request(const RequestLine& l) {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3f", static_cast<double>(l.duration.count()) / 1000.0);
  std::string out;
  out.reserve(96 + l.user_id.size());
  out += "peer=";
  out += l.peer;
  out += " cmd=";
  out.push_back(l.command >= 0x21 && l.command < 0x7F ? l.command : '?');
  out += " user=\"";
  out += protocol::cp949_to_text(l.user_id, "UTF-8", kMaxLoggedUserBytes);
  out += "\"";
  if (!l.folder.empty()) {
    out += " folder=\"";
    out += protocol::cp949_to_text(l.folder, "UTF-8", kMaxLoggedFolderBytes);
    out += "\"";
  }
  out += " result=";
  out += l.result;
  out += " ms=";
  out += ms;
  return out;
}

void write_line(std::string_view text) {
  static std::mutex mutex;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  std::string line;
  line.reserve(text.size() + 32);
  line += stamp;
  line += text;
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tav::log
