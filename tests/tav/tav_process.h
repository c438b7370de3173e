/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * tav_process.h - running tav and tav-server as a user would, for the tests
 * of the command-line host: child processes with their own environment,
 * their output captured, and certificate folders made with OpenSSL.
 */
#ifndef TAV_TESTS_TAV_PROCESS_H
#define TAV_TESTS_TAV_PROCESS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tavtest {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
    std::string FirstLine(bool fromErr) const;
};

// Runs a program in a new session (so it has no controlling terminal) with
// the test's environment plus env ("" as a value removes the variable), and
// stdin as its standard input.
RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                     const std::map<std::string, std::string> &env, const std::string &stdinText);

// A temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

void MakeDirectories(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes);
bool PathExists(const std::string &path);

// Writes signCert.der (a self-signed certificate valid from now + fromDays
// to now + toDays) and signPri.key (PKCS#8 under PBES2 with AES-256-CBC)
// into dir.
void MakeCertificateFolder(const std::string &dir, const std::string &commonName, int fromDays,
                           int toDays, const std::string &password);

// tav-server serving an SQLite database on 127.0.0.1, stopped with the object.
class ServerProcess {
  public:
    ServerProcess(const std::string &serverBinary, const std::string &workDir,
                  const std::string &accessCode, const std::vector<std::string> &extraArgs);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The TLS listener's (given --listen-tls 127.0.0.1:0), from the port
    // file's second line; ":0" when there is none.
    std::string tlsAddress() const { return "127.0.0.1:" + std::to_string(tlsPort_); }
    bool running() const { return port_ > 0; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    int tlsPort_ = 0;
};

}  // namespace tavtest

#endif  // TAV_TESTS_TAV_PROCESS_H
