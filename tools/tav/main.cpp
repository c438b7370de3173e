// SPDX-License-Identifier: Apache-2.0
// main.cpp - tav, a command-line host of the TAV_Client library: one
// operation per invocation, or `tav shell` for many on one connection.
//
// The command line and its texts are command_line.cpp's, the commands that
// call the library session.cpp's, the shell shell.cpp's; this file reads
// the command line and runs what it asks for.
#include <stdlib.h>

#include <iostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "encoding.h"
#include "passwords.h"
#include "session.h"
#include "shell.h"
#include "where.h"

namespace tavtool {
namespace {

int Main(int argc, char **argv) {
    InitEncoding();
    Options options;
    if (const char *fromEnv = getenv("TAV_SERVER_ADDRESS")) options.server = fromEnv;
    std::vector<std::string> words(argv, argv + argc);
    std::vector<std::string> positional;
    if (ParseArguments(words, &options, &positional) != kSuccess) return kUsage;

    if (options.version) return PrintVersion();
    if (positional.empty()) {
        if (options.help) {
            std::cout << UsageText();
            return kSuccess;
        }
        return UsageError("no command given");
    }
    const Command *command = FindCommand(positional[0]);
    if (!command) return UsageError("unknown command '" + positional[0] + "'");
    std::vector<std::string> rest(positional.begin() + 1, positional.end());
    if (command->verb == Verb::kHelp) {
        if (!ArgsFit(*command, rest.size(), false))
            return UsageError("help takes at most one command", command);
        return Help(options.help ? std::vector<std::string>{"help"} : rest);
    }
    if (options.help) {
        std::cout << CommandHelp(*command);
        return kSuccess;
    }
    if (!ArgsFit(*command, rest.size(), false)) {
        return UsageError("wrong number of arguments for " + std::string(command->name), command);
    }
    std::vector<std::string> args;
    if (!ConvertArgs(rest, &args)) return kUsage;
    if (command->verb == Verb::kWhere) return Where(options.json);
    if (command->needsServer && options.server.empty()) {
        return UsageError(
            std::string(command->name) + " needs --server ADDRESS:PORT (or TAV_SERVER_ADDRESS)",
            command);
    }

    PasswordSource passwords;
    if (!options.passwordFile.empty() && !passwords.OpenFile(options.passwordFile)) {
        return UsageError("cannot read the password file " + options.passwordFile);
    }
    if (options.passwordFd >= 0 && !passwords.OpenDescriptor(options.passwordFd)) {
        return UsageError("cannot read the password descriptor " +
                          std::to_string(options.passwordFd));
    }

    Session session(passwords);
    int opened = command->needsServer ? session.Open(options) : session.OpenLocal(options);
    if (opened != kSuccess) return opened;
    if (command->verb == Verb::kShell) return RunShell(session, options);
    return session.Run(options, *command, args);
}

}  // namespace
}  // namespace tavtool

int main(int argc, char **argv) { return tavtool::Main(argc, argv); }
