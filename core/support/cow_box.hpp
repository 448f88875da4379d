// A value shared by reference count and copied before a write while others hold it.
//
// Copies of a `CowBox` share one value; `unshared()` gives write access, in place when
// this box is the value's only holder, otherwise after replacing this box's reference by
// a private copy. The holder count is our own rather than `std::shared_ptr`'s, because
// the decision "no other holder" must synchronise with the releases of the other
// holders: a holder on another thread reads the value and then lets go (a release
// decrement), and the write that follows an acquire read of count 1 is ordered after
// that thread's reads. `shared_ptr::use_count` is a relaxed read with no such ordering,
// which ThreadSanitizer rightly reports as a race with the in-place write.
//
// Used by the copy-on-write containers: host tensor storage and the graph's node list
// and input map. `OnLastRelease`, when given, is called with the value by the last holder
// to let go, just before the value is destroyed (host storage hands large blocks back for
// reuse there).
#pragma once

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include "support/result.hpp"

namespace morvex {

template <class T, class OnLastRelease = void>
class CowBox {
 public:
  explicit CowBox(T value) : block_(new Block{std::move(value)}) {}
  CowBox(const CowBox& other) noexcept : block_(other.block_) {
    // A new holder needs no ordering: it is made from an existing one on its thread.
    if (block_ != nullptr) block_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  CowBox(CowBox&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  CowBox& operator=(CowBox other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~CowBox() { release(); }

  const T& operator*() const { return block_->value; }
  const T* operator->() const { return &block_->value; }
  // The shared value (null for a moved-from box); its address is its identity.
  const T* get() const { return block_ != nullptr ? &block_->value : nullptr; }

  // The number of boxes sharing the value (0 for a moved-from box).
  long use_count() const { return block_ != nullptr ? block_->holders.load(std::memory_order_acquire) : 0; }

  // Write access: the value itself when this box is its only holder, else a private copy
  // that replaces this box's reference first.
  T& unshared() {
    MORVEX_ASSERT(block_ != nullptr, "write access to a moved-from shared value");
    // Acquire: every access by a holder that has since let go happens before the write.
    if (block_->holders.load(std::memory_order_acquire) != 1) [[unlikely]] unshare();
    return block_->value;
  }

  // The value as a `std::shared_ptr` that keeps this box's share alive, for holders that
  // keep a read-only snapshot (compiled plans).
  std::shared_ptr<const T> snapshot() const {
    if (block_ == nullptr) return nullptr;
    return std::shared_ptr<const T>(&block_->value, [keep = *this](const T*) {});
  }

 private:
  struct Block {
    T value;
    std::atomic<long> holders{1};
  };

  // This box's reference replaced by one to a private copy (out of line: the writes of a
  // loop's steps ask `unshared` at every step and almost never copy).
  [[gnu::noinline]] void unshare() { *this = CowBox(T(block_->value)); }

  void release() noexcept {
    // Release: this holder's accesses happen before whatever the last holder does next
    // (a deletion here, or an in-place write after `unshared` reads the count 1).
    if (block_ != nullptr && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      if constexpr (!std::is_void_v<OnLastRelease>) OnLastRelease{}(block_->value);
      delete block_;
    }
  }

  Block* block_;
};

}  // namespace morvex
