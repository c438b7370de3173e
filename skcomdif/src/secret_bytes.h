/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * secret_bytes.h - a byte vector whose storage is wiped before it is
 * released, for decrypted key material and derived keys.
 */
#ifndef SKCOMDIF_SECRET_BYTES_H
#define SKCOMDIF_SECRET_BYTES_H

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace skc {

template <typename T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() = default;
    template <typename U>
    CleansingAllocator(const CleansingAllocator<U> &) {}
    T *allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, std::size_t n) {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CleansingAllocator<U> &) const {
        return true;
    }
    template <typename U>
    bool operator!=(const CleansingAllocator<U> &) const {
        return false;
    }
};

using SecretBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

}  // namespace skc

#endif  // SKCOMDIF_SECRET_BYTES_H
