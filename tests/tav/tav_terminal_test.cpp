// SPDX-License-Identifier: Apache-2.0
// tav_terminal_test.cpp - tav's password prompt on a real terminal (a
// pseudo-terminal): a signal at the prompt leaves the echo as it was, and a
// new password is asked for twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tav_process.h"

namespace tavtest {
namespace {

// tav on a pseudo-terminal of its own: its controlling terminal, standard
// input and output.
class PtyTav {
  public:
    PtyTav(const std::vector<std::string> &args, const std::string &drive,
           const std::map<std::string, std::string> &env = {}) {
        termios settings{};
        cfmakeraw(&settings);
        settings.c_lflag |= ECHO | ICANON | ISIG;
        settings.c_iflag |= ICRNL;
        settings.c_oflag |= OPOST | ONLCR;
        settings.c_cc[VINTR] = 3;
        settings.c_cc[VMIN] = 1;
        if (openpty(&master_, &slave_, nullptr, &settings, nullptr) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0);
            dup2(slave_, 1);
            dup2(slave_, 2);
            setenv("TAV_DRIVE_ROOT", drive.c_str(), 1);
            setenv("TAV_USER_NAME", "hong", 1);
            unsetenv("TAV_SERVER_ADDRESS");
            for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::vector<char *> argv = {const_cast<char *>(TAV_TOOL_PATH)};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(TAV_TOOL_PATH, argv.data());
            _exit(127);
        }
    }
    ~PtyTav() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
        if (slave_ >= 0) close(slave_);
    }

    bool started() const { return pid_ > 0; }

    // Reads what tav wrote until text appears after the last text waited
    // for (or a generous limit passes).
    bool WaitFor(const std::string &text) {
        time_t deadline = time(nullptr) + 30;
        while (seen_.find(text, from_) == std::string::npos && time(nullptr) < deadline) {
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) continue;
            char buf[512];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            seen_.append(buf, static_cast<size_t>(n));
        }
        size_t at = seen_.find(text, from_);
        if (at == std::string::npos) return false;
        from_ = at + text.size();
        return true;
    }
    void Type(const std::string &text) {
        ASSERT_EQ(write(master_, text.data(), text.size()), (ssize_t)text.size());
    }

    // The terminal's echo flag as tav left it.
    bool EchoOn() const {
        termios t{};
        tcgetattr(slave_, &t);
        return (t.c_lflag & ECHO) != 0;
    }
    // Waits for tav to end: its exit status, or 128 + its signal.
    int Wait() {
        int status = 0;
        for (int i = 0; i < 600; ++i) {
            pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                reaped_ = true;
                // Drain what is left so later reads see everything.
                pollfd p = {master_, POLLIN, 0};
                char buf[512];
                while (poll(&p, 1, 100) > 0) {
                    ssize_t n = read(master_, buf, sizeof buf);
                    if (n <= 0) break;
                    seen_.append(buf, static_cast<size_t>(n));
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(50000);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }
    const std::string &seen() const { return seen_; }

  private:
    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string seen_;
    size_t from_ = 0;
};

struct SignalCase {
    const char *name;
    int signal;
    bool typed;  // sent as the terminal's interrupt character (Ctrl-C)
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class EchoAfterSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(EchoAfterSignal, IsRestored) {
    const SignalCase &c = GetParam();
    TempDir dir;
    PtyTav tav({"verify-password", "cn=Anyone"}, dir.path());
    ASSERT_TRUE(tav.started());
    ASSERT_TRUE(tav.WaitFor("Password: ")) << tav.seen();
    ASSERT_FALSE(tav.EchoOn()) << "the prompt should have switched the echo off";
    if (c.typed) tav.Type("\x03");
    else kill(tav.pid(), c.signal);
    EXPECT_EQ(tav.Wait(), 128 + c.signal) << tav.seen();
    EXPECT_TRUE(tav.EchoOn()) << "the echo stayed off after " << c.name;
}

const SignalCase kSignals[] = {
    {"CtrlC", SIGINT, true},
    {"Terminate", SIGTERM, false},
    {"HangUp", SIGHUP, false},
    {"Quit", SIGQUIT, false},
};

INSTANTIATE_TEST_SUITE_P(Signals, EchoAfterSignal, ::testing::ValuesIn(kSignals),
                         [](const ::testing::TestParamInfo<SignalCase> &info) {
                             return info.param.name;
                         });

TEST(ChangePasswordOnATerminal, AsksForTheNewPasswordTwice) {
    TempDir dir;
    ServerProcess server(TAV_SERVER_PATH, dir.path(), "pty-code9",
                         {"--sqlite", dir.path() + "/tav.db"});
    ASSERT_TRUE(server.running());
    // Differing new passwords stop the command before it asks the server.
    PtyTav tav({"change-password", "hong", "--server", server.address()}, dir.path(),
               {{"TAV_ACCESS_CODE", "pty-code9"}});
    ASSERT_TRUE(tav.started());
    ASSERT_TRUE(tav.WaitFor("Old password: ")) << tav.seen();
    tav.Type("old-one\n");
    ASSERT_TRUE(tav.WaitFor("New password: ")) << tav.seen();
    tav.Type("new-one\n");
    ASSERT_TRUE(tav.WaitFor("New password again: ")) << tav.seen();
    tav.Type("new-two\n");
    EXPECT_EQ(tav.Wait(), 1) << tav.seen();
    EXPECT_NE(tav.seen().find("the new passwords differ; nothing was changed"), std::string::npos)
        << tav.seen();
    EXPECT_EQ(tav.seen().find("old-one"), std::string::npos) << "a password was echoed";
    EXPECT_TRUE(tav.EchoOn());
}

}  // namespace
}  // namespace tavtest

namespace tavtest {
namespace {

TEST(ShellOnATerminal, PromptsAndGoesOnAfterAFailure) {
    TempDir dir;
    ServerProcess server(TAV_SERVER_PATH, dir.path(), "pty-code9",
                         {"--sqlite", dir.path() + "/tav.db"});
    ASSERT_TRUE(server.running());
    PtyTav tav({"shell", "-s", server.address()}, dir.path(), {{"TAV_ACCESS_CODE", "pty-code9"}});
    ASSERT_TRUE(tav.started());
    ASSERT_TRUE(tav.WaitFor("tav> ")) << tav.seen();
    tav.Type("get-cert nobody\n");
    ASSERT_TRUE(tav.WaitFor("get-cert: failed: 1103")) << tav.seen();
    ASSERT_TRUE(tav.WaitFor("tav> ")) << tav.seen();
    tav.Type("help\n");
    ASSERT_TRUE(tav.WaitFor("usage: tav [OPTIONS] COMMAND [ARGS]")) << tav.seen();
    tav.Type("exit\n");
    EXPECT_EQ(tav.Wait(), 1) << "a line failed, so the session does: " << tav.seen();
    EXPECT_TRUE(tav.EchoOn());
}

}  // namespace
}  // namespace tavtest

namespace tavtest {
namespace {

TEST(ShellOnATerminal, CtrlCAtThePromptLeavesTheTerminalAsItWas) {
    TempDir dir;
    ServerProcess server(TAV_SERVER_PATH, dir.path(), "pty-code9",
                         {"--sqlite", dir.path() + "/tav.db"});
    ASSERT_TRUE(server.running());
    PtyTav tav({"shell", "-s", server.address()}, dir.path(), {{"TAV_ACCESS_CODE", "pty-code9"}});
    ASSERT_TRUE(tav.started());
    ASSERT_TRUE(tav.WaitFor("tav> ")) << tav.seen();
    tav.Type("get-c");
    tav.Type("\x03");
    EXPECT_EQ(tav.Wait(), 128 + SIGINT) << tav.seen();
    EXPECT_TRUE(tav.EchoOn()) << "the line editor left the echo off";
}

}  // namespace
}  // namespace tavtest
