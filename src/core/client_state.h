/*
 * client_state.h - the library's single state record.
 *
 * ClientState exists once per process, from load to unload; no exported
 * function creates, resets or destroys it as a whole.  It owns the toolkit
 * records, the last folder, the outcome and every reply text that was
 * handed to the host.
 */
#ifndef TAV_CLIENT_STATE_H
#define TAV_CLIENT_STATE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "toolkit/sk_toolkit.h"

namespace tav {

struct ClientState {
    SocketHandle serverSocket = 0;
    ToolkitContext toolkitContext{};
    CertSelect certSelect{};
    // The folder of the last download: the library's own copy, never a
    // pointer into a reply the host holds.
    std::string lastFolder;
    int32_t lastErrorCode = 0;
    std::string lastMessage;
    // publishedMessage is null until the first recorded outcome, and from
    // then on designates lastMessage (whatever it holds at reading time).
    bool messagePublished = false;
    // Replies handed to the host; they live until unload.
    std::vector<std::unique_ptr<char[]>> keptReplies;

    const char *publishedMessage() const {
        return messagePublished ? lastMessage.c_str() : nullptr;
    }
};

ClientState &State();

// Puts ClientState back to its values at load.  Only tests call this: the
// library itself never resets its state.
void ResetStateForTesting();

}  // namespace tav

#endif  // TAV_CLIENT_STATE_H
