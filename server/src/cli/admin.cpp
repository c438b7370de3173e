// The admin subcommands: import and export of certificate folders, the
// listings, and the repairs. They open the store directly; a running server
// need not stop. None of them makes a database, save import when told to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sqlite3.h>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/store_options.h"
#include "log/request_log.h"
#include "protocol/certificate.h"
#include "common/cp949.h"
#include "protocol/pem.h"
#include "protocol/store_policy.h"
#include "protocol/store_request.h"

namespace tav::cli {
namespace {

// Import reads and export writes these same two names, so a folder made by export can be imported
// again.
constexpr const char* kKeyFile = "signPri.key";
constexpr const char* kCertFile = "signCert.der";
constexpr const char* kKeyLabel = "ENCRYPTED PRIVATE KEY";
constexpr const char* kCertLabel = "CERTIFICATE";
// Applies to each file on its own: exactly 1048576 bytes still pass, one more is refused.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
// The file system names folders in UTF-8, whatever the terminal uses.
constexpr const char* kFileSystemCharset = "UTF-8";

// Closes its descriptor when it goes out of scope; -1 means there is none. Copying is forbidden
// because two owners would close the same number twice. Assigning to fd directly does not close an
// earlier value, so do that only while it is -1.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The user's certificate files, from a folder an operator names but anyone
// may have filled: a symbolic link (to /etc/shadow, say) is refused rather
// than followed, and so is anything but a regular file (a FIFO would hang
// the read, a device would never end).
bool read_folder_file(int dir_fd, const std::string& dir, const char* name, std::string& out, std::string& error) {
  const std::string path = dir + "/" + name;
  // The file is opened by name relative to the folder's descriptor, so replacing the folder's path
  // meanwhile changes nothing; path serves the messages only. O_NONBLOCK lets the open of a FIFO
  // return at once, so that the type check below is reached, and O_NOCTTY keeps a terminal device
  // from becoming the controlling terminal.
  Fd f(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd < 0) {
    error = errno == ELOOP ? path + " is a symbolic link; only a regular file is imported"
                           : "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The type is asked of the open descriptor, not of the path, so the file judged is the very file
  // that is read.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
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
    // The size is checked as the data arrives, which also bounds a file that grows during the
    // read. At most one buffer of 8192 bytes goes beyond the limit. On failure out may hold part
    // of the file.
    if (out.size() > kMaxFileBytes) {
      error = path + " is larger than a certificate file can be";
      return false;
    }
  }
}

// A write may accept fewer bytes than asked, so the loop goes on from where the last one stopped.
// On failure errno is still that of the write, and export_files puts it in its message.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Turns "certs//" into "certs" but leaves "/" alone. It matters for more than looks: with a
// trailing slash the system would resolve a symbolic link at the end of the path, and O_NOFOLLOW
// would not refuse it.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "/srv/certs/abc/" gives "abc", and a name without a slash is returned whole. "/" gives an empty
// string.
std::string last_component(const std::string& dir) {
  const std::string trimmed = without_trailing_slashes(dir);
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Takes microseconds since 1970 and drops the fraction of a second: 1500000 becomes 1 and prints
// as 1970-01-01T00:00:01Z.
std::string format_time(std::int64_t micros) {
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// User IDs and folder names as the terminal shows them.
std::string shown(const std::string& cp949) { return common::cp949_to_text(cp949, common::terminal_charset()); }
std::string shown_utf8(const std::string& cp949) { return common::cp949_to_text(cp949, "UTF-8"); }

// Versions stored before peers were kept have none.
std::string shown_peer(const std::string& peer) { return peer.empty() ? "-" : log::escape_bytes(peer, 64); }

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    // Without the cast, a byte such as 0xB0 could be a negative char and index outside the digits.
    // As unsigned it gives 11 and 0, so "b0".
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A JSON string of UTF-8 text; a byte that is not part of a valid UTF-8
// sequence becomes U+FFFD, so the output always parses.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The length is tested first, so a sequence cut off by the end of the text is rejected before
    // the loop could read past it.
    bool valid = n > 0 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && n == 3) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogate
    }
    if (valid && n == 4) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      // After F0 a second byte below 0x90 would be an overlong form, and after F4 one from 0x90 up
      // would lie beyond U+10FFFF.
      valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (valid) {
      out.append(text, i, n);
      i += n;
    } else {
      // Only one byte is skipped, so that a good character right after a broken one survives: E2
      // followed by "A" gives U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out + "\"";
}

// Empty in two cases: the PEM does not decode, or the certificate inside it can not be summarized.
// Callers treat both alike.
std::optional<protocol::CertificateSummary> summary_of(const std::string& cert_pem) {
  const auto pem = protocol::parse_pem(cert_pem);
  return pem ? protocol::summarize_certificate(pem->der) : std::nullopt;
}

// The tab splits the result into two columns of the history listing, subject and expiry; an
// unreadable certificate fills just one.
std::string describe_certificate(const std::string& cert_pem) {
  const auto summary = summary_of(cert_pem);
  if (!summary) return "(unreadable certificate)";
  return summary->subject + "\tnot after " + summary->not_after;
}

// A user ID from the command line: typed in the terminal's encoding and
// sent as code page 949, as tav sends it; \xNN escapes (the form list
// prints for bytes that do not convert) are taken as those bytes.
std::optional<std::string> user_from_argument(const CommandInfo& command, const std::string& typed) {
  const std::string charset = common::terminal_charset();
  auto user = common::cp949_from_text(typed, charset);
  if (!user) {
    usage_error(command,
                "the user ID is not " + charset + " text with a code page 949 form (write such bytes as \\xNN)");
    return std::nullopt;
  }
  if (user->empty() || user->size() > protocol::kMaxUserIdBytes) {
    usage_error(command, "a user ID is 1 to " + std::to_string(protocol::kMaxUserIdBytes) + " bytes in code page 949");
    return std::nullopt;
  }
  return user;
}

// "Not found" for a user ID that has no record: exit status 1, as for
// any failure, with the ID as the operator typed it.
int no_certificate(const char* command, const std::string& user) {
  std::fprintf(stderr, "tav-server %s: no certificate for user \"%s\"\n", command, shown(user).c_str());
  return kExitFailure;
}

std::vector<FlagInfo> with_store_flags(std::vector<FlagInfo> flags) {
  for (const auto& s : store_flags()) flags.push_back(s);
  return flags;
}

// Shared front of every admin subcommand: flags, help, arguments, and
// the choice of store.
std::optional<Args> admin_args(int argc, char** argv, const CommandInfo& command, int& status) {
  auto args = parse_command(argc, argv, 2, command, status);
  if (!args) return std::nullopt;
  if (std::string error; !store_choice_ok(*args, error)) {
    status = usage_error(command, error);
    return std::nullopt;
  }
  // Holds for the whole process from here on, so it also covers files whose mode is not chosen
  // here, such as the copy SQLite creates in copy_any_sqlite. It has to come before anything is
  // opened or created.
  umask(077);
  return args;
}

// Opens the store the flags name and runs body on it; a failure of the
// store becomes a message and exit status 1. Only import may make a new
// database, and only with --create.
template <typename Body>
int with_store(const Args& args, const char* command, Body body, bool create = false) {
  std::string name;
  std::string error;
  auto store = open_store(args, 1, name, error, 0, create);
  if (!store) {
    std::fprintf(stderr, "tav-server %s: %s\n", command, error.c_str());
    return 1;
  }
  // The value body returns becomes the exit status. The store lives only until this function
  // returns, so body must not let references into it escape. Exceptions other than StorageError
  // are not caught here.
  try {
    return body(*store);
  } catch (const storage::StorageError& e) {
    std::fprintf(stderr, "tav-server %s: %s\n", command, e.what());
    return 1;
  }
}

// The store rules a record breaks, "" when none: the rules of a store
// (naming the folder rule that fails), and with trusted CAs the chain and
// the CA rule.
std::string broken_rule(const storage::CertificateRecord& r, const protocol::StorePolicy* policy) {
  // The record's own rules come first, and the policy is consulted only for a record that passes
  // them, so the text names the first rule that fails.
  const auto refusal = protocol::check_record(r);
  if (refusal == protocol::StoreRefusal::BadFolder)
    return std::string(protocol::describe(refusal)) + " (" + protocol::folder_name_problem(r.folder) + ")";
  if (refusal != protocol::StoreRefusal::None) return protocol::describe(refusal);
  if (policy) {
    const auto verdict = policy->check(r, std::nullopt);
    // NewUser counts as a pass: the callers that hand in a policy, restore and verify, judge
    // records already held for a user rather than a first store.
    if (verdict != protocol::PolicyRefusal::None && verdict != protocol::PolicyRefusal::NewUser)
      return protocol::describe(verdict);
  }
  return {};
}

// True with policy left empty means that the flag was not given, and callers then pass a null
// policy to broken_rule. False means that the error has been printed and the caller should exit
// with the usage status.
bool load_policy(const Args& args, const CommandInfo& command, std::optional<protocol::StorePolicy>& policy) {
  const auto path = args.get("trusted-ca-file");
  if (!path) return true;
  std::string error;
  policy.emplace();
  if (!policy->load_trusted_cas(*path, error)) {
    usage_error(command, error);
    return false;
  }
  return true;
}

const FlagInfo kJsonFlag{"json", nullptr, "one JSON array instead of lines", 'j'};

const FlagInfo kTrustedCaFlag{"trusted-ca-file", "PATH",
                              "also check certificates against these PEM CAs, as serve --trusted-ca-file does"};

// What export wrote, removed again unless it finishes.
class ExportUndo {
 public:
  // Goes from the inside out, because a directory can be removed only when it is empty. A name
  // left empty means that this run did not create that level. If something else has been put into
  // the new parent meanwhile, its rmdir fails and the directory stays. The descriptors are
  // borrowed and must still be open here.
  ~ExportUndo() {
    if (done_) return;
    for (const auto& f : files_) ::unlinkat(folder_fd_, f.c_str(), 0);
    if (!folder_.empty()) ::unlinkat(parent_fd_, folder_.c_str(), AT_REMOVEDIR);
    if (!parent_.empty()) ::rmdir(parent_.c_str());
  }
  void created_parent(const std::string& path) { parent_ = path; }
  void created_folder(int parent_fd, const std::string& name) {
    parent_fd_ = parent_fd;
    folder_ = name;
  }
  void created_file(int folder_fd, const std::string& name) {
    folder_fd_ = folder_fd;
    files_.push_back(name);
  }
  // Called once nothing can fail any more; until then each early return in export_files removes
  // what was made.
  void finished() { done_ = true; }

 private:
  std::string parent_;
  int parent_fd_ = -1;
  std::string folder_;
  int folder_fd_ = -1;
  std::vector<std::string> files_;
  bool done_ = false;
};

bool export_files(const std::string& dir_arg, const std::string& folder_name, const std::string& key_der,
                  const std::string& cert_der, std::string& written, std::string& error) {
  Fd parent;
  Fd folder;
  // Declared after the descriptors it uses, so that it runs before they
  // are closed.
  ExportUndo undo;
  const std::string dir = without_trailing_slashes(dir_arg);
  const int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  parent.fd = ::open(dir.c_str(), dir_flags);
  // Only a missing directory is created, and only its last component: for "a/b" with "a" missing,
  // mkdir fails and the error is reported. Other open errors fall through to the check below.
  if (parent.fd < 0 && errno == ENOENT) {
    if (::mkdir(dir.c_str(), 0700) != 0) {
      error = "cannot create " + dir + ": " + std::strerror(errno);
      return false;
    }
    undo.created_parent(dir);
    // Opened again with the same flags, so a link put in place of the new directory is refused as
    // well.
    parent.fd = ::open(dir.c_str(), dir_flags);
  }
  if (parent.fd < 0) {
    error = errno == ELOOP || errno == ENOTDIR ? dir + " is a symbolic link or not a directory"
                                               : "cannot open " + dir + ": " + std::strerror(errno);
    return false;
  }
  const std::string path = dir + "/" + folder_name;
  // The folder must be new. That keeps existing files from being overwritten, and it means that
  // the undo removes only a folder made by this run.
  if (::mkdirat(parent.fd, folder_name.c_str(), 0700) != 0) {
    error = errno == EEXIST ? path + " already exists; export writes only into a folder it makes"
                            : "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  undo.created_folder(parent.fd, folder_name);
  folder.fd = ::openat(parent.fd, folder_name.c_str(), dir_flags);
  if (folder.fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // The pairs hold references, so the key bytes are not copied for the loop.
  for (const auto& [name, bytes] : {std::pair<const char*, const std::string&>{kKeyFile, key_der},
                                    std::pair<const char*, const std::string&>{kCertFile, cert_der}}) {
    // O_EXCL makes the open fail if the name already exists, and the mode gives access to the
    // owner alone from the first moment.
    Fd f(::openat(folder.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) {
      error = "cannot create " + path + "/" + name + ": " + std::strerror(errno);
      return false;
    }
    // Recorded before the first byte is written, so that a half-written file is removed too.
    undo.created_file(folder.fd, name);
    if (!write_all(f.fd, bytes) || ::fsync(f.fd) != 0) {
      error = "cannot write " + path + "/" + name + ": " + std::strerror(errno);
      return false;
    }
  }
  // Syncing a file does not cover its name. The folder is synced for the two file entries, and the
  // parent for the entry of the folder.
  if (::fsync(folder.fd) != 0 || ::fsync(parent.fd) != 0) {
    error = "cannot sync " + path + ": " + std::strerror(errno);
    return false;
  }
  undo.finished();
  written = path;
  return true;
}

// Device and inode together identify a file, so two different paths to it, through a link for
// instance, compare as the same.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A copy of an SQLite database that is not a tav-server one, for backup
// --force: the store would add its tables to the source first.
bool copy_any_sqlite(const std::string& source, const std::string& target, std::string& error) {
  // The copy is built beside the target and renamed over it at the end, so an existing target
  // stays whole until a complete copy can take its place. A partial file left by an earlier run is
  // removed first.
  const std::string partial = target + ".partial";
  ::unlink(partial.c_str());
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  // If the source does not open, the second open is skipped and to stays null, which the error
  // message below relies on.
  bool ok = sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_open_v2(partial.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    // -1 asks for all pages in one step, so SQLITE_DONE is the only result that means a complete
    // copy.
    ok = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
    // Finished after a failed step too, since the backup object must be released before the
    // connections are closed.
    if (b) sqlite3_backup_finish(b);
  }
  // SQLite leaves the errors of a backup on the destination connection, so the message has to be
  // taken before that is closed.
  if (!ok) error = std::string("cannot copy ") + source + ": " + (to ? sqlite3_errmsg(to) : "open failed");
  // Needed even when an open failed, because SQLite may still have handed out a handle; closing a
  // null one does nothing.
  sqlite3_close_v2(from);
  sqlite3_close_v2(to);
  if (ok) {
    Fd f(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
    // The data is synced before the rename. The other way round, a crash could leave the target's
    // name on a file whose content never reached the disk.
    ok = f.fd >= 0 && ::fsync(f.fd) == 0 && ::rename(partial.c_str(), target.c_str()) == 0;
    if (!ok) error = "cannot write " + target + ": " + std::strerror(errno);
  }
  if (!ok) ::unlink(partial.c_str());
  return ok;
}

}  // namespace

int import_folder(int argc, char** argv) {
  const CommandInfo info{"import", "import USER DIR [--create] [--sqlite PATH | --postgres CONNINFO]",
                         "Stores the certificate folder DIR (signPri.key and signCert.der, DER) for USER;\n"
                         "the folder name is DIR's own name (UTF-8 on disk, stored in code page 949;\n"
                         "\\xNN in it is taken as that byte). The files must be regular files, not\n"
                         "links. The record must pass the rules of a store. The previous record goes\n"
                         "to the history. USER is typed in the terminal's encoding or as \\xNN bytes.",
                         with_store_flags({{"create", nullptr, "make the database when there is none"}})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  const auto user = user_from_argument(info, args->positional[0]);
  if (!user) return kExitUsage;
  const std::string dir = without_trailing_slashes(args->positional[1]);
  const std::string name = last_component(dir);
  const auto folder = common::cp949_from_text(name, kFileSystemCharset);
  if (!folder) {
    std::fprintf(stderr, "tav-server import: the folder name %s is not UTF-8 with a code page 949 form\n",
                 log::escape_bytes(name, 256).c_str());
    return 1;
  }
  std::string key_der;
  std::string cert_der;
  std::string error;
  // The folder itself is opened once, not followed if it is a link, and the
  // files are read through it, so that nothing can swap it meanwhile.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.fd < 0) {
    std::fprintf(stderr, "tav-server import: %s\n",
                 (errno == ELOOP || errno == ENOTDIR ? dir + " is a symbolic link or not a directory"
                                                     : "cannot open " + dir + ": " + std::strerror(errno))
                     .c_str());
    return 1;
  }
  if (!read_folder_file(dir_fd.fd, dir, kKeyFile, key_der, error) ||
      !read_folder_file(dir_fd.fd, dir, kCertFile, cert_der, error)) {
    std::fprintf(stderr, "tav-server import: %s\n", error.c_str());
    return 1;
  }
  storage::CertificateRecord record{*user, *folder, protocol::encode_pem(kKeyLabel, key_der),
                                    protocol::encode_pem(kCertLabel, cert_der)};
  if (const std::string rule = broken_rule(record, nullptr); !rule.empty()) {
    std::fprintf(stderr, "tav-server import: refused: %s\n", rule.c_str());
    return 1;
  }
  return with_store(
      *args, "import",
      [&](storage::CertificateStore& store) {
        store.store_version(record, storage::StoreOptions{"import", std::nullopt});
        std::printf("stored %s for user \"%s\"\n", shown(record.folder).c_str(), shown(record.user_id).c_str());
        return 0;
      },
      args->get("create").has_value());
}

// Everything that can be judged from the record alone, the folder name and both PEM texts, is
// checked before export_files touches the disk. From there on, ExportUndo cleans up after a
// failure.
int export_folder(int argc, char** argv) {
  const CommandInfo info{"export", "export USER DIR [--sqlite PATH | --postgres CONNINFO]",
                         "Writes USER's current certificate as DIR/FOLDER/signPri.key and signCert.der (DER),\n"
                         "owner-only. FOLDER is the stored name in UTF-8 (\\xNN for bytes without a\n"
                         "form); export makes it and refuses one that exists. DIR is made if missing\n"
                         "and may not be a link. On any failure nothing it wrote is left.",
                         store_flags()};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  const auto user = user_from_argument(info, args->positional[0]);
  if (!user) return kExitUsage;
  return with_store(*args, "export", [&](storage::CertificateStore& store) {
    const auto found = store.fetch(*user);
    if (!found) return no_certificate("export", *user);
    const auto& r = found->record;
    // A path is built from the stored name, which may predate the rules, so
    // it is checked again rather than trusted.
    if (const char* problem = protocol::folder_name_problem(r.folder)) {
      std::fprintf(stderr, "tav-server export: the stored folder name can not name a folder: %s\n", problem);
      return 1;
    }
    // Both are decoded before anything is written, so a broken certificate does not leave a folder
    // holding only the key.
    const auto key = protocol::parse_pem(r.key_pem);
    const auto cert = protocol::parse_pem(r.cert_pem);
    if (!key || !cert) {
      std::fprintf(stderr, "tav-server export: stored PEM does not decode\n");
      return 1;
    }
    std::string error;
    std::string written;
    // The check above looked at the stored code page 949 bytes, while the folder on disk gets
    // their UTF-8 form.
    if (!export_files(args->positional[1], shown_utf8(r.folder), key->der, cert->der, written, error)) {
      std::fprintf(stderr, "tav-server export: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s\n", written.c_str());
    return 0;
  });
}

// The JSON array is built completely in memory and printed in one go, while the plain listing
// prints a line per user.
int list_users(int argc, char** argv) {
  const CommandInfo info{"list", "list [--json] [--sqlite PATH | --postgres CONNINFO]",
                         "Lists every user with a certificate: user ID, folder, time stored (ISO 8601,\n"
                         "UTC). IDs and folder names are shown in the terminal's encoding; bytes\n"
                         "without a form there are shown as \\xNN, which the other commands accept.\n"
                         "--json gives the same in UTF-8 with the exact bytes in hex beside them.\n"
                         "An empty store lists nothing and exits 0.",
                         with_store_flags({kJsonFlag})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  const bool json = args->get("json").has_value();
  return with_store(*args, "list", [&](storage::CertificateStore& store) {
    const auto listed = store.list();
    if (json) {
      std::string out = "[";
      for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& l = listed[i];
        out += (i ? ",\n " : "\n ");
        // The hex and time values need no escaping, as they consist of digits, letters and a few
        // harmless marks. The names go through json_string because they may contain quotes or
        // backslashes.
        out += "{\"user\":" + json_string(shown_utf8(l.user_id)) + ",\"user_hex\":\"" + hex(l.user_id) +
               "\",\"folder\":" + json_string(shown_utf8(l.folder)) + ",\"folder_hex\":\"" + hex(l.folder) +
               "\",\"stored_at\":\"" + format_time(l.stored_at) + "\"}";
      }
      // An empty store still gives a valid array, "[]", without the line break that follows a last
      // element.
      out += listed.empty() ? "]\n" : "\n]\n";
      std::fputs(out.c_str(), stdout);
      return 0;
    }
    for (const auto& l : listed)
      std::printf("%s\t%s\t%s\n", shown(l.user_id).c_str(), shown(l.folder).c_str(), format_time(l.stored_at).c_str());
    return 0;
  });
}

int show_history(int argc, char** argv) {
  const CommandInfo info{"history", "history USER [--json] [--sqlite PATH | --postgres CONNINFO]",
                         "Shows USER's versions, the replaced ones oldest first, then the current one:\n"
                         "version, stored, replaced (or \"current\"), stored by (client address,\n"
                         "\"import\" or \"restore\"), folder, certificate subject and expiry. Times\n"
                         "are ISO 8601, UTC. A user with no record at all is an error (exit 1).",
                         with_store_flags({kJsonFlag})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  const auto user = user_from_argument(info, args->positional[0]);
  if (!user) return kExitUsage;
  const bool json = args->get("json").has_value();
  return with_store(*args, "history", [&](storage::CertificateStore& store) {
    // Peer and record are pointers into replaced and current, so those two must stay alive and
    // unchanged for as long as rows is used.
    struct Row {
      std::int64_t version;
      std::int64_t stored_at;
      std::optional<std::int64_t> replaced_at;
      const std::string* peer;
      const storage::CertificateRecord* record;
    };
    const auto replaced = store.history(*user);
    const auto current = store.fetch(*user);
    std::vector<Row> rows;
    for (const auto& h : replaced) rows.push_back({h.version, h.stored_at, h.replaced_at, &h.peer, &h.record});
    // The current version goes last and has no replaced_at; both output forms tell it from the
    // older ones by that.
    if (current) rows.push_back({current->version, current->stored_at, std::nullopt, &current->peer, &current->record});
    // A user with versions in the history but no current record is still listed; only when both
    // are missing is it an error. From here on rows has at least one element, so the JSON end
    // needs no case for an empty array.
    if (rows.empty()) return no_certificate("history", *user);
    if (!json) {
      for (const auto& r : rows)
        std::printf("%lld\t%s\t%s\t%s\t%s\t%s\n", static_cast<long long>(r.version), format_time(r.stored_at).c_str(),
                    r.replaced_at ? format_time(*r.replaced_at).c_str() : "current", shown_peer(*r.peer).c_str(),
                    shown(r.record->folder).c_str(), describe_certificate(r.record->cert_pem).c_str());
      return 0;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // An unreadable certificate does not stop the listing: its subject and not_after become null
      // and the other fields are still given.
      const auto summary = summary_of(r.record->cert_pem);
      out += (i ? ",\n " : "\n ");
      // replaced_at and current are both derived from the same optional, so they can not
      // contradict each other. The peer is escaped like any text, and an empty one stays "" here,
      // where the plain listing shows "-".
      out += "{\"version\":" + std::to_string(r.version) + ",\"stored_at\":\"" + format_time(r.stored_at) +
             "\",\"replaced_at\":" + (r.replaced_at ? "\"" + format_time(*r.replaced_at) + "\"" : "null") +
             ",\"current\":" + (r.replaced_at ? "false" : "true") + ",\"stored_by\":" + json_string(*r.peer) +
             ",\"folder\":" + json_string(shown_utf8(r.record->folder)) + ",\"folder_hex\":\"" + hex(r.record->folder) +
             "\",\"subject\":" + (summary ? json_string(summary->subject) : "null") +
             ",\"not_after\":" + (summary ? "\"" + summary->not_after + "\"" : "null") + "}";
    }
    out += "\n]\n";
    std::fputs(out.c_str(), stdout);
    return 0;
  });
}

int purge_history(int argc, char** argv) {
  const CommandInfo info{"purge", "purge [--keep-versions N] [--keep-days DAYS] [--sqlite PATH | --postgres CONNINFO]",
                         "Applies the history retention now (serve applies it every --purge-interval):\n"
                         "removes replaced versions beyond the newest N per user and those replaced\n"
                         "more than DAYS ago. Current records are never removed.",
                         with_store_flags(retention_flags())};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  storage::Retention retention;
  std::string error;
  // The limits are parsed before the store is opened, so a mistyped number ends as a usage error
  // with nothing removed.
  if (!parse_retention(*args, retention, error)) return usage_error(info, error);
  return with_store(*args, "purge", [&](storage::CertificateStore& store) {
    std::printf("removed %zu old version(s)\n", store.purge(retention));
    return 0;
  });
}

// Judges the wanted version in the history first, then lets the store copy it, and finally tells
// the outcomes apart by the version number the store returns.
int restore_version(int argc, char** argv) {
  const CommandInfo info{"restore",
                         "restore USER VERSION [--trusted-ca-file PATH] [--sqlite PATH | --postgres CONNINFO]",
                         "Makes USER's earlier VERSION (see history) current again, as a new version;\n"
                         "the record it replaces stays in the history like any other. A version that\n"
                         "breaks the rules of a store (see verify) is not restored.",
                         with_store_flags({kTrustedCaFlag})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  std::size_t version = 0;
  std::string error;
  // Version 0 is refused along with text that is not a number; one message serves both, and the
  // detail in error is not shown.
  if (!parse_size("VERSION", args->positional[1], version, error) || version == 0)
    return usage_error(info, "VERSION is a version number from the history");
  const auto user = user_from_argument(info, args->positional[0]);
  if (!user) return kExitUsage;
  std::optional<protocol::StorePolicy> policy;
  if (!load_policy(*args, info, policy)) return kExitUsage;
  return with_store(*args, "restore", [&](storage::CertificateStore& store) {
    const std::string name = shown(*user);
    // Versions in the history never change, so what is judged here is what
    // the store copies.
    for (const auto& h : store.history(*user)) {
      // A version that is not among the replaced ones falls through the loop unjudged. It is
      // either the current one or unknown, and the answer from restore below settles which.
      if (h.version != static_cast<std::int64_t>(version)) continue;
      if (const std::string rule = broken_rule(h.record, policy ? &*policy : nullptr); !rule.empty()) {
        std::fprintf(stderr, "tav-server restore: version %zu of \"%s\" breaks the rules of a store: %s\n", version,
                     name.c_str(), rule.c_str());
        return 1;
      }
    }
    const auto now = store.restore(*user, static_cast<std::int64_t>(version), "restore");
    if (!now) {
      // No answer means either that the user is unknown or that the version is. A current record
      // shows that the user exists, so the message can name the right cause.
      if (!store.fetch(*user)) return no_certificate("restore", *user);
      std::fprintf(stderr, "tav-server restore: user \"%s\" has no version %zu\n", name.c_str(), version);
      return 1;
    }
    // The same number coming back means that nothing had to be copied. If 1 was asked for and the
    // store answers 4, the old content is now current as version 4.
    if (*now == static_cast<std::int64_t>(version))
      std::printf("version %zu of \"%s\" is already current\n", version, name.c_str());
    else
      std::printf("version %zu of \"%s\" is current again as version %lld\n", version, name.c_str(),
                  static_cast<long long>(*now));
    return 0;
  });
}

// Walks the users from list(), judging each one's replaced versions and then the current one. It
// changes nothing; the two counters give the closing summary and the exit status.
int verify_records(int argc, char** argv) {
  const CommandInfo info{"verify", "verify [--trusted-ca-file PATH] [--sqlite PATH | --postgres CONNINFO]",
                         "Lists the stored records, current and replaced, that break the rules a store\n"
                         "must pass today (they predate the rules or came in by other means), with the\n"
                         "rule each breaks: user ID, version, \"current\" or \"replaced\", rule. They are\n"
                         "still served; restore an earlier version, or import, to replace them.\n"
                         "Exit status 0: every record passes; 3: some do not; 1: no database.",
                         with_store_flags({kTrustedCaFlag})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  std::optional<protocol::StorePolicy> policy;
  if (!load_policy(*args, info, policy)) return kExitUsage;
  return with_store(*args, "verify", [&](storage::CertificateStore& store) {
    std::size_t checked = 0;
    std::size_t broken = 0;
    const auto report = [&](const std::string& user, std::int64_t version, const char* which,
                            const storage::CertificateRecord& r) {
      // Counted before the verdict, so the total includes the records that pass.
      ++checked;
      const std::string rule = broken_rule(r, policy ? &*policy : nullptr);
      if (rule.empty()) return;
      ++broken;
      std::printf("%s\t%lld\t%s\t%s\n", shown(user).c_str(), static_cast<long long>(version), which, rule.c_str());
    };
    for (const auto& l : store.list()) {
      for (const auto& h : store.history(l.user_id)) report(l.user_id, h.version, "replaced", h.record);
      // A running server may have removed the record since list() was read; then there is simply
      // no current line for that user.
      if (const auto current = store.fetch(l.user_id)) report(l.user_id, current->version, "current", current->record);
    }
    // The summary goes to stderr, so that stdout carries nothing but the lines about broken
    // records.
    std::fprintf(stderr, "%zu of %zu record(s) break the rules of a store\n", broken, checked);
    // 3 keeps "some records break a rule" apart from 1, which with_store returns when the store
    // can not be opened or fails.
    return broken ? 3 : 0;
  });
}

int delete_user(int argc, char** argv) {
  const CommandInfo info{"delete", "delete USER [--sqlite PATH | --postgres CONNINFO]",
                         "Removes USER's current record and every version in the history.", store_flags()};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  const auto user = user_from_argument(info, args->positional[0]);
  if (!user) return kExitUsage;
  return with_store(*args, "delete", [&](storage::CertificateStore& store) {
    const std::size_t n = store.remove(*user);
    // Nothing removed is reported as an unknown user with a failure status, so deleting the same
    // user twice fails the second time.
    if (n == 0) return no_certificate("delete", *user);
    std::printf("removed %zu record(s) of \"%s\"\n", n, shown(*user).c_str());
    return 0;
  });
}

// There are two ways to copy: a tav-server database goes through the store, a foreign one through
// copy_any_sqlite. The probe and the checks on the paths come before either, so that no file is
// written until source and target are known to differ.
int backup_store(int argc, char** argv) {
  const CommandInfo info{
      "backup", "backup PATH [--force] [--sqlite DATABASE]",
      "Copies the SQLite database, while the server keeps running, to PATH (owner-only;\n"
      "an existing PATH is replaced only once the copy is complete). A database with\n"
      "no certificate in it, or one that is not tav-server's, is copied only with\n"
      "--force (such a copy would replace a good backup with nothing); PATH is\n"
      "never the database itself. For PostgreSQL use its own tools (pg_dump,\n"
      "pg_basebackup).",
      with_store_flags({{"force", nullptr, "copy a database that holds no certificate, or is not tav-server's", 'f'}})};
  int status = 0;
  auto args = admin_args(argc, argv, info, status);
  if (!args) return status;
  const std::string target = args->positional[0];
  const bool force = args->get("force").has_value();
  const auto source_path = sqlite_path(*args);
  if (!source_path) {
    std::fprintf(stderr, "tav-server backup: the store is PostgreSQL: use its own tools (pg_dump, pg_basebackup)\n");
    return 1;
  }
  const std::string& source = *source_path;
  std::string error;
  const DatabaseState state = probe_store(*args, error);
  // --force helps only with a foreign database. One that is missing or can not be reached is
  // refused regardless, as there is nothing to copy.
  if (state == DatabaseState::Missing || state == DatabaseState::Unreachable ||
      (state == DatabaseState::NotTavServer && !force)) {
    std::fprintf(stderr, "tav-server backup: %s%s\n", error.c_str(),
                 state == DatabaseState::NotTavServer ? " (--force copies it anyway)" : "");
    return 1;
  }
  // Neither the copy nor the partial file it is written to may be the
  // database or one of its companion files.
  struct stat src {};
  // The stat result itself is not used afterwards; the call makes sure that the source can be
  // reached, since the loop below passes over names it can not stat.
  if (::stat(source.c_str(), &src) != 0) {
    std::fprintf(stderr, "tav-server backup: cannot open %s: %s\n", source.c_str(), std::strerror(errno));
    return 1;
  }
  // SQLite may keep recent changes in these files beside the database, so overwriting one of them
  // could damage the source as much as overwriting the database.
  for (const std::string& companion : {source, source + "-wal", source + "-shm", source + "-journal"}) {
    struct stat of_companion {};
    if (::stat(companion.c_str(), &of_companion) != 0) continue;
    // The partial name matters as well: backing up "x.db.partial" to "x.db" would first delete
    // "x.db.partial", the source. A written path that does not exist yet can not be the source and
    // passes.
    for (const std::string& written : {target, target + ".partial"}) {
      struct stat of_written {};
      if (::stat(written.c_str(), &of_written) == 0 && same_file(of_written, of_companion)) {
        std::fprintf(stderr, "tav-server backup: %s is %s itself; a backup never writes over its source\n",
                     written.c_str(), companion.c_str());
        return 1;
      }
    }
  }
  // Has to come before with_store, which would open the foreign database as a store.
  if (state == DatabaseState::NotTavServer) {
    if (!copy_any_sqlite(source, target, error)) {
      std::fprintf(stderr, "tav-server backup: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s\n", log::escape_bytes(target, 4096).c_str());
    return 0;
  }
  return with_store(*args, "backup", [&](storage::CertificateStore& store) {
    // With --force the list is not even read. Without it, an empty database stops here, before an
    // earlier backup at the target could be replaced.
    if (!force && store.list().empty()) {
      std::fprintf(stderr,
                   "tav-server backup: %s holds no certificate; not copied over %s (--force copies it anyway)\n",
                   source.c_str(), target.c_str());
      return 1;
    }
    store.backup(target);
    std::printf("%s\n", log::escape_bytes(target, 4096).c_str());
    return 0;
  });
}

}  // namespace tav::cli
