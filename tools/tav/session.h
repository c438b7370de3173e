/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * session.h - the library as one tav run or one shell uses it: connected
 * once, the password source, and the commands that call the library.
 *
 * It drives the library through its public header, as any host would.
 * What the header does not tell (where a folder is, what a removal left,
 * when a certificate expires) it reads through the library's store layer
 * and the toolkit, so its answers are the library's view of the machine.
 */
#ifndef TAV_TOOL_SESSION_H
#define TAV_TOOL_SESSION_H

#include <string>
#include <vector>

#include "command_line.h"
#include "passwords.h"

namespace tavtool {

class Session {
  public:
    explicit Session(PasswordSource &passwords) : passwords_(passwords) {}
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Connects and introduces the client to the server.  kSuccess, or the
    // exit status after the problem has been printed.
    int Open(const Options &options);

    // Prepares the toolkit for the commands that need no server: TAV_Init
    // starts the toolkit before it tries the handshake, so without a
    // connection only a toolkit failure is worth reporting.
    int OpenLocal(const Options &options);

    const std::string &server() const { return server_; }

    // Runs one command; the exit status.
    int Run(const Options &options, const Command &command, const std::vector<std::string> &args);

  private:
    int Dispatch(const Options &options, const Command &command, const std::vector<std::string> &a,
                 const std::vector<std::string> &p);
    int GetCert(const Options &options, const std::string &user);
    int Remove(const Options &options, const std::string &named);
    int RenewCheck(const Options &options, const std::string &user, const std::string &folder,
                   const std::string &password);

    PasswordSource &passwords_;
    bool connected_ = false;
    std::string server_;
    std::string lastDownload_;  // code page 949
};

}  // namespace tavtool

#endif  // TAV_TOOL_SESSION_H
