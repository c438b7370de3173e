// main.cpp - tav, a command-line host of the TAV_Client library.
//
// It uses the library only through its public header, as any host would:
// one operation per invocation, or `tav shell` for many operations on one
// connection and one loaded library, so that a session keeps its state
// (`remove` without a folder removes the last download).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "encoding.h"
#include "passwords.h"
#include "tav_client.h"
#include "tav_version.h"

namespace tavtool {
namespace {

enum ExitStatus { kSuccess = 0, kReportedFailure = 1, kUsage = 2 };

// The library's code for a handshake that did not happen.
constexpr int kHandshakeFailed = 1111;

struct Options {
    std::string server;  // ADDRESS:PORT
    bool json = false;
};

const char kUsageText[] =
    "usage: tav [--json] [--password-file FILE | --password-fd N] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  get-cert USER --server ADDRESS:PORT        download USER's certificate\n"
    "  set-cert USER FOLDER --server ADDRESS:PORT upload a local folder for USER\n"
    "  remove FOLDER                              remove a local certificate folder\n"
    "  verify-password FOLDER                     check the password of a local folder\n"
    "  change-password USER --server ADDRESS:PORT change USER's password on the server\n"
    "  renew-check USER FOLDER --server ADDRESS:PORT\n"
    "                                             check the expiry; renew within 30 days\n"
    "  shell --server ADDRESS:PORT                run one command per line of input\n"
    "\n"
    "`tav --version` prints the version of tav and of the library it ships with.\n"
    "\n"
    "Passwords are read from the terminal without echo, or one per line from\n"
    "--password-file or --password-fd, in the order the commands ask for them.\n"
    "`tav COMMAND --help` describes one command.\n";

// A command: its arguments, whether it talks to the server, the passwords
// it asks for, and what it does.
struct Command {
    const char *name;
    int minArgs, maxArgs;
    bool needsServer;
    std::vector<const char *> passwords;
    const char *help;
};

const Command kCommands[] = {
    {"get-cert", 1, 1, true, {},
     "tav get-cert USER --server ADDRESS:PORT\n"
     "  Downloads USER's certificate into the local store and prints its folder.\n"},
    {"set-cert", 2, 2, true, {},
     "tav set-cert USER FOLDER --server ADDRESS:PORT\n"
     "  Uploads the local certificate folder FOLDER to the server for USER.\n"},
    {"remove", 1, 1, false, {},
     "tav remove FOLDER\n"
     "  Removes the certificate folder FOLDER from the local store.  In a shell,\n"
     "  `remove` without FOLDER removes the folder of the last download.\n"},
    {"verify-password", 1, 1, false, {"Password: "},
     "tav verify-password FOLDER\n"
     "  Asks for a password and checks that it opens FOLDER's private key.\n"},
    {"change-password", 1, 1, true, {"Old password: ", "New password: "},
     "tav change-password USER --server ADDRESS:PORT\n"
     "  Downloads USER's certificate, protects its key with a new password and\n"
     "  stores it on the server again.\n"},
    {"renew-check", 2, 2, true, {"Password: "},
     "tav renew-check USER FOLDER --server ADDRESS:PORT\n"
     "  Checks how near FOLDER's certificate is to its expiry; within 30 days of\n"
     "  it, renews it and stores it on the server for USER.  Prints the result\n"
     "  number and its name; exits 0 for 0, 1 and 3, 1 otherwise.\n"},
    {"shell", 0, 0, true, {},
     "tav shell --server ADDRESS:PORT\n"
     "  Reads one command per line from standard input (get-cert, set-cert,\n"
     "  remove, verify-password, change-password, renew-check, with their\n"
     "  arguments) and runs them all on one connection.  Blank lines and lines\n"
     "  starting with # are skipped.\n"},
};

const Command *FindCommand(const std::string &name) {
    for (const Command &c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

const char *RenewName(int result) {
    static const char *const names[] = {"RENEW_NOT_DUE",       "RENEW_DONE",
                                        "RENEW_FAILED",        "RENEW_EXPIRED",
                                        "RENEW_UPLOAD_FAILED", "RENEW_TOOLKIT_2501",
                                        "RENEW_SELECT_FAILED"};
    return (result >= 0 && result <= 6) ? names[result] : "RENEW_UNKNOWN";
}

std::string JsonString(const std::string &utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// What one operation gave, ready to print.
struct Outcome {
    std::string operation;
    bool ok = false;
    std::string result;          // code page 949
    int renewResult = -1;
    bool hasOutcome = false;     // the library's code and message are shown
    int code = 0;
    std::string message;         // code page 949
};

Outcome Reported(const std::string &operation, bool ok) {
    Outcome o;
    o.operation = operation;
    o.ok = ok;
    o.hasOutcome = true;
    o.code = TAV_GetErrorCode();
    const char *m = TAV_GetErrorMsg();
    o.message = m ? m : "";
    return o;
}

void Print(const Options &options, const Outcome &o) {
    if (options.json) {
        std::string line = "{\"operation\":" + JsonString(o.operation) +
                           ",\"ok\":" + (o.ok ? "true" : "false");
        if (!o.result.empty()) line += ",\"result\":" + JsonString(Cp949ToUtf8(o.result));
        if (o.renewResult >= 0) {
            line += ",\"renewResult\":" + std::to_string(o.renewResult) +
                    ",\"renewName\":" + JsonString(RenewName(o.renewResult));
        }
        if (o.hasOutcome) {
            line += ",\"code\":" + std::to_string(o.code) +
                    ",\"message\":" + JsonString(Cp949ToUtf8(o.message));
        }
        std::cout << line << "}" << std::endl;
        return;
    }
    std::ostream &out = o.ok ? std::cout : std::cerr;
    out << o.operation << ": ";
    if (o.renewResult >= 0) out << o.renewResult << " " << RenewName(o.renewResult);
    else if (o.ok) out << (o.result.empty() ? "ok" : FromCp949(o.result));
    else out << "failed";
    if (o.hasOutcome) out << " (" << o.code << " " << FromCp949(o.message) << ")";
    out << std::endl;
}

// A session: the library connected once, the password source, the options.
class Session {
  public:
    Session(const Options &options, PasswordSource &passwords)
        : options_(options), passwords_(passwords) {}
    ~Session() {
        if (connected_) TAV_Disconnect();
    }

    // Connects and introduces the client to the server.
    bool Open() {
        std::string address = options_.server;
        size_t colon = address.rfind(':');
        char *end = nullptr;
        long port = colon == std::string::npos ? -1 : strtol(address.c_str() + colon + 1, &end, 10);
        if (colon == std::string::npos || !end || *end != '\0' || port < 1 || port > 65535) {
            std::cerr << "tav: --server must be ADDRESS:PORT" << std::endl;
            usageError_ = true;
            return false;
        }
        address.resize(colon);
        if (!TAV_Connect(address.c_str(), static_cast<int>(port))) {
            Print(options_, Reported("connect", false));
            return false;
        }
        connected_ = true;
        const char *hello = TAV_Init();
        if (!hello || strcmp(hello, "OK") != 0) {
            Print(options_, Reported("handshake", false));
            return false;
        }
        return true;
    }

    // Prepares the toolkit for the commands that need no server: TAV_Init
    // starts the toolkit before it tries the handshake, so without a
    // connection only a toolkit failure is worth reporting.
    bool OpenLocal() {
        if (TAV_Init() == nullptr && TAV_GetErrorCode() != kHandshakeFailed) {
            Print(options_, Reported("toolkit", false));
            return false;
        }
        return true;
    }

    bool usageError() const { return usageError_; }

    // Runs one command; false when the library reported a failure.
    bool Run(const Command &command, const std::vector<std::string> &args) {
        std::vector<std::string> secrets;
        for (const char *prompt : command.passwords) {
            std::string typed, secret;
            if (!passwords_.Next(prompt, &typed) || !ToCp949(typed, &secret)) {
                Wipe(&typed);
                std::cerr << "tav: " << command.name << ": no password" << std::endl;
                usageError_ = true;
                return false;
            }
            Wipe(&typed);
            secrets.push_back(secret);
        }
        bool ok = Dispatch(command, args, secrets);
        for (std::string &s : secrets) Wipe(&s);
        return ok;
    }

  private:
    bool Dispatch(const Command &command, const std::vector<std::string> &a,
                  const std::vector<std::string> &p) {
        std::string name = command.name;
        auto text = [&](const char *result) {
            Outcome o = result ? Outcome{} : Reported(name, false);
            o.operation = name;
            o.ok = result != nullptr;
            if (result) o.result = result;
            Print(options_, o);
            return o.ok;
        };
        const char *none = "";
        if (name == "get-cert") return text(TAV_GetCert(a[0].c_str()));
        if (name == "set-cert") return text(TAV_SetCert(a[0].c_str(), a[1].c_str(), none));
        if (name == "remove") return text(TAV_LocalDelCert(nullptr, a.empty() ? none : a[0].c_str()));
        if (name == "verify-password") return text(TAV_VerifyPassword(a[0].c_str(), p[0].c_str()));
        if (name == "change-password") {
            return text(TAV_ChangePassword(a[0].c_str(), p[0].c_str(), p[1].c_str()));
        }
        if (name == "renew-check") {
            int r = TAV_IsCertNew(a[0].c_str(), a[1].c_str(), p[0].c_str());
            bool ok = r == 0 || r == 1 || r == 3;
            // 0 and 3 record an informational outcome; 1 records none.
            Outcome o = r == 1 ? Outcome{} : Reported(name, ok);
            o.operation = name;
            o.ok = ok;
            o.renewResult = r;
            Print(options_, o);
            return ok;
        }
        return false;
    }

    const Options &options_;
    PasswordSource &passwords_;
    bool connected_ = false;
    bool usageError_ = false;
};

// Splits a shell line into words; double quotes group words with blanks.
bool SplitLine(const std::string &line, std::vector<std::string> *words) {
    words->clear();
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord) words->push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words->push_back(word);
    return !quoted;
}

bool ConvertArgs(const std::vector<std::string> &typed, std::vector<std::string> *out) {
    out->clear();
    for (const std::string &t : typed) {
        std::string c;
        if (!ToCp949(t, &c)) {
            std::cerr << "tav: argument has no code page 949 form: " << t << std::endl;
            return false;
        }
        out->push_back(c);
    }
    return true;
}

bool ArgsFit(const Command &command, size_t n, bool inShell) {
    int min = command.minArgs;
    if (inShell && std::string(command.name) == "remove") min = 0;
    return static_cast<int>(n) >= min && static_cast<int>(n) <= command.maxArgs;
}

int RunShell(Session &session) {
    std::string line;
    bool allOk = true;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> words, args;
        if (!SplitLine(line, &words)) {
            std::cerr << "tav: unbalanced quotes: " << line << std::endl;
            return kUsage;
        }
        if (words.empty() || words[0][0] == '#') continue;
        const Command *command = FindCommand(words[0]);
        if (!command || std::string(command->name) == "shell" ||
            !ArgsFit(*command, words.size() - 1, true)) {
            std::cerr << "tav: not a command: " << line << std::endl;
            return kUsage;
        }
        if (!ConvertArgs(std::vector<std::string>(words.begin() + 1, words.end()), &args)) {
            return kUsage;
        }
        if (!session.Run(*command, args)) {
            if (session.usageError()) return kUsage;
            allOk = false;
        }
    }
    return allOk ? kSuccess : kReportedFailure;
}

int Main(int argc, char **argv) {
    InitEncoding();
    Options options;
    PasswordSource passwords;
    std::vector<std::string> positional;
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version") {
            std::cout << "tav (TAV_Client) " TAV_VERSION_STRING "\n";
            return kSuccess;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--server") {
            if (!value(&options.server)) return (std::cerr << kUsageText, kUsage);
        } else if (arg == "--password-file") {
            if (!value(&v) || !passwords.OpenFile(v)) {
                std::cerr << "tav: cannot read the password file" << std::endl;
                return kUsage;
            }
        } else if (arg == "--password-fd") {
            char *end = nullptr;
            if (!value(&v)) return (std::cerr << kUsageText, kUsage);
            long fd = strtol(v.c_str(), &end, 10);
            if (*end != '\0' || fd < 0 || !passwords.OpenDescriptor(static_cast<int>(fd))) {
                std::cerr << "tav: cannot read the password descriptor" << std::endl;
                return kUsage;
            }
        } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::cerr << "tav: unknown option " << arg << "\n" << kUsageText;
            return kUsage;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) {
        (help ? std::cout : std::cerr) << kUsageText;
        return help ? kSuccess : kUsage;
    }
    const Command *command = FindCommand(positional[0]);
    if (!command) {
        std::cerr << "tav: unknown command " << positional[0] << "\n" << kUsageText;
        return kUsage;
    }
    if (help) {
        std::cout << command->help;
        return kSuccess;
    }
    std::vector<std::string> args;
    if (!ArgsFit(*command, positional.size() - 1, false)) {
        std::cerr << command->help;
        return kUsage;
    }
    if (!ConvertArgs(std::vector<std::string>(positional.begin() + 1, positional.end()), &args)) {
        return kUsage;
    }
    if (command->needsServer && options.server.empty()) {
        std::cerr << "tav: " << command->name << " needs --server ADDRESS:PORT" << std::endl;
        return kUsage;
    }

    Session session(options, passwords);
    if (command->needsServer ? !session.Open() : !session.OpenLocal()) {
        return session.usageError() ? kUsage : kReportedFailure;
    }
    if (std::string(command->name) == "shell") return RunShell(session);
    if (session.Run(*command, args)) return kSuccess;
    return session.usageError() ? kUsage : kReportedFailure;
}

}  // namespace
}  // namespace tavtool

int main(int argc, char **argv) { return tavtool::Main(argc, argv); }
