// platform.cpp - the choice of the platform table in use.
#include "platform/platform.h"

namespace tav {

namespace {
const TavPlatform *g_current = nullptr;
}

const TavPlatform &Platform() {
    return g_current ? *g_current : SystemPlatform();
}

const TavPlatform *SetPlatform(const TavPlatform *table) {
    const TavPlatform *previous = g_current ? g_current : &SystemPlatform();
    g_current = table;
    return previous;
}

}  // namespace tav
