/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * access_code.h - the installation's client access code for the handshake.
 */
#ifndef TAV_ACCESS_CODE_H
#define TAV_ACCESS_CODE_H

#include <stddef.h>

namespace tav {

constexpr size_t kAccessCodeLength = 9;

// Reads the access code from the platform's settings into buffer (at least
// kAccessCodeLength + 1 bytes).  True when it is configured and is exactly
// nine printable ASCII characters.
bool LoadAccessCode(char *buffer, size_t size);

}  // namespace tav

#endif  // TAV_ACCESS_CODE_H
