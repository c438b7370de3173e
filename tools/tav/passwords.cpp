// SPDX-License-Identifier: Apache-2.0
// passwords.cpp - passwords from a file, a descriptor, or the terminal.
#include "passwords.h"

#include <string.h>

namespace tavtool {

// Closing the stream also closes a descriptor taken by OpenDescriptor, so the caller must not
// close it again.
PasswordSource::~PasswordSource() {
    if (file_) fclose(file_);
}

bool PasswordSource::OpenFile(const std::string &path) {
    file_ = fopen(path.c_str(), "rb");
    return file_ != nullptr;
}

bool PasswordSource::OpenDescriptor(int fd) {
    file_ = fdopen(fd, "rb");
    return file_ != nullptr;
}

SecretRead PasswordSource::Next(const std::string &prompt, std::string *password) {
    if (!file_) return ReadSecretFromTerminal(prompt, password);
    password->clear();
    int c;
    bool any = false;
    while ((c = fgetc(file_)) != EOF) {
        // Tells a blank line, which is an empty password, from the end of input; a last line with
        // no newline still counts as read.
        any = true;
        if (c == '\n') break;
        password->push_back(static_cast<char>(c));
    }
    // Drops one carriage return, so "pw\r\n" gives "pw".
    if (!password->empty() && password->back() == '\r') password->pop_back();
    return any ? SecretRead::kRead : SecretRead::kEnded;
}

void Wipe(std::string *secret) {
    // Volatile keeps the compiler from dropping the zero writes as dead stores. They must come
    // before clear(), which sets the size that bounds the loop to zero.
    volatile char *p = secret->data();
    for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
    secret->clear();
}

}  // namespace tavtool
