// SPDX-License-Identifier: Apache-2.0
// line_input_posix.cpp - shell lines through libedit on a terminal.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <editline/readline.h>

#include <iostream>

#include "line_input.h"

namespace tavtool {

namespace {

class EditedInput : public LineInput {
  public:
    // The prompt's pointer is kept, not its text, so the string must outlive this object.
    explicit EditedInput(const char *prompt) : prompt_(prompt) { using_history(); }
    bool Next(std::string *line) override {
        // readline returns a malloc'd line that is freed below, or null at the end of the input.
        char *typed = readline(prompt_);
        if (!typed) {
            fputs("\n", stdout);
            return false;
        }
        *line = typed;
        if (*typed) add_history(typed);
        free(typed);
        return true;
    }

  private:
    const char *prompt_;
};

class PlainInput : public LineInput {
  public:
    bool Next(std::string *line) override {
        return static_cast<bool>(std::getline(std::cin, *line));
    }
};

}  // namespace

std::unique_ptr<LineInput> OpenLineInput(const char *prompt) {
    // Both ends must be terminals: with the output redirected, the prompt and the editing would
    // land in it.
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) return std::make_unique<EditedInput>(prompt);
    return std::make_unique<PlainInput>();
}

}  // namespace tavtool
