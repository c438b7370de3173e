/*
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

    // The next password, without its line end; false at the end of the
    // source or when the terminal cannot be read.
    bool Next(const std::string &prompt, std::string *password);

  private:
    FILE *file_ = nullptr;
};

// Reads one line from the terminal with echo off (platform-specific).
bool ReadSecretFromTerminal(const std::string &prompt, std::string *secret);

// Overwrites a string that held a secret.
void Wipe(std::string *secret);

}  // namespace tavtool

#endif  // TAV_TOOL_PASSWORDS_H
