// The admin subcommands: import and export of certificate folders, and the
// listings. They open the store directly; a running server need not stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/store_options.h"
#include "log/request_log.h"
#include "protocol/certificate.h"
#include "protocol/pem.h"
#include "protocol/store_request.h"

namespace tav::cli {
namespace {

constexpr const char* kKeyFile = "signPri.key";
constexpr const char* kCertFile = "signCert.der";
constexpr const char* kKeyLabel = "ENCRYPTED PRIVATE KEY";
constexpr const char* kCertLabel = "CERTIFICATE";
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool read_file(const std::string& path, std::string& out, std::string& error) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxFileBytes) {
      error = path + " is larger than a certificate file can be";
      return false;
    }
  }
}

// Owner-only, never over an existing file: an export must not silently
// replace a key someone else put there.
bool write_private_file(const std::string& path, const std::string& bytes, std::string& error) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (f.fd < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) {
    error = "cannot sync " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool make_private_dir(const std::string& path, std::string& error) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  error = "cannot create " + path + ": " + std::strerror(errno);
  return false;
}

std::string last_component(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const auto slash = dir.rfind('/');
  return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

std::string format_time(std::int64_t micros) {
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Versions stored before peers were kept have none.
std::string shown_peer(const std::string& peer) { return peer.empty() ? "-" : log::escape_bytes(peer, 64); }

std::string describe_certificate(const std::string& cert_pem) {
  const auto pem = protocol::parse_pem(cert_pem);
  const auto summary = pem ? protocol::summarize_certificate(pem->der) : std::nullopt;
  if (!summary) return "(unreadable certificate)";
  return summary->subject + "\tnot after " + summary->not_after;
}

// Shared front of every admin subcommand: flags, help, positional count.
std::optional<Args> admin_args(int argc, char** argv, const char* usage, const char* about, std::size_t positional,
                               int& status, const std::vector<FlagInfo>& known = store_flags()) {
  std::string error;
  auto args = parse_args(argc, argv, 2, known, error);
  if (args && args->help) {
    std::printf("usage: tav-server %s\n\n%s\n\n%s", usage, about, describe_flags(known).c_str());
    status = 0;
    return std::nullopt;
  }
  if (args && args->positional.size() != positional) error = std::string("usage: tav-server ") + usage;
  if (!args || !error.empty()) {
    std::fprintf(stderr, "tav-server: %s\n", error.c_str());
    status = 2;
    return std::nullopt;
  }
  umask(077);
  return args;
}

// Opens the store the flags name and runs body on it; a failure of the
// store becomes a message and exit status 1.
template <typename Body>
int with_store(const Args& args, const char* command, Body body) {
  std::string name;
  std::string error;
  auto store = open_store(args, 1, name, error);
  if (!store) {
    std::fprintf(stderr, "tav-server %s: %s\n", command, error.c_str());
    return 1;
  }
  try {
    return body(*store);
  } catch (const storage::StorageError& e) {
    std::fprintf(stderr, "tav-server %s: %s\n", command, e.what());
    return 1;
  }
}

}  // namespace

int import_folder(int argc, char** argv) {
  int status = 0;
  auto args = admin_args(argc, argv, "import USER DIR [--sqlite PATH | --postgres CONNINFO]",
                         "Stores the certificate folder DIR (signPri.key and signCert.der, DER) for USER;\n"
                         "the folder name is DIR's last component. The previous record goes to the history.",
                         2, status);
  if (!args) return status;
  const std::string& dir = args->positional[1];
  std::string key_der;
  std::string cert_der;
  std::string error;
  if (!read_file(dir + "/" + kKeyFile, key_der, error) || !read_file(dir + "/" + kCertFile, cert_der, error)) {
    std::fprintf(stderr, "tav-server import: %s\n", error.c_str());
    return 1;
  }
  storage::CertificateRecord record{args->positional[0], last_component(dir), protocol::encode_pem(kKeyLabel, key_der),
                                    protocol::encode_pem(kCertLabel, cert_der)};
  if (const auto refusal = protocol::check_record(record); refusal != protocol::StoreRefusal::None) {
    std::fprintf(stderr, "tav-server import: refused: %s\n", protocol::describe(refusal));
    return 1;
  }
  return with_store(*args, "import", [&](storage::CertificateStore& store) {
    store.store_version(record, storage::StoreOptions{"import", std::nullopt});
    std::printf("stored %s for user \"%s\"\n", log::escape_bytes(record.folder, 256).c_str(),
                log::escape_bytes(record.user_id, 256).c_str());
    return 0;
  });
}

int export_folder(int argc, char** argv) {
  int status = 0;
  auto args = admin_args(argc, argv, "export USER DIR [--sqlite PATH | --postgres CONNINFO]",
                         "Writes USER's current certificate as DIR/FOLDER/signPri.key and signCert.der (DER),\n"
                         "owner-only; existing files are never overwritten.",
                         2, status);
  if (!args) return status;
  return with_store(*args, "export", [&](storage::CertificateStore& store) {
    const auto found = store.fetch(args->positional[0]);
    if (!found) {
      std::fprintf(stderr, "tav-server export: no certificate for that user\n");
      return 1;
    }
    const auto& r = found->record;
    // The store only takes plain folder names, but a path is built from this
    // one, so it is checked again rather than trusted.
    if (!protocol::is_plain_folder_name(r.folder)) {
      std::fprintf(stderr, "tav-server export: stored folder name is not a plain name\n");
      return 1;
    }
    const auto key = protocol::parse_pem(r.key_pem);
    const auto cert = protocol::parse_pem(r.cert_pem);
    if (!key || !cert) {
      std::fprintf(stderr, "tav-server export: stored PEM does not decode\n");
      return 1;
    }
    std::string error;
    const std::string dir = args->positional[1];
    const std::string folder = dir + "/" + r.folder;
    if (!make_private_dir(dir, error) || !make_private_dir(folder, error) ||
        !write_private_file(folder + "/" + kKeyFile, key->der, error) ||
        !write_private_file(folder + "/" + kCertFile, cert->der, error)) {
      std::fprintf(stderr, "tav-server export: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s\n", log::escape_bytes(folder, 4096).c_str());
    return 0;
  });
}

int list_users(int argc, char** argv) {
  int status = 0;
  auto args = admin_args(argc, argv, "list [--sqlite PATH | --postgres CONNINFO]",
                         "Lists every user with a certificate: user ID, folder, time stored (UTC).\n"
                         "Bytes outside printable ASCII are shown as \\xNN.",
                         0, status);
  if (!args) return status;
  return with_store(*args, "list", [](storage::CertificateStore& store) {
    for (const auto& l : store.list())
      std::printf("%s\t%s\t%s\n", log::escape_bytes(l.user_id, 256).c_str(), log::escape_bytes(l.folder, 256).c_str(),
                  format_time(l.stored_at).c_str());
    return 0;
  });
}

int show_history(int argc, char** argv) {
  int status = 0;
  auto args = admin_args(argc, argv, "history USER [--sqlite PATH | --postgres CONNINFO]",
                         "Shows USER's versions, the replaced ones oldest first, then the current one:\n"
                         "version, stored, replaced (or \"current\"), stored by (client address,\n"
                         "\"import\" or \"restore\"), folder, certificate subject and expiry.",
                         1, status);
  if (!args) return status;
  const std::string& user = args->positional[0];
  return with_store(*args, "history", [&](storage::CertificateStore& store) {
    for (const auto& h : store.history(user))
      std::printf("%lld\t%s\t%s\t%s\t%s\t%s\n", static_cast<long long>(h.version), format_time(h.stored_at).c_str(),
                  format_time(h.replaced_at).c_str(), shown_peer(h.peer).c_str(),
                  log::escape_bytes(h.record.folder, 256).c_str(), describe_certificate(h.record.cert_pem).c_str());
    if (const auto current = store.fetch(user))
      std::printf("%lld\t%s\tcurrent\t%s\t%s\t%s\n", static_cast<long long>(current->version),
                  format_time(current->stored_at).c_str(), shown_peer(current->peer).c_str(),
                  log::escape_bytes(current->record.folder, 256).c_str(),
                  describe_certificate(current->record.cert_pem).c_str());
    return 0;
  });
}

int purge_history(int argc, char** argv) {
  const auto known = [] {
    auto f = retention_flags();
    for (const auto& s : store_flags()) f.push_back(s);
    return f;
  }();
  int status = 0;
  auto args = admin_args(argc, argv, "purge [--keep-versions N] [--keep-days DAYS] [--sqlite PATH | --postgres CONNINFO]",
                         "Applies the history retention now (serve applies it every --purge-interval):\n"
                         "removes replaced versions beyond the newest N per user and those replaced\n"
                         "more than DAYS ago. Current records are never removed.",
                         0, status, known);
  if (!args) return status;
  storage::Retention retention;
  std::string error;
  if (!parse_retention(*args, retention, error)) {
    std::fprintf(stderr, "tav-server purge: %s\n", error.c_str());
    return 2;
  }
  return with_store(*args, "purge", [&](storage::CertificateStore& store) {
    std::printf("removed %zu old version(s)\n", store.purge(retention));
    return 0;
  });
}

int restore_version(int argc, char** argv) {
  int status = 0;
  auto args = admin_args(argc, argv, "restore USER VERSION [--sqlite PATH | --postgres CONNINFO]",
                         "Makes USER's earlier VERSION (see history) current again, as a new version;\n"
                         "the record it replaces stays in the history like any other.",
                         2, status);
  if (!args) return status;
  std::size_t version = 0;
  std::string error;
  if (!parse_size("VERSION", args->positional[1], version, error) || version == 0) {
    std::fprintf(stderr, "tav-server restore: VERSION is a version number from the history\n");
    return 2;
  }
  const std::string& user = args->positional[0];
  return with_store(*args, "restore", [&](storage::CertificateStore& store) {
    const auto now = store.restore(user, static_cast<std::int64_t>(version), "restore");
    if (!now) {
      std::fprintf(stderr, "tav-server restore: user \"%s\" has no version %zu\n", log::escape_bytes(user, 256).c_str(),
                   version);
      return 1;
    }
    if (*now == static_cast<std::int64_t>(version))
      std::printf("version %zu of \"%s\" is already current\n", version, log::escape_bytes(user, 256).c_str());
    else
      std::printf("version %zu of \"%s\" is current again as version %lld\n", version,
                  log::escape_bytes(user, 256).c_str(), static_cast<long long>(*now));
    return 0;
  });
}

int delete_user(int argc, char** argv) {
  int status = 0;
  auto args = admin_args(argc, argv, "delete USER [--sqlite PATH | --postgres CONNINFO]",
                         "Removes USER's current record and every version in the history.", 1, status);
  if (!args) return status;
  const std::string& user = args->positional[0];
  return with_store(*args, "delete", [&](storage::CertificateStore& store) {
    const std::size_t n = store.remove(user);
    if (n == 0) {
      std::fprintf(stderr, "tav-server delete: no records for user \"%s\"\n", log::escape_bytes(user, 256).c_str());
      return 1;
    }
    std::printf("removed %zu record(s) of \"%s\"\n", n, log::escape_bytes(user, 256).c_str());
    return 0;
  });
}

int backup_store(int argc, char** argv) {
  int status = 0;
  auto args = admin_args(argc, argv, "backup PATH [--sqlite DATABASE]",
                         "Copies the SQLite database, while the server keeps running, to PATH (owner-only;\n"
                         "an existing PATH is replaced only once the copy is complete). For PostgreSQL\n"
                         "use its own tools (pg_dump, pg_basebackup).",
                         1, status);
  if (!args) return status;
  return with_store(*args, "backup", [&](storage::CertificateStore& store) {
    store.backup(args->positional[0]);
    std::printf("%s\n", log::escape_bytes(args->positional[0], 4096).c_str());
    return 0;
  });
}

}  // namespace tav::cli
