// SPDX-License-Identifier: Apache-2.0
// access_code.cpp - the installation's access code, read from the
// platform's settings and checked before it goes into the handshake.
#include "core/access_code.h"

#include "platform/platform.h"

namespace tav {

bool LoadAccessCode(char *buffer, size_t size) {
    if (size < kAccessCodeLength + 1) return false;
    // The platform may write up to the buffer's end; the code itself must
    // be exactly nine printable characters.
    int n = Platform().accessCode(buffer, size);
    if (n != static_cast<int>(kAccessCodeLength)) return false;
    for (size_t i = 0; i < kAccessCodeLength; ++i) {
        unsigned char c = static_cast<unsigned char>(buffer[i]);
        if (c < 0x20 || c > 0x7E) return false;
    }
    return buffer[kAccessCodeLength] == '\0';
}

}  // namespace tav
