// SPDX-License-Identifier: Apache-2.0
// kept_text.cpp - the texts ClientState keeps for the host until unload.
#include "core/kept_text.h"

#include <string_view>

#include "core/client_state.h"

namespace tav {

// Each distinct text is kept once: a host that asks for the same folder or
// gets the same reply again and again gets the same pointer each time, and
// the memory held until unload grows only with the distinct texts.
const char *KeepText(const char *text) {
    auto &kept = State().keptReplies;
    std::string_view wanted(text);
    auto it = kept.find(wanted);
    if (it == kept.end()) it = kept.emplace(wanted).first;
    return it->c_str();
}

const char *KeepReply(Reply reply) { return KeepText(reply.text()); }

}  // namespace tav
