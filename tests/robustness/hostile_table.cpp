// SPDX-License-Identifier: Apache-2.0
// hostile_table.cpp - reading hostile_server.txt.
#include "hostile_table.h"

#include <stdint.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace tavtest {

namespace {

// Turns the text of the hostile server table into HostileCase values, stopping with an exception
// that names the line at the first malformed row. ReadHostileTable splits a row with Words,
// gathers the part before "=>" into a Wire, builds the reply frame from it and lets Cut divide
// that into recv pieces. The part after "=>" goes word by word through ApplyExpectation, and
// Validate then checks that the case says enough. A row whose name starts with @cut yields one
// case for each position at which its frame can be cut short.
[[noreturn]] void Fail(int line, const std::string &what) {
    throw std::runtime_error("hostile_server.txt:" + std::to_string(line) + ": " + what);
}

// Splits a line into words; a quoted part of a word may hold blanks.
std::vector<std::string> Words(const std::string &text, int line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        std::string word;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            if (text[i] == '"') {
                word += text[i++];
                while (i < text.size() && text[i] != '"') {
                    // A backslash is copied together with the character after it, so \" does not
                    // end the text.
                    if (text[i] == '\\' && i + 1 < text.size()) word += text[i++];
                    word += text[i++];
                }
                if (i >= text.size()) Fail(line, "unterminated text");
            }
            // Takes either an ordinary character or the closing quote the inner loop stopped at.
            word += text[i++];
        }
        out.push_back(word);
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quoted text starting at s[i] (the quote); advances i past its end.
std::string Quoted(const std::string &s, size_t &i, int line) {
    if (i >= s.size() || s[i] != '"') Fail(line, "a text must be quoted: " + s);
    ++i;
    std::string out;
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= s.size()) Fail(line, "escape at the end");
        char e = s[i++];
        switch (e) {
        case '0':
            out += '\0';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case 'x': {
            // Exactly two digits are read, unlike in C++ literals: \x41B is the byte 0x41 followed
            // by the letter B.
            if (i + 1 >= s.size() || HexDigit(s[i]) < 0 || HexDigit(s[i + 1]) < 0) {
                Fail(line, "bad \\x escape");
            }
            out += static_cast<char>(HexDigit(s[i]) * 16 + HexDigit(s[i + 1]));
            i += 2;
            break;
        }
        default:
            Fail(line, std::string("unknown escape \\") + e);
        }
    }
    if (i >= s.size()) Fail(line, "unterminated text");
    ++i;
    return out;
}

// 16MiB+1, 0xFFFFFFFF, 1KiB, 770.
uint64_t Number(const std::string &s, int line) {
    size_t i = 0;
    uint64_t value = 0;
    int base = 10;
    if (s.rfind("0x", 0) == 0) {
        base = 16;
        i = 2;
    }
    size_t start = i;
    while (i < s.size() && (base == 16 ? HexDigit(s[i]) >= 0 : (s[i] >= '0' && s[i] <= '9'))) {
        // HexDigit serves both bases, since the loop condition has already limited base 10 to the
        // digits 0 to 9.
        value = value * base + static_cast<uint64_t>(HexDigit(s[i]));
        ++i;
    }
    // Compares with start, not 0, so that a bare "0x" is refused too.
    if (i == start) Fail(line, "not a number: " + s);
    if (s.compare(i, 3, "KiB") == 0) {
        value <<= 10;
        i += 3;
    } else if (s.compare(i, 3, "MiB") == 0) {
        value <<= 20;
        i += 3;
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        bool plus = s[i] == '+';
        // The recursive call takes everything after the sign, so it also reports trailing
        // characters that are not part of a number.
        uint64_t k = Number(s.substr(i + 1), line);
        value = plus ? value + k : value - k;
        i = s.size();
    }
    if (i != s.size()) Fail(line, "not a number: " + s);
    return value;
}

// One byte token: "text" or N*"text".
std::string ByteToken(const std::string &s, size_t &i, int line) {
    if (i < s.size() && s[i] == '"') return Quoted(s, i, line);
    size_t star = s.find('*', i);
    if (star == std::string::npos) Fail(line, "not bytes: " + s.substr(i));
    uint64_t n = Number(s.substr(i, star - i), line);
    i = star + 1;
    std::string unit = Quoted(s, i, line);
    std::string out;
    out.reserve(unit.size() * n);
    for (uint64_t k = 0; k < n; ++k) out += unit;
    return out;
}

// One or more byte tokens joined by "+".
std::string Bytes(const std::string &s, int line) {
    // At least one token is required, so an empty value is written as "" and a bare last= fails.
    size_t i = 0;
    std::string out = ByteToken(s, i, line);
    while (i < s.size()) {
        if (s[i] != '+') Fail(line, "bytes are joined by +: " + s);
        ++i;
        out += ByteToken(s, i, line);
    }
    return out;
}

// Big-endian, as the length field is sent: 770 becomes 00 00 03 02. Only the low 32 bits are kept.
std::string Big32(uint64_t n) {
    std::string f(4, '\0');
    for (int k = 0; k < 4; ++k) f[k] = static_cast<char>((n >> (24 - 8 * k)) & 0xFF);
    return f;
}

// What a row says about the reply before it is put together; separate from HostileCase::Wire(),
// which returns the finished bytes.
struct Wire {
    std::string body;
    // The length to announce when it should differ from the body's real size; empty means the real
    // size.
    std::optional<uint64_t> length;
    bool noLength = false;
    // How many bytes of the finished frame are sent, with the length field counted in.
    std::optional<uint64_t> take;
    // Sizes of the first pieces; whatever they do not cover follows as one last piece.
    std::vector<uint64_t> pieces;
    bool bytewise = false;
};

void ApplyExpectation(HostileCase &c, const std::string &word, int line) {
    // Splits at the first "=", so the value may contain further ones.
    size_t eq = word.find('=');
    if (eq == std::string::npos) Fail(line, "expected key=value: " + word);
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "result") {
        // The bare word null means a null pointer; the text would be written "null" with its
        // quotes.
        if (value == "null") {
            c.result.reset();
        } else {
            c.result = Bytes(value, line);
        }
    } else if (key == "code") {
        if (value == "prior") {
            c.codePrior = true;
        } else {
            c.code = static_cast<int>(Number(value, line));
        }
    } else if (key == "last") {
        c.last = Bytes(value, line);
    } else if (key == "files") {
        // Files::Unchecked has no word of its own; it can only come from leaving files= out, which
        // Validate does not allow for downloads.
        if (value == "none") c.files = HostileCase::Files::None;
        else if (value == "dirs") c.files = HostileCase::Files::Dirs;
        else if (value == "shared") c.files = HostileCase::Files::Shared;
        else if (value == "peruser") c.files = HostileCase::Files::PerUser;
        else Fail(line, "files=" + value);
    } else if (key == "key") {
        c.key = Bytes(value, line);
    } else if (key == "cert") {
        c.cert = Bytes(value, line);
    } else if (key == "left") {
        c.left = Bytes(value, line);
    } else {
        Fail(line, "unknown expectation " + key);
    }
}

// Expectations must say what they check: a result and a code always, and
// for the download where lastFolder ends and what happened to the store.
void Validate(const HostileCase &c, bool sawResult, bool sawCode) {
    // Passed in as flags because result=null leaves the case looking the same as one with no
    // result= at all.
    if (!sawResult || !sawCode) Fail(c.line, c.name + ": result= and code= are required");
    if (c.function == HostileFunction::GetCert) {
        if (!c.last || c.files == HostileCase::Files::Unchecked) {
            Fail(c.line, c.name + ": a download case names last= and files=");
        }
        bool written = c.files == HostileCase::Files::Shared ||
                       c.files == HostileCase::Files::PerUser;
        // CheckCase reads both optionals without testing them, so a download that writes a folder
        // must supply the two together.
        if (written != (c.key && c.cert))
            Fail(c.line, c.name + ": key= and cert= go with a written folder");
        // The result is the folder's name, and CheckCase needs it to find the files.
        if (written && !c.result) Fail(c.line, c.name + ": a written folder needs a result");
    }
    if (c.real && c.endWithError) Fail(c.line, c.name + ": end=error runs on the fake only");
}

// Empty parts are kept and there is at least one part, so pieces=1,,2 reaches Number with an empty
// text and is refused.
std::vector<std::string> Split(const std::string &s, const std::string &by) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(by, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + by.size();
    }
    return out;
}

std::vector<std::string> Cut(const std::string &bytes, const Wire &w) {
    std::vector<std::string> out;
    if (w.bytewise) {
        // The length field stays in one piece and only the body goes byte by byte: a frame with
        // body abc gives the four-byte field, then a, b and c.
        size_t header = w.noLength ? 0 : 4;
        if (header) out.push_back(bytes.substr(0, header));
        for (size_t i = header; i < bytes.size(); ++i) out.push_back(bytes.substr(i, 1));
        return out;
    }
    size_t at = 0;
    for (uint64_t n : w.pieces) {
        // Sizes beyond the end of the frame are ignored, which lets a shortened @cut frame use the
        // same list. Sizes 2,3 on ten bytes give 2, 3 and 5; on four bytes they give 2 and 2.
        if (at >= bytes.size()) break;
        out.push_back(bytes.substr(at, n));
        at += n;
    }
    if (at < bytes.size()) out.push_back(bytes.substr(at));
    return out;
}

}  // namespace

// Joins the pieces back into the sent bytes; hostile_corpus writes these into its seeds.
std::string HostileCase::Wire() const {
    std::string all;
    for (const auto &p : pieces) all += p;
    return all;
}

std::vector<HostileCase> ReadHostileTable(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<HostileCase> out;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == '#') continue;
        std::vector<std::string> words = Words(text, line);
        if (words.size() < 4) Fail(line, "too few words");

        HostileCase base;
        base.name = words[0];
        base.line = line;
        if (words[1] == "init") base.function = HostileFunction::Init;
        else if (words[1] == "getcert") base.function = HostileFunction::GetCert;
        else if (words[1] == "setcert") base.function = HostileFunction::SetCert;
        else Fail(line, "unknown function " + words[1]);
        if (words[2] == "both") base.real = true;
        else if (words[2] != "fake") Fail(line, "where is fake or both, not " + words[2]);

        Wire w;
        size_t k = 3;
        for (; k < words.size() && words[k] != "=>"; ++k) {
            // The keywords are tried first and cannot be mistaken for reply bytes, since a byte
            // token starts with a quote or a number.
            const std::string &t = words[k];
            if (t.rfind("len=", 0) == 0) w.length = Number(t.substr(4), line);
            else if (t == "nolen") w.noLength = true;
            else if (t.rfind("take=", 0) == 0) w.take = Number(t.substr(5), line);
            else if (t.rfind("pieces=", 0) == 0) {
                for (const auto &n : Split(t.substr(7), ",")) w.pieces.push_back(Number(n, line));
            } else if (t == "bytewise") w.bytewise = true;
            else if (t == "end=close") base.endWithError = false;
            else if (t == "end=error") base.endWithError = true;
            else if (t.rfind("arg=", 0) == 0) base.arg = Bytes(t.substr(4), line);
            else if (t == "silent") base.silent = true;
            else w.body += Bytes(t, line);
        }
        if (k == words.size()) Fail(line, "no =>");
        // An arg still equal to "F" counts as not given.
        if (base.function != HostileFunction::SetCert && (base.silent || base.arg != "F")) {
            Fail(line, "arg= and silent are for setcert");
        }
        // With len=10 and body abc, the frame is 00 00 00 0A followed by abc: a reply that
        // promises more than it delivers.
        std::string frame = w.noLength ? w.body : Big32(w.length.value_or(w.body.size())) + w.body;
        if (base.silent) frame.clear();
        // Applied to the complete frame, so take=2 ends the reply in the middle of the length
        // field.
        if (w.take) frame = frame.substr(0, *w.take);

        std::string rest;
        // Words left quotes and escapes in place, so the joined text can be split into the same
        // words again.
        for (size_t j = k + 1; j < words.size(); ++j) rest += (rest.empty() ? "" : " ") + words[j];

        if (base.name.rfind("@cut", 0) == 0) {
            // One case per cut position, each with the expectations of its
            // range; every position must be covered exactly once.
            std::vector<int> covered(frame.size() + 1, 0);
            std::vector<std::pair<std::pair<size_t, size_t>, std::string>> ranges;
            for (const auto &part : Split(rest, "|")) {
                size_t colon = part.find(':');
                if (colon == std::string::npos) Fail(line, "a range is P-Q: ...");
                // Words is used here to strip the blanks around the range.
                std::vector<std::string> r = Words(part.substr(0, colon), line);
                if (r.size() != 1) Fail(line, "bad range");
                std::vector<std::string> ends = Split(r[0], "-");
                if (ends.size() != 2) Fail(line, "bad range " + r[0]);
                size_t from = Number(ends[0], line), to = Number(ends[1], line);
                // Must come before the counting loop, which uses these positions as indexes into
                // covered.
                if (from > to || to > frame.size()) Fail(line, "range " + r[0] + " out of bounds");
                for (size_t p = from; p <= to; ++p) ++covered[p];
                ranges.push_back({{from, to}, part.substr(colon + 1)});
            }
            for (size_t p = 0; p < covered.size(); ++p) {
                if (covered[p] != 1)
                    Fail(line, "cut position " + std::to_string(p) + " covered " +
                                   std::to_string(covered[p]) + " times");
            }
            for (const auto &[range, expect] : ranges) {
                for (size_t p = range.first; p <= range.second; ++p) {
                    HostileCase c = base;
                    // Drops the @ and adds the position: @cut-x cut at 5 becomes cut-x-at-5.
                    c.name = base.name.substr(1) + "-at-" + std::to_string(p);
                    // Generated cases run on the fake only, even if their row says "both".
                    c.real = false;
                    // The frame is shortened first and divided second, so pieces= and bytewise
                    // still apply to what remains.
                    c.pieces = Cut(frame.substr(0, p), w);
                    bool sawResult = false, sawCode = false;
                    for (const auto &word : Words(expect, line)) {
                        sawResult |= word.rfind("result=", 0) == 0;
                        sawCode |= word.rfind("code=", 0) == 0;
                        ApplyExpectation(c, word, line);
                    }
                    Validate(c, sawResult, sawCode);
                    out.push_back(c);
                }
            }
            continue;
        }

        // An ordinary row gives exactly one case, which keeps the row's own choice of fake or
        // both.
        HostileCase c = base;
        c.pieces = Cut(frame, w);
        bool sawResult = false, sawCode = false;
        for (size_t j = k + 1; j < words.size(); ++j) {
            sawResult |= words[j].rfind("result=", 0) == 0;
            sawCode |= words[j].rfind("code=", 0) == 0;
            ApplyExpectation(c, words[j], line);
        }
        Validate(c, sawResult, sawCode);
        out.push_back(c);
    }
    return out;
}

// A path compiled in wins over the environment variable of the same name; with neither, the table
// is looked for in the working directory.
std::string HostileTablePath() {
#if defined(TAV_HOSTILE_TABLE)
    return TAV_HOSTILE_TABLE;
#else
    const char *p = getenv("TAV_HOSTILE_TABLE");
    return p ? p : "hostile_server.txt";
#endif
}

}  // namespace tavtest
