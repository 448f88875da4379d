#include "support/interrupt.hpp"

namespace morvex::interrupt {

namespace {
// The call the thread works for. Read only when a request is pending or a parallel run
// starts, so the cost of reaching a thread-local from a shared library stays off the
// path of every check.
thread_local std::uint64_t working_for = 0;

std::atomic<std::uint64_t> last_call{0};
}  // namespace

bool detail::works_for(std::uint64_t call) noexcept { return working_for == call; }

std::uint64_t current_call() noexcept { return working_for; }

WorkingFor::WorkingFor(std::uint64_t call) noexcept : previous_(working_for) { working_for = call; }

WorkingFor::~WorkingFor() { working_for = previous_; }

ArmedCall::ArmedCall() noexcept
    : call_(last_call.fetch_add(1, std::memory_order_relaxed) + 1),
      previous_armed_(detail::armed.exchange(call_, std::memory_order_relaxed)),
      working_(call_) {}

ArmedCall::~ArmedCall() {
  std::uint64_t expected = call_;
  detail::armed.compare_exchange_strong(expected, previous_armed_, std::memory_order_relaxed);
  expected = call_;
  detail::stopping.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

}  // namespace morvex::interrupt
