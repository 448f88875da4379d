// The register of slot mutexes being waited for or held, and its fork handlers.

#include "support/fork_safe_slots.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace morvex::fork_safe {

namespace {

// Per mutex, the number of threads of this process waiting for it or holding it. A few
// builds run at a time, so a list searched from the end, whose storage stays once grown:
// entering and leaving a slot allocates nothing after the first few.
struct Register {
  std::mutex mutex;
  std::vector<std::pair<std::mutex*, std::size_t>> entered;
};

// Made when the library loads, with the handlers below: a register made on first use
// would be a static whose guard a fork from another thread could copy held into a child.
// Never destroyed: threads of ours may still build at exit.
Register* const slot_register = new Register();

void before_fork() noexcept { slot_register->mutex.lock(); }
void after_fork_in_parent() noexcept { slot_register->mutex.unlock(); }
// The threads counted are not in the child: whatever they held or waited for is free.
// A slot's data was changed only under the register's lock, which the fork held, so a
// slot is in the child with its value stored whole or not at all.
void after_fork_in_child() noexcept {
  for (const auto& [mutex, threads] : slot_register->entered) std::construct_at(mutex);
  slot_register->entered.clear();
  slot_register->mutex.unlock();
}

[[maybe_unused]] const bool fork_handlers_registered =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

}  // namespace

SlotEntry::SlotEntry(std::mutex& mutex) : mutex_(mutex) {
  const std::lock_guard lock(slot_register->mutex);
  auto& entered = slot_register->entered;
  const auto found = std::ranges::find(entered, &mutex_, &std::pair<std::mutex*, std::size_t>::first);
  if (found != entered.end()) {
    ++found->second;
  } else {
    entered.emplace_back(&mutex_, 1);
  }
}

SlotEntry::~SlotEntry() {
  const std::lock_guard lock(slot_register->mutex);
  auto& entered = slot_register->entered;
  const auto found = std::ranges::find(entered, &mutex_, &std::pair<std::mutex*, std::size_t>::first);
  // Always there: only a fork empties the register, and the child has no entry alive.
  if (found == entered.end() || --found->second != 0) return;
  *found = entered.back();
  entered.pop_back();
}

SlotChange::SlotChange() { slot_register->mutex.lock(); }
SlotChange::~SlotChange() { slot_register->mutex.unlock(); }

}  // namespace morvex::fork_safe
