// SPDX-License-Identifier: Apache-2.0
// Client benchmarks (Google Benchmark), run by run-bench.sh, never by ctest.
//
//  - GetCert/library: TAV_GetCert with a 5 KB reply from a scripted server on
//    127.0.0.1, through the real POSIX platform into a temporary store.
//    GetCert/by_hand: the same work without the library: the same request
//    and reply frames over a raw socket, the 100 ms pause, and the same two
//    files written to a temporary file in the store root, committed,
//    closed and renamed into place, then one sync of their folder, over a
//    socket with TCP_NODELAY as the library's.  Printed: library / by hand
//    (medians).
//  - Exchange/library: one TAV_Init (a request and a 2-byte reply) on an
//    open connection.  Printed, for it and for GetCert: the cost above the
//    exchange's fixed 100 ms pause (median minus 100 ms; goal under 5 ms on
//    loopback; the body of a request that waits for the acknowledgement of
//    its header shows here as some 40 ms).
//  - InitPeak: the growth of the peak resident set of a child process
//    across one TAV_Init whose reply is exactly at the 16 MiB bound.
//    Printed: growth / reply size.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/client_state.h"
#include "fake_platform.h"
#include "protocol/exchange.h"
#include "robust_support.h"
#include "script_server.h"
#include "tav_client.h"
#include "toolkit_script.h"

namespace {

using tavtest::Frame;

constexpr int kIterations = 10;
constexpr int kRepetitions = 5;

// A 5 KB download reply: folder, a key above 770 bytes (the per-user root)
// and a certificate, as PEM-like text.
std::string FiveKilobyteReply() {
    std::string key = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n";
    while (key.size() < 3300)
        key += "MIIFHzBJBgkqhkiG9w0BBQ0wPDAbBgkqhkiG9w0BBQwwDgQI3+AbCdEfGhICAggA\n";
    key += "-----END ENCRYPTED PRIVATE KEY-----\n";
    std::string cert = "-----BEGIN CERTIFICATE-----\n";
    std::string reply = "F$" + key + "$";
    while (reply.size() + cert.size() < 5120 - 26)
        cert += "MIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJ\n";
    cert += "-----END CERTIFICATE-----\n";
    cert.resize(5120 - reply.size(), '=');
    return reply + cert;
}

void SetEnv() {
    setenv("TAV_USER_NAME", "kim", 1);
    setenv("TAV_OS_MAJOR", "10", 1);
    setenv("TAV_ACCESS_CODE", "ABCDEFGHI", 1);
    unsetenv("TAV_WINDOWS_DIR");
}

std::vector<tavtest::ServerStep> Answers(const std::string &body, int n) {
    return std::vector<tavtest::ServerStep>(static_cast<size_t>(n), tavtest::Answer(body));
}

void BM_GetCertLibrary(benchmark::State &state) {
    SetEnv();
    tavtest::Sandbox box;
    const std::string reply = FiveKilobyteReply();
    tav::ResetStateForTesting();
    tavtest::Toolkit::Reset();
    tavtest::ScriptServer server(Answers(reply, static_cast<int>(state.max_iterations)));
    if (TAV_Connect("127.0.0.1", server.port()) != 1) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        const char *folder = TAV_GetCert("user1");
        if (!folder) {
            state.SkipWithError("TAV_GetCert failed");
            break;
        }
        benchmark::DoNotOptimize(folder);
    }
    TAV_Disconnect();
    server.Join();
    // The files are the ones the by-hand run writes.
    std::string key = box.store().Read(box.store().PerUserFolder("F") + "\\signPri.key");
    if (key.size() < 770 || reply.find(key) == std::string::npos)
        state.SkipWithError("key not written");
    tav::ResetStateForTesting();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_ExchangeLibrary(benchmark::State &state) {
    SetEnv();
    tav::ResetStateForTesting();
    tavtest::Toolkit::Reset();
    tavtest::ScriptServer server(Answers("OK", static_cast<int>(state.max_iterations)));
    if (TAV_Connect("127.0.0.1", server.port()) != 1) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        const char *hello = TAV_Init();
        if (!hello || strcmp(hello, "OK") != 0) {
            state.SkipWithError("TAV_Init failed");
            break;
        }
    }
    TAV_Disconnect();
    server.Join();
    tav::ResetStateForTesting();
}

bool SendAll(int fd, const std::string &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool WriteReplacing(const std::string &root, const std::string &target, const char *bytes, size_t n,
                    unsigned *counter) {
    char name[64];
    snprintf(name, sizeof name, "/~bench-write-%08x.tmp", (*counter)++);
    std::string temporary = root + name;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, bytes, n) == static_cast<ssize_t>(n);
    fsync(fd);
    close(fd);
    return ok && rename(temporary.c_str(), target.c_str()) == 0;
}

void BM_GetCertByHand(benchmark::State &state) {
    SetEnv();
    tavtest::Sandbox box;
    const std::string reply = FiveKilobyteReply();
    tavtest::ScriptServer server(Answers(reply, static_cast<int>(state.max_iterations)));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As the library's socket: the body does not wait for the header's
    // acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(server.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const std::string request = tavtest::RequestFrame(tav::REQ_FETCH, "user1");
    const std::string header = request.substr(0, 4), body = request.substr(4);
    const std::string root = box.store().HostPath(box.store().PerUserRoot());
    const std::string folder = root + "/F";
    unsigned counter = 0;
    std::vector<char *> kept;
    for (auto _ : state) {
        if (!SendAll(fd, header) || !SendAll(fd, body)) {
            state.SkipWithError("send failed");
            break;
        }
        unsigned char length[4];
        if (recv(fd, length, 4, 0) != 4) {
            state.SkipWithError("recv failed");
            break;
        }
        uint32_t m = (uint32_t(length[0]) << 24) | (uint32_t(length[1]) << 16) |
                     (uint32_t(length[2]) << 8) | uint32_t(length[3]);
        timespec pause{0, 100 * 1000000L};
        nanosleep(&pause, nullptr);
        char *buffer = static_cast<char *>(calloc(m + 1, 1));
        uint32_t r = 0;
        while (r < m) {
            ssize_t got = recv(fd, buffer + r, m - r, 0);
            if (got <= 0) break;
            r += static_cast<uint32_t>(got);
        }
        char *key = strchr(buffer, '$') + 1;
        char *cert = strchr(key, '$');
        *cert++ = '\0';
        buffer[1] = '\0';
        if (access(root.c_str(), F_OK) != 0) mkdir(root.c_str(), 0700);
        if (access(folder.c_str(), F_OK) != 0) mkdir(folder.c_str(), 0700);
        if (!WriteReplacing(root, folder + "/signPri.key", key, strlen(key), &counter) ||
            !WriteReplacing(root, folder + "/signCert.der", cert, strlen(cert), &counter)) {
            state.SkipWithError("write failed");
            break;
        }
        // One sync of the folder for both renames, as the library's.
        int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool synced = dir >= 0 && fsync(dir) == 0;
        if (dir >= 0) close(dir);
        if (!synced) {
            state.SkipWithError("folder sync failed");
            break;
        }
        kept.push_back(buffer);  // the library keeps the reply it hands out
    }
    for (char *p : kept) free(p);
    close(fd);
    server.Join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

// VmHWM or VmRSS of this process, in kB.
long StatusKb(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, field, n) == 0 && line[n] == ':')
            value = strtol(line + n + 1, nullptr, 10);
    }
    fclose(f);
    return value;
}

// In a child process: a server whose handshake reply is exactly 16 MiB,
// the peak reset (clear_refs 5) once everything but the call is in place,
// then TAV_Init.  Writes "growth_kB reset_worked" to out.
void PeakChild(int out) {
    SetEnv();
    const uint32_t m = tav::kMaxReplyLength;
    // The frame is built in place, one allocation, so that building it
    // leaves no peak above the resident set.
    tavtest::ServerStep step;
    step.pieces.emplace_back(4 + static_cast<size_t>(m), '\0');
    std::string &frame = step.pieces.back();
    frame[0] = static_cast<char>(m >> 24);
    frame[1] = static_cast<char>(m >> 16);
    frame[2] = static_cast<char>(m >> 8);
    frame[3] = static_cast<char>(m);
    frame[4] = 'O';
    frame[5] = 'K';
    tavtest::ScriptServer server({std::move(step)});
    tav::ResetStateForTesting();
    tavtest::Toolkit::Reset();
    if (TAV_Connect("127.0.0.1", server.port()) != 1) _exit(2);
    int reset = 0;
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
        reset = fputs("5", f) >= 0;
        reset = (fclose(f) == 0) && reset;
    }
    long before = StatusKb("VmHWM");
    const char *hello = TAV_Init();
    long after = StatusKb("VmHWM");
    if (!hello || strcmp(hello, "OK") != 0) _exit(3);
    char text[64];
    int len = snprintf(text, sizeof text, "%ld %d", after - before, reset);
    if (write(out, text, static_cast<size_t>(len)) != len) _exit(4);
    TAV_Disconnect();
    server.Join();
    _exit(0);
}

void BM_InitPeak(benchmark::State &state) {
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            PeakChild(fds[1]);
        }
        close(fds[1]);
        char text[64] = {};
        ssize_t n = read(fds[0], text, sizeof text - 1);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        long growthKb = 0;
        int reset = 0;
        if (n <= 0 || sscanf(text, "%ld %d", &growthKb, &reset) != 2) {
            state.SkipWithError("child failed");
            return;
        }
        state.counters["growth_bytes"] = static_cast<double>(growthKb) * 1024.0;
        state.counters["reply_bytes"] = static_cast<double>(tav::kMaxReplyLength);
        state.counters["peak_reset"] = reset;
    }
}

BENCHMARK(BM_GetCertLibrary)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GetCertByHand)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ExchangeLibrary)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_InitPeak)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Passes every run on to the console and keeps the medians and counters.
class Collecting : public benchmark::ConsoleReporter {
  public:
    Collecting() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians[name] = r.GetAdjustedRealTime();
            }
            if (r.run_type == Run::RT_Iteration) {
                for (const auto &[k, c] : r.counters) samples[name + "." + k].push_back(c.value);
            }
        }
    }
    std::map<std::string, double> medians;
    std::map<std::string, std::vector<double>> samples;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    printf("\n== Ratios, measured in this run\n");
    auto lib = reporter.medians.find("BM_GetCertLibrary");
    auto hand = reporter.medians.find("BM_GetCertByHand");
    if (lib != reporter.medians.end() && hand != reporter.medians.end() && hand->second > 0) {
        printf(
            "TAV_GetCert 5 KB reply over loopback, library / by hand (medians of %d x %d): "
            "%.3f ms / %.3f ms = %.4f (target <= 1.01)\n",
            kRepetitions, kIterations, lib->second, hand->second, lib->second / hand->second);
    }
    const double pauseMs = tav::kReplyPauseMilliseconds;
    for (const char *name : {"BM_ExchangeLibrary", "BM_GetCertLibrary"}) {
        auto m = reporter.medians.find(name);
        if (m == reporter.medians.end()) continue;
        printf(
            "%s over loopback, cost above the fixed %.0f ms pause (median of %d x %d): "
            "%.3f ms - %.0f ms = %.3f ms (goal < 5 ms)\n",
            std::string(name).find("Exchange") != std::string::npos
                ? "One exchange (TAV_Init, 2-byte reply)"
                : "TAV_GetCert 5 KB reply",
            pauseMs, kRepetitions, kIterations, m->second, pauseMs, m->second - pauseMs);
    }
    auto growth = reporter.samples.find("BM_InitPeak.growth_bytes");
    auto reset = reporter.samples.find("BM_InitPeak.peak_reset");
    if (growth != reporter.samples.end()) {
        for (size_t i = 0; i < growth->second.size(); ++i) {
            printf(
                "TAV_Init 16 MiB reply, peak resident growth / reply size (child %zu): "
                "%.0f / %u = %.4f (target <= 1.1; VmHWM delta, peak %s)\n",
                i + 1, growth->second[i], tav::kMaxReplyLength,
                growth->second[i] / tav::kMaxReplyLength,
                reset != reporter.samples.end() && reset->second[i] ? "reset by clear_refs"
                                                                    : "not reset");
        }
    }
    return 0;
}
