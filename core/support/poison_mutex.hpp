// A mutex that guards a value and remembers a critical section left by an exception.
//
// C++ mutexes know no poisoning: an exception unwinding out of a critical section
// releases the lock and leaves the guarded value in whatever half-changed state the
// throw interrupted. `PoisonMutex<T>` marks itself poisoned when that happens (a `Guard`
// destroyed while an exception that started after the lock was taken is in flight), and
// from then on every lock attempt fails with the message given at construction, such as
// "tensor trace graph lock is poisoned". The exception itself goes on to the caller.
//
//   PoisonMutex<Graph> graph_{"tensor trace graph lock is poisoned"};
//   Result<NodeId> id = graph_.with([&](Graph& g) { return g.push(node); });
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "support/result.hpp"

namespace morvex {

namespace detail {
template <class R>
inline constexpr bool is_string_result = false;
template <class U>
inline constexpr bool is_string_result<std::expected<U, std::string>> = true;
}  // namespace detail

template <class T>
class PoisonMutex {
 public:
  template <class... Args>
  explicit PoisonMutex(std::string poisoned_message, Args&&... args)
      : poisoned_message_(std::move(poisoned_message)), value_(std::forward<Args>(args)...) {}

  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Exclusive access to the value while it lives.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // More exceptions in flight than when the lock was taken: one is leaving the
      // critical section.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_relaxed);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  // Blocks until the lock is free; fails once the mutex is poisoned.
  Result<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return fail(poisoned_message_);
    return Guard(this, std::move(lock));
  }

  // Runs `fn(value)` under the lock and returns what it returns; a `Result<U>` that `fn`
  // returns is passed on as it is rather than nested. An exception from `fn` poisons
  // the mutex and propagates.
  template <class Fn>
  auto with(Fn&& fn) {
    using R = std::invoke_result_t<Fn, T&>;
    using Out = std::conditional_t<detail::is_string_result<R>, R, Result<R>>;
    auto guard = lock();
    if (!guard) return Out(std::unexpected(std::move(guard).error()));
    if constexpr (std::is_void_v<R>) {
      std::invoke(std::forward<Fn>(fn), **guard);
      return Out();
    } else {
      return Out(std::invoke(std::forward<Fn>(fn), **guard));
    }
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::string poisoned_message_;
  std::mutex mutex_;
  // Written only while the mutex is held; read under it by `lock`.
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace morvex
