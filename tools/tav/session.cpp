// SPDX-License-Identifier: Apache-2.0
// session.cpp - the commands that call the library: connecting and the
// handshake, get-cert, set-cert, remove, the password commands and
// renew-check, each printing what the library gave.
#include "session.h"

#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encoding.h"
#include "expiry.h"
#include "local_store.h"
#include "platform/diagnostics.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "report.h"
#include "store/store.h"
#include "tav_client.h"

namespace tavtool {
namespace {

// What the library last told the diagnostic hook: why a secure connection
// attempt failed.
std::string &LastDiagnostic() {
    static std::string line;
    return line;
}

}  // namespace
}  // namespace tavtool

// The library's diagnostic hook (platform/diagnostics.h), exported from
// tav's executable so that the library finds it.
#if defined(_WIN32)
#define TAV_TOOL_HOOK extern "C" __declspec(dllexport)
#else
#define TAV_TOOL_HOOK extern "C" __attribute__((visibility("default")))
#endif
TAV_TOOL_HOOK void tav_client_diagnostic(const char *line) {
    try {
        tavtool::LastDiagnostic() = line ? line : "";
    } catch (...) {
        // Not kept: tav explains the failure without the library's reason.
    }
}
static_assert(std::string_view(tav::kDiagnosticHookName) == "tav_client_diagnostic",
              "the hook's name is the one the library looks up");

namespace tavtool {

namespace {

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
            o->notes.push_back("the system gave no usable user name, so keys over " +
                               std::to_string(tav::kPerUserKeyThreshold) +
                               " bytes have no per-user folder to go to");
        roots.push_back(s.sharedRoot);
        if (roots.size() == 2)
            rule = "keys over " + std::to_string(tav::kPerUserKeyThreshold) +
                   " bytes go to the first, smaller ones to the second";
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

// The value of one transport security setting, "" when it is not set.
std::string TlsValue(tav::TlsSettingName name) {
    char value[tav::kMaxTlsSettingLength + 1];
    int n = tav::Platform().tlsSetting(name, value, sizeof value);
    return n > 0 ? std::string(value, static_cast<size_t>(n)) : std::string();
}

bool TlsOn() { return TlsValue(tav::TLS_SETTING_ON) == "1"; }

// What a connection over TLS checked, for the reader of a failed one: the
// library refuses a setting it cannot use, a failed handshake and a server
// certificate that does not chain to the trusted CAs or does not carry the
// name, alike.
std::string TlsConnectNote(const std::string &address) {
    std::string name = TlsValue(tav::TLS_SETTING_SERVER_NAME);
    std::string ca = TlsValue(tav::TLS_SETTING_CA_FILE);
    std::string client = TlsValue(tav::TLS_SETTING_CLIENT_CERT);
    return "over TLS (" + tav::TlsSettingSources(tav::TLS_SETTING_ON) +
           "): a TLS setting the library cannot use, a failed handshake and a server "
           "certificate it does not accept all end here; the certificate must carry " +
           (name.empty() ? "the address " + address + " as an IP subject-alternative name"
                         : "the name " + name) +
           " and chain to " + (ca.empty() ? "a CA the system trusts" : "a CA in " + ca) +
           (client.empty() ? "" : "; the client certificate is " + client);
}

}  // namespace

Session::~Session() {
    if (connected_) TAV_Disconnect();
}

int Session::Open(const Options &options) {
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
        o.plain = n < 0 ? "handshake: not tried: no access code is set"
                        : "handshake: not tried: the access code is not nine printable characters";
        o.notes.push_back(std::string("set it in ") + AccessCodeSources());
        Print(options, o);
        return kReportedFailure;
    }
    LastDiagnostic().clear();
    if (!TAV_Connect(address.c_str(), port)) {
        Outcome o = Reported("connect", false);
        o.notes.push_back("no connection to " + options.server);
        if (TlsOn()) {
            o.fields.emplace_back("tls", "true");
            // The library's reason (the certificate's subject, the name
            // expected, why the chain was refused), then what was asked.
            if (!LastDiagnostic().empty()) {
                o.fields.emplace_back("reason", JsonString(LastDiagnostic()));
                o.notes.push_back("why: " + LastDiagnostic());
            }
            o.notes.push_back(TlsConnectNote(address));
        }
        Print(options, o);
        return kReportedFailure;
    }
    connected_ = true;
    const char *hello = TAV_Init();
    if (hello && strcmp(hello, "OK") == 0) return kSuccess;
    Outcome o = Reported("handshake", false);
    if (!hello && o.code == TAV_ERR_CONNECT) {
        // The server turned the secure connection down at its first reply.
        o.fields.emplace_back("cause", "\"refused-secure\"");
        if (!LastDiagnostic().empty()) {
            o.fields.emplace_back("reason", JsonString(LastDiagnostic()));
            o.notes.push_back("why: " + LastDiagnostic());
        }
    } else if (hello) {
        o.fields.emplace_back("cause", "\"refused\"");
        o.fields.emplace_back("reply", JsonString(Cp949ToUtf8(hello)));
        o.notes.push_back("the server refused the access code (it answered '" + FromCp949(hello) +
                          "')");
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

int Session::OpenLocal(const Options &options) {
    if (TAV_Init() == nullptr && TAV_GetErrorCode() != TAV_ERR_HANDSHAKE) {
        Print(options, Reported("toolkit", false));
        return kReportedFailure;
    }
    return kSuccess;
}

int Session::Run(const Options &options, const Command &command,
                 const std::vector<std::string> &args) {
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
                          << (passwords_.FromTerminal() ? "the terminal closed"
                                                        : "the password source has no more lines")
                          << ")" << std::endl;
            } else {
                std::cerr << "tav: " << command.name << ": the password has no code page 949 form"
                          << std::endl;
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

int Session::Dispatch(const Options &options, const Command &command,
                      const std::vector<std::string> &a, const std::vector<std::string> &p) {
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

int Session::GetCert(const Options &options, const std::string &user) {
    const char *folder = TAV_GetCert(user.c_str());
    if (!folder) {
        Outcome o = Reported("get-cert", false);
        if (o.code == TAV_ERR_WRITE_KEY || o.code == TAV_ERR_WRITE_CERT) ExplainWriteFailure(&o);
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

int Session::Remove(const Options &options, const std::string &named) {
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
        keptJson += std::string(keptJson.size() > 1 ? "," : "") + "{\"path\":" + JsonPath(r.path) +
                    ",\"keyManagement\":" + kmJson + ",\"other\":" + otherJson + "}";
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

int Session::RenewCheck(const Options &options, const std::string &user, const std::string &folder,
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

}  // namespace tavtool
