// SPDX-License-Identifier: Apache-2.0
// platform.cpp - the choice of the platform table in use.
#include "platform/platform.h"

namespace tav {

namespace {
const TavPlatform *g_current = nullptr;
}

const TavPlatform &Platform() { return g_current ? *g_current : SystemPlatform(); }

bool ParseTimeoutSeconds(const char *text, unsigned long *seconds) {
    if (text == nullptr || *text == '\0') return false;
    unsigned long value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        // Checked at every digit, so a long text cannot wrap around.
        if (value > kMaxTimeoutSeconds) return false;
    }
    *seconds = value;
    return true;
}

const TavPlatform *SetPlatform(const TavPlatform *table) {
    const TavPlatform *previous = g_current ? g_current : &SystemPlatform();
    g_current = table;
    return previous;
}

}  // namespace tav
