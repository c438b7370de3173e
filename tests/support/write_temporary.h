/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * write_temporary.h - recognising the temporary files of a whole-file
 * write, left behind or not: the library's "~tav-write-NNNNNNNN.tmp" and the
 * stand-in toolkit's ".skc-write-NNNNNNNN.tmp" (N hex digits), each in a
 * store root.
 *
 * Only the last component of a path counts, and only when it is a file: the
 * server names certificate folders, and may name one like a temporary file
 * (the fuzzer found checks that took such a folder for a leftover).
 */
#ifndef TAV_TESTS_WRITE_TEMPORARY_H
#define TAV_TESTS_WRITE_TEMPORARY_H

#include <string_view>

namespace tavtest {

enum class TemporaryOf { Library, StandIn, Either };

// Whether path names a write's temporary file.  path is a Windows or a
// host path; one that ends in a separator (as TempStore::Tree() lists
// directories), or isDirectory, names a directory, never a temporary file.
inline bool IsWriteTemporaryFile(std::string_view path, bool isDirectory = false,
                                 TemporaryOf of = TemporaryOf::Either) {
    if (isDirectory || path.empty() || path.back() == '\\' || path.back() == '/') return false;
    size_t slash = path.find_last_of("\\/");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto named = [&](std::string_view prefix) {
        constexpr std::string_view suffix = ".tmp";
        if (name.size() != prefix.size() + 8 + suffix.size()) return false;
        if (name.substr(0, prefix.size()) != prefix) return false;
        if (name.substr(prefix.size() + 8) != suffix) return false;
        for (char c : name.substr(prefix.size(), 8)) {
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex) return false;
        }
        return true;
    };
    bool library = of != TemporaryOf::StandIn && named("~tav-write-");
    bool standIn = of != TemporaryOf::Library && named(".skc-write-");
    return library || standIn;
}

}  // namespace tavtest

#endif  // TAV_TESTS_WRITE_TEMPORARY_H
