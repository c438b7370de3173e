// SPDX-License-Identifier: Apache-2.0
// exports.cpp - the thirteen sk_if_ functions, the only symbols the
// stand-in exports.  Each one records its outcome for the two query
// functions, keeps OpenSSL's error queue as it found it, and lets no C++
// exception out.
#include <openssl/err.h>

#include <cstring>
#include <new>

#include "cert_fields.h"
#include "errors.h"
#include "key_file.h"
#include "key_operations.h"
#include "local_store.h"
#include "ossl_ptr.h"
#include "pem_codec.h"
#include "runtime.h"
#include "sk_toolkit.h"

namespace {

using skc::Code;

// Runs one call: its code becomes the last outcome; any exception becomes
// a failure code of its own instead of crossing the C boundary.
template <typename Body>
Code Run(Body body) {
    Code code;
    ERR_set_mark();
    try {
        code = body();
    } catch (const std::bad_alloc &) {
        code = Code::kOutOfMemory;
    } catch (...) {
        code = Code::kInternal;
    }
    ERR_pop_to_mark();
    skc::Record(code);
    return code;
}

// Zero means failure for every call but the two context calls.
int Flag(Code code) { return code == Code::kNone ? 1 : 0; }

Code RequireReady() { return skc::State().Ready() ? Code::kNone : Code::kNotInitialised; }

// The converters and the extraction work without a context too; they still
// run on the toolkit's own library context.
Code EnsureLibCtx() {
    skc::Runtime &runtime = skc::State();
    return runtime.HasLibCtx() ? Code::kNone : runtime.StartLibCtx();
}

}  // namespace

extern "C" {

SK_API int SK_CALL sk_if_cert_InitContextApp(ToolkitContext *context, int, int) {
    Code code = Run([&] {
        if (!context) return Code::kBadArgument;
        return skc::State().Start(context);
    });
    return code == Code::kNone ? 0 : -1;
}

SK_API int SK_CALL sk_if_CleanUp(int) {
    Run([] {
        skc::State().Stop();
        return Code::kNone;
    });
    return 1;
}

SK_API int SK_CALL sk_if_CertSetSelectExt(CertSelect *select, unsigned int mode, unsigned int) {
    return Flag(Run([&] {
        if (!select) return Code::kBadArgument;
        Code code = RequireReady();
        if (code != Code::kNone) return code;
        return skc::SelectCertificate(skc::State(), select, mode);
    }));
}

SK_API int SK_CALL sk_if_cert_preset_context(ToolkitContext *context, CertSelect *select) {
    Code code = Run([&] {
        if (!context || !select) return Code::kBadArgument;
        skc::Runtime &runtime = skc::State();
        if (!runtime.Ready()) return Code::kNotInitialised;
        if (!runtime.IsStartedContext(context)) return Code::kBadContext;
        if (!runtime.SelectionFor(select)) return Code::kNotSelected;
        return Code::kNone;
    });
    return code == Code::kNone ? 0 : -1;
}

SK_API int SK_CALL sk_if_CertManager_ChangePWD(CertSelect *select) {
    return Flag(Run([&] {
        if (!select) return Code::kBadArgument;
        Code code = RequireReady();
        if (code != Code::kNone) return code;
        return skc::ChangePassword(skc::State(), select);
    }));
}

SK_API int SK_CALL sk_if_VerifyPassword(CertSelect *select) {
    return Flag(Run([&] {
        if (!select) return Code::kBadArgument;
        Code code = RequireReady();
        if (code != Code::kNone) return code;
        return skc::VerifyPassword(skc::State(), select);
    }));
}

SK_API int SK_CALL sk_if_CertManager_CertNew(CertSelect *select) {
    return Flag(Run([&] {
        if (!select) return Code::kBadArgument;
        Code code = RequireReady();
        if (code != Code::kNone) return code;
        return skc::RenewCertificate(skc::State(), select);
    }));
}

SK_API int SK_CALL sk_if_CertExtract(const unsigned char *der, unsigned int derLen,
                                     CertInfo *info) {
    return Flag(Run([&] {
        if (!der || derLen == 0 || !info) return Code::kBadArgument;
        Code code = EnsureLibCtx();
        if (code != Code::kNone) return code;
        skc::X509Ptr cert(skc::ParseCertificate(skc::State().LibCtx(), der, derLen));
        if (!cert) return Code::kCertInvalid;
        return skc::FillCertInfo(cert.get(), info);
    }));
}

// A switch, not an operation: it leaves the last failure readable, so a
// host may switch the check back on before it asks what went wrong.
// Compatibility: misspelled as the vendor's toolkit exports it; the library imports this name.
SK_API int SK_CALL sk_if_SetExipreCheckSkip(int skip) {
    try {
        skc::State().SetExpiryCheckSkipped(skip != 0);
    } catch (...) {
        return 0;
    }
    return 1;
}

SK_API int SK_CALL sk_if_PEM2BIN(const char *pem, unsigned char **bytes, unsigned int *count) {
    return Flag(Run([&] {
        skc::Runtime &runtime = skc::State();
        runtime.KeepBinary(nullptr);  // the previous block ends with this call
        if (!pem || !bytes || !count) return Code::kBadArgument;
        *bytes = nullptr;
        *count = 0;
        Code code = EnsureLibCtx();
        if (code != Code::kNone) return code;
        std::vector<unsigned char> der;
        code = skc::PemToDer(pem, &der);
        if (code != Code::kNone) return code;
        std::unique_ptr<unsigned char[]> block(new unsigned char[der.size()]);
        std::memcpy(block.get(), der.data(), der.size());
        *bytes = runtime.KeepBinary(std::move(block));
        *count = static_cast<unsigned int>(der.size());
        return Code::kNone;
    }));
}

SK_API int SK_CALL sk_if_BIN2PEM(const unsigned char *bytes, unsigned int count, char **pem) {
    return Flag(Run([&] {
        skc::Runtime &runtime = skc::State();
        runtime.KeepText(nullptr);  // the previous block ends with this call
        if (!bytes || count == 0 || !pem) return Code::kBadArgument;
        *pem = nullptr;
        Code code = EnsureLibCtx();
        if (code != Code::kNone) return code;
        std::string text;
        code = skc::DerToPem(bytes, count, &text);
        if (code != Code::kNone) return code;
        std::unique_ptr<char[]> block(new char[text.size() + 1]);
        std::memcpy(block.get(), text.c_str(), text.size() + 1);
        *pem = runtime.KeepText(std::move(block));
        return Code::kNone;
    }));
}

SK_API const char *SK_CALL sk_if_GetLastErrorMsg(void) { return skc::LastMessage(); }

SK_API int SK_CALL sk_if_GetLastErrorCode(void) { return static_cast<int>(skc::LastCode()); }

}  // extern "C"
