/*
 * SPDX-License-Identifier: Apache-2.0
 *
 * kept_text.h - texts handed to the host that live until unload: the
 * handshake's reply, the upload's and password change's replies, the
 * folder name of a download.
 */
#ifndef TAV_KEPT_TEXT_H
#define TAV_KEPT_TEXT_H

#include "protocol/exchange.h"

namespace tav {

// Hands a reply's text to the host: ClientState keeps it until unload, one
// copy per distinct text.  Returns the kept text.
const char *KeepReply(Reply reply);

// Hands a text out of a reply to the host: ClientState keeps a copy of it
// until unload (so the rest of the reply, key and certificate included, is
// not kept for nothing), one copy per distinct text; the same text gives
// the same pointer.  Returns the kept text.
const char *KeepText(const char *text);

}  // namespace tav

#endif  // TAV_KEPT_TEXT_H
