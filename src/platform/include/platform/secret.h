/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * secret.h - overwriting memory that held a secret (the access code, a
 * password) in a way the compiler cannot drop.
 */
#ifndef TAV_PLATFORM_SECRET_H
#define TAV_PLATFORM_SECRET_H

#include <stddef.h>

#include <string>

namespace tav {

inline void WipeMemory(void *bytes, size_t count) {
    volatile unsigned char *p = static_cast<volatile unsigned char *>(bytes);
    while (count--) *p++ = 0;
}

inline void WipeString(std::string *text) {
    WipeMemory(text->data(), text->size());
    text->clear();
}

}  // namespace tav

#endif  // TAV_PLATFORM_SECRET_H
