// "tav-server serve": settings from flags and environment, then the server.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "auth/access_codes.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/store_options.h"
#include "log/request_log.h"
#include "net/server.h"

namespace tav::cli {
namespace {

std::vector<FlagInfo> serve_flags() {
  std::vector<FlagInfo> f = {
      {"listen", "ADDRESS:PORT", "where to listen (default 127.0.0.1:7001; [::1]:7001 for IPv6)"},
      {"access-code-file", "PATH", "access codes, one per line (else TAV_ACCESS_CODE)"},
      {"allow", "CIDR,...", "client networks allowed to connect (default 127.0.0.0/8,::1/128)"},
      {"max-connections", "N", "open connections at most (default 4096)"},
      {"max-request-bytes", "N", "largest request frame length (default 1048576)"},
      {"frame-timeout", "SECONDS", "time from a frame's first byte to its last (default 30)"},
      {"idle-timeout", "SECONDS", "close connections idle this long between requests (default 0 = never)"},
      {"threads", "N", "event loop threads (default 2)"},
      {"workers", "N", "threads and store connections for requests (default 8)"},
      {"port-file", "PATH", "write the port actually bound here (useful with port 0)"},
  };
  for (const FlagInfo& s : store_flags()) f.push_back(s);
  return f;
}

bool parse_listen(const std::string& text, asio::ip::tcp::endpoint& out, std::string& error) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      error = "--listen wants [ADDRESS]:PORT for IPv6";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      error = "--listen wants ADDRESS:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  asio::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  std::size_t port_number = 0;
  if (ec || !parse_size("listen", port, port_number, error) || port_number > 65535) {
    error = "--listen: bad address or port in " + text;
    return false;
  }
  out = asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port_number));
  return true;
}

std::chrono::milliseconds to_millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// A thousand connections need more descriptors than the usual soft limit.
void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int serve(int argc, char** argv) {
  const auto known = serve_flags();
  std::string error;
  auto args = parse_args(argc, argv, 2, known, error);
  if (args && args->help) {
    std::printf("usage: tav-server serve [options]\n\nServes certificates to TAV clients.\n\n%s",
                describe_flags(known).c_str());
    return 0;
  }
  if (args && !args->positional.empty()) error = "serve takes no arguments";
  if (!args || !error.empty()) {
    std::fprintf(stderr, "tav-server serve: %s (see --help)\n", error.c_str());
    return 2;
  }

  net::ServerSettings settings;
  std::size_t n = 0;
  double secs = 0;
  bool ok = true;
  if (auto v = args->get("listen")) ok = ok && parse_listen(*v, settings.listen, error);
  if (auto v = args->get("allow"); ok && v) {
    auto allow = net::AllowList::parse(*v, error);
    ok = allow.has_value();
    if (ok) settings.allow = *allow;
  }
  if (auto v = args->get("max-connections"); ok && v) ok = parse_size("max-connections", *v, settings.max_connections, error);
  if (auto v = args->get("max-request-bytes"); ok && v) {
    ok = parse_size("max-request-bytes", *v, n, error);
    if (ok && (n < 1 || n > 0xFFFFFFFFu)) {
      error = "--max-request-bytes must be between 1 and 4294967295";
      ok = false;
    }
    settings.max_request_bytes = n;
  }
  if (auto v = args->get("frame-timeout"); ok && v) {
    ok = parse_seconds("frame-timeout", *v, secs, error) && secs > 0;
    if (!ok && error.empty()) error = "--frame-timeout must be above 0";
    settings.frame_timeout = to_millis(secs);
  }
  if (auto v = args->get("idle-timeout"); ok && v) {
    ok = parse_seconds("idle-timeout", *v, secs, error);
    settings.idle_timeout = to_millis(secs);
  }
  if (auto v = args->get("threads"); ok && v) ok = parse_size("threads", *v, settings.io_threads, error);
  if (auto v = args->get("workers"); ok && v) ok = parse_size("workers", *v, settings.workers, error);
  if (ok && (settings.io_threads == 0 || settings.workers == 0)) {
    error = "--threads and --workers must be at least 1";
    ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "tav-server serve: %s\n", error.c_str());
    return 2;
  }

  auto codes = auth::load_access_codes(args->get("access-code-file").value_or(""), error);
  if (!codes) {
    std::fprintf(stderr, "tav-server serve: %s\n", error.c_str());
    return 2;
  }

  umask(077);
  raise_descriptor_limit();
  std::signal(SIGPIPE, SIG_IGN);
  std::string store_name;
  auto store = open_store(*args, settings.workers, store_name, error);
  if (!store) {
    std::fprintf(stderr, "tav-server serve: %s\n", error.c_str());
    return 1;
  }

  try {
    net::Server server(settings, *codes, *store);
    if (auto path = args->get("port-file")) {
      // Written whole and renamed into place, so a reader never sees half a number.
      const std::string tmp = *path + ".tmp";
      {
        std::ofstream out(tmp, std::ios::trunc);
        out << server.port() << "\n";
      }
      std::rename(tmp.c_str(), path->c_str());
    }
    log::write_line("listening on " + settings.listen.address().to_string() + ":" + std::to_string(server.port()) +
                    " store " + store_name + ", " + std::to_string(codes->size()) + " access code(s)");
    server.run(true);
    log::write_line("stopped");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tav-server serve: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace tav::cli
