// SPDX-License-Identifier: Apache-2.0
// DER certificates parsed without queueing on OpenSSL's process-wide locks.
//
// In OpenSSL 3 every certificate parse decodes its public key through the
// library context's decoder and provider tables, each behind one read-write
// lock; with many workers checking stores at once, most of their time went
// to taking and releasing those locks. A worker that parses in a library
// context of its own shares no lock with the others.
#pragma once

#include <openssl/x509.h>

#include <string_view>

namespace tav::protocol {

// Exactly one DER certificate, no trailing bytes; null otherwise. The
// result belongs to the calling thread's own library context: it must be
// used and freed on this thread, and never kept beyond the call that made
// it (the context goes when the thread ends).
X509* parse_x509_on_this_thread(std::string_view der);

// The same, in OpenSSL's default library context: for certificates kept
// for longer or shared between threads (the trusted CAs).
X509* parse_x509_shared(std::string_view der);

// True when der is exactly one DER certificate, no trailing bytes: the
// same structure parse_x509_on_this_thread accepts (RFC 5280's Certificate),
// read with its public key left as the algorithm and bytes it is, never
// decoded into a key. That decoding costs most of a parse, and nothing
// that only asks whether der is a certificate needs the key.
bool is_certificate_structure(std::string_view der);

// The subject name of a DER certificate, read from its structure without
// decoding the rest (the public key above all, the costly part of a
// parse); null when der does not hold one where a certificate has it. Only
// the name itself is checked: whether der is a whole, valid certificate is
// for the full parse above. Free it with X509_NAME_free.
X509_NAME* parse_certificate_subject(std::string_view der);

}  // namespace tav::protocol
