// SPDX-License-Identifier: Apache-2.0
// Points where a test can make the network side meet an allocation failure
// where one is rare but possible: inside asio's own bookkeeping of an accept
// or a read, or while a reply is put together. Nothing in the server arms
// them; unarmed, each costs one atomic load.
#pragma once

namespace tav::net::test_hooks {

enum class Fault {
  AcceptCompletion,  // an accept's completion, before its handler runs (asio registering the new socket)
  AcceptArming,      // arming the next accept
  ConnectionRead,    // a connection arming its next read
  ConnectionReply,   // a connection starting to send a reply
  ProxyHeaderRead,   // a connection's PROXY header, on its way in
};

// The next time the server reaches point, it throws std::bad_alloc there;
// once, then the point is unarmed again.
void fail_once(Fault point);
void disarm_all();

namespace detail {
void reached(Fault point);  // throws std::bad_alloc if point is armed
}  // namespace detail

}  // namespace tav::net::test_hooks
