// SPDX-License-Identifier: Apache-2.0
// command_line.cpp - tav's options and commands, the texts that describe
// them, and the parser of a command line (or of a shell line).
#include "command_line.h"

#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "encoding.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "tav_version.h"

namespace tavtool {

namespace {

// Option identifiers: the short letter where there is one.
enum FlagId {
    kFlagServer = 's',
    kFlagJson = 'j',
    kFlagHelp = 'h',
    kFlagVersion = 'V',
    kFlagPasswordFile = 0x100,
    kFlagPasswordFd,
    kFlagTimeout,
    kFlagTls,
    kFlagTlsServerName,
    kFlagTlsCa,
    kFlagTlsClientCert,
    kFlagTlsClientKey,
};

#if defined(_WIN32)
const char kTlsClientCertValue[] = "THUMBPRINT";
const char kTlsClientCertHelp[] =
    "the client certificate in the user's or machine's store, by its SHA-1 thumbprint "
    "(sets TAV_TLS_CLIENT_CERT)";
#else
const char kTlsClientCertValue[] = "FILE";
const char kTlsClientCertHelp[] = "a PEM client certificate (sets TAV_TLS_CLIENT_CERT)";
#endif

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
    {"tls", no_argument, kFlagTls, nullptr, "connect over TLS, for this run (sets TAV_TLS=1)"},
    {"tls-server-name", required_argument, kFlagTlsServerName, "NAME",
     "the name the server's certificate must carry (sets TAV_TLS_SERVER_NAME)"},
    {"tls-ca", required_argument, kFlagTlsCa, "FILE",
     "trust only the CAs of this PEM file (sets TAV_TLS_CA_FILE)"},
    {"tls-client-cert", required_argument, kFlagTlsClientCert, kTlsClientCertValue,
     kTlsClientCertHelp},
    {"tls-client-key", required_argument, kFlagTlsClientKey, "FILE",
     "the PEM key of --tls-client-cert (sets TAV_TLS_CLIENT_KEY)"},
    {"help", no_argument, kFlagHelp, nullptr, "describe tav, or with a command that command"},
    {"version", no_argument, kFlagVersion, nullptr, "print tav's version"},
};

// The library's own rule for its time-limit setting.
bool ValidTimeout(const std::string &text) {
    unsigned long seconds = 0;
    return tav::ParseTimeoutSeconds(text.c_str(), &seconds);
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

// Settings read from the environment, for --help.
struct Setting {
    std::string name;
    std::string meaning;
};

std::vector<Setting> Settings() {
    std::vector<Setting> settings = {
        {"TAV_SERVER_ADDRESS", "the default for --server (ADDRESS:PORT)"},
        {tav::kAccessCodeSetting,
         "the installation's access code for the handshake, nine "
         "printable characters; never shown"},
        {tav::kTimeoutSetting,
         "the library's time limit on each connect, send and receive (default " +
             std::to_string(tav::kDefaultTimeoutSeconds) + "; 0 waits forever)"},
        {tav::kTlsSetting, "1: connect over TLS (default 0, plain)"},
        {tav::kTlsServerNameSetting,
         "the name the server's certificate must carry (default: its address, as an IP "
         "subject-alternative name)"},
        {tav::kTlsCaFileSetting, "a PEM file of the CAs to trust (default: the system's)"},
        {tav::kTlsClientCertSetting, tav::kTlsClientCertIsThumbprint
                                         ? "a client certificate's SHA-1 thumbprint (default: none)"
                                         : "a PEM client certificate (default: none)"},
    };
    if (!tav::kTlsClientCertIsThumbprint)
        settings.push_back({tav::kTlsClientKeySetting, "the PEM key of that certificate"});
    return settings;
}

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

}  // namespace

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
    for (const Setting &s : Settings()) {
        out << "  " << s.name;
        for (size_t n = s.name.size(); n < 22; ++n) out << ' ';
        out << s.meaning << "\n";
    }
    std::vector<tav::SettingInForce> platform = tav::StoreSettingsInForce();
    if (!platform.empty()) {
        out << "  and where the Linux stand-in keeps Windows' drives:";
        for (const tav::SettingInForce &p : platform) out << " " << p.name;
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

int UsageError(const std::string &problem, const Command *command) {
    std::cerr << "tav: " << problem << "\n";
    if (command) std::cerr << CommandHelp(*command);
    else std::cerr << "Run 'tav --help' for the commands and options.\n";
    return kUsage;
}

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
                    std::to_string(tav::kMaxTimeoutSeconds) + ", not '" + optarg + "'");
            }
            SetLibrarySetting(tav::kTimeoutSetting, optarg);
            break;
        // The library checks these when it connects; a value it cannot use
        // fails the connection, never turns TLS off.
        case kFlagTls:
            SetLibrarySetting(tav::kTlsSetting, "1");
            break;
        case kFlagTlsServerName:
            SetLibrarySetting(tav::kTlsServerNameSetting, optarg);
            break;
        case kFlagTlsCa:
            SetLibrarySetting(tav::kTlsCaFileSetting, optarg);
            break;
        case kFlagTlsClientCert:
            SetLibrarySetting(tav::kTlsClientCertSetting, optarg);
            break;
        case kFlagTlsClientKey:
            SetLibrarySetting(tav::kTlsClientKeySetting, optarg);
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

int PrintVersion() {
    std::cout << "tav (TAV_Client) " TAV_VERSION_STRING << std::endl;
    return kSuccess;
}

}  // namespace tavtool
