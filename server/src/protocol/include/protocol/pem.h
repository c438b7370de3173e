// SPDX-License-Identifier: Apache-2.0
// PEM texts and the base64 inside them.
//
// parse_pem reads what an operator's files hold, so it accepts any label and
// any line ending (LF, CRLF, CR or none); parse_toolkit_pem judges what a
// store carries, which the client's toolkit must read back, and accepts that
// toolkit's form only. For both the base64 must be exact: standard alphabet,
// correct padding, and it must decode to something.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tav::protocol {

// Standard base64 with '=' padding; ASCII whitespace between characters is
// skipped. Returns nothing on any other character, bad padding or a length
// that is not a whole number of quanta.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

struct Pem {
  std::string label;
  std::string der;  // the decoded body, never empty
};

// One PEM block: "-----BEGIN label-----", base64, "-----END label-----" with
// the same label. Whitespace may surround the block; nothing else may.
std::optional<Pem> parse_pem(std::string_view text);

// parse_pem's body alone, for a caller that needs no label: the same
// blocks pass, and no string is made for the label.
std::optional<std::string> parse_pem_der(std::string_view text);

// The labels the certificate toolkit reads, the only ones a store may carry.
inline constexpr std::string_view kCertificateLabel = "CERTIFICATE";
inline constexpr std::string_view kEncryptedKeyLabel = "ENCRYPTED PRIVATE KEY";

// One block under label (kCertificateLabel or kEncryptedKeyLabel) in the
// form that both the client's toolkit and OpenSSL's PEM reader read, or
// nothing: "-----BEGIN label-----" on a line of its own, then lines of
// base64 (no blanks, no header lines, no empty lines), then
// "-----END label-----". Lines end in LF or CRLF. Whitespace may come before
// the BEGIN line, when it ends in a line end, and after the END line.
// Returns the decoded body, never empty.
std::optional<std::string> parse_toolkit_pem(std::string_view text, std::string_view label);

// A PEM block with lines of 64 characters and LF line ends.
std::string encode_pem(std::string_view label, std::string_view der);

}  // namespace tav::protocol
