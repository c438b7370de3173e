// SPDX-License-Identifier: Apache-2.0
// runtime.cpp - the toolkit's own library context, providers and the state
// kept between calls.
#include "runtime.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstring>

namespace skc {

namespace {

// Written into the host's ToolkitContext so that the preset can tell a
// context that went through initialisation from one that did not.
const unsigned char kContextMark[16] = {'S', 'K', 'C', 'o', 'm', 'd', 'I', 'F',
                                        '-', 's', 't', 'a', 'n', 'd', 'i', 'n'};

}  // namespace

Code Runtime::StartLibCtx() {
    if (!libctx_) {
        OSSL_LIB_CTX *libctx = OSSL_LIB_CTX_new();
        if (!libctx) return Code::kOutOfMemory;
        // Loading any provider stops the default one from loading by
        // itself, so both are named.
        OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(libctx, "legacy");
        OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(libctx, "default");
        if (!legacy || !deflt) {
            if (legacy) OSSL_PROVIDER_unload(legacy);
            if (deflt) OSSL_PROVIDER_unload(deflt);
            OSSL_LIB_CTX_free(libctx);
            return Code::kProviderLoad;
        }
        libctx_ = libctx;
        legacyProvider_ = legacy;
        defaultProvider_ = deflt;
    }
    return Code::kNone;
}

Code Runtime::Start(ToolkitContext *context) {
    Code code = StartLibCtx();
    if (code != Code::kNone) return code;
    std::memset(context->bytes, 0, sizeof context->bytes);
    std::memcpy(context->bytes, kContextMark, sizeof kContextMark);
    context_ = context;
    started_ = true;
    return Code::kNone;
}

void Runtime::Stop() {
    started_ = false;
    selection_ = Selection();
    binary_.reset();
    text_.reset();
    if (context_) {
        // The host may still hold the record; it must not pass a preset.
        ToolkitContext *context = const_cast<ToolkitContext *>(context_);
        std::memset(context->bytes, 0, sizeof kContextMark);
        context_ = nullptr;
    }
    if (legacyProvider_) OSSL_PROVIDER_unload(legacyProvider_);
    if (defaultProvider_) OSSL_PROVIDER_unload(defaultProvider_);
    legacyProvider_ = defaultProvider_ = nullptr;
    if (libctx_) OSSL_LIB_CTX_free(libctx_);
    libctx_ = nullptr;
}

bool Runtime::IsStartedContext(const ToolkitContext *context) const {
    return Ready() && context && context == context_ &&
           std::memcmp(context->bytes, kContextMark, sizeof kContextMark) == 0;
}

const Selection *Runtime::SelectionFor(const CertSelect *record) const {
    if (!record || selection_.record != record) return nullptr;
    const size_t limit = sizeof record->folderName;
    if (strnlen(record->folderName, limit) == limit) return nullptr;
    if (selection_.folderName != record->folderName) return nullptr;
    return &selection_;
}

unsigned char *Runtime::KeepBinary(std::unique_ptr<unsigned char[]> block) {
    binary_ = std::move(block);
    return binary_.get();
}

char *Runtime::KeepText(std::unique_ptr<char[]> block) {
    text_ = std::move(block);
    return text_.get();
}

Runtime::~Runtime() {
    // The host's context record may be gone by now: do not touch it.
    context_ = nullptr;
    Stop();
}

Runtime &State() {
    static Runtime *instance = [] {
        // OpenSSL registers its exit handler here at the latest; the
        // runtime's destructor is registered after it and so runs first.
        OPENSSL_init_crypto(0, nullptr);
        return nullptr;
    }();
    (void)instance;
    static Runtime runtime;
    return runtime;
}

}  // namespace skc
