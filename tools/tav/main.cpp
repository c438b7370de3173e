// main.cpp - tav, a command-line host of the TAV_Client library.
//
// It drives the library through its public header, as any host would: one
// operation per invocation, or `tav shell` for many operations on one
// connection and one loaded library, so that a session keeps its state
// (`remove` without a folder removes the last download).  What the header
// does not tell (where a folder is, what a removal left, when a
// certificate expires) tav reads through the library's own store layer and
// the toolkit, so its answers are the library's view of the machine.
//
// Options are parsed by getopt_long from the C library, from one table
// (kFlags); a shell line goes through the same parser as the command line.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "encoding.h"
#include "english.h"
#include "expiry.h"
#include "line_input.h"
#include "local_store.h"
#include "passwords.h"
#include "report.h"
#include "where.h"
#include "platform/platform.h"
#include "tav_client.h"
#include "tav_version.h"

namespace tavtool {
namespace {

// Exit statuses, as git and openssl use them: 1 for a failure (and for
// "not found"), 2 for a command line that cannot be run.
enum ExitStatus { kSuccess = 0, kReportedFailure = 1, kUsage = 2, kRenewTooLate = 3 };

// --- Options --------------------------------------------------------------

struct Options {
    std::string server;  // ADDRESS:PORT; "" when neither --server nor TAV_SERVER_ADDRESS
    bool serverGiven = false;
    bool json = false;
    bool help = false;
    bool version = false;
    std::string passwordFile;
    int passwordFd = -1;
};

// Option identifiers: the short letter where there is one.
enum FlagId {
    kFlagServer = 's',
    kFlagJson = 'j',
    kFlagHelp = 'h',
    kFlagVersion = 'V',
    kFlagPasswordFile = 0x100,
    kFlagPasswordFd,
    kFlagTimeout,
};

// One command-line option: its long name, whether it takes a value, its
// identifier (a short letter, or a number above 0xFF for long-only ones),
// the value's name and the line of help.
struct Flag {
    const char *name;
    int hasArg;
    int id;
    const char *valueName;
    const char *help;
};

const Flag kFlags[] = {
    {"server", required_argument, kFlagServer, "ADDRESS:PORT",
     "the certificate server: a dotted IPv4 address and a port (default $TAV_SERVER_ADDRESS)"},
    {"json", no_argument, kFlagJson, nullptr, "print one JSON object per operation"},
    {"password-file", required_argument, kFlagPasswordFile, "FILE",
     "read passwords from FILE, one per line, in the order they are asked for"},
    {"timeout", required_argument, kFlagTimeout, "SECONDS",
     "the library's time limit on each wait for the server, for this run (0: none; sets TAV_TIMEOUT_SECONDS)"},
    {"password-fd", required_argument, kFlagPasswordFd, "N",
     "read passwords from the open descriptor N, one per line"},
    {"help", no_argument, kFlagHelp, nullptr, "describe tav, or with a command that command"},
    {"version", no_argument, kFlagVersion, nullptr, "print tav's version"},
};

// The library's own rule for its time-limit setting: a whole number of
// seconds, at most this many.
constexpr unsigned long kMaxTimeoutSeconds = 2147483;

bool ValidTimeout(const std::string &text) {
    if (text.empty() || text.size() > 7) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return strtoul(text.c_str(), nullptr, 10) <= kMaxTimeoutSeconds;
}

// Sets a library setting for this process only, before it connects.
void SetLibrarySetting(const char *name, const std::string &value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

const Flag *FlagById(int id) {
    for (const Flag &f : kFlags) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

// Settings read from the environment, for --help and `tav where`.
struct Setting {
    const char *name;
    const char *meaning;
};

const Setting kSettings[] = {
    {"TAV_SERVER_ADDRESS", "the default for --server (ADDRESS:PORT)"},
    {"TAV_ACCESS_CODE",
     "the installation's access code for the handshake, nine printable characters; never shown"},
    {"TAV_TIMEOUT_SECONDS",
     "the library's time limit on each connect, send and receive (default 60; 0 waits forever)"},
};

// --- Commands -------------------------------------------------------------

enum class Verb {
    kGetCert,
    kSetCert,
    kRemove,
    kVerifyPassword,
    kChangePassword,
    kRenewCheck,
    kWhere,
    kShell,
    kHelp
};

struct Command {
    const char *name;
    Verb verb;
    int minArgs, maxArgs;
    bool needsServer;
    const char *synopsis;
    const char *summary;  // one line for the list of commands
    const char *help;
};

const Command kCommands[] = {
    {"get-cert", Verb::kGetCert, 1, 1, true, "get-cert USER",
     "download USER's certificate; print its folder's path",
     "  Downloads USER's certificate into the local store and prints the full\n"
     "  path of the folder it wrote (with --json, the folder's name and path).\n"},
    {"set-cert", Verb::kSetCert, 2, 2, true, "set-cert USER FOLDER",
     "upload a local certificate folder for USER",
     "  Uploads the local certificate folder FOLDER to the server for USER.\n"},
    {"remove", Verb::kRemove, 1, 1, false, "remove FOLDER",
     "remove a local certificate folder; say what is left",
     "  Removes the certificate folder FOLDER from the local store, then looks.\n"
     "  The library deletes signPri.key, signCert.der and CaPubs; the\n"
     "  key-management pair (kmCert.der, kmPri.key, which the server does not\n"
     "  hold) and files of the user's own stay, and so does the folder: tav\n"
     "  names what it kept and why.  Exits 1 naming what is left when one of\n"
     "  the three files is still there.  In a shell, `remove` without FOLDER\n"
     "  removes the folder of the last download.\n"},
    {"verify-password", Verb::kVerifyPassword, 1, 1, false, "verify-password FOLDER",
     "check the password of a local folder",
     "  Asks for a password and checks that it opens FOLDER's private key.\n"},
    {"change-password", Verb::kChangePassword, 1, 1, true, "change-password USER",
     "change the password of USER's key on the server",
     "  Downloads USER's certificate, protects its key with a new password and\n"
     "  stores it on the server again.  Asks for the old password, then the new\n"
     "  one twice (once from --password-file or --password-fd).\n"},
    {"renew-check", Verb::kRenewCheck, 2, 2, true, "renew-check USER FOLDER",
     "the expiry date; renew within 30 days of it",
     "  Checks how near FOLDER's certificate is to its expiry; within 30 days of\n"
     "  it, renews it and stores it on the server for USER.  Prints the result,\n"
     "  the certificate's expiry date and the days left.  Exits 0 for results 0\n"
     "  (not due) and 1 (renewed), 3 for result 3 (expired over 30 days ago, too\n"
     "  late to renew), 1 for the others.\n"},
    {"where", Verb::kWhere, 0, 0, false, "where", "the store roots and the settings in force",
     "  Prints the store roots this machine would use (drive, user, per-user\n"
     "  and shared, each existing or not) and the settings in force.\n"},
    {"shell", Verb::kShell, 0, 0, true, "shell", "run commands line by line on one connection",
     "  Runs one command per line on one connection: the commands above, with\n"
     "  their arguments, as typed after `tav` (a leading `tav` is allowed).\n"
     "  On a terminal it prompts and edits lines.  `help` lists the commands,\n"
     "  `exit` ends it.  A failing line is reported and the session goes on;\n"
     "  it exits 1 when any line failed.  Blank lines and # comments are skipped.\n"},
    {"help", Verb::kHelp, 0, 1, false, "help [COMMAND]", "describe tav or one command",
     "  Describes tav, or one command.\n"},
};

const Command *FindCommand(const std::string &name) {
    for (const Command &c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

std::string CommandHelp(const Command &c) {
    std::string s = std::string("usage: tav ") + c.synopsis;
    if (c.needsServer) s += " --server ADDRESS:PORT";
    return s + "\n" + c.help;
}

std::string UsageText() {
    std::ostringstream out;
    out << "usage: tav [OPTIONS] COMMAND [ARGS]\n\ncommands:\n";
    for (const Command &c : kCommands) {
        out << "  " << c.synopsis;
        for (size_t n = strlen(c.synopsis); n < 26; ++n) out << ' ';
        out << c.summary << (c.needsServer ? " [server]" : "") << "\n";
    }
    out << "\noptions:\n";
    for (const Flag &f : kFlags) {
        std::string form = "  ";
        if (f.id < 0x100) form += std::string("-") + static_cast<char>(f.id) + ", ";
        else form += "    ";
        form += std::string("--") + f.name;
        if (f.valueName) form += std::string(" ") + f.valueName;
        out << form;
        for (size_t n = form.size(); n < 30; ++n) out << ' ';
        out << f.help << "\n";
    }
    out << "  --                          end of options (for a USER or FOLDER starting with -)\n";
    out << "\nsettings (environment):\n";
    for (const Setting &s : kSettings) {
        out << "  " << s.name;
        for (size_t n = strlen(s.name); n < 22; ++n) out << ' ';
        out << s.meaning << "\n";
    }
    std::vector<std::pair<std::string, std::string>> platform = PlatformSettings();
    if (!platform.empty()) {
        out << "  and where the Linux stand-in keeps Windows' drives:";
        for (auto &p : platform) out << " " << p.first;
        out << " (`tav where` shows them)\n";
    }
    out << "\n[server]: the command needs --server or TAV_SERVER_ADDRESS.\n"
           "Passwords are read from the terminal without echo, or one per line from\n"
           "--password-file or --password-fd, never from the command line.\n"
           "Exit status: 0 success, 1 a failure (and \"not found\"), 2 bad usage;\n"
           "renew-check: 3 when the certificate expired over 30 days ago.\n"
           "`tav help COMMAND` describes one command.\n";
    return out.str();
}

// A usage error: the problem first, then where to read more.
int UsageError(const std::string &problem, const Command *command = nullptr) {
    std::cerr << "tav: " << problem << "\n";
    if (command) std::cerr << CommandHelp(*command);
    else std::cerr << "Run 'tav --help' for the commands and options.\n";
    return kUsage;
}

// Parses argv (argv[0] is not looked at) into options and the positional
// words.  Returns kSuccess, or kUsage after printing the problem.  Options
// may follow the command and its arguments; "--" ends them.
int ParseArguments(std::vector<std::string> words, Options *options,
                   std::vector<std::string> *positional) {
    std::vector<option> longOptions;
    std::string shortOptions = ":";  // a missing value is reported as ':'
    for (const Flag &f : kFlags) {
        longOptions.push_back({f.name, f.hasArg, nullptr, f.id});
        if (f.id < 0x100) {
            shortOptions += static_cast<char>(f.id);
            if (f.hasArg == required_argument) shortOptions += ':';
        }
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());

    opterr = 0;
    optind = 0;  // a fresh scan, also for the second line of a shell
    int c;
    while ((c = getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(),
                            nullptr)) != -1) {
        if (c == '?') {
            if (optopt != 0)
                return UsageError(std::string("unknown option -") + static_cast<char>(optopt));
            std::string given = argv[optind - 1];
            return UsageError("unknown option " + given.substr(0, given.find('=')));
        }
        if (c == ':') {
            const Flag *f = FlagById(optopt);
            std::string name = f ? std::string("--") + f->name
                                 : std::string("-") + static_cast<char>(optopt);
            return UsageError("option " + name + " needs a value" +
                              (f && f->valueName ? std::string(" (") + f->valueName + ")" : ""));
        }
        switch (c) {
        case kFlagServer:
            options->server = optarg;
            options->serverGiven = true;
            break;
        case kFlagJson:
            options->json = true;
            break;
        case kFlagHelp:
            options->help = true;
            break;
        case kFlagVersion:
            options->version = true;
            break;
        case kFlagPasswordFile:
            options->passwordFile = optarg;
            break;
        case kFlagTimeout:
            // Checked here so that a typing error is a usage error rather
            // than the library's quiet fallback to its default.
            if (!ValidTimeout(optarg)) {
                return UsageError(
                    std::string("--timeout takes a whole number of seconds from 0 to ") +
                    std::to_string(kMaxTimeoutSeconds) + ", not '" + optarg + "'");
            }
            SetLibrarySetting("TAV_TIMEOUT_SECONDS", optarg);
            break;
        case kFlagPasswordFd: {
            char *end = nullptr;
            long fd = strtol(optarg, &end, 10);
            if (!*optarg || *end != '\0' || fd < 0 || fd > 1 << 20) {
                return UsageError(std::string("--password-fd needs a descriptor number, not '") +
                                  optarg + "'");
            }
            options->passwordFd = static_cast<int>(fd);
            break;
        }
        default:
            return UsageError("unknown option");
        }
    }
    for (int i = optind; i < argc; ++i) positional->push_back(argv[i]);
    return kSuccess;
}

// --- Server addresses -----------------------------------------------------

// True for a dotted IPv4 address of four decimal parts, each 0 to 255.
bool IsDottedIPv4(const std::string &text) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + (text[i++] - '0');
        }
        if (i == start || value > 255) return false;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

// Splits ADDRESS:PORT; on failure *problem says what is wrong with it.
bool ParseServer(const std::string &server, std::string *address, int *port, std::string *problem) {
    size_t colon = server.rfind(':');
    std::string host = colon == std::string::npos ? server : server.substr(0, colon);
    if (!IsDottedIPv4(host)) {
        bool named = host.find_first_not_of("0123456789.") != std::string::npos;
        *problem = "--server " + server + ": " +
                   (named ? "'" + host +
                                "' is a host name; the library takes a dotted IPv4 "
                                "address such as 192.0.2.10"
                          : "the library takes a dotted IPv4 address such as 192.0.2.10");
        return false;
    }
    char *end = nullptr;
    long p = colon == std::string::npos ? -1 : strtol(server.c_str() + colon + 1, &end, 10);
    if (colon == std::string::npos || colon + 1 == server.size() || *end != '\0' || p < 1 ||
        p > 65535) {
        *problem = "--server " + server + ": needs a port, as ADDRESS:PORT (1 to 65535)";
        return false;
    }
    *address = host;
    *port = static_cast<int>(p);
    return true;
}

// Prints through the options' choice of form.
void Print(const Options &options, const Outcome &o) { PrintOutcome(options.json, o); }

// The folder a failed write tried, as far as tav can tell: the root the
// library's rule picks, and what is missing on the way to it.
void ExplainWriteFailure(Outcome *o) {
    StoreLayout s = LookAtStore();
    std::vector<std::string> roots;
    std::string rule;
    if (s.perUserOs) {
        if (s.userUsable) roots.push_back(s.perUserRoot);
        else
            o->notes.push_back(
                "the system gave no usable user name, so keys over 770 bytes "
                "have no per-user folder to go to");
        roots.push_back(s.sharedRoot);
        if (roots.size() == 2)
            rule = "keys over 770 bytes go to the first, smaller ones to the second";
    } else {
        roots.push_back(s.sharedRoot);
    }
    std::string list = "[";
    for (const std::string &root : roots) {
        std::string missing = StorePathExists(root) ? std::string() : FirstMissingParent(root);
        std::string note = "tried the store folder " + Shown(root);
        if (!missing.empty()) note += ": " + Shown(missing) + " does not exist";
        else if (!StorePathExists(root)) note += ": it does not exist";
        o->notes.push_back(note);
        list += std::string(list.size() > 1 ? "," : "") + JsonPath(root);
    }
    if (!rule.empty()) o->notes.push_back(rule);
    o->fields.emplace_back("tried", list + "]");
}

// --- The session ----------------------------------------------------------

// A session: the library connected once, the password source, the options.
class Session {
  public:
    Session(PasswordSource &passwords) : passwords_(passwords) {}
    ~Session() {
        if (connected_) TAV_Disconnect();
    }

    // Connects and introduces the client to the server.  kSuccess, or the
    // exit status after the problem has been printed.
    int Open(const Options &options) {
        std::string address, problem;
        int port = 0;
        if (!ParseServer(options.server, &address, &port, &problem)) return UsageError(problem);
        server_ = options.server;
        // Without an access code the library fails its handshake as it
        // would for any other cause; this one is known before connecting.
        char code[64];
        int n = tav::Platform().accessCode(code, sizeof code);
        bool printable = n == 9;
        for (int i = 0; printable && i < n; ++i) printable = code[i] >= 0x20 && code[i] <= 0x7E;
        memset(code, 0, sizeof code);
        if (!printable) {
            Outcome o;
            o.operation = "handshake";
            o.fields.emplace_back("cause", "\"no-access-code\"");
            o.plain =
                n < 0 ? "handshake: not tried: no access code is set"
                      : "handshake: not tried: the access code is not nine printable characters";
            o.notes.push_back(std::string("set it in ") + AccessCodeSources());
            Print(options, o);
            return kReportedFailure;
        }
        if (!TAV_Connect(address.c_str(), port)) {
            Outcome o = Reported("connect", false);
            o.notes.push_back("no connection to " + options.server);
            Print(options, o);
            return kReportedFailure;
        }
        connected_ = true;
        const char *hello = TAV_Init();
        if (hello && strcmp(hello, "OK") == 0) return kSuccess;
        Outcome o = Reported("handshake", false);
        if (hello) {
            o.fields.emplace_back("cause", "\"refused\"");
            o.fields.emplace_back("reply", JsonString(Cp949ToUtf8(hello)));
            o.notes.push_back("the server refused the access code (it answered '" +
                              FromCp949(hello) + "')");
        } else if (o.code == TAV_ERR_HANDSHAKE) {
            o.fields.emplace_back("cause", "\"closed\"");
            o.notes.push_back(
                "the server closed the connection without answering: this "
                "address is not allowed, is locked out after refused access "
                "codes, or the server has too many connections");
        } else {
            o.operation = "toolkit";
        }
        Print(options, o);
        return kReportedFailure;
    }

    // Prepares the toolkit for the commands that need no server: TAV_Init
    // starts the toolkit before it tries the handshake, so without a
    // connection only a toolkit failure is worth reporting.
    int OpenLocal(const Options &options) {
        if (TAV_Init() == nullptr && TAV_GetErrorCode() != TAV_ERR_HANDSHAKE) {
            Print(options, Reported("toolkit", false));
            return kReportedFailure;
        }
        return kSuccess;
    }

    const std::string &server() const { return server_; }

    // Runs one command; the exit status.
    int Run(const Options &options, const Command &command, const std::vector<std::string> &args) {
        std::vector<std::string> prompts;
        if (command.verb == Verb::kVerifyPassword || command.verb == Verb::kRenewCheck) {
            prompts = {"Password: "};
        } else if (command.verb == Verb::kChangePassword) {
            prompts = {"Old password: ", "New password: "};
            if (passwords_.FromTerminal()) prompts.push_back("New password again: ");
        }
        std::vector<std::string> secrets;
        for (const std::string &prompt : prompts) {
            std::string typed, secret;
            SecretRead got = passwords_.Next(prompt, &typed);
            bool converted = got == SecretRead::kRead && ToCp949(typed, &secret);
            Wipe(&typed);
            if (!converted) {
                for (std::string &s : secrets) Wipe(&s);
                if (got == SecretRead::kNoTerminal) {
                    std::cerr << "tav: " << command.name << " needs a password and there is no "
                              << "terminal to ask on: use --password-file FILE or --password-fd N"
                              << std::endl;
                } else if (got == SecretRead::kEnded) {
                    std::cerr << "tav: " << command.name << ": no password ("
                              << (passwords_.FromTerminal()
                                      ? "the terminal closed"
                                      : "the password source has no more lines")
                              << ")" << std::endl;
                } else {
                    std::cerr << "tav: " << command.name
                              << ": the password has no code page 949 form" << std::endl;
                }
                return kUsage;
            }
            secrets.push_back(secret);
        }
        if (secrets.size() == 3) {
            bool same = secrets[1] == secrets[2];
            Wipe(&secrets[2]);
            secrets.pop_back();
            if (!same) {
                for (std::string &s : secrets) Wipe(&s);
                std::cerr << "tav: change-password: the new passwords differ; nothing was changed"
                          << std::endl;
                return kReportedFailure;
            }
        }
        int status = Dispatch(options, command, args, secrets);
        for (std::string &s : secrets) Wipe(&s);
        return status;
    }

  private:
    int Dispatch(const Options &options, const Command &command, const std::vector<std::string> &a,
                 const std::vector<std::string> &p) {
        std::string name = command.name;
        auto text = [&](const char *result) {
            Outcome o = result ? Outcome{} : Reported(name, false);
            o.operation = name;
            o.ok = result != nullptr;
            if (result) o.result = result;
            Print(options, o);
            return o.ok ? kSuccess : kReportedFailure;
        };
        const char *none = "";
        switch (command.verb) {
        case Verb::kGetCert:
            return GetCert(options, a[0]);
        case Verb::kSetCert:
            return text(TAV_SetCert(a[0].c_str(), a[1].c_str(), none));
        case Verb::kRemove:
            return Remove(options, a.empty() ? std::string() : a[0]);
        case Verb::kVerifyPassword:
            return text(TAV_VerifyPassword(a[0].c_str(), p[0].c_str()));
        case Verb::kChangePassword:
            return text(TAV_ChangePassword(a[0].c_str(), p[0].c_str(), p[1].c_str()));
        case Verb::kRenewCheck:
            return RenewCheck(options, a[0], a[1], p[0]);
        default:
            return kUsage;
        }
    }

    int GetCert(const Options &options, const std::string &user) {
        const char *folder = TAV_GetCert(user.c_str());
        if (!folder) {
            Outcome o = Reported("get-cert", false);
            if (o.code == TAV_ERR_WRITE_KEY || o.code == TAV_ERR_WRITE_CERT)
                ExplainWriteFailure(&o);
            Print(options, o);
            return kReportedFailure;
        }
        lastDownload_ = folder;
        Outcome o;
        o.operation = "get-cert";
        o.ok = true;
        o.result = folder;
        std::string path = LocateDownload(folder);
        if (path.empty()) {
            // The library said it wrote the folder, yet no candidate holds
            // its key: say so rather than print a guess.
            o.plain = FromCp949(folder);
            o.notes.push_back("the folder " + FromCp949(folder) +
                              " was not found in the local store after the download");
        } else {
            o.plain = FromCp949(HostPath(path));
            o.fields.emplace_back("path", JsonPath(path));
            if (HostPath(path) != path) {
                o.fields.emplace_back("storePath", JsonString(Cp949ToUtf8(path)));
            }
        }
        Print(options, o);
        return kSuccess;
    }

    int Remove(const Options &options, const std::string &named) {
        // In a shell, no name means the last download; tav knows its name
        // when that download was its own.
        std::string folder = named.empty() ? lastDownload_ : named;
        bool wasThere = folder.empty() || !RemainsOf(folder).empty();
        const char *result = TAV_LocalDelCert(nullptr, named.c_str());
        if (named.empty()) lastDownload_.clear();
        if (!result) {
            Outcome o = Reported("remove", false);
            Print(options, o);
            return kReportedFailure;
        }
        Outcome o;
        o.operation = "remove";
        o.ok = true;
        o.result = result;
        if (!wasThere) {
            o.ok = false;
            o.plain = "remove: not found: no folder " + FromCp949(folder) + " in the local store";
            o.fields.emplace_back("found", "false");
            Print(options, o);
            return kReportedFailure;
        }
        std::vector<FolderRemains> remains = folder.empty() ? std::vector<FolderRemains>{}
                                                            : RemainsOf(folder);
        // A folder that still holds one of the certificate's own files, or
        // nothing that tells why it stayed, is a removal left undone; one
        // kept by the key-management pair or by files of the user's own is
        // what the library means to leave.
        auto undone = [](const FolderRemains &r) {
            return !r.certificateFiles.empty() ||
                   (r.keyManagementFiles.empty() && r.otherFiles.empty());
        };
        auto names = [](const std::vector<std::string> &files, std::string *plain) {
            std::string json = "[";
            for (const std::string &f : files) {
                *plain += (plain->empty() ? "" : ", ") + FromCp949(f);
                json += (json.size() > 1 ? "," : "") + JsonString(Cp949ToUtf8(f));
            }
            return json + "]";
        };
        bool incomplete = false;
        std::string leftJson = "[", keptJson = "[";
        for (const FolderRemains &r : remains) {
            if (undone(r)) {
                incomplete = true;
                std::string files;
                std::string json = names(r.certificateFiles, &files);
                o.notes.push_back("left: " + Shown(r.path) +
                                  (files.empty() ? std::string(", with nothing tav can see in it")
                                                 : ", holding " + files));
                leftJson += std::string(leftJson.size() > 1 ? "," : "") +
                            "{\"path\":" + JsonPath(r.path) + ",\"files\":" + json + "}";
            }
            if (r.keyManagementFiles.empty() && r.otherFiles.empty()) continue;
            std::string km, other;
            std::string kmJson = names(r.keyManagementFiles, &km);
            std::string otherJson = names(r.otherFiles, &other);
            if (!km.empty()) {
                o.notes.push_back("kept " + Shown(r.path) + ": " + km +
                                  " (the key-management pair is not held by the server)");
            }
            if (!other.empty()) {
                o.notes.push_back("kept " + Shown(r.path) + ": " + other +
                                  " (not the certificate's files)");
            }
            keptJson += std::string(keptJson.size() > 1 ? "," : "") +
                        "{\"path\":" + JsonPath(r.path) + ",\"keyManagement\":" + kmJson +
                        ",\"other\":" + otherJson + "}";
        }
        if (keptJson.size() > 1) o.fields.emplace_back("kept", keptJson + "]");
        if (incomplete) {
            o.ok = false;
            o.plain = "remove: incomplete: " + FromCp949(folder) + " is still in the local store";
            o.fields.emplace_back("left", leftJson + "]");
            Print(options, o);
            return kReportedFailure;
        }
        Print(options, o);
        return kSuccess;
    }

    int RenewCheck(const Options &options, const std::string &user, const std::string &folder,
                   const std::string &password) {
        int r = TAV_IsCertNew(user.c_str(), folder.c_str(), password.c_str());
        bool ok = r == TAV_RENEW_NOT_DUE || r == TAV_RENEW_DONE;
        // 0 and 3 record an informational outcome; 1 records none.
        Outcome o = r == TAV_RENEW_DONE ? Outcome{} : Reported("renew-check", ok);
        o.operation = "renew-check";
        o.ok = ok;
        o.renewResult = r;
        // Read after the check: a renewal has put the new certificate there.
        Expiry expiry;
        std::string why;
        std::string trimmed = folder;
        trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n\v\f"));
        trimmed.erase(trimmed.find_last_not_of(" \t\r\n\v\f") + 1);
        if (ReadExpiry(trimmed, &expiry, &why)) {
            o.fields.emplace_back("validTo", JsonString(expiry.validTo));
            o.fields.emplace_back("daysLeft", std::to_string(expiry.daysLeft));
            std::ostringstream line;
            line << "renew-check: " << r << " " << RenewName(r) << ", expires " << expiry.validTo
                 << ", ";
            if (expiry.daysLeft >= 0) line << expiry.daysLeft << " days left";
            else line << "expired " << -expiry.daysLeft << " days ago";
            if (o.hasOutcome) line << " (" << OutcomeText(o) << ")";
            o.plain = line.str();
        } else {
            o.notes.push_back("no expiry date: " + FromCp949(why));
        }
        Print(options, o);
        if (ok) return kSuccess;
        return r == TAV_RENEW_EXPIRED ? kRenewTooLate : kReportedFailure;
    }

    PasswordSource &passwords_;
    bool connected_ = false;
    std::string server_;
    std::string lastDownload_;  // code page 949
};

// --- The shell --------------------------------------------------------------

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
    if (inShell && command.verb == Verb::kRemove) min = 0;
    return static_cast<int>(n) >= min && static_cast<int>(n) <= command.maxArgs;
}

int Help(const std::vector<std::string> &args) {
    if (args.empty()) {
        std::cout << UsageText();
        return kSuccess;
    }
    const Command *command = FindCommand(args[0]);
    if (!command) return UsageError("no command '" + args[0] + "'");
    std::cout << CommandHelp(*command);
    return kSuccess;
}

// One shell line, parsed as a command line after `tav`.
int RunShellLine(Session &session, const Options &shellOptions,
                 const std::vector<std::string> &words) {
    std::vector<std::string> argv = {"tav"};
    size_t first = (words[0] == "tav") ? 1 : 0;
    argv.insert(argv.end(), words.begin() + first, words.end());
    Options options = shellOptions;
    options.serverGiven = false;
    options.passwordFile.clear();
    options.passwordFd = -1;
    std::vector<std::string> positional;
    if (ParseArguments(argv, &options, &positional) != kSuccess) return kUsage;
    if (options.version) {
        std::cout << "tav (TAV_Client) " TAV_VERSION_STRING << std::endl;
        return kSuccess;
    }
    if (positional.empty()) {
        if (options.help) return Help({});
        return UsageError("no command on the line");
    }
    if (options.serverGiven && options.server != session.server()) {
        return UsageError("this shell is connected to " + session.server() +
                          "; start another for " + options.server);
    }
    if (!options.passwordFile.empty() || options.passwordFd >= 0) {
        return UsageError(
            "passwords come from where the shell was told; --password-file and "
            "--password-fd go on the shell's own command line");
    }
    const Command *command = FindCommand(positional[0]);
    if (!command) return UsageError("unknown command '" + positional[0] + "' (try 'help')");
    std::vector<std::string> rest(positional.begin() + 1, positional.end());
    if (options.help || command->verb == Verb::kHelp) {
        if (command->verb == Verb::kHelp && !ArgsFit(*command, rest.size(), true)) {
            return UsageError("help takes at most one command", command);
        }
        if (command->verb == Verb::kHelp) return Help(rest);
        std::cout << CommandHelp(*command);
        return kSuccess;
    }
    if (command->verb == Verb::kShell) return UsageError("already in a shell");
    if (command->verb == Verb::kWhere) return Where(options.json);
    if (!ArgsFit(*command, rest.size(), true)) {
        return UsageError("wrong number of arguments for " + std::string(command->name), command);
    }
    std::vector<std::string> args;
    if (!ConvertArgs(rest, &args)) return kUsage;
    return session.Run(options, *command, args);
}

int RunShell(Session &session, const Options &options) {
    std::unique_ptr<LineInput> input = OpenLineInput("tav> ");
    std::string line;
    bool anyFailed = false;
    while (input->Next(&line)) {
        std::vector<std::string> words;
        if (!SplitLine(line, &words)) {
            std::cerr << "tav: unbalanced quotes: " << line << std::endl;
            anyFailed = true;
            continue;
        }
        if (words.empty() || words[0][0] == '#') continue;
        if (words[0] == "exit" || words[0] == "quit") break;
        if (RunShellLine(session, options, words) != kSuccess) anyFailed = true;
    }
    return anyFailed ? kReportedFailure : kSuccess;
}

// --- main -------------------------------------------------------------------

int Main(int argc, char **argv) {
    InitEncoding();
    Options options;
    if (const char *fromEnv = getenv("TAV_SERVER_ADDRESS")) options.server = fromEnv;
    std::vector<std::string> words(argv, argv + argc);
    std::vector<std::string> positional;
    if (ParseArguments(words, &options, &positional) != kSuccess) return kUsage;

    if (options.version) {
        std::cout << "tav (TAV_Client) " TAV_VERSION_STRING << std::endl;
        return kSuccess;
    }
    if (positional.empty()) {
        if (options.help) {
            std::cout << UsageText();
            return kSuccess;
        }
        return UsageError("no command given");
    }
    const Command *command = FindCommand(positional[0]);
    if (!command) return UsageError("unknown command '" + positional[0] + "'");
    std::vector<std::string> rest(positional.begin() + 1, positional.end());
    if (command->verb == Verb::kHelp) {
        if (!ArgsFit(*command, rest.size(), false))
            return UsageError("help takes at most one command", command);
        return Help(options.help ? std::vector<std::string>{"help"} : rest);
    }
    if (options.help) {
        std::cout << CommandHelp(*command);
        return kSuccess;
    }
    if (!ArgsFit(*command, rest.size(), false)) {
        return UsageError("wrong number of arguments for " + std::string(command->name), command);
    }
    std::vector<std::string> args;
    if (!ConvertArgs(rest, &args)) return kUsage;
    if (command->verb == Verb::kWhere) return Where(options.json);
    if (command->needsServer && options.server.empty()) {
        return UsageError(
            std::string(command->name) + " needs --server ADDRESS:PORT (or TAV_SERVER_ADDRESS)",
            command);
    }

    PasswordSource passwords;
    if (!options.passwordFile.empty() && !passwords.OpenFile(options.passwordFile)) {
        return UsageError("cannot read the password file " + options.passwordFile);
    }
    if (options.passwordFd >= 0 && !passwords.OpenDescriptor(options.passwordFd)) {
        return UsageError("cannot read the password descriptor " +
                          std::to_string(options.passwordFd));
    }

    Session session(passwords);
    int opened = command->needsServer ? session.Open(options) : session.OpenLocal(options);
    if (opened != kSuccess) return opened;
    if (command->verb == Verb::kShell) return RunShell(session, options);
    return session.Run(options, *command, args);
}

}  // namespace
}  // namespace tavtool

int main(int argc, char **argv) { return tavtool::Main(argc, argv); }
