// SPDX-License-Identifier: Apache-2.0
// tav_process.cpp - child processes and certificate folders for the tests
// of the command-line host.
#include "tav_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace tavtest {

std::string RunResult::FirstLine(bool fromErr) const {
    const std::string &s = fromErr ? err : out;
    return s.substr(0, s.find('\n'));
}

namespace {

std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string> &env) {
    std::map<std::string, std::string> all;
    for (char **e = environ; *e; ++e) {
        const char *eq = strchr(*e, '=');
        if (eq) all[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto &kv : env) {
        if (kv.second.empty()) all.erase(kv.first);
        else all[kv.first] = kv.second;
    }
    std::vector<std::string> out;
    for (const auto &kv : all) out.push_back(kv.first + "=" + kv.second);
    return out;
}

pid_t Spawn(const std::string &program, const std::vector<std::string> &args,
            const std::map<std::string, std::string> &env, int in, int out, int err) {
    std::vector<std::string> envText = MergedEnvironment(env);
    std::vector<char *> argv, envp;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string &e : envText) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                     const std::map<std::string, std::string> &env, const std::string &stdinText) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe(inPipe) || pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe");
    for (int fd : {inPipe[1], outPipe[0], errPipe[0]}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    pid_t pid = Spawn(program, args, env, inPipe[0], outPipe[1], errPipe[1]);
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!stdinText.empty() && write(inPipe[1], stdinText.data(), stdinText.size()) < 0) {
        // The program may not read its input; what it printed still counts.
    }
    close(inPipe[1]);
    RunResult r;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    // A generous limit against a hang; no timing is judged.
    time_t deadline = time(nullptr) + 120;
    while (open > 0 && time(nullptr) < deadline) {
        if (poll(fds, 2, 1000) < 0) break;
        for (pollfd &p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n <= 0) {
                close(p.fd);
                p.fd = -1;
                --open;
            } else {
                (p.fd == outPipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (pollfd &p : fds) {
        if (p.fd >= 0) close(p.fd);
    }
    if (open > 0) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/tav-cli-test.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
        // Left behind under /tmp; nothing else to do in a destructor.
    }
}

void MakeDirectories(const std::string &path) {
    std::string p;
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        p += part + "/";
        mkdir(p.c_str(), 0700);
    }
}

void WriteFile(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    if (!f) throw std::runtime_error("cannot write " + path);
}

bool PathExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void MakeCertificateFolder(const std::string &dir, const std::string &commonName, int fromDays,
                           int toDays, const std::string &password) {
    MakeDirectories(dir);
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(fromDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(toDays) * 86400);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("KR"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());

    unsigned char *der = nullptr;
    int derLen = i2d_X509(cert, &der);
    WriteFile(dir + "/signCert.der",
              std::string(reinterpret_cast<char *>(der), static_cast<size_t>(derLen)));
    OPENSSL_free(der);

    BIO *bio = BIO_new(BIO_s_mem());
    i2d_PKCS8PrivateKey_bio(bio, key, EVP_aes_256_cbc(), const_cast<char *>(password.data()),
                            static_cast<int>(password.size()), nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    WriteFile(dir + "/signPri.key", std::string(data, static_cast<size_t>(n)));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
}

ServerProcess::ServerProcess(const std::string &serverBinary, const std::string &workDir,
                             const std::string &accessCode,
                             const std::vector<std::string> &extraArgs) {
    std::string portFile = workDir + "/port";
    unlink(portFile.c_str());
    std::vector<std::string> args = {"serve",       "--create",    "--listen",
                                     "127.0.0.1:0", "--port-file", portFile};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    int devnull = open("/dev/null", O_RDWR);
    std::string log = workDir + "/server.log";
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_ = Spawn(serverBinary, args, {{"TAV_ACCESS_CODE", accessCode}}, devnull, devnull, logFd);
    close(devnull);
    close(logFd);
    for (int i = 0; i < 400 && port_ == 0; ++i) {
        std::ifstream f(portFile);
        int p = 0;
        if (f >> p) {
            port_ = p;
            if (f >> p) tlsPort_ = p;
        } else {
            usleep(25000);
        }
    }
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
}

}  // namespace tavtest
