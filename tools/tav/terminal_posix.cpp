// terminal_posix.cpp - a secret from the controlling terminal, echo off.
#include <fcntl.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include "passwords.h"

namespace tavtool {

bool ReadSecretFromTerminal(const std::string &prompt, std::string *secret) {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    if (write(fd, prompt.data(), prompt.size()) < 0) {
        close(fd);
        return false;
    }
    termios saved;
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    secret->clear();
    char c;
    bool ok = false;
    while (read(fd, &c, 1) == 1) {
        ok = true;
        if (c == '\n') break;
        secret->push_back(c);
    }
    if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    close(fd);
    if (!secret->empty() && secret->back() == '\r') secret->pop_back();
    return ok;
}

}  // namespace tavtool
