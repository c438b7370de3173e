// SPDX-License-Identifier: Apache-2.0
// mock_cmp_inner.cpp - renewal against OpenSSL's own mock CMP server
// ("openssl cmp -port ..."), run by mock_cmp_test inside a private network
// namespace: the mock server binds every interface, and there only
// loopback exists.
//
// OpenSSL 3.0's mock server answers a key update with the certificate it
// was given (-rsp_cert), and only when that certificate has the old one's
// issuer and serial.  So the new key is made here and handed to the toolkit
// through SKCOMDIF_CMP_NEWKEY; without it the toolkit's own new key does
// not match the fixed answer, which is the second case.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "material.h"
#include "skcomdif_standin.h"
#include "toolkit_fixture.h"

using namespace skctest;

namespace {

// Binding to port 0 makes the kernel choose an unused port, and getsockname reads back which one.
// The socket is closed before the return, so the port is not held for the caller, who should bind
// it soon.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// Makes one connection attempt and closes it without sending anything. A refused connection
// returns false at once on loopback, which lets Start call this in a loop while the server is
// still coming up.
bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

void WriteText(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// SetUp installs an old pair and writes the files the mock server needs, but starts no server. A
// test calls Start, with extra arguments if it wants a different answer, then Renew, and then
// compares the store with what SetUp remembered.
class MockServer : public ToolkitTest {
  protected:
    void SetUp() override {
        ToolkitTest::SetUp();
        dir = store_.root() + "/mock";
        ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
        PairPlan plan;
        // Valid since 355 days ago and for 10 more days: a one-year certificate close enough to
        // its end to be renewed.
        plan.validFromDays = -355;
        plan.validToDays = 10;
        plan.protect = Protect::kSeedSha1;
        password = plan.password;
        pair = MakePair(Ca(), plan);
        PutPair(Root::kPerUser, "cert1", pair);
        // The snapshots are read back from the store rather than taken from the pair, so a later
        // comparison is between two reads of the same files.
        oldCert = ReadFile(Root::kPerUser, "cert1", "signCert.der");
        oldKey = ReadFile(Root::kPerUser, "cert1", "signPri.key");

        // The answer: the old certificate's subject and serial, the new key.
        newKey = CachedRsaKey(1024, 5);
        // The serial goes through a long, so the CA has to issue serials that fit in one;
        // ASN1_INTEGER_get cannot return a larger value.
        long serial = ASN1_INTEGER_get(X509_get0_serialNumber(pair.cert.get()));
        Cert answer = Ca().CertifyName(X509_get_subject_name(pair.cert.get()), newKey,
                                       DaysFromNow(-1), DaysFromNow(365), serial);
        answerDer = Der(answer.get());
        // The server signs its answers with a certificate of its own, issued by the same CA whose
        // certificate is written to ca.pem. That gives the toolkit a chain from the answer to its
        // trust anchor.
        X509_NAME *name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("mock responder"), -1,
                                   -1, 0);
        Cert server = Ca().CertifyName(name, CachedRsaKey(2048, 6), DaysFromNow(-1),
                                       DaysFromNow(30));
        X509_NAME_free(name);
        WriteText(dir + "/ca.pem", Pem(Ca().cert()));
        WriteText(dir + "/srv.crt", Pem(server.get()));
        WriteText(dir + "/srv.key", PemPrivateKey(CachedRsaKey(2048, 6)));
        WriteText(dir + "/new.crt", Pem(answer.get()));
        WriteText(dir + "/new.key", PemPrivateKey(newKey));

        setenv("SKCOMDIF_CMP_PATH", "pkix/", 1);
        setenv("SKCOMDIF_CMP_TRUSTED", (dir + "/ca.pem").c_str(), 1);
        setenv("SKCOMDIF_CMP_TIMEOUT", "5", 1);
        // The environment outlives a single test in this process. A key path left by an earlier
        // test would make the toolkit use the prepared key and spoil the case that needs a
        // mismatch.
        unsetenv("SKCOMDIF_CMP_NEWKEY");
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
    }
    // The pid is -1 until fork succeeds, and kill with -1 would signal every process this user may
    // signal, hence the test for a positive value. waitpid then reaps the child so that no zombie
    // remains.
    void TearDown() override {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    }

    // Starts "openssl cmp -port ..." with the extra arguments and waits
    // until it accepts connections.
    void Start(const std::vector<std::string> &extra) {
        port = FreePort();
        std::vector<std::string> args = {"openssl",         "cmp",
                                         "-port",           std::to_string(port),
                                         "-srv_cert",       dir + "/srv.crt",
                                         "-srv_key",        dir + "/srv.key",
                                         "-srv_trusted",    dir + "/ca.pem",
                                         "-rsp_cert",       dir + "/new.crt",
                                         "-rsp_extracerts", dir + "/ca.pem"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            // The pointers lead into the strings of args, which must not change before execvp. The
            // list has to end with a null pointer.
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            // Standard output and then standard error go to server.log, which keeps the server's
            // messages out of the test output that mock_cmp_test searches for the passed line.
            FILE *log = freopen((dir + "/server.log").c_str(), "a", stdout);
            (void)log;
            dup2(fileno(stdout), 2);
            execvp("openssl", argv.data());
            // Reached only when execvp fails. _exit leaves without running the exit handlers or
            // flushing the buffers copied from the test process; the parent then notices that
            // nothing ever listens.
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Tries every 50 ms for up to 10 seconds, about 200 attempts, because the child needs time
        // to load its files and bind the port.
        while (!Accepts(port)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "mock server did not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        setenv("SKCOMDIF_CMP_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    }

    // Returns the toolkit's own answer, 1 for renewed and 0 for failed. The record must be
    // selected and preset before CertNew, and it stays in the fixture so that it outlives this
    // call.
    int Renew() {
        record = Record("cert1", password);
        EXPECT_EQ(SelectAndPreset(record.get(), SELECT_RENEW), 0);
        return sk_if_CertManager_CertNew(record.get());
    }
    void ExpectOldPairInPlace() {
        EXPECT_EQ(ReadFile(Root::kPerUser, "cert1", "signCert.der"), oldCert);
        EXPECT_EQ(ReadFile(Root::kPerUser, "cert1", "signPri.key"), oldKey);
    }

    std::string dir;
    std::string password;
    Pair pair;
    Bytes oldCert, oldKey, answerDer;
    EVP_PKEY *newKey = nullptr;
    pid_t server = -1;
    int port = 0;
    std::unique_ptr<CertSelect> record;
};

TEST_F(MockServer, KeyUpdateReplacesThePair) {
    Start({});
    setenv("SKCOMDIF_CMP_NEWKEY", (dir + "/new.key").c_str(), 1);
    ASSERT_EQ(Renew(), 1) << "code " << sk_if_GetLastErrorCode();
    EXPECT_EQ(ReadFile(Root::kPerUser, "cert1", "signCert.der"), answerDer);
    Bytes info;
    ASSERT_TRUE(DecryptKeyFile(ReadFile(Root::kPerUser, "cert1", "signPri.key"), password, &info));
    // EVP_PKEY_eq returns 1 only for equal keys and zero or a negative value otherwise, so the
    // result is compared with 1 rather than used as a truth value.
    EXPECT_EQ(EVP_PKEY_eq(KeyOf(info).get(), newKey), 1);
    // SetUp leaves randomNum at its default, so a fresh PairPlan supplies the expected value.
    EXPECT_EQ(RandomNumOf(info), PairPlan().randomNum);
}

TEST_F(MockServer, FixedAnswerForAnotherKeyIsRejectedAndChangesNothing) {
    Start({});
    EXPECT_EQ(Renew(), 0);
    EXPECT_EQ(sk_if_GetLastErrorCode(), SKC_E_CMP_BAD_NEW_CERT);
    ExpectOldPairInPlace();
}

TEST_F(MockServer, RejectionStatusIsCode2501AndChangesNothing) {
    Start({"-pkistatus", "2", "-failure", "2"});
    // The matching key is supplied here too, so a key mismatch cannot be what makes the renewal
    // fail; the rejection status has to be the cause.
    setenv("SKCOMDIF_CMP_NEWKEY", (dir + "/new.key").c_str(), 1);
    EXPECT_EQ(Renew(), 0);
    EXPECT_EQ(sk_if_GetLastErrorCode(), 2501);
    EXPECT_STREQ(sk_if_GetLastErrorMsg(), skc::MessageOf(skc::Code::kCaRefused));
    ExpectOldPairInPlace();
}

}  // namespace
