// SPDX-License-Identifier: Apache-2.0
// PEM texts and the base64 inside them.
//
// The vendor's toolkit writes the PEM the client sends, so the reader accepts
// any label and any line ending (LF, CRLF, CR or none), but the base64 must be
// exact: standard alphabet, correct padding, and it must decode to something.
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

// A PEM block with lines of 64 characters and LF line ends.
std::string encode_pem(std::string_view label, std::string_view der);

}  // namespace tav::protocol
