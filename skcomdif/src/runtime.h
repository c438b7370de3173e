/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * runtime.h - the toolkit's process-wide state: its own OpenSSL library
 * context with the default and legacy providers, the initialised context
 * record, the current selection, the expiry-check switch and the blocks the
 * two converters hand out.
 *
 * All OpenSSL work of the toolkit goes through LibCtx(), never through the
 * process's default library context, so loading the legacy provider for
 * SEED never changes what the host's own OpenSSL calls see.
 */
#ifndef SKCOMDIF_RUNTIME_H
#define SKCOMDIF_RUNTIME_H

#include <openssl/types.h>

#include <memory>
#include <string>

#include "errors.h"
#include "sk_toolkit.h"

namespace skc {

// The certificate that the last successful sk_if_CertSetSelectExt found.
struct Selection {
    const CertSelect *record = nullptr;  // the host's record it was made for
    std::string folderName;              // as it stood in the record
    std::string folderPath;              // Windows path of the folder
    unsigned mode = 0;
};

class Runtime {
  public:
    // Creates the library context and loads both providers; a second call
    // while ready only marks the context again.
    Code Start(ToolkitContext *context);
    // The library context alone, for the calls that need no context record.
    Code StartLibCtx();
    // Frees everything, converter blocks included.
    void Stop();

    // Initialised through sk_if_cert_InitContextApp and not cleaned up.
    bool Ready() const { return started_ && libctx_ != nullptr; }
    bool HasLibCtx() const { return libctx_ != nullptr; }
    OSSL_LIB_CTX *LibCtx() const { return libctx_; }
    bool IsStartedContext(const ToolkitContext *context) const;

    void Select(const Selection &selection) { selection_ = selection; }
    void ClearSelection() { selection_ = Selection(); }
    // The selection made for this record, with the folder name it still
    // holds; null when there is none.
    const Selection *SelectionFor(const CertSelect *record) const;

    bool ExpiryCheckSkipped() const { return expirySkip_; }
    void SetExpiryCheckSkipped(bool skip) { expirySkip_ = skip; }

    // The converters' blocks: each replaces (and frees) the previous one.
    unsigned char *KeepBinary(std::unique_ptr<unsigned char[]> block);
    char *KeepText(std::unique_ptr<char[]> block);

    ~Runtime();

  private:
    OSSL_LIB_CTX *libctx_ = nullptr;
    OSSL_PROVIDER *defaultProvider_ = nullptr;
    OSSL_PROVIDER *legacyProvider_ = nullptr;
    const ToolkitContext *context_ = nullptr;
    Selection selection_;
    bool started_ = false;
    bool expirySkip_ = false;
    std::unique_ptr<unsigned char[]> binary_;
    std::unique_ptr<char[]> text_;
};

// The one runtime.  Made on first use, after OpenSSL's own initialisation,
// so that at exit (or unload) it is torn down while OpenSSL still stands.
Runtime &State();

}  // namespace skc

#endif  // SKCOMDIF_RUNTIME_H
