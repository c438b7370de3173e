// SPDX-License-Identifier: Apache-2.0
// hostile_corpus: writes every case of hostile_server.txt as a seed for
// fuzz_reply: the first byte says how the case's bytes are cut into recv
// pieces (as fuzz_reply reads it), the rest is what the server sends.
//
//     hostile_corpus TABLE DIRECTORY
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hostile_table.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s TABLE DIRECTORY\n", argv[0]);
        return 2;
    }
    try {
        auto cases = tavtest::ReadHostileTable(argv[1]);
        std::filesystem::create_directories(argv[2]);
        int written = 0;
        for (const auto &c : cases) {
            // Seeds stay small: libFuzzer's inputs are kilobytes, and the
            // megabyte cases say nothing a short one does not.
            std::string wire = c.Wire();
            if (wire.size() > 65536) continue;
            unsigned char mode = 0;
            if (c.pieces.size() > 1 && c.pieces[0].size() < 4)
                mode = static_cast<unsigned char>(c.pieces[0].size());
            if (c.endWithError) mode |= 0x80;
            std::ofstream out(std::filesystem::path(argv[2]) / c.name, std::ios::binary);
            out.put(static_cast<char>(mode));
            out << wire;
            ++written;
        }
        printf("%d seeds from %zu cases\n", written, cases.size());
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
