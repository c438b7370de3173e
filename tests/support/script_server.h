/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * script_server.h - a scripted certificate server on 127.0.0.1 for tests
 * of the real socket layer.
 *
 * The server accepts connections one after another and plays a list of
 * steps: each step reads one whole request frame, records it, then sends
 * its reply bytes in the pieces given (with an optional pause before each)
 * and optionally closes the connection.
 */
#ifndef TAV_TESTS_SCRIPT_SERVER_H
#define TAV_TESTS_SCRIPT_SERVER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

struct ServerStep {
    std::vector<std::string> pieces;  // raw bytes sent after the request
    int pauseMs = 0;                  // before each piece
    bool closeAfter = false;          // close the connection after the reply
    bool readRequest = true;          // false: send without reading first
};

// A step that answers one request with a reply frame of body.
ServerStep Answer(const std::string &body);

class ScriptServer {
  public:
    explicit ScriptServer(std::vector<ServerStep> steps);
    ~ScriptServer();

    int port() const { return port_; }
    // The request frames received (length field included), in order.
    std::vector<std::string> Requests();
    // Waits until the script has been played (or the peer went away).
    void Join();

  private:
    void Run();

    std::vector<ServerStep> steps_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    long long listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A listener on 127.0.0.1 that accepts every connection and tells how many
// of them the client still holds open (a connection counts as closed once
// its end of file or a reset arrives).  It never sends anything.
class ConnectionCounter {
  public:
    ConnectionCounter();
    ~ConnectionCounter();
    ConnectionCounter(const ConnectionCounter &) = delete;
    ConnectionCounter &operator=(const ConnectionCounter &) = delete;

    int port() const { return port_; }
    int Accepted();
    // Waits until `accepted` connections have come and none is open, or
    // until timeoutMs has passed (a guard against hanging, not a
    // measurement); returns how many are still open.
    int OpenAfter(int accepted, int timeoutMs);

  private:
    void Run();

    std::mutex mutex_;
    int accepted_ = 0;
    int open_ = 0;
    long long listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tavtest

#endif  // TAV_TESTS_SCRIPT_SERVER_H
