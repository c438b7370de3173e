// SPDX-License-Identifier: Apache-2.0
// Room inside a connection for the one handler it can have on its way back
// from a worker to its event loop, so that handing an answer back never
// allocates: a worker that could not post the answer for want of memory
// would leave the connection waiting for ever, and an exception on a worker
// thread would end the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace tav::net {

class HandoffMemory {
 public:
  HandoffMemory() = default;
  HandoffMemory(const HandoffMemory&) = delete;
  HandoffMemory& operator=(const HandoffMemory&) = delete;

  // Falls back to the heap if the room is taken or too small (neither
  // happens with one hand-off in flight; the fallback keeps it correct).
  void* allocate(std::size_t size) {
    bool expected = false;
    if (size <= sizeof(room_) && in_use_.compare_exchange_strong(expected, true)) return room_;
    return ::operator new(size);
  }
  void deallocate(void* p) {
    if (p == room_) in_use_.store(false);
    else ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char room_[512];  // the hand-back takes 216 bytes with asio 1.22
  std::atomic<bool> in_use_{false};
};

// An allocator over a HandoffMemory, for asio::bind_allocator.
template <typename T>
class HandoffAllocator {
 public:
  using value_type = T;
  explicit HandoffAllocator(HandoffMemory& memory) noexcept : memory_(&memory) {}
  template <typename U>
  HandoffAllocator(const HandoffAllocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { memory_->deallocate(p); }

  template <typename U>
  bool operator==(const HandoffAllocator<U>& other) const noexcept {
    return memory_ == other.memory_;
  }
  template <typename U>
  bool operator!=(const HandoffAllocator<U>& other) const noexcept {
    return memory_ != other.memory_;
  }

 private:
  template <typename>
  friend class HandoffAllocator;
  HandoffMemory* memory_;
};

}  // namespace tav::net
