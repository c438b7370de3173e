// SPDX-License-Identifier: Apache-2.0
// The network side's test hooks (see test_hooks.h).
#include "net/test_hooks.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace tav::net::test_hooks {
namespace {
constexpr std::size_t kPoints = static_cast<std::size_t>(Fault::ProxyHeaderRead) + 1;
std::atomic<bool> armed[kPoints];
std::atomic<bool> any_armed{false};
}  // namespace

void fail_once(Fault point) {
  armed[static_cast<std::size_t>(point)] = true;
  any_armed = true;
}

void disarm_all() {
  for (auto& a : armed) a = false;
  any_armed = false;
}

namespace detail {
void reached(Fault point) {
  if (!any_armed.load(std::memory_order_relaxed)) return;
  if (armed[static_cast<std::size_t>(point)].exchange(false)) throw std::bad_alloc();
}
}  // namespace detail

}  // namespace tav::net::test_hooks
