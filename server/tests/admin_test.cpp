// SPDX-License-Identifier: Apache-2.0
// The admin commands on a bad day: a missing or mistyped database, folders
// someone else filled, exports into places that already hold something,
// records from before the store rules, and names in Korean.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "engines.h"
#include "make_certificate.h"
#include "protocol/pem.h"
#include "raw_client.h"

namespace tav {
namespace {

using namespace std::chrono_literals;
using storage::CertificateRecord;

// Nine characters long, because serve turns down an eight-character code with status 2
// (cli_test.cpp has that case). run_with passes it to every command, so a failing run is not down
// to a missing code.
constexpr const char* kCode = "admin-cod";

// Runs the real tav-server binary as a child process against the database that store_flags()
// names, while store_ reaches the same database from inside the test. A test can therefore seed
// records through store_ and read them with a command, or run a command and check its effect
// through store_.
class AdminTest : public test::EngineTest {
 protected:
  // Runs tav-server to completion with the given store flags; returns its
  // exit status.
  int run_with(std::vector<std::string> args, const std::vector<std::string>& store) {
    // The binary goes in front and the store flags at the very end, after the command's own
    // arguments. With an empty store list the command runs without any database flag, as the help
    // test needs.
    args.insert(args.begin(), TAV_SERVER_BINARY);
    for (const auto& f : store) args.push_back(f);
    test::Child child(args, {{"LC_ALL", "C.UTF-8"}, {"TAV_ACCESS_CODE", kCode}}, dir_.file("err"), dir_.file("out"));
    const auto status = child.wait_exit(20s);
    // Both strings are replaced by each run, so a test has to look at them before it starts the
    // next command.
    out_ = test::read_file(dir_.file("out"));
    err_ = test::read_file(dir_.file("err"));
    // A child that gives no exit status within 20 s yields -1, a value no test here expects, so a
    // command that hangs fails its test instead of blocking the suite.
    return status.value_or(-1);
  }
  int run(std::vector<std::string> args) { return run_with(std::move(args), store_flags()); }

  // Flags naming a database that is not there: a file never made, or a
  // PostgreSQL schema without tables.
  std::vector<std::string> missing_store() {
    // The path is only named here and nothing creates the file. Tests call this once and keep the
    // flags, because their later steps must look at the same missing database.
    if (GetParam() == test::Engine::Sqlite) return {"--sqlite", dir_.file("missing.db")};
    std::string why_not;
    const auto conninfo = test::fresh_postgres_schema(why_not);
    // EXPECT and not ASSERT: googletest's ASSERT macros return from the function without a value,
    // which does not compile in one that returns flags.
    EXPECT_TRUE(conninfo) << why_not;
    return {"--postgres", conninfo.value_or("")};
  }

  // Lays out a certificate folder as import reads it: the key and the certificate as raw DER under
  // fixed names. The directory's own name matters too, since import takes the record's folder name
  // from it.
  std::string make_folder(const std::string& name, const tools::GeneratedCertificate& made) {
    const std::string path = dir_.file(name);
    ::mkdir(path.c_str(), 0700);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so a child started later finds it complete.
    std::ofstream(path + "/signPri.key", std::ios::binary) << made.key_der;
    std::ofstream(path + "/signCert.der", std::ios::binary) << made.cert_der;
    return path;
  }

  // Starts a server in the background and waits until it has written its port. The caller owns the
  // child and has to check port_ before connecting: 0 means no port appeared within 10 s, and the
  // reason is then in serve.log.
  std::unique_ptr<test::Child> serve(const std::vector<std::string>& store,
                                     const std::vector<std::string>& extra = {}) {
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide; the
    // port file is how the chosen number gets back to the test.
    std::vector<std::string> argv = {TAV_SERVER_BINARY, "serve",       "--listen",
                                     "127.0.0.1:0",     "--port-file", dir_.file("port")};
    for (const auto& a : extra) argv.push_back(a);
    for (const auto& f : store) argv.push_back(f);
    ::unlink(dir_.file("port").c_str());
    // The port file of an earlier server in the same test is removed by now. Otherwise the wait
    // below could return at once with a port that nobody serves any more.
    auto child = std::make_unique<test::Child>(argv, std::map<std::string, std::string>{{"TAV_ACCESS_CODE", kCode}},
                                               dir_.file("serve.log"));
    const auto port = test::wait_for_port_file(dir_.file("port"), 10s);
    port_ = static_cast<std::uint16_t>(port.value_or(0));
    return child;
  }

  std::string out_;
  std::string err_;
  std::uint16_t port_ = 0;
};

// Uses lstat, so a symbolic link counts as existing even when its target is gone, and nothing is
// followed. A failing lstat reads as "not there".
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs each command against a database that does not exist and wants status 1, an error that names
// the problem, and still no database afterwards. The import at the end shows that the same flags
// work once --create is given.
TEST_P(AdminTest, NoAdminCommandMakesADatabase) {
  const auto store = missing_store();
  // SQLite errors are expected to show the path of the file; a PostgreSQL schema has no such path,
  // so there the text about missing tables is looked for.
  const std::string named = GetParam() == test::Engine::Sqlite ? dir_.file("missing.db") : "tables are missing";
  const std::string folder = make_folder("F", tools::make_certificate("f"));
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"list", {"list"}},
      {"history", {"history", "hong"}},
      {"export", {"export", "hong", dir_.file("exported")}},
      {"restore", {"restore", "hong", "1"}},
      {"delete", {"delete", "hong"}},
      {"purge", {"purge"}},
      {"verify", {"verify"}},
      {"import_without_create", {"import", "hong", folder}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_with(c.args, store), 1) << c.name << ": " << err_;
    EXPECT_NE(err_.find(named), std::string::npos) << c.name << ": the error names the database: " << err_;
  }
  // This says something for SQLite only, as the PostgreSQL flags never name the file. The second
  // list run below covers both engines: it would return 0 had any command made the tables.
  EXPECT_FALSE(exists(dir_.file("missing.db")));
  EXPECT_FALSE(exists(dir_.file("exported")));
  // Still missing afterwards: nothing above made the tables either.
  EXPECT_EQ(run_with({"list"}, store), 1) << err_;

  ASSERT_EQ(run_with({"import", "hong", folder, "--create"}, store), 0) << err_;
  ASSERT_EQ(run_with({"list"}, store), 0) << err_;
  // rfind with position 0 can match only at the very start, so this is a "starts with" check; the
  // tests here use it throughout.
  EXPECT_EQ(out_.rfind("hong\tF\t", 0), 0u) << out_;
}

TEST_P(AdminTest, ServeMakesADatabaseOnlyWhenTold) {
  const auto store = missing_store();
  // Status 1, as the command line itself is fine and the database is what is missing. The error
  // has to mention --create so that the operator learns the way out.
  EXPECT_EQ(run_with({"serve", "--listen", "127.0.0.1:0"}, store), 1) << err_;
  EXPECT_NE(err_.find("--create"), std::string::npos) << err_;
  EXPECT_FALSE(exists(dir_.file("missing.db")));
  // Status 2 instead of 1: a value on a switch is a usage error.
  EXPECT_EQ(run_with({"serve", "--create=yes", "--listen", "127.0.0.1:0"}, store), 2) << "--create takes no value";

  auto server = serve(store, {"--create"});
  ASSERT_NE(port_, 0) << test::read_file(dir_.file("serve.log"));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
  // list does not create anything, as the test above shows, so status 0 here means that serve left
  // a usable database behind.
  EXPECT_EQ(run_with({"list"}, store), 0) << "serve --create made a database: " << err_;
}

TEST_P(AdminTest, AuditAnswersWhoFetchedAUserAndWhatAnAddressOrIdentityDid) {
  const std::int64_t day = 86400LL * 1000000;
  const std::int64_t t0 = 1798761600LL * 1000000;  // 2027-01-01T00:00:00Z
  store_->append_audit({
      {t0 + 10 * 1000000, "alice", "10.0.0.1", "code:1", "fetch", "found"},
      {t0 + day, "bob", "10.0.0.2", "code:2", "fetch", "none"},
      {t0 + day + 5 * 1000000, "alice", "10.0.1.9", "code:2", "store", "refused:chain"},
      {t0 + 2 * day, "\xC8\xAB", "::1", "code:env", "fetch", "limit:fetches"},
  });
  const std::string a = "2027-01-01T00:00:10Z\talice\t10.0.0.1\tcode:1\tfetch\tfound\n";
  const std::string b = "2027-01-02T00:00:00Z\tbob\t10.0.0.2\tcode:2\tfetch\tnone\n";
  const std::string c = "2027-01-02T00:00:05Z\talice\t10.0.1.9\tcode:2\tstore\trefused:chain\n";
  const std::string d = "2027-01-03T00:00:00Z\t홍\t::1\tcode:env\tfetch\tlimit:fetches\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"everything", {}, a + b + c + d},
      {"who_fetched_alice", {"--user", "alice"}, a + c},
      {"user_typed_in_the_terminal", {"--user", "홍"}, d},
      {"address", {"--address", "10.0.0.2"}, b},
      {"network", {"--address", "10.0.0.0/24"}, a + b},
      {"ipv6", {"--address", "::1"}, d},
      {"identity", {"--identity", "code:2"}, b + c},
      {"since_a_day", {"--since", "2027-01-02"}, b + c + d},
      {"until_includes_the_day", {"--until", "2027-01-02"}, a + b + c},
      {"until_a_time", {"--until", "2027-01-02T00:00:05Z"}, a + b},
      {"between_for_a_user", {"--user", "alice", "--since", "2027-01-01T00:00:11Z", "--until", "2027-01-03"}, c},
      {"nothing_matches", {"--user", "carol"}, ""},
  };
  for (const auto& k : cases) {
    std::vector<std::string> args{"audit"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    EXPECT_EQ(run(args), 0) << k.name << ": " << err_;
    EXPECT_EQ(out_, k.out) << k.name;
  }
  ASSERT_EQ(run({"audit", "--json", "--identity", "code:2"}), 0) << err_;
  EXPECT_EQ(out_,
            "{\"at\":\"2027-01-02T00:00:00Z\",\"at_us\":1798848000000000,\"user\":\"bob\",\"user_hex\":\"626f62\","
            "\"address\":\"10.0.0.2\",\"identity\":\"code:2\",\"command\":\"fetch\",\"outcome\":\"none\"}\n"
            "{\"at\":\"2027-01-02T00:00:05Z\",\"at_us\":1798848005000000,\"user\":\"alice\",\"user_hex\":"
            "\"616c696365\",\"address\":\"10.0.1.9\",\"identity\":\"code:2\",\"command\":\"store\",\"outcome\":"
            "\"refused:chain\"}\n");
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{"--since", "yesterday"},
                                                                                   {"--until", "2027-13-01x"},
                                                                                   {"--address", "10.0.0"},
                                                                                   {"--address", "10.0.0.0/99"}}) {
    std::vector<std::string> args{"audit"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(run(args), 2) << bad[0] << " " << bad[1];
  }
}

// What a served client does is in the trail once the server has stopped,
// under the identity of the code it said; with --audit off, nothing is.
TEST_P(AdminTest, ServeKeepsTheAuditTrailUnlessTurnedOff) {
  store_->store(test::valid_record("held", "Held", "h"));
  for (const char* audit : {"off", "on"}) {
    auto server = serve(store_flags(), {"--audit", audit, "--max-fetches", "0"});
    ASSERT_NE(port_, 0) << test::read_file(dir_.file("serve.log"));
    tools::RawClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", port_));
    EXPECT_EQ(client.request('X', "held"), "#");
    ASSERT_EQ(client.request('V', kCode), "OK");
    EXPECT_EQ(client.request('X', "held")->rfind("Held$", 0), 0u);
    EXPECT_EQ(client.request('X', "nobody"), "#");
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait_exit(10s), 0);
    ASSERT_EQ(run({"audit"}), 0) << err_;
    if (std::string(audit) == "off") {
      EXPECT_EQ(out_, "") << "--audit off";
      continue;
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out_.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(out_.substr(at, end - at));
    ASSERT_EQ(lines.size(), 2u) << out_;
    EXPECT_NE(lines[0].find("\theld\t127.0.0.1\taddr:127.0.0.1\tfetch\tfound"), std::string::npos) << out_;
    EXPECT_NE(lines[1].find("\tnobody\t127.0.0.1\taddr:127.0.0.1\tfetch\tnone"), std::string::npos) << out_;
  }
}

// The folder's name is DIR's last component; "." and ".." are none, even
// where DIR is a certificate folder.
TEST_P(AdminTest, ImportSaysWhereTheFolderNameComesFrom) {
  const auto made = tools::make_certificate("import name");
  const std::string folder = make_folder("Named", made);
  ::mkdir((folder + "/Inner").c_str(), 0700);
  for (const std::string& dir : {folder + "/.", folder + "/./", folder + "/Inner/.."}) {
    EXPECT_EQ(run({"import", "hong", dir}), 1) << dir;
    const std::string last = dir.back() == '/' ? "." : dir.substr(dir.rfind('/') + 1);
    EXPECT_NE(err_.find("the folder name is DIR's last component, and \"" + last + "\" names no folder of its own"),
              std::string::npos)
        << dir << ": " << err_;
  }
  EXPECT_TRUE(store_->list().empty());
  ASSERT_EQ(run({"import", "hong", folder + "/"}), 0) << err_;
  EXPECT_EQ(store_->fetch("hong")->record.folder, "Named");
}

TEST_P(AdminTest, ImportReadsOnlyRegularFilesAndNeverFollowsLinks) {
  const auto made = tools::make_certificate("import");
  const std::string secret = dir_.file("shadow");
  std::ofstream(secret) << "root:$6$secret:19000:0:99999:7:::\n";
  const std::string linked = make_folder("Linked", made);
  ::unlink((linked + "/signPri.key").c_str());
  // make_folder wrote a regular key file first; it had to be unlinked, because symlink fails with
  // EEXIST when the name is taken. The target is an ordinary readable file, so the expected
  // message can come only from noticing the link.
  ASSERT_EQ(::symlink(secret.c_str(), (linked + "/signPri.key").c_str()), 0);
  const std::string fifo = make_folder("Fifo", made);
  ::unlink((fifo + "/signCert.der").c_str());
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. An
  // import that simply opened the file would run into the 20 s limit and give -1 instead of 1.
  ASSERT_EQ(::mkfifo((fifo + "/signCert.der").c_str(), 0600), 0);
  const std::string dir_key = make_folder("DirKey", made);
  ::unlink((dir_key + "/signPri.key").c_str());
  ::mkdir((dir_key + "/signPri.key").c_str(), 0700);
  const std::string real = make_folder("Real", made);
  ASSERT_EQ(::symlink(real.c_str(), dir_.file("LinkToReal").c_str()), 0);
  // The members are the certificate first, then the key. This pairs the good certificate with a
  // key from make_ca, which the table below expects to be refused as not encrypted.
  const tools::GeneratedCertificate plain{made.cert_der, tools::make_ca("plain").key_der};
  // Apart from its one flaw each folder is built from the same good certificate, and the expected
  // text pins down which check refused it. For example, con.txt fails although it has an
  // extension, because Windows reserves CON with any extension.
  const struct {
    const char* name;
    std::string dir;
    std::string says;
  } cases[] = {
      {"key_is_a_symlink", linked, "symbolic link"},
      {"certificate_is_a_fifo", fifo, "not a regular file"},
      {"key_is_a_directory", dir_key, "not a regular file"},
      {"folder_is_a_symlink", dir_.file("LinkToReal"), "symbolic link"},
      {"plain_key", make_folder("Plain", plain), "key-not-encrypted"},
      {"device_name", make_folder("con.txt", made), "bad-folder-name (a device name Windows reserves)"},
      {"folder_not_utf8", make_folder("Bad\xC8\xAB", made), "not UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run({"import", "hong", c.dir}), 1) << c.name << ": " << err_;  // a FIFO would hang it
    EXPECT_NE(err_.find(c.says), std::string::npos) << c.name << ": " << err_;
  }
  // Looks at the store itself: a refused import must not leave a record behind, whatever its exit
  // status said.
  EXPECT_TRUE(store_->list().empty());
}

TEST_P(AdminTest, NamesTravelBetweenDiskTerminalAndCodePage949) {
  const auto made = tools::make_certificate("names");
  // 이영희 typed in a UTF-8 terminal reaches the store as tav would send it.
  ASSERT_EQ(run({"import", "이영희", make_folder("cn=이영희()0001,ou=RA,o=KICA,c=kr", made)}), 0) << err_;
  const auto stored = store_->fetch("\xC0\xCC\xBF\xB5\xC8\xF1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.folder, "cn=\xC0\xCC\xBF\xB5\xC8\xF1()0001,ou=RA,o=KICA,c=kr");

  // A name with bytes that have no form (stored before the rules refused
  // them): shown and exported as \xNN, which import and the other commands
  // read back as the bytes.
  CertificateRecord odd = test::valid_record(
      "\xFF"
      "odd",
      "\xC8\xAB\xFF"
      "A",
      "odd");
  store_->store(odd);
  ASSERT_EQ(run({"list"}), 0) << err_;
  EXPECT_NE(out_.find("\\xFFodd\t홍\\xFFA\t"), std::string::npos) << out_;
  ASSERT_EQ(run({"export", "\\xFFodd", dir_.file("exported")}), 0) << err_;
  const std::string exported = dir_.file("exported") + "/홍\\xFFA";
  EXPECT_TRUE(exists(exported + "/signPri.key")) << out_;
  // Read back as those bytes (a backslash would be no path component), and
  // so refused: they are no code page 949.
  EXPECT_EQ(run({"import", "\\xFFodd", exported}), 1) << err_;
  EXPECT_NE(err_.find("refused: bad-user-id (not code page 949)"), std::string::npos) << err_;
  EXPECT_EQ(run({"import", "hong", exported}), 1) << err_;
  EXPECT_NE(err_.find("refused: bad-folder-name (not code page 949)"), std::string::npos) << err_;
  EXPECT_EQ(store_
                ->fetch("\xFF"
                        "odd")
                ->version,
            1);
  ASSERT_EQ(run({"import", "\\xB0\\xA1", make_folder("\\xC8\\xAB", made)}), 0) << err_;
  EXPECT_EQ(store_->fetch("\xB0\xA1")->record.folder, "\xC8\xAB");

  EXPECT_EQ(run({"history", "\xC0\xCC"}), 2) << "bytes that are not UTF-8 text are refused, not guessed at";
  EXPECT_NE(err_.find("\\xNN"), std::string::npos) << err_;
  EXPECT_EQ(run({"history", std::string(1025, 'u')}), 2);
}

TEST_P(AdminTest, ListAndHistorySpeakJson) {
  store_->store(test::valid_record("\xC8\xAB\xB1\xE6\xB5\xBF", "cn=\xC8\xAB", "json-1"));
  store_->store(test::valid_record("\xC8\xAB\xB1\xE6\xB5\xBF", "Second \"quoted\"", "json-2"));
  ASSERT_EQ(run({"list", "--json"}), 0) << err_;
  // The quote is escaped twice: the display form turns it into \x22, then JSON doubles the
  // backslash to \\x22, which takes four backslashes in this literal. A JSON reader gets \x22
  // back, the same form that the plain listing shows.
  EXPECT_NE(out_.find("{\"user\":\"홍길동\",\"user_hex\":\"c8abb1e6b5bf\",\"folder\":\"Second \\\\x22quoted\\\\x22\""),
            std::string::npos)
      << out_;
  EXPECT_EQ(out_.rfind("[", 0), 0u) << out_;
  // "20" is the start of the year, which is as much as a test can know about the time of storing.
  EXPECT_NE(out_.find("\"stored_at\":\"20"), std::string::npos) << out_;
  ASSERT_EQ(run({"history", "홍길동", "--json"}), 0) << err_;
  EXPECT_NE(out_.find("{\"version\":1,\"stored_at\":\"20"), std::string::npos) << out_;
  // folder_hex keeps the stored bytes: 63 6e 3d is "cn=" and c8 ab is 홍 in code page 949.
  // stored_by is empty because the record was written straight through store_.
  EXPECT_NE(out_.find("\"current\":false,\"stored_by\":\"\",\"folder\":\"cn=홍\",\"folder_hex\":\"636e3dc8ab\""),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("{\"version\":2,"), std::string::npos) << out_;
  EXPECT_NE(out_.find("\"replaced_at\":null,\"current\":true"), std::string::npos) << out_;
  EXPECT_NE(out_.find("\"subject\":\"CN=cert json-2\",\"not_after\":\"20"), std::string::npos) << out_;
  // No record at all is "not found", with --json too: exit 1, nothing to parse.
  ASSERT_EQ(run({"history", "nobody", "--json"}), 1) << err_;
  EXPECT_EQ(out_, "");

  // Every time printed is ISO 8601 in UTC, the certificate's expiry too.
  ASSERT_EQ(run({"history", "홍길동"}), 0) << err_;
  const auto expiry = out_.find("not after ");
  ASSERT_NE(expiry, std::string::npos) << out_;
  // "not after " is 10 characters long and a time such as 2030-01-01T00:00:00Z is 20, with '-' at
  // index 4, 'T' at 10 and 'Z' at 19. substr may return less, so the size is tested before the
  // indexes are used.
  const std::string when = out_.substr(expiry + 10, 20);
  EXPECT_TRUE(when.size() == 20 && when[4] == '-' && when[10] == 'T' && when[19] == 'Z') << out_;
}

// Goes through the ways an export can fail and checks after each that it removed what it had made
// and touched nothing else. One good export at the end reuses a path that an earlier failure had
// to clear.
TEST_P(AdminTest, ExportWritesOnlyIntoAFolderItMakes) {
  const auto made = tools::make_certificate("export");
  ASSERT_EQ(run({"import", "hong", make_folder("Folder", made)}), 0) << err_;

  const std::string taken = dir_.file("taken");
  ::mkdir(taken.c_str(), 0700);
  ::mkdir((taken + "/Folder").c_str(), 0700);
  std::ofstream(taken + "/Folder/notes.txt") << "someone else's\n";
  EXPECT_EQ(run({"export", "hong", taken}), 1);
  EXPECT_NE(err_.find("already exists"), std::string::npos) << err_;
  // Tidying up after a failure must stop at things the export made itself; here it made none, so
  // the folder and its file stay.
  EXPECT_EQ(test::read_file(taken + "/Folder/notes.txt"), "someone else's\n") << "nothing of theirs removed";
  EXPECT_FALSE(exists(taken + "/Folder/signPri.key"));

  const std::string elsewhere = dir_.file("elsewhere");
  ::mkdir(elsewhere.c_str(), 0700);
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir_.file("link").c_str()), 0);
  EXPECT_EQ(run({"export", "hong", dir_.file("link")}), 1);
  EXPECT_FALSE(exists(elsewhere + "/Folder")) << "a symbolic link is not followed";

  // A folder name the file system cannot hold: the export fails after it
  // made the parent, and takes that back too.
  store_->store(test::valid_record("long", std::string(200, '\xB0') + std::string(200, '\xA1'), "long"));
  // The 400 stored bytes are 200 two-byte characters, which take about 600 bytes in UTF-8. Linux
  // file systems commonly allow 255 bytes for a name, so creating the folder fails after "fresh"
  // was already made.
  EXPECT_EQ(run({"export", "long", dir_.file("fresh")}), 1);
  EXPECT_FALSE(exists(dir_.file("fresh"))) << err_;

  // A write that fails half way (the second file is past the size limit,
  // which leaves room for the database's own files): the first file, the
  // folder and the parent it made go again.
  store_->store(CertificateRecord{"big", "Big", test::valid_key_pem("big"),
                                  protocol::encode_pem("CERTIFICATE", std::string(6 << 20, 'c'))});
  // Ignoring SIGXFSZ survives the exec, so going past the limit makes the write fail instead of
  // killing the process. The limit is 2 or 4 MiB, depending on whether the shell counts blocks of
  // 512 or 1024 bytes; the 6 MiB certificate exceeds both. The word after the script becomes $0,
  // so exec starts the server with the remaining words.
  std::vector<std::string> limited = {"/bin/sh",         "-c",     "trap '' XFSZ; ulimit -f 4096; exec \"$0\" \"$@\"",
                                      TAV_SERVER_BINARY, "export", "big",
                                      dir_.file("half")};
  for (const auto& f : store_flags()) limited.push_back(f);
  test::Child half(limited, {}, dir_.file("half.err"));
  // Status 1 shows that the command saw the error and ended by itself, with a chance to tidy up.
  EXPECT_EQ(half.wait_exit(20s), 1);
  EXPECT_NE(test::read_file(dir_.file("half.err")).find("cannot write"), std::string::npos)
      << test::read_file(dir_.file("half.err"));
  EXPECT_FALSE(exists(dir_.file("half/Big/signPri.key")));
  EXPECT_FALSE(exists(dir_.file("half")));

  // "fresh" is the directory that the failed export of "long" had to remove. It is made anew here,
  // so a missing parent is no obstacle.
  ASSERT_EQ(run({"export", "hong", dir_.file("fresh")}), 0) << err_;
  EXPECT_EQ(test::read_file(dir_.file("fresh/Folder/signPri.key")), made.key_der);
}

TEST_P(AdminTest, VerifyListsRecordsThatBreakTheRulesAndTheyAreStillServed) {
  const auto ca = tools::make_ca("Verify CA");
  std::ofstream(dir_.file("cas.pem")) << protocol::encode_pem("CERTIFICATE", ca.cert_der);
  // Signed by the CA whose certificate is in cas.pem, so this record passes verify both with and
  // without the trusted CA file.
  const CertificateRecord good{"good", "F", test::valid_key_pem("good"),
                               protocol::encode_pem("CERTIFICATE", tools::sign_certificate(ca, "good").cert_der)};
  store_->store(good);
  ASSERT_EQ(run({"verify"}), 0) << out_ << err_;
  EXPECT_EQ(out_, "");
  ASSERT_EQ(run({"verify", "--trusted-ca-file", dir_.file("cas.pem")}), 0) << out_ << err_;

  // What an earlier server let in.
  CertificateRecord junk = test::valid_record("\xC8\xAB", "...", "junk");
  // Storing through store_ takes what the import command refuses. The same object is then changed
  // and stored again, so user 홍 has version 1 with a bad folder name and version 2 with a bad key:
  // one offence per version.
  store_->store(junk);
  junk.folder = "F";
  junk.key_pem = protocol::encode_pem("ENCRYPTED PRIVATE KEY", "junk");
  store_->store(junk);
  store_->store(
      CertificateRecord{"ca", "F", test::valid_key_pem("ca"), protocol::encode_pem("CERTIFICATE", ca.cert_der)});

  // Status 3 means that the check ran and found offending records, which keeps it apart from 1 for
  // a failure and 2 for a usage error.
  ASSERT_EQ(run({"verify"}), 3) << err_;
  EXPECT_NE(out_.find("홍\t1\treplaced\tbad-folder-name (only dots and blanks)\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("홍\t2\tcurrent\tkey-not-encrypted\n"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("good"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("ca\t"), std::string::npos) << "without trusted CAs a CA certificate is no offence: " << out_;
  // Versions are counted, not users: one for good, two for 홍 and one for ca make 4, and both
  // versions of 홍 break a rule.
  EXPECT_NE(err_.find("2 of 4 record(s)"), std::string::npos) << err_;
  ASSERT_EQ(run({"verify", "--trusted-ca-file", dir_.file("cas.pem")}), 3) << err_;
  // Naming trusted CAs is what turns the CA's own certificate into an offence, though the record
  // is the same as in the run before.
  EXPECT_NE(out_.find("ca\t1\tcurrent\tca-certificate\n"), std::string::npos) << out_;

  // Still served as they are: the rules judge new stores, not old records.
  auto server = serve(store_flags());
  ASSERT_NE(port_, 0) << test::read_file(dir_.file("serve.log"));
  tools::RawClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port_));
  ASSERT_EQ(client.request('V', kCode), "OK");
  // junk now holds the values of version 2, the current one, and the reply has to carry them
  // unaltered, bad key included.
  EXPECT_EQ(client.request('X', "\xC8\xAB"), junk.folder + "$" + junk.key_pem + "$" + junk.cert_pem);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
}

// Records that an earlier server let in though no Windows client can use
// them are reported, not removed.
TEST_P(AdminTest, VerifyReportsRecordsNoWindowsClientCanUse) {
  const auto r = test::valid_record("good", "F", "windows");
  const std::string key_der = protocol::parse_pem(r.key_pem)->der;
  const std::string cert_der = protocol::parse_pem(r.cert_pem)->der;
  const struct {
    CertificateRecord record;
    std::string line;  // what verify prints for it
  } cases[] = {
      {{"pipe", "a|b", r.key_pem, r.cert_pem},
       "pipe\t1\tcurrent\tbad-folder-name (a character Windows does not allow in a name)\n"},
      {{"dot", "name.", r.key_pem, r.cert_pem},
       "dot\t1\tcurrent\tbad-folder-name (ends in a dot or a blank, which Windows drops)\n"},
      {{"long", std::string(180, 'a'), r.key_pem, r.cert_pem},
       "long\t1\tcurrent\tbad-folder-name (too long for a Windows path)\n"},
      {{"lead", "abc\xB0", r.key_pem, r.cert_pem}, "lead\t1\tcurrent\tbad-folder-name (not code page 949)\n"},
      {{"abc\xB0", "F", r.key_pem, r.cert_pem}, "abc\\xB0\t1\tcurrent\tbad-user-id (not code page 949)\n"},
      {{"line\nfeed", "F", r.key_pem, r.cert_pem}, "line\\x0Afeed\t1\tcurrent\tbad-user-id (line feed)\n"},
      {{"foo-key", "F", protocol::encode_pem("FOO", key_der), r.cert_pem}, "foo-key\t1\tcurrent\tkey-not-encrypted\n"},
      {{"one-line-cert", "F", r.key_pem,
        "-----BEGIN CERTIFICATE-----" + protocol::encode_base64(cert_der) + "-----END CERTIFICATE-----"},
       "one-line-cert\t1\tcurrent\tbad-certificate-pem\n"},
  };
  store_->store(r);
  for (const auto& c : cases) store_->store(c.record);
  ASSERT_EQ(run({"verify"}), 3) << out_ << err_;
  for (const auto& c : cases) EXPECT_NE(out_.find(c.line), std::string::npos) << c.line << "\n" << out_;
  EXPECT_EQ(out_.find("good"), std::string::npos) << out_;
  EXPECT_NE(err_.find("8 of 9 record(s)"), std::string::npos) << err_;
  // Reported, not removed.
  for (const auto& c : cases) EXPECT_EQ(store_->fetch(c.record.user_id)->record, c.record) << c.line;
}

TEST_P(AdminTest, VerifyExplainsItself) {
  // No store flags at all: help has to work before any database is chosen.
  ASSERT_EQ(run_with({"verify", "--help"}, {}), 0);
  EXPECT_NE(out_.find("usage: tav-server verify"), std::string::npos) << out_;
  ASSERT_EQ(run_with({"--help"}, {}), 0);
  EXPECT_NE(out_.find("  verify "), std::string::npos) << out_;
}

TEST_P(AdminTest, RestoreAppliesTheRulesToTheVersionItRestores) {
  // Version 1 gets a proper PEM envelope around something that is not a key, so the refusal must
  // come from looking inside the PEM and not from its label.
  CertificateRecord bad = test::valid_record("hong", "F", "v1");
  bad.key_pem = protocol::encode_pem("ENCRYPTED PRIVATE KEY", "not a key");
  store_->store(bad);
  store_->store(test::valid_record("hong", "F", "v2"));
  store_->store(test::valid_record("hong", "F", "v3"));
  EXPECT_EQ(run({"restore", "hong", "1"}), 1);
  EXPECT_NE(err_.find("version 1 of \"hong\" breaks the rules of a store: key-not-encrypted"), std::string::npos)
      << err_;
  // Version 3 is still current, so the refused restore added no version.
  EXPECT_EQ(store_->fetch("hong")->version, 3);
  ASSERT_EQ(run({"restore", "hong", "2"}), 0) << err_;
  EXPECT_EQ(store_->fetch("hong")->record, test::valid_record("hong", "F", "v2"));
}

TEST_P(AdminTest, LibpqNoticesGoThroughTheLog) {
  if (GetParam() == test::Engine::Sqlite) GTEST_SKIP() << "PostgreSQL only";
  // Opening an existing database makes the server's own schema check send
  // a notice ("already exists, skipping").
  auto server = serve(store_flags());
  ASSERT_NE(port_, 0) << test::read_file(dir_.file("serve.log"));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(10s), 0);
  const std::string log = test::read_file(dir_.file("serve.log"));
  EXPECT_NE(log.find("Z postgresql: NOTICE:"), std::string::npos) << log;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end - start);
    // A line starts with a time in milliseconds, such as 2030-01-01T00:00:00.000Z: 24 characters
    // with 'Z' at index 23. A notice that libpq printed straight to standard error would lack it.
    EXPECT_TRUE(line.size() > 24 && line[4] == '-' && line[10] == 'T' && line[23] == 'Z') << "not a log line: " << line;
    // Reached when the last line has no newline. That line was still checked, because substr cuts
    // the oversized length down to what is left.
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

TAV_ENGINES(AdminTest);

// Borrows the helpers of AdminTest but is a suite of its own, so it needs its own TAV_ENGINES line
// below.
class BackupTest : public AdminTest {};

TEST_P(BackupTest, RefusesToReplaceAGoodBackupWithNothing) {
  if (GetParam() == test::Engine::Postgres) GTEST_SKIP() << "backup copies SQLite databases";
  const std::string backup = dir_.file("nightly.db");
  std::ofstream(backup) << "last good backup";
  // Reads the file anew at each call, so it can be asked after every attempt.
  const auto unchanged = [&] { return test::read_file(backup) == "last good backup"; };

  // The database the flags name is there but empty (the fixture made it).
  EXPECT_EQ(run({"backup", backup}), 1);
  EXPECT_NE(err_.find("holds no certificate"), std::string::npos) << err_;
  EXPECT_TRUE(unchanged());
  // Missing: nothing is made and nothing copied.
  EXPECT_EQ(run_with({"backup", backup, "--force"}, {"--sqlite", dir_.file("typo.db")}), 1);
  // This run had --force, which lifts other refusals further down but does not help when the
  // source is missing.
  EXPECT_NE(err_.find("no database at " + dir_.file("typo.db")), std::string::npos) << err_;
  EXPECT_FALSE(exists(dir_.file("typo.db")));
  EXPECT_TRUE(unchanged());
  // Someone else's SQLite database.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("other.db").c_str(), &other), SQLITE_OK);
  sqlite3_exec(other, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('x')", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Without --force a database that lacks the server's tables is refused; with it, below, the copy
  // is made and the old backup is gone.
  EXPECT_EQ(run_with({"backup", backup}, {"--sqlite", dir_.file("other.db")}), 1);
  EXPECT_NE(err_.find("is not a tav-server database"), std::string::npos) << err_;
  EXPECT_TRUE(unchanged());
  ASSERT_EQ(run_with({"backup", backup, "--force"}, {"--sqlite", dir_.file("other.db")}), 0) << err_;
  EXPECT_FALSE(unchanged());
  EXPECT_EQ(run_with({"verify"}, {"--sqlite", dir_.file("other.db")}), 1) << "the source was not made a tav database";

  // Never over its own source, not even when forced.
  store_->store(test::valid_record("hong", "F", "b"));
  const std::string source = dir_.file("tav.db");
  // Three ways to hit the source: its own path, the write-ahead log beside it, and another
  // spelling of the same path. The log file exists only at times, hence the skip.
  for (const std::string& target : {source, source + "-wal", dir_.file("./tav.db")}) {
    if (!exists(target)) continue;
    EXPECT_EQ(run({"backup", target, "--force"}), 1) << target;
    EXPECT_NE(err_.find("never writes over its source"), std::string::npos) << err_;
  }
  // A link has a different name but leads to the same file, so comparing path strings would not
  // catch this one.
  ASSERT_EQ(::symlink(source.c_str(), dir_.file("alias.db").c_str()), 0);
  EXPECT_EQ(run({"backup", dir_.file("alias.db"), "--force"}), 1) << err_;
  EXPECT_TRUE(store_->fetch("hong")) << "the source still holds its record";

  // No --force needed although the target exists: the source now holds a record, and that is what
  // makes replacing the older copy acceptable.
  ASSERT_EQ(run({"backup", backup}), 0) << err_;
  // Opens the copy as a store and reads the record back, which shows it to be a working database
  // and not just a file of that name.
  EXPECT_TRUE(storage::open_sqlite_store(backup, 1)->fetch("hong"));
}

TEST_P(BackupTest, ACopyNeverLandsBesideTheLogOfTheDatabaseItReplaces) {
  // A restore writes the copy over a database: that database's -wal (its
  // server still running, or stopped uncleanly) would be applied to the
  // copy at the next open, mixing the two.
  if (GetParam() == test::Engine::Postgres) GTEST_SKIP() << "backup copies SQLite databases";
  store_->store(test::valid_record("hong", "F", "old"));
  ASSERT_EQ(run({"backup", dir_.file("copy.db")}), 0) << err_;
  store_->store(test::valid_record("hong", "F", "new"));
  const std::string live = dir_.file("tav.db");
  ASSERT_TRUE(exists(live + "-wal")) << "the fixture's store keeps the database open";
  const std::string stale_journal = dir_.file("journaled.db");
  std::ofstream(stale_journal) << "";
  std::ofstream(stale_journal + "-journal") << "a hot journal";
  for (const std::string& target : {live, stale_journal}) {
    const std::string before = test::read_file(target);
    EXPECT_EQ(run_with({"backup", target}, {"--sqlite", dir_.file("copy.db")}), 1) << target;
    EXPECT_NE(err_.find("its log would be applied to the copy"), std::string::npos) << err_;
    EXPECT_EQ(test::read_file(target), before) << target;
  }
  // Stopped cleanly, the log is gone and the copy goes in.
  store_.reset();
  ASSERT_FALSE(exists(live + "-wal"));
  ASSERT_EQ(run_with({"backup", live}, {"--sqlite", dir_.file("copy.db")}), 0) << err_;
  const auto restored = storage::open_sqlite_store(live, 1)->fetch("hong");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->version, 1) << "the copy's version, not the replaced database's";
  EXPECT_EQ(restored->record, test::valid_record("hong", "F", "old"));
}

TAV_ENGINES(BackupTest);

}  // namespace
}  // namespace tav
