// client_state.cpp - the one ClientState of the process.
#include "core/client_state.h"

namespace tav {

namespace {
// Constructed before any exported function can run (static initialisation
// of the library) and destroyed at unload, which releases the kept replies.
ClientState g_state;
}  // namespace

ClientState &State() { return g_state; }

void ResetStateForTesting() {
    g_state.serverSocket = 0;
    g_state.toolkitContext = ToolkitContext{};
    g_state.certSelect = CertSelect{};
    g_state.lastFolder.clear();
    g_state.lastErrorCode = 0;
    g_state.lastMessage.clear();
    g_state.messagePublished = false;
    g_state.keptReplies.clear();
}

}  // namespace tav
