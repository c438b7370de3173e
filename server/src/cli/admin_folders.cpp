// SPDX-License-Identifier: Apache-2.0
// import and export: a certificate folder into the store and out of it.
// They open the store directly; a running server need not stop. Only
// import makes a database, and only when told to.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/admin_common.h"
#include "cli/admin_files.h"
#include "cli/admin_text.h"
#include "cli/commands.h"
#include "common/cp949.h"
#include "log/request_log.h"
#include "protocol/pem.h"
#include "protocol/store_request.h"

namespace tav::cli {
namespace {

constexpr const char* kKeyLabel = "ENCRYPTED PRIVATE KEY";
constexpr const char* kCertLabel = "CERTIFICATE";
// The file system names folders in UTF-8, whatever the terminal uses.
constexpr const char* kFileSystemCharset = "UTF-8";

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
  if (name.empty() || name == "." || name == "..") {
    std::fprintf(stderr,
                 "tav-server import: the folder name is DIR's last component, and \"%s\" names no folder of its own: "
                 "give the folder by its name (../NAME, say)\n",
                 name.c_str());
    return 1;
  }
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
    // it is checked again rather than trusted; a name only Windows could not
    // use (verify lists those) is still written out here.
    if (const char* problem = protocol::folder_component_problem(r.folder)) {
      std::fprintf(stderr, "tav-server export: the stored folder name can not name a folder: %s\n", problem);
      return 1;
    }
    const auto key = protocol::parse_pem(r.key_pem);
    const auto cert = protocol::parse_pem(r.cert_pem);
    if (!key || !cert) {
      std::fprintf(stderr, "tav-server export: stored PEM does not decode\n");
      return 1;
    }
    std::string error;
    std::string written;
    if (!export_files(args->positional[1], shown_utf8(r.folder), key->der, cert->der, written, error)) {
      std::fprintf(stderr, "tav-server export: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s\n", written.c_str());
    return 0;
  });
}

}  // namespace tav::cli
