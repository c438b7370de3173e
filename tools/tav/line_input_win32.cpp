// SPDX-License-Identifier: Apache-2.0
// line_input_win32.cpp - shell lines on Windows: the console's own line
// input, with a prompt when the input is the console.
#include <windows.h>

#include <stdio.h>

#include <iostream>

#include "line_input.h"

namespace tavtool {

namespace {

class ConsoleInput : public LineInput {
  public:
    explicit ConsoleInput(const char *prompt) : prompt_(prompt) {
        DWORD mode = 0;
        interactive_ = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    }
    bool Next(std::string *line) override {
        if (interactive_) {
            fputs(prompt_, stdout);
            fflush(stdout);
        }
        if (!std::getline(std::cin, *line)) return false;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
    }

  private:
    const char *prompt_;
    bool interactive_ = false;
};

}  // namespace

std::unique_ptr<LineInput> OpenLineInput(const char *prompt) {
    return std::make_unique<ConsoleInput>(prompt);
}

}  // namespace tavtool
