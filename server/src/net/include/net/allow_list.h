// SPDX-License-Identifier: Apache-2.0
// The client networks the server talks to. The protocol carries no per-user
// credential, so who may connect at all is decided by address; the ranges
// themselves are the auth layer's, which scoped access codes use too.
#pragma once

#include "auth/address_ranges.h"

namespace tav::net {

using AllowList = auth::AddressRanges;

}  // namespace tav::net
