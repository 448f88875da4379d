#include "block_runner.hpp"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace morvex::cuda::emulation {

namespace {

using morvex_emulation::Index3;
using morvex_emulation::ThreadState;

// Kernels' locals are small; a stack overflow hits the guard page below each stack.
constexpr std::size_t kStackBytes = 128 * 1024;
// Where the fault handler runs, so that it still can when a fiber's stack overflowed.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

// A fiber stack with a guard page below it, kept for the life of the host thread.
struct Stack {
  char* mapping = nullptr;
  std::size_t guard = 0;
  Stack() {
    guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* memory =
        ::mmap(nullptr, kStackBytes + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      std::fputs("cuda emulation: cannot map a fiber stack\n", stderr);
      std::abort();
    }
    mapping = static_cast<char*>(memory);
    ::mprotect(mapping, guard, PROT_NONE);
  }
  Stack(Stack&& other) noexcept : mapping(std::exchange(other.mapping, nullptr)), guard(other.guard) {}
  Stack(const Stack&) = delete;
  ~Stack() {
    if (mapping != nullptr) ::munmap(mapping, kStackBytes + guard);
  }
};

thread_local std::vector<Stack> stacks;

struct Fiber {
  ucontext_t context;
  ThreadState state;
  bool done = false;
  bool met_barrier = false;
};

// The block being run as fibers. The fibers themselves live in `fibers` below, owned by
// the host thread, so a run cut short by a fault leaves nothing behind to free.
struct BlockRun {
  ucontext_t scheduler;
  HostKernel* kernel = nullptr;
  void* const* parameters = nullptr;
};

thread_local std::vector<Fiber> fibers;
thread_local BlockRun* active = nullptr;

// ---- faults -------------------------------------------------------------------------------

// The kernel a grid run of this thread is executing, where the fault handler jumps back to,
// and what it found. Set only for the duration of one `run_grid`.
thread_local HostKernel* running = nullptr;
thread_local sigjmp_buf* fault_target = nullptr;
thread_local KernelFault fault_seen;
thread_local std::vector<char> signal_stack;

// What the process did with the two signals before the handler below took them.
struct sigaction previous_segv {};
struct sigaction previous_bus {};

void on_fault(int signal, siginfo_t* info, void*) {
  if (fault_target == nullptr) {
    // Not a kernel's fault: what the process did before; the faulting instruction runs
    // again on return and meets it.
    ::sigaction(signal, signal == SIGSEGV ? &previous_segv : &previous_bus, nullptr);
    return;
  }
  fault_seen = KernelFault{reinterpret_cast<std::uintptr_t>(info->si_addr), {}, {}};
  if (running != nullptr && running->current != nullptr && *running->current != nullptr) {
    fault_seen.block = (*running->current)->block_idx;
    fault_seen.thread = (*running->current)->thread_idx;
  }
  siglongjmp(*fault_target, 1);
}

// The handler of SIGSEGV and SIGBUS, installed once for the process and left in place, and
// the signal stack it runs on, once per thread (so it still runs when a fiber's stack has
// overflowed); a grid run points it at its jump target for as long as the run lasts.
class FaultScope {
 public:
  explicit FaultScope(HostKernel& kernel) {
    static std::once_flag installed;
    std::call_once(installed, [] {
      struct sigaction action{};
      action.sa_sigaction = &on_fault;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGSEGV, &action, &previous_segv);
      ::sigaction(SIGBUS, &action, &previous_bus);
    });
    if (signal_stack.empty()) {
      signal_stack.resize(kSignalStackBytes);
      stack_t alternate{};
      alternate.ss_sp = signal_stack.data();
      alternate.ss_size = signal_stack.size();
      ::sigaltstack(&alternate, nullptr);
    }
    running = &kernel;
  }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
  ~FaultScope() {
    running = nullptr;
    fault_target = nullptr;
  }
};

// ---- threads and blocks -------------------------------------------------------------------

void fiber_barrier(ThreadState* self) {
  Fiber* fiber = static_cast<Fiber*>(self->owner);
  fiber->met_barrier = true;
  ::swapcontext(&fiber->context, &active->scheduler);
}

void fiber_main(unsigned int high, unsigned int low) {
  Fiber* fiber = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low);
  active->kernel->entry->run(active->parameters);
  fiber->done = true;
  // Returning resumes the scheduler through `uc_link`.
}

[[noreturn]] void unexpected_barrier(ThreadState* self) {
  const HostKernel* kernel = static_cast<const HostKernel*>(self->owner);
  std::fprintf(stderr,
               "cuda emulation: kernel %s reached __syncthreads in block (%u, %u, %u), thread (%u, %u, %u), "
               "but its first block never did, so its threads run one after another and cannot meet\n",
               kernel->name.c_str(), self->block_idx.x, self->block_idx.y, self->block_idx.z,
               self->thread_idx.x, self->thread_idx.y, self->thread_idx.z);
  std::abort();
}

// Every index of `extent` in row order (x fastest), forward or backward.
template <class Visit>
void for_each_index(const Index3& extent, ThreadOrder order, Visit&& visit) {
  const std::size_t count = std::size_t{extent.x} * extent.y * extent.z;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = order == ThreadOrder::Ascending ? k : count - 1 - k;
    visit(Index3{static_cast<unsigned int>(i % extent.x), static_cast<unsigned int>(i / extent.x % extent.y),
                 static_cast<unsigned int>(i / (std::size_t{extent.x} * extent.y))});
  }
}

// Runs one block as fibers; whether any thread met a barrier.
bool run_block_as_fibers(HostKernel& kernel, const ThreadState& block, void* const* parameters,
                         ThreadOrder order) {
  const std::size_t count = std::size_t{block.block_dim.x} * block.block_dim.y * block.block_dim.z;
  while (stacks.size() < count) stacks.emplace_back();
  fibers.clear();
  fibers.resize(count);
  BlockRun run;
  run.kernel = &kernel;
  run.parameters = parameters;
  std::size_t i = 0;
  for_each_index(block.block_dim, ThreadOrder::Ascending, [&](Index3 index) {
    Fiber& fiber = fibers[i];
    fiber.state = block;
    fiber.state.thread_idx = index;
    fiber.state.barrier = &fiber_barrier;
    fiber.state.owner = &fiber;
    ::getcontext(&fiber.context);
    fiber.context.uc_stack.ss_sp = stacks[i].mapping + stacks[i].guard;
    fiber.context.uc_stack.ss_size = kStackBytes;
    fiber.context.uc_link = &run.scheduler;
    const auto address = reinterpret_cast<std::uintptr_t>(&fiber);
    ::makecontext(&fiber.context, reinterpret_cast<void (*)()>(&fiber_main), 2,
                  static_cast<unsigned int>(address >> 32), static_cast<unsigned int>(address & 0xffffffffu));
    ++i;
  });
  active = &run;
  // Each pass runs every live thread up to its next barrier or its end; a pass ends with
  // all live threads waiting, so the next releases them together.
  for (std::size_t live = count; live > 0;) {
    live = 0;
    for (std::size_t k = 0; k < count; ++k) {
      Fiber& fiber = fibers[order == ThreadOrder::Ascending ? k : count - 1 - k];
      if (fiber.done) continue;
      *kernel.current = &fiber.state;
      ::swapcontext(&run.scheduler, &fiber.context);
      if (!fiber.done) ++live;
    }
  }
  active = nullptr;
  bool met = false;
  for (const Fiber& fiber : fibers) met = met || fiber.met_barrier;
  return met;
}

void run_block_in_turn(HostKernel& kernel, const ThreadState& block, void* const* parameters,
                       ThreadOrder order, ThreadState& state) {
  state = block;
  state.barrier = &unexpected_barrier;
  state.owner = &kernel;
  *kernel.current = &state;
  for_each_index(block.block_dim, order, [&](Index3 index) {
    state.thread_idx = index;
    kernel.entry->run(parameters);
  });
}

}  // namespace

std::optional<KernelFault> run_grid(HostKernel& kernel, const driver::LaunchConfig& config,
                                    void* const* parameters, ThreadOrder order) {
  ThreadState block{};
  block.block_dim = Index3{config.block_x, config.block_y, config.block_z};
  block.grid_dim = Index3{config.grid_x, config.grid_y, config.grid_z};
  // The thread of a block run in turn, here so that the fault handler may still read it.
  ThreadState in_turn{};
  ThreadState** const current = kernel.current;
  ThreadState* const outer = *current;
  FaultScope scope(kernel);
  sigjmp_buf target;
  if (sigsetjmp(target, 1) != 0) {
    active = nullptr;
    *current = outer;
    return fault_seen;
  }
  fault_target = &target;
  for_each_index(block.grid_dim, order, [&](Index3 index) {
    block.block_idx = index;
    if (kernel.shared_begin != kernel.shared_end)
      std::memset(kernel.shared_begin, 0xFF,
                  static_cast<std::size_t>(kernel.shared_end - kernel.shared_begin));
    if (kernel.meets_barrier.value_or(true)) {
      const bool met = run_block_as_fibers(kernel, block, parameters, order);
      if (!kernel.meets_barrier) kernel.meets_barrier = met;
    } else {
      run_block_in_turn(kernel, block, parameters, order, in_turn);
    }
  });
  *current = outer;
  return std::nullopt;
}

}  // namespace morvex::cuda::emulation
