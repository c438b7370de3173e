// SPDX-License-Identifier: Apache-2.0
// shell.cpp - `tav shell`: lines split into words, each line run as a
// command line on the shell's session.
#include "shell.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "line_input.h"
#include "where.h"

namespace tavtool {

namespace {

// Splits a shell line into words; double quotes group words with blanks.
bool SplitLine(const std::string &line, std::vector<std::string> *words) {
    words->clear();
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord) words->push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words->push_back(word);
    return !quoted;
}

// One shell line, parsed as a command line after `tav`.
int RunShellLine(Session &session, const Options &shellOptions,
                 const std::vector<std::string> &words) {
    std::vector<std::string> argv = {"tav"};
    size_t first = (words[0] == "tav") ? 1 : 0;
    argv.insert(argv.end(), words.begin() + first, words.end());
    Options options = shellOptions;
    options.serverGiven = false;
    options.passwordFile.clear();
    options.passwordFd = -1;
    std::vector<std::string> positional;
    if (ParseArguments(argv, &options, &positional) != kSuccess) return kUsage;
    if (options.version) return PrintVersion();
    if (positional.empty()) {
        if (options.help) return Help({});
        return UsageError("no command on the line");
    }
    if (options.serverGiven && options.server != session.server()) {
        return UsageError("this shell is connected to " + session.server() +
                          "; start another for " + options.server);
    }
    if (!options.passwordFile.empty() || options.passwordFd >= 0) {
        return UsageError(
            "passwords come from where the shell was told; --password-file and "
            "--password-fd go on the shell's own command line");
    }
    const Command *command = FindCommand(positional[0]);
    if (!command) return UsageError("unknown command '" + positional[0] + "' (try 'help')");
    std::vector<std::string> rest(positional.begin() + 1, positional.end());
    if (options.help || command->verb == Verb::kHelp) {
        if (command->verb == Verb::kHelp && !ArgsFit(*command, rest.size(), true)) {
            return UsageError("help takes at most one command", command);
        }
        if (command->verb == Verb::kHelp) return Help(rest);
        std::cout << CommandHelp(*command);
        return kSuccess;
    }
    if (command->verb == Verb::kShell) return UsageError("already in a shell");
    if (command->verb == Verb::kWhere) return Where(options.json);
    if (!ArgsFit(*command, rest.size(), true)) {
        return UsageError("wrong number of arguments for " + std::string(command->name), command);
    }
    std::vector<std::string> args;
    if (!ConvertArgs(rest, &args)) return kUsage;
    return session.Run(options, *command, args);
}

}  // namespace

int RunShell(Session &session, const Options &options) {
    std::unique_ptr<LineInput> input = OpenLineInput("tav> ");
    std::string line;
    bool anyFailed = false;
    while (input->Next(&line)) {
        std::vector<std::string> words;
        if (!SplitLine(line, &words)) {
            std::cerr << "tav: unbalanced quotes: " << line << std::endl;
            anyFailed = true;
            continue;
        }
        if (words.empty() || words[0][0] == '#') continue;
        if (words[0] == "exit" || words[0] == "quit") break;
        if (RunShellLine(session, options, words) != kSuccess) anyFailed = true;
    }
    return anyFailed ? kReportedFailure : kSuccess;
}

}  // namespace tavtool
