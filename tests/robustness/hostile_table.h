/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * hostile_table.h - the cases of hostile_server.txt, read into memory.  The
 * format is described at the top of that file.
 */
#ifndef TAV_TESTS_HOSTILE_TABLE_H
#define TAV_TESTS_HOSTILE_TABLE_H

#include <optional>
#include <string>
#include <vector>

namespace tavtest {

enum class HostileFunction { Init, GetCert, SetCert };

struct HostileCase {
    std::string name;
    int line = 0;
    HostileFunction function = HostileFunction::Init;
    bool real = false;  // also over real sockets

    // What the server sends, as recv pieces; an empty list sends nothing.
    std::vector<std::string> pieces;
    bool endWithError = false;
    std::string arg = "F";  // setcert's folder argument
    bool silent = false;    // setcert: no request goes out

    // Expectations.
    std::optional<std::string> result;  // nullopt: a null result
    bool codePrior = false;
    int code = 0;
    std::optional<std::string> last;
    enum class Files { Unchecked, None, Dirs, Shared, PerUser } files = Files::Unchecked;
    std::optional<std::string> key, cert, left;

    // All the bytes the server sends, in order.
    std::string Wire() const;
};

// Reads the table; throws std::runtime_error naming the line on any error.
std::vector<HostileCase> ReadHostileTable(const std::string &path);

// The table's path in the source tree (set by the build).
std::string HostileTablePath();

}  // namespace tavtest

#endif  // TAV_TESTS_HOSTILE_TABLE_H
