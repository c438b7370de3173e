/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * command_line.h - tav's command line: its options, its commands, the help
 * and usage texts, and the parser a shell line goes through too.
 *
 * Options are parsed by getopt_long from the C library, from one table of
 * flags; commands come from one table, which the usage text, `tav help`
 * and the man page (its COMMANDS section runs `tav COMMAND --help`) read.
 */
#ifndef TAV_TOOL_COMMAND_LINE_H
#define TAV_TOOL_COMMAND_LINE_H

#include <stddef.h>

#include <string>
#include <vector>

namespace tavtool {

// Exit statuses, as git and openssl use them: 1 for a failure (and for
// "not found"), 2 for a command line that cannot be run.
enum ExitStatus { kSuccess = 0, kReportedFailure = 1, kUsage = 2, kRenewTooLate = 3 };

struct Options {
    std::string server;  // ADDRESS:PORT; "" when neither --server nor TAV_SERVER_ADDRESS
    bool serverGiven = false;
    bool json = false;
    bool help = false;
    bool version = false;
    std::string passwordFile;
    int passwordFd = -1;
};

enum class Verb {
    kGetCert,
    kSetCert,
    kRemove,
    kVerifyPassword,
    kChangePassword,
    kRenewCheck,
    kWhere,
    kShell,
    kHelp
};

struct Command {
    const char *name;
    Verb verb;
    int minArgs, maxArgs;
    bool needsServer;
    const char *synopsis;
    const char *summary;  // one line for the list of commands
    const char *help;
};

// The command of this name, or null.
const Command *FindCommand(const std::string &name);
// "usage: tav SYNOPSIS" and the command's help.
std::string CommandHelp(const Command &c);
// The whole of `tav --help`.
std::string UsageText();

// A usage error: the problem first, then where to read more (the
// command's help, or a pointer to --help).  Returns kUsage.
int UsageError(const std::string &problem, const Command *command = nullptr);

// Parses words (words[0] is not looked at) into options and the positional
// words.  Returns kSuccess, or kUsage after printing the problem.  Options
// may follow the command and its arguments; "--" ends them.  --timeout
// sets the library's setting for this process.
int ParseArguments(std::vector<std::string> words, Options *options,
                   std::vector<std::string> *positional);

// Whether n arguments fit the command; in a shell, `remove` may go without
// its folder.
bool ArgsFit(const Command &command, size_t n, bool inShell);

// The typed arguments in code page 949, as the library takes them; false
// after saying which one has no such form.
bool ConvertArgs(const std::vector<std::string> &typed, std::vector<std::string> *out);

// `tav help [COMMAND]`: the usage text, or one command's help.
int Help(const std::vector<std::string> &args);

// `tav --version`.
int PrintVersion();

}  // namespace tavtool

#endif  // TAV_TOOL_COMMAND_LINE_H
