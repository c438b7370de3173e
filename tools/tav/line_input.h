/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * line_input.h - the lines of `tav shell`: a prompt with line editing and
 * history where the platform has them and the input is a terminal, plain
 * lines otherwise.
 */
#ifndef TAV_TOOL_LINE_INPUT_H
#define TAV_TOOL_LINE_INPUT_H

#include <memory>
#include <string>

namespace tavtool {

class LineInput {
  public:
    virtual ~LineInput() = default;
    // The next line without its line end; false at the end of the input.
    virtual bool Next(std::string *line) = 0;
};

// The shell's input: standard input, edited when it is a terminal.
std::unique_ptr<LineInput> OpenLineInput(const char *prompt);

}  // namespace tavtool

#endif  // TAV_TOOL_LINE_INPUT_H
