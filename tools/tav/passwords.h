/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * passwords.h - where the tool's passwords come from: the terminal without
 * echo, or, for scripts, a file or an inherited descriptor holding one
 * password per line in the order the operations ask for them.  Never the
 * command line, where other users can see them.
 */
#ifndef TAV_TOOL_PASSWORDS_H
#define TAV_TOOL_PASSWORDS_H

#include <stdio.h>

#include <string>

namespace tavtool {

// What asking for a password gave.
enum class SecretRead {
    kRead,        // a password (possibly empty)
    kEnded,       // the file or descriptor has no more lines, or the terminal closed
    kNoTerminal,  // no terminal to ask on
};

class PasswordSource {
  public:
    PasswordSource() = default;
    ~PasswordSource();
    PasswordSource(const PasswordSource &) = delete;
    PasswordSource &operator=(const PasswordSource &) = delete;

    // Reads passwords from this file instead of the terminal.
    bool OpenFile(const std::string &path);
    // Reads passwords from this descriptor instead of the terminal.
    bool OpenDescriptor(int fd);

    // The next password, without its line end.
    SecretRead Next(const std::string &prompt, std::string *password);

    // True when passwords come from the terminal (a person can be asked to
    // type a new one twice).
    bool FromTerminal() const { return file_ == nullptr; }

  private:
    FILE *file_ = nullptr;
};

// Reads one line from the terminal with echo off (platform-specific).  A
// terminating signal that arrives meanwhile finds the echo restored before
// it ends the process.
SecretRead ReadSecretFromTerminal(const std::string &prompt, std::string *secret);

// Overwrites a string that held a secret.
void Wipe(std::string *secret);

}  // namespace tavtool

#endif  // TAV_TOOL_PASSWORDS_H
