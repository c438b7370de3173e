// SPDX-License-Identifier: Apache-2.0
// The shipped library loaded and unloaded as a host may do it: a
// connection the host never closed is closed when the library goes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using ConnectFn = int (*)(const char *, int);

// Whether the peer of s closes within timeoutMs (a guard against hanging
// when it never does).
bool ClosedWithin(int s, int timeoutMs) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char byte;
    return recv(s, &byte, 1, 0) <= 0;
}

TEST(UnloadTest, UnloadingClosesAConnectionLeftOpen) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);

    void *library = dlopen(TAV_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto connect = reinterpret_cast<ConnectFn>(dlsym(library, "TAV_Connect"));
    ASSERT_NE(connect, nullptr);
    ASSERT_EQ(connect("127.0.0.1", ntohs(sa.sin_port)), 1);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_FALSE(ClosedWithin(accepted, 0));  // open while loaded

    ASSERT_EQ(dlclose(library), 0);
    EXPECT_TRUE(ClosedWithin(accepted, 20000));
    close(accepted);
    close(listener);
}

}  // namespace
