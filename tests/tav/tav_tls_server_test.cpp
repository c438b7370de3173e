// SPDX-License-Identifier: Apache-2.0
// tav_tls_server_test.cpp - the library (through tav) against tav-server
// over TLS: every operation on a server that refuses plain fetches and
// stores, each refusal of the handshake with its outcome and nothing
// written to the drive, client certificates, tav-server check over TLS, and
// a SIGHUP that swaps the server's certificate. Certificates are made for
// the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tav_process.h"
#include "tls_test_server.h"

namespace tavtest {
namespace {

const char kCode[] = "tls-code9";
const char kPassword[] = "pw-secret-1";
const char kNewPassword[] = "pw-secret-2";
const char kUser[] = "hong";
const char kFolder[] = "cn=Hong,c=KR";

std::string ReadAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TavTlsServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        certs_ = new TestCertificates();
        dir_ = new TempDir();
        const std::string &d = dir_->path();
        MakeCertificateFolder(d + "/import/" + kFolder, "Hong", -1, 10, kPassword);
        WriteFile(d + "/pw", std::string(kPassword) + "\n");
        WriteFile(d + "/pw-change", std::string(kPassword) + "\n" + kNewPassword + "\n");
        WriteFile(d + "/pw-new", std::string(kNewPassword) + "\n");
        // Each server its own database, holding hong's certificate.
        const struct {
            ServerProcess **server;
            const char *name;
            std::vector<std::string> tls;
        } servers[] = {
            // Plain fetches and stores refused: whatever works went over TLS.
            {&secure_,
             "secure",
             {"--tls-cert", C("ip.pem"), "--tls-key", K("ip.pem"), "--require-tls"}},
            {&expired_, "expired", {"--tls-cert", C("expired.pem"), "--tls-key", K("expired.pem")}},
            {&clientCa_,
             "client-ca",
             {"--tls-cert", C("ip.pem"), "--tls-key", K("ip.pem"), "--tls-client-ca", C("ca.pem")}},
        };
        for (const auto &s : servers) {
            const std::string work = d + "/" + s.name;
            MakeDirectories(work);
            RunResult imported = RunProgram(TAV_SERVER_PATH,
                                            {"import", "--create", kUser, d + "/import/" + kFolder,
                                             "--sqlite", work + "/tav.db"},
                                            {}, "");
            ASSERT_EQ(imported.status, 0) << imported.err;
            std::vector<std::string> args = {"--sqlite", work + "/tav.db", "--listen-tls",
                                             "127.0.0.1:0"};
            args.insert(args.end(), s.tls.begin(), s.tls.end());
            *s.server = new ServerProcess(TAV_SERVER_PATH, work, kCode, args);
            ASSERT_TRUE((*s.server)->running()) << s.name << ": " << ReadAll(work + "/server.log");
        }
    }
    static void TearDownTestSuite() {
        delete clientCa_;
        delete expired_;
        delete secure_;
        delete dir_;
        delete certs_;
    }

    void SetUp() override {
        drive_ = dir_->path() + "/drive-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        MakeDirectories(drive_ + "/c/Program Files");
        MakeDirectories(drive_ + "/c/Users/hong/AppData/LocalLow/NPKI/SignKorea");
    }

    static std::string C(const std::string &name) { return certs_->Path(name); }
    static std::string K(const std::string &name) { return certs_->Key(name); }
    std::string PerUserFolder() const {
        return drive_ + "/c/Users/hong/AppData/LocalLow/NPKI/SignKorea/User/" + kFolder;
    }
    static std::string Log(const ServerProcess *server) {
        const std::string name = server == secure_    ? "secure"
                                 : server == expired_ ? "expired"
                                                      : "client-ca";
        return ReadAll(dir_->path() + "/" + name + "/server.log");
    }

    RunResult Tav(std::vector<std::string> args) const {
        const std::map<std::string, std::string> env = {
            {"TAV_DRIVE_ROOT", drive_},    {"TAV_USER_NAME", "hong"},
            {"TAV_OS_MAJOR", "10"},        {"TAV_WINDOWS_DIR", "C:\\WINDOWS"},
            {"TAV_ACCESS_CODE", kCode},    {"TAV_SERVER_ADDRESS", ""},
            {"LC_ALL", "C.UTF-8"},         {"SKCOMDIF_CMP_SERVER", ""},
            {"TAV_TIMEOUT_SECONDS", "20"}, {"TAV_TLS", ""},
            {"TAV_TLS_CA_FILE", ""},       {"TAV_TLS_SERVER_NAME", ""},
            {"TAV_TLS_CLIENT_CERT", ""},   {"TAV_TLS_CLIENT_KEY", ""},
        };
        return RunProgram(TAV_TOOL_PATH, args, env, "");
    }
    // tav over TLS trusting ca.pem, with more flags before the command.
    RunResult TavTls(std::vector<std::string> command, std::vector<std::string> flags = {}) const {
        std::vector<std::string> args = {"--tls", "--tls-ca", C("ca.pem")};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), command.begin(), command.end());
        return Tav(args);
    }

    static TestCertificates *certs_;
    static TempDir *dir_;
    static ServerProcess *secure_, *expired_, *clientCa_;
    std::string drive_;
};

TestCertificates *TavTlsServer::certs_ = nullptr;
TempDir *TavTlsServer::dir_ = nullptr;
ServerProcess *TavTlsServer::secure_ = nullptr, *TavTlsServer::expired_ = nullptr,
              *TavTlsServer::clientCa_ = nullptr;

// Download, password check, upload and password change (a download and an
// upload), all over TLS to a server that refuses them in plain; the same
// download in plain is refused. (A renewal needs the renewal server, which
// these runs do not have; its store is the upload's.)
TEST_F(TavTlsServer, EveryOperationOverTls) {
    const std::string server = secure_->tlsAddress();
    const std::string pw = dir_->path() + "/pw";
    RunResult got = TavTls({"get-cert", kUser, "-s", server});
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(got.out, PerUserFolder() + "\n");
    EXPECT_TRUE(PathExists(PerUserFolder() + "/signPri.key"));

    RunResult verified = TavTls({"verify-password", kFolder, "--password-file", pw});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    RunResult uploaded = TavTls({"set-cert", kUser, kFolder, "-s", server, "--password-file", pw});
    EXPECT_EQ(uploaded.status, 0) << uploaded.out << uploaded.err;

    RunResult changed = TavTls(
        {"change-password", kUser, "-s", server, "--password-file", dir_->path() + "/pw-change"});
    EXPECT_EQ(changed.status, 0) << changed.out << changed.err;

    const std::string log = Log(secure_);
    for (const char *line : {"cmd=X user=\"hong\" folder=\"cn=Hong,c=KR\" result=found",
                             "cmd=W user=\"hong\" folder=\"cn=Hong,c=KR\" result=stored"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // The downloaded key is now under the new password on the server.
    std::filesystem::remove_all(PerUserFolder());
    ASSERT_EQ(TavTls({"get-cert", kUser, "-s", server}).status, 0);
    RunResult after = TavTls(
        {"verify-password", kFolder, "--password-file", dir_->path() + "/pw-new"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;

    std::filesystem::remove_all(PerUserFolder());
    RunResult plain = Tav({"get-cert", kUser, "-s", secure_->address()});
    EXPECT_EQ(plain.status, 1) << plain.out << plain.err;
    EXPECT_FALSE(PathExists(PerUserFolder())) << "a refused download wrote the drive";
    EXPECT_NE(Log(secure_).find("result=refused:tls-required"), std::string::npos);
}

// Each failed handshake or mismatch is a failed connection attempt (1001)
// with nothing written to the drive.
TEST_F(TavTlsServer, RefusalsWriteNothing) {
    const struct Case {
        const char *name;
        bool tls;
        std::string server;
        std::vector<std::string> flags;
        const char *says;  // a regular expression in tav's output
    } cases[] = {
        {"wrong CA",
         true,
         secure_->tlsAddress(),
         {"--tls-ca", C("other-ca.pem")},
         "connect: failed: 1001"},
        {"wrong name",
         true,
         secure_->tlsAddress(),
         {"--tls-server-name", "tav.test"},
         "connect: failed: 1001"},
        {"expired certificate", true, expired_->tlsAddress(), {}, "connect: failed: 1001"},
        {"plain server with TLS on", true, secure_->address(), {}, "connect: failed: 1001"},
        {"TLS server with TLS off", false, secure_->tlsAddress(), {}, "failed"},
        {"client certificate missing", true, clientCa_->tlsAddress(), {}, "failed: 1001"},
        {"client certificate from another CA",
         true,
         clientCa_->tlsAddress(),
         {"--tls-client-cert", C("other-client.pem"), "--tls-client-key", K("other-client.pem")},
         "failed: 1001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        if (c.tls) args = {"--tls", "--tls-ca", C("ca.pem")};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        for (const char *a : {"get-cert", kUser, "-s"}) args.push_back(a);
        args.push_back(c.server);
        RunResult r = Tav(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(std::regex_search(r.out + r.err, std::regex(c.says))) << r.out << r.err;
        EXPECT_FALSE(PathExists(PerUserFolder())) << "written to the drive";
    }
    EXPECT_NE(Log(clientCa_).find("result=tls-handshake-failed:no-client-certificate"),
              std::string::npos)
        << Log(clientCa_);
    EXPECT_NE(Log(secure_).find("result=tls-handshake-failed:protocol"), std::string::npos)
        << Log(secure_);
}

// A client certificate from the CA the server names is the identity its
// requests are logged under.
TEST_F(TavTlsServer, ClientCertificateIsLoggedAsTheIdentity) {
    RunResult r = TavTls(
        {"get-cert", kUser, "-s", clientCa_->tlsAddress()},
        {"--tls-client-cert", C("client.pem"), "--tls-client-key", K("client.pem")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(PathExists(PerUserFolder() + "/signPri.key"));
    EXPECT_NE(
        Log(clientCa_).find("result=found identity=cert:CN=workstation cert=\"CN=workstation\""),
        std::string::npos)
        << Log(clientCa_);
}

// tav-server check over TLS, and SIGHUP swapping the certificate: new
// connections see the new one (from another CA here), the server goes on.
TEST_F(TavTlsServer, CheckOverTlsAndReloadSwapsTheCertificate) {
    const std::string work = dir_->path() + "/reloading";
    MakeDirectories(work);
    std::filesystem::copy_file(C("ip.pem"), work + "/server.pem");
    std::filesystem::copy_file(K("ip.pem"), work + "/server.key");
    ServerProcess server(TAV_SERVER_PATH, work, kCode,
                         {"--sqlite", work + "/tav.db", "--listen-tls", "127.0.0.1:0", "--tls-cert",
                          work + "/server.pem", "--tls-key", work + "/server.key"});
    ASSERT_TRUE(server.running()) << ReadAll(work + "/server.log");
    const auto check = [&](const std::string &ca) {
        return RunProgram(TAV_SERVER_PATH,
                          {"check", server.tlsAddress(), "--tls", "--tls-ca", C(ca)},
                          {{"TAV_ACCESS_CODE", kCode}}, "");
    };
    RunResult before = check("ca.pem");
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_NE(before.out.find("tls subject=\"CN=127.0.0.1\""), std::string::npos) << before.out;
    EXPECT_EQ(check("other-ca.pem").status, 1);
    RunResult plain = RunProgram(TAV_SERVER_PATH, {"check", server.address()},
                                 {{"TAV_ACCESS_CODE", kCode}}, "");
    EXPECT_EQ(plain.status, 0) << plain.err;

    std::filesystem::copy_file(C("stranger.pem"), work + "/server.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(K("stranger.pem"), work + "/server.key",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    // The reload runs on a thread of its own: wait for its line.
    for (int i = 0; i < 400 && ReadAll(work + "/server.log").find("reloaded:") == std::string::npos;
         ++i)
        usleep(25000);
    EXPECT_NE(ReadAll(work + "/server.log").find("TLS certificate subject="), std::string::npos);
    EXPECT_EQ(check("other-ca.pem").status, 0) << "the new certificate is not served";
    EXPECT_EQ(check("ca.pem").status, 1) << "the old certificate is still served";
}

}  // namespace
}  // namespace tavtest
