// SPDX-License-Identifier: Apache-2.0
// tav_cli_test.cpp - tav as its users run it: command lines against a real
// tav-server and a temporary drive, each with the exit status and the
// first line it must give.
#include <gtest/gtest.h>

#include <regex>

#include "tav_process.h"
#include "tls_test_server.h"

namespace tavtest {
namespace {

// Sets up a small workstation and two servers, then runs the tav program against them and checks
// its exit status, its output and the files it leaves. Set-up imports one certificate into a
// database, starts the servers and places three more certificates in the local store. Tav() merges
// a test's settings over the defaults, fills in the placeholders and runs the program. The table
// covers single command lines; the tests after it cover downloads, removals and the shell, where
// one run changes the store the next one sees. Those tests therefore fetch the certificate
// themselves before they rely on its folder.
const char kCode[] = "cli-code9";
const char kPassword[] = "pw-secret-1";
const char kUser[] = "hong";
// Names both the folder that is imported and the one a download creates. The table's patterns and
// the shell test spell the same text out, so a change here has to be made there as well.
const char kFolder[] = "cn=Hong,c=KR";

// One drive, one server that accepts kCode and one that closes every
// connection unanswered, shared by the whole suite.
class TavCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string &d = dir_->path();
        drive_ = d + "/drive";
        MakeDirectories(drive_ + "/c/Program Files");
        // NPKI\SignKorea is there but not User, and Program Files has no NPKI. That is why a
        // download can go to the per-user store, while the Where case finds the shared store
        // missing but possible to make.
        MakeDirectories(drive_ + "/c/Users/hong/AppData/LocalLow/NPKI/SignKorea");
        // A workstation without the authority's software: no NPKI under
        // LocalLow and no Program Files, so no key can be written.
        bare_ = d + "/bare";
        MakeDirectories(bare_ + "/c/Users/hong/AppData/LocalLow");

        // The two numbers are the start and end of validity in days from now: -1, 10 is valid
        // since yesterday and for 10 more days.
        MakeCertificateFolder(d + "/import/" + kFolder, "Hong", -1, 10, kPassword);
        std::string db = d + "/tav.db";
        // The import has to succeed before the server is started on the same database: without
        // this user, get-cert hong would end in 1103 as the UnknownUser case does.
        RunResult imported = RunProgram(
            TAV_SERVER_PATH,
            {"import", "--create", kUser, d + "/import/" + kFolder, "--sqlite", db}, {}, "");
        ASSERT_EQ(imported.status, 0) << imported.err;
        server_ = new ServerProcess(TAV_SERVER_PATH, d, kCode, {"--sqlite", db});
        ASSERT_TRUE(server_->running()) << "tav-server did not start";
        MakeDirectories(d + "/closed");
        closed_ = new ServerProcess(TAV_SERVER_PATH, d + "/closed", kCode,
                                    {"--sqlite", d + "/closed/tav.db", "--allow", "10.0.0.0/8"});
        ASSERT_TRUE(closed_->running()) << "the second tav-server did not start";

        std::string store = drive_ + "/c/Users/hong/AppData/LocalLow/NPKI/SignKorea/User/";
        // One certificate for each outcome of renew-check. Fresh has 40 days left and is not due,
        // so the exit status is 0; Stale ended 40 days ago and gives 3; Soon has 10 days left,
        // gets past the date checks and fails in the renewal itself, which gives 1.
        MakeCertificateFolder(store + "cn=Fresh", "Fresh", -1, 40, kPassword);
        MakeCertificateFolder(store + "cn=Stale", "Stale", -400, -40, kPassword);
        MakeCertificateFolder(store + "cn=Soon", "Soon", -1, 10, kPassword);
        WriteFile(d + "/pw", std::string(kPassword) + "\n");
    }
    static void TearDownTestSuite() {
        // The servers go before the directory, since their databases lie inside it. After a set-up
        // that stopped early the pointers not yet set are null, and deleting null does nothing.
        delete closed_;
        delete server_;
        delete dir_;
    }

    // tav with the suite's drive and settings; "{server}", "{closed}",
    // "{dir}" in arguments and settings stand for the suite's values.
    static RunResult Tav(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                         const std::string &input = "") {
        // Defaults for each run. TAV_USER_NAME has to match the Users/hong folder made on the
        // drive, or tav would look for the per-user store in a folder that is not there.
        std::map<std::string, std::string> base = {
            {"TAV_DRIVE_ROOT", drive_}, {"TAV_USER_NAME", "hong"},
            {"TAV_OS_MAJOR", "10"},     {"TAV_WINDOWS_DIR", "C:\\WINDOWS"},
            {"TAV_ACCESS_CODE", kCode}, {"TAV_SERVER_ADDRESS", ""},
            {"LC_ALL", "C.UTF-8"},      {"SKCOMDIF_CMP_SERVER", ""},
        };
        // Overrides are merged before the expansion, so an override may itself hold a placeholder:
        // {"TAV_DRIVE_ROOT", "{bare}"} replaces the drive and then becomes the bare drive's path.
        // Both containers are taken by value, so the table's own entries keep their placeholders.
        for (auto &kv : env) base[kv.first] = kv.second;
        for (auto &kv : base) kv.second = Expand(kv.second);
        for (std::string &a : args) a = Expand(a);
        return RunProgram(TAV_TOOL_PATH, args, base, input);
    }
    static std::string Expand(std::string s) {
        // All four values are read on each call, whichever placeholders occur, so this works only
        // between set-up and tear-down, while the servers and the directory exist.
        const std::pair<std::string, std::string> subs[] = {{"{server}", server_->address()},
                                                            {"{closed}", closed_->address()},
                                                            {"{dir}", dir_->path()},
                                                            {"{bare}", bare_}};
        for (const auto &p : subs) {
            // The search starts again from the front after each replacement, so repeated
            // placeholders are all filled in. A value that contained its own placeholder would
            // keep this loop running for ever.
            for (size_t at; (at = s.find(p.first)) != std::string::npos;)
                s.replace(at, p.first.size(), p.second);
        }
        return s;
    }
    static std::string PerUserFolder(const std::string &folder) {
        return drive_ + "/c/Users/hong/AppData/LocalLow/NPKI/SignKorea/User/" + folder;
    }

    static TempDir *dir_;
    static std::string drive_, bare_;
    static ServerProcess *server_, *closed_;
};

TempDir *TavCli::dir_ = nullptr;
std::string TavCli::drive_, TavCli::bare_;
ServerProcess *TavCli::server_ = nullptr, *TavCli::closed_ = nullptr;

// One command line and what it must give. Across the table, status 0 is success, 1 a failed
// operation, 2 a command line tav cannot act on, and 3 a certificate too old to renew. The renew
// result and the exit status are different numbers: RENEW_FAILED is result 2 but exits with 1, as
// 2 already stands for wrong usage.
struct LineCase {
    const char *name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    bool onStderr;          // where the first line is looked for
    const char *firstLine;  // a regular expression for the whole first line
    const char *alsoSays;   // a regular expression somewhere in stdout and stderr, or null
};

const LineCase kLineCases[] = {
    // Options, usage and help.
    {"Version",
     {"--version"},
     {},
     0,
     false,
     R"(tav \(TAV_Client\) [0-9]+\.[0-9]+\.[0-9]+)",
     nullptr},
    {"VersionShort", {"-V"}, {}, 0, false, R"(tav \(TAV_Client\) [0-9]+\.[0-9]+\.[0-9]+)", nullptr},
    {"HelpNamesSettings",
     {"--help"},
     {},
     0,
     false,
     R"(usage: tav \[OPTIONS\] COMMAND \[ARGS\])",
     "TAV_ACCESS_CODE[^]*TAV_TIMEOUT_SECONDS"},
    {"HelpCommand",
     {"help", "get-cert"},
     {},
     0,
     false,
     R"(usage: tav get-cert USER --server ADDRESS:PORT)",
     nullptr},
    {"CommandHelpOption",
     {"renew-check", "--help"},
     {},
     0,
     false,
     R"(usage: tav renew-check USER FOLDER.*)",
     nullptr},
    {"HelpUnknownCommand", {"help", "fetch"}, {}, 2, true, R"(tav: no command 'fetch')", nullptr},
    {"NoCommand", {}, {}, 2, true, R"(tav: no command given)", nullptr},
    {"UnknownCommand", {"fetch", "hong"}, {}, 2, true, R"(tav: unknown command 'fetch')", nullptr},
    {"UnknownOptionBeforeUsage",
     {"--bogus", "get-cert", "hong"},
     {},
     2,
     true,
     R"(tav: unknown option --bogus)",
     nullptr},
    {"UnknownOptionWithValue",
     {"--bogus=1", "where"},
     {},
     2,
     true,
     R"(tav: unknown option --bogus)",
     nullptr},
    {"UnknownShortOption", {"-x", "where"}, {}, 2, true, R"(tav: unknown option -x)", nullptr},
    {"MissingValue",
     {"get-cert", "hong", "--server"},
     {},
     2,
     true,
     R"(tav: option --server needs a value.*)",
     nullptr},
    {"WrongArgumentCount",
     {"set-cert", "hong"},
     {},
     2,
     true,
     R"(tav: wrong number of arguments for set-cert)",
     "usage: tav set-cert USER FOLDER"},
    {"NeedsServer",
     {"get-cert", "hong"},
     {},
     2,
     true,
     R"(tav: get-cert needs --server ADDRESS:PORT.*)",
     nullptr},
    {"HostNameRefused",
     {"get-cert", "hong", "--server", "localhost:7001"},
     {},
     2,
     true,
     R"(tav: --server localhost:7001: .*dotted IPv4 address.*)",
     nullptr},
    {"AddressWithoutPort",
     {"get-cert", "hong", "--server=127.0.0.1"},
     {},
     2,
     true,
     R"(tav: --server 127.0.0.1: needs a port.*)",
     nullptr},
    {"BadPasswordFd",
     {"verify-password", "x", "--password-fd", "three"},
     {},
     2,
     true,
     R"(tav: --password-fd needs a descriptor number, not 'three')",
     nullptr},

    // The server's address in every spelling, and from the environment.
    {"ServerSeparateValue",
     {"get-cert", "hong", "--server", "{server}"},
     {},
     0,
     false,
     R"(/.*/User/cn=Hong,c=KR)",
     nullptr},
    {"ServerEqualsValue",
     {"get-cert", "--server={server}", "hong"},
     {},
     0,
     false,
     R"(/.*/User/cn=Hong,c=KR)",
     nullptr},
    {"ServerShort",
     {"-s", "{server}", "get-cert", "hong"},
     {},
     0,
     false,
     R"(/.*/User/cn=Hong,c=KR)",
     nullptr},
    {"ServerFromEnvironment",
     {"get-cert", "hong"},
     {{"TAV_SERVER_ADDRESS", "{server}"}},
     0,
     false,
     R"(/.*/User/cn=Hong,c=KR)",
     nullptr},
    {"OptionOverridesEnvironment",
     {"get-cert", "hong", "-s", "{server}"},
     {{"TAV_SERVER_ADDRESS", "localhost:1"}},
     0,
     false,
     R"(/.*/User/cn=Hong,c=KR)",
     nullptr},
    {"JsonCarriesFolderAndPath",
     {"--json", "get-cert", "hong", "-s", "{server}"},
     {},
     0,
     false,
     R"(\{"operation":"get-cert","ok":true,"result":"cn=Hong,c=KR","path":"/.*/User/cn=Hong,c=KR".*\})",
     nullptr},

    // "Not found" is a failure, and -- ends the options.
    {"UnknownUser",
     {"get-cert", "nobody", "-s", "{server}"},
     {},
     1,
     true,
     R"(get-cert: failed: 1103 .*)",
     "Fetching the certificate failed"},
    {"DashesEndOptions",
     {"-s", "{server}", "get-cert", "--", "-nobody"},
     {},
     1,
     true,
     R"(get-cert: failed: 1103 .*)",
     nullptr},
    {"DashUserWithoutDashes",
     {"-s", "{server}", "get-cert", "-nobody"},
     {},
     2,
     true,
     R"(tav: unknown option -n)",
     nullptr},
    {"RemoveMissingFolder",
     {"remove", "cn=Nowhere"},
     {},
     1,
     true,
     R"(remove: not found: no folder cn=Nowhere in the local store)",
     nullptr},

    // The handshake's causes.
    {"NoAccessCode",
     {"get-cert", "hong", "-s", "{server}"},
     {{"TAV_ACCESS_CODE", ""}},
     1,
     true,
     R"(handshake: not tried: no access code is set)",
     "TAV_ACCESS_CODE"},
    {"ShortAccessCode",
     {"get-cert", "hong", "-s", "{server}"},
     {{"TAV_ACCESS_CODE", "short"}},
     1,
     true,
     R"(handshake: not tried: the access code is not nine printable characters)",
     nullptr},
    {"AccessCodeRefused",
     {"get-cert", "hong", "-s", "{server}"},
     {{"TAV_ACCESS_CODE", "wrong-cod"}},
     1,
     true,
     R"(handshake: failed: 1111 .*)",
     "the server refused the access code"},
    {"ClosedUnanswered",
     {"get-cert", "hong", "-s", "{closed}"},
     {},
     1,
     true,
     R"(handshake: failed: 1111 .*)",
     "closed the connection without answering: this address is not allowed, is locked out"},
    {"ClosedUnansweredJson",
     {"--json", "get-cert", "hong", "-s", "{closed}"},
     {},
     1,
     false,
     R"(\{"operation":"handshake","ok":false,.*"code":1111,.*"cause":"closed"\})",
     nullptr},

    // A key that cannot be written names the folder tried.
    {"KeyWriteNamesFolder",
     {"get-cert", "hong", "-s", "{server}"},
     {{"TAV_DRIVE_ROOT", "{bare}"}},
     1,
     true,
     R"(get-cert: failed: 1104 Writing the private key file failed\. .*)",
     R"(tried the store folder .*/bare/c/Users/hong/AppData/LocalLow/NPKI/SignKorea/User .*: .*LocalLow\\NPKI\) does not exist)"},

    // Passwords without a terminal.
    {"NoTerminalNamesOptions",
     {"verify-password", "cn=Fresh"},
     {},
     2,
     true,
     R"(tav: verify-password needs a password and there is no terminal to ask on: use --password-file FILE or --password-fd N)",
     nullptr},

    // Renewal checks: the expiry date, days left, and the exit status.
    {"RenewNotDue",
     {"renew-check", "hong", "cn=Fresh", "-s", "{server}", "--password-file", "{dir}/pw"},
     {},
     0,
     false,
     R"(renew-check: 0 RENEW_NOT_DUE, expires [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}, 40 days left \(1114 .*\))",
     nullptr},
    {"RenewTooLate",
     {"renew-check", "hong", "cn=Stale", "-s", "{server}", "--password-file", "{dir}/pw"},
     {},
     3,
     true,
     R"(renew-check: 3 RENEW_EXPIRED, expires [-0-9]{10} [0-9:]{8}, expired 40 days ago \(1113 .*\))",
     nullptr},
    {"RenewFailed",
     {"renew-check", "hong", "cn=Soon", "-s", "{server}", "--password-file", "{dir}/pw"},
     {},
     1,
     true,
     R"(renew-check: 2 RENEW_FAILED, expires [-0-9]{10} [0-9:]{8}, 10 days left \(.*\))",
     nullptr},
    {"RenewJson",
     {"--json", "renew-check", "hong", "cn=Fresh", "-s", "{server}", "--password-file", "{dir}/pw"},
     {},
     0,
     false,
     R"(\{"operation":"renew-check","ok":true,"renewResult":0,.*"validTo":"[-0-9]{10} [0-9:]{8}","daysLeft":40\})",
     nullptr},

    // Where things are.
    {"Where",
     {"where"},
     {},
     0,
     false,
     R"(drive: C)",
     R"(per-user store: .*/drive/c/Users/hong/AppData/LocalLow/NPKI/SignKorea/User .*: exists\n)"
     R"(shared store: .*/drive/c/Program Files/NPKI/SignKorea/User .*: missing \(a download makes it\)\n)"},
    {"WhereSharedMissing",
     {"where"},
     {{"TAV_DRIVE_ROOT", "{bare}"}},
     0,
     false,
     R"(drive: C)",
     R"(shared store: .*: missing: .*Program Files\) does not exist, so a download here fails \(1104\))"},
    {"WhereSettings",
     {"where"},
     {{"TAV_SERVER_ADDRESS", "192.0.2.1:7001"}},
     0,
     false,
     R"(drive: C)",
     R"(TAV_SERVER_ADDRESS +192\.0\.2\.1:7001\n  access code +set \(never shown\), read from TAV_ACCESS_CODE\n)"},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of LineCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

// GoogleTest runs the inherited set-up once for each suite, so the table and the TavCli tests each
// get their own drive and servers. Files written by one are not seen by the other.
class TavCommandLine : public TavCli, public ::testing::WithParamInterface<LineCase> {};

TEST_P(TavCommandLine, ExitStatusAndFirstLine) {
    const LineCase &c = GetParam();
    RunResult r = Tav(c.args, c.env);
    // The newline keeps the last words of one stream from running into the first of the other, so
    // that a pattern cannot match across them by accident.
    std::string all = r.out + "\n" + r.err;
    EXPECT_EQ(r.status, c.status) << all;
    // regex_match has to cover the whole line, so extra text at either end fails the case unless
    // the pattern allows it with .*; alsoSays below uses regex_search and may match anywhere.
    EXPECT_TRUE(std::regex_match(r.FirstLine(c.onStderr), std::regex(c.firstLine)))
        << "first line: " << r.FirstLine(c.onStderr) << "\nall:\n"
        << all;
    if (c.alsoSays) {
        EXPECT_TRUE(std::regex_search(all, std::regex(c.alsoSays))) << all;
    }
    // Checked for every case, whatever it is about, and on both streams. In cases that set another
    // TAV_ACCESS_CODE it still looks for the suite's code only.
    EXPECT_EQ(all.find(kCode), std::string::npos) << "the access code was shown";
    // In the sanitized build a report comes after tav's own lines.
    EXPECT_EQ(all.find("Sanitizer"), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(Table, TavCommandLine, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase> &info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and hold only letters, digits and underscores.
                             return info.param.name;
                         });

// --tls and its companions reach the library: a server whose certificate
// chains to the CA given is spoken to over TLS; one that is refused is a
// failed connection, which tav explains with the library's reason (the
// certificate's subject and issuer, the name or address expected, why the
// chain was refused) and with what the certificate had to be, and to
// which nothing was sent; a TLS setting tav passes on malformed is a
// configuration error; the plain server is no TLS server.
TEST_F(TavCli, TlsFlagsAreTheLibrarysSettingsForTheRun) {
    TestCertificates certs;
    struct Case {
        const char *name;
        const char *served;
        std::vector<std::string> flags;
        bool handshake;                       // the server finished its handshake
        int code;                             // 0: connected
        std::vector<const char *> explained;  // regular expressions, in tav's explanation
    } cases[] = {
        {"the server's CA", "ip.pem", {"--tls-ca", "{ca}"}, true, 0, {}},
        {"another CA",
         "ip.pem",
         {"--tls-ca", "{other-ca}"},
         false,
         1001,
         {"why: TLS: the server's certificate is not accepted: unable to get local issuer "
          "certificate \\(subject CN=127\\.0\\.0\\.1, issued by CN=TAV test CA; expected "
          "the address 127\\.0\\.0\\.1 as an IP subject-alternative name\\)",
          "over TLS .*127\\.0\\.0\\.1 as an IP subject-alternative name and chain to a CA in "
          ".*other-ca\\.pem"}},
        {"another name",
         "dns.pem",
         {"--tls-ca", "{ca}", "--tls-server-name", "other.test"},
         false,
         1001,
         {"why: TLS: the server's certificate is not accepted: [^\\n]*hostname mismatch "
          "\\(subject CN=127\\.0\\.0\\.1, issued by CN=TAV test CA; expected the name "
          "other\\.test\\)"}},
        {"an expired certificate",
         "expired.pem",
         {"--tls-ca", "{ca}"},
         false,
         1001,
         {"why: TLS: the server's certificate is not accepted: certificate has expired "
          "\\(subject CN=127\\.0\\.0\\.1"}},
        // Refused after the handshake, by the library's own address check.
        {"a DNS name only, the address expected",
         "dns.pem",
         {"--tls-ca", "{ca}"},
         true,
         1001,
         {"why: TLS: the server's certificate is not accepted: it does not name the address as "
          "an IP subject-alternative name .*\\(subject CN=127\\.0\\.0\\.1, issued by CN=TAV "
          "test CA; expected the address 127\\.0\\.0\\.1"}},
        {"an address as the server name",
         "ip.pem",
         {"--tls-ca", "{ca}", "--tls-server-name", "127.0.0.1"},
         false,
         1111,
         {"why: TLS setting: TAV_TLS_SERVER_NAME[^\\n]*is no host name"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsServerOptions options;
        options.cert = certs.Path(c.served);
        options.key = certs.Key(c.served);
        options.closeOnHandshakeFailure = true;
        TlsServer server(options);
        // The test server answers the hello only; the fetch after it runs
        // into the time limit.
        std::vector<std::string> args = {"--tls"};
        for (std::string flag : c.flags) {
            if (flag == "{ca}") flag = certs.Path("ca.pem");
            if (flag == "{other-ca}") flag = certs.Path("other-ca.pem");
            args.push_back(flag);
        }
        for (const char *a : {"--timeout", "1", "-s"}) args.push_back(a);
        args.push_back("127.0.0.1:" + std::to_string(server.port()));
        args.push_back("get-cert");
        args.push_back("hong");
        RunResult r = Tav(args);
        server.Join();
        std::string all = r.out + "\n" + r.err;
        EXPECT_EQ(r.status, 1) << all;
        EXPECT_EQ(server.handshakeDone(), c.handshake) << server.handshakeError();
        if (c.code == 0) {
            EXPECT_NE(server.received().find(kCode), std::string::npos) << "no hello over TLS";
            EXPECT_EQ(all.find("connect: failed"), std::string::npos) << all;
            EXPECT_EQ(all.find("why:"), std::string::npos) << all;
        } else {
            EXPECT_EQ(server.received(), "");
            EXPECT_TRUE(
                std::regex_search(all, std::regex("connect: failed: " + std::to_string(c.code))))
                << all;
            for (const char *explained : c.explained) {
                EXPECT_TRUE(std::regex_search(all, std::regex(explained))) << explained << "\n"
                                                                           << all;
            }
        }
    }
    RunResult plain = Tav({"--tls", "--tls-ca", certs.Path("ca.pem"), "--timeout", "5", "-s",
                           "{server}", "get-cert", "hong"});
    EXPECT_EQ(plain.status, 1) << plain.err;
    EXPECT_TRUE(std::regex_search(plain.out + plain.err, std::regex("connect: failed: 1001")))
        << plain.out << plain.err;
    EXPECT_TRUE(std::regex_search(plain.out + plain.err, std::regex("why: TLS: the handshake")))
        << plain.out << plain.err;

    // In JSON the reason is a field of its own.
    TlsServerOptions options;
    options.cert = certs.Path("ip.pem");
    options.key = certs.Key("ip.pem");
    options.closeOnHandshakeFailure = true;
    TlsServer server(options);
    RunResult json = Tav({"--json", "--tls", "--tls-ca", certs.Path("other-ca.pem"), "-s",
                          "127.0.0.1:" + std::to_string(server.port()), "get-cert", "hong"});
    server.Join();
    EXPECT_TRUE(std::regex_search(
        json.out, std::regex("\"reason\":\"TLS: the server's certificate is not accepted: "
                             "unable to get local issuer certificate \\(subject CN=127")))
        << json.out << json.err;
}

TEST_F(TavCli, GetCertPrintsTheFolderItWrote) {
    RunResult r = Tav({"get-cert", "hong", "-s", "{server}"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares the whole output, so the path must be the only thing printed. The key file is
    // checked as well, because a printed path alone does not show that anything was written.
    EXPECT_EQ(r.out, PerUserFolder(kFolder) + "\n");
    EXPECT_TRUE(PathExists(PerUserFolder(kFolder) + "/signPri.key"));
}

TEST_F(TavCli, RemoveSaysWhatItKeptAndWhy) {
    ASSERT_EQ(Tav({"get-cert", "hong", "-s", "{server}"}).status, 0);
    std::string folder = PerUserFolder(kFolder);
    // The authority's software keeps the key-management pair beside the
    // signing one; the server never receives it, so the removal keeps it,
    // and a file of the user's own too.  Both keep the folder, and tav
    // says which files stayed and why.
    WriteFile(folder + "/kmCert.der", "km");
    WriteFile(folder + "/kmPri.key", "km");
    WriteFile(folder + "/memo.txt", "mine");
    RunResult r = Tav({"remove", kFolder});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.FirstLine(false), std::string("remove: 성공하였습니다."));
    EXPECT_NE(r.err.find("tav: kept " + folder + " (C:\\"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("): kmCert.der, kmPri.key (the key-management pair is not held by the "
                         "server)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("): memo.txt (not the certificate's files)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("left:"), std::string::npos) << r.err;
    for (const char *gone : {"signPri.key", "signCert.der"})
        EXPECT_FALSE(PathExists(folder + "/" + gone)) << gone;
    for (const char *kept : {"kmCert.der", "kmPri.key", "memo.txt"})
        EXPECT_TRUE(PathExists(folder + "/" + kept)) << kept;

    RunResult json = Tav({"--json", "remove", kFolder});
    EXPECT_EQ(json.status, 0) << json.out;
    EXPECT_NE(json.out.find("\"kept\":[{\"path\":\"" + folder +
                            "\",\"keyManagement\":[\"kmCert.der\",\"kmPri.key\"],"
                            "\"other\":[\"memo.txt\"]}]"),
              std::string::npos)
        << json.out;
    EXPECT_EQ(json.out.find("\"left\""), std::string::npos) << json.out;

    // A copy under the shared root is not the library's to remove once the
    // per-user folder went: it is left, and named.
    for (const char *kept : {"kmCert.der", "kmPri.key", "memo.txt"})
        unlink((folder + "/" + kept).c_str());
    ASSERT_EQ(Tav({"get-cert", "hong", "-s", "{server}"}).status, 0);
    std::string shared = drive_ + "/c/Program Files/NPKI/SignKorea/User/" + kFolder;
    MakeDirectories(shared);
    WriteFile(shared + "/signCert.der", "copy");
    RunResult left = Tav({"remove", kFolder});
    EXPECT_EQ(left.status, 1) << left.out << left.err;
    EXPECT_EQ(left.FirstLine(true),
              std::string("remove: incomplete: ") + kFolder + " is still in the local store");
    EXPECT_NE(left.err.find("left: " + shared + " ("), std::string::npos) << left.err;
    EXPECT_NE(left.err.find("), holding signCert.der"), std::string::npos) << left.err;
    EXPECT_FALSE(PathExists(folder));
}

TEST_F(TavCli, ShellReportsAFailureAndGoesOn) {
    // The address is given once to the shell and serves the get-cert lines, which carry none. The
    // input mixes three failing lines with ones that work, and shows that a line may begin with
    // "tav" and have its own --json.
    RunResult r = Tav({"shell", "-s", "{server}"}, {},
                      "get-cert nobody\n"
                      "fetch hong\n"
                      "set-cert hong\n"
                      "help remove\n"
                      "tav get-cert hong --json\n"
                      "remove\n");
    // One failed line is enough for status 1, even though the later commands succeed.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("get-cert: failed: 1103"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tav: unknown command 'fetch'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tav: wrong number of arguments for set-cert"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("usage: tav remove FOLDER"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"operation\":\"get-cert\",\"ok\":true,\"result\":\"cn=Hong,c=KR\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("remove: "), std::string::npos) << r.out;
    // The last line, "remove", names no folder; that the folder is gone shows it acted on the one
    // get-cert had just fetched.
    EXPECT_FALSE(PathExists(PerUserFolder(kFolder)));
}

TEST_F(TavCli, ShellWithoutFailuresExitsZero) {
    RunResult r = Tav({"shell", "-s", "{server}"}, {}, "# a comment\n\nget-cert hong\nremove\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The comment and the blank line come first in the input, yet the first line of output is the
    // downloaded folder's path, so neither prints anything there or counts as a failure.
    EXPECT_EQ(r.FirstLine(false), PerUserFolder(kFolder));
}

}  // namespace
}  // namespace tavtest
