// SPDX-License-Identifier: Apache-2.0
// terminal_posix.cpp - a secret from the controlling terminal, echo off.
//
// While the echo is off, every terminating signal that can be caught gets
// a handler that puts the terminal's settings back and then dies of the
// same signal, so an interrupted prompt never leaves the shell blind.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "passwords.h"

namespace tavtool {

namespace {

const int kTerminatingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGALRM,  SIGPIPE,
                                   SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM};
constexpr int kSignalCount = sizeof kTerminatingSignals / sizeof kTerminatingSignals[0];

// What the handler needs; written before the handlers are installed.
volatile sig_atomic_t gTerminal = -1;
termios gSaved;

void RestoreAndDie(int sig) {
    if (gTerminal >= 0) {
        tcsetattr(gTerminal, TCSANOW, &gSaved);
        (void)!write(gTerminal, "\n", 1);
    }
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as the handler returns
}

// The signal handlers of one prompt, undone when it ends.
class EchoGuard {
  public:
    EchoGuard(int fd, const termios &saved) {
        gSaved = saved;
        gTerminal = fd;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = RestoreAndDie;
        sigfillset(&sa.sa_mask);
        for (int i = 0; i < kSignalCount; ++i) {
            sigaction(kTerminatingSignals[i], nullptr, &previous_[i]);
            // A signal the parent chose to ignore stays ignored.
            if (previous_[i].sa_handler != SIG_IGN) sigaction(kTerminatingSignals[i], &sa, nullptr);
        }
    }
    ~EchoGuard() {
        for (int i = 0; i < kSignalCount; ++i)
            sigaction(kTerminatingSignals[i], &previous_[i], nullptr);
        gTerminal = -1;
    }
    EchoGuard(const EchoGuard &) = delete;
    EchoGuard &operator=(const EchoGuard &) = delete;

  private:
    struct sigaction previous_[kSignalCount];
};

}  // namespace

SecretRead ReadSecretFromTerminal(const std::string &prompt, std::string *secret) {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return SecretRead::kNoTerminal;
    termios saved;
    bool restore = tcgetattr(fd, &saved) == 0;
    secret->clear();
    bool ok = false;
    {
        EchoGuard guard(fd, saved);
        if (restore) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;
            tcsetattr(fd, TCSAFLUSH, &quiet);
        }
        if (write(fd, prompt.data(), prompt.size()) >= 0) {
            char c;
            while (read(fd, &c, 1) == 1) {
                ok = true;
                if (c == '\n') break;
                secret->push_back(c);
            }
        }
        if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
    }
    close(fd);
    if (!secret->empty() && secret->back() == '\r') secret->pop_back();
    return ok ? SecretRead::kRead : SecretRead::kEnded;
}

}  // namespace tavtool
