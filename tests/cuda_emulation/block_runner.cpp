#include "block_runner.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace morvex::cuda::emulation {

namespace {

using morvex_emulation::Index3;
using morvex_emulation::ThreadState;

// Kernels' locals are small; a stack overflow hits the guard page below each stack.
constexpr std::size_t kStackBytes = 128 * 1024;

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

struct BlockRun {
  ucontext_t scheduler;
  std::vector<Fiber> fibers;
  HostKernel* kernel = nullptr;
  void* const* parameters = nullptr;
};

thread_local BlockRun* active = nullptr;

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

template <class Visit>
void for_each_index(const Index3& extent, Visit&& visit) {
  for (unsigned int z = 0; z < extent.z; ++z)
    for (unsigned int y = 0; y < extent.y; ++y)
      for (unsigned int x = 0; x < extent.x; ++x) visit(Index3{x, y, z});
}

// Runs one block as fibers; whether any thread met a barrier.
bool run_block_as_fibers(HostKernel& kernel, const ThreadState& block, void* const* parameters) {
  const std::size_t count = std::size_t{block.block_dim.x} * block.block_dim.y * block.block_dim.z;
  while (stacks.size() < count) stacks.emplace_back();
  BlockRun run;
  run.kernel = &kernel;
  run.parameters = parameters;
  run.fibers.resize(count);
  std::size_t i = 0;
  for_each_index(block.block_dim, [&](Index3 index) {
    Fiber& fiber = run.fibers[i];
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
  BlockRun* outer = active;
  active = &run;
  // Each pass runs every live thread up to its next barrier or its end; a pass ends with
  // all live threads waiting, so the next releases them together.
  for (std::size_t live = count; live > 0;) {
    live = 0;
    for (Fiber& fiber : run.fibers) {
      if (fiber.done) continue;
      *kernel.current = &fiber.state;
      ::swapcontext(&run.scheduler, &fiber.context);
      if (!fiber.done) ++live;
    }
  }
  active = outer;
  bool met = false;
  for (const Fiber& fiber : run.fibers) met = met || fiber.met_barrier;
  return met;
}

void run_block_in_turn(HostKernel& kernel, const ThreadState& block, void* const* parameters) {
  ThreadState state = block;
  state.barrier = &unexpected_barrier;
  state.owner = &kernel;
  *kernel.current = &state;
  for_each_index(block.block_dim, [&](Index3 index) {
    state.thread_idx = index;
    kernel.entry->run(parameters);
  });
}

}  // namespace

void run_grid(HostKernel& kernel, const driver::LaunchConfig& config, void* const* parameters) {
  ThreadState block{};
  block.block_dim = Index3{config.block_x, config.block_y, config.block_z};
  block.grid_dim = Index3{config.grid_x, config.grid_y, config.grid_z};
  ThreadState** current = kernel.current;
  ThreadState* outer = *current;
  for_each_index(block.grid_dim, [&](Index3 index) {
    block.block_idx = index;
    if (kernel.shared_begin != kernel.shared_end)
      std::memset(kernel.shared_begin, 0xFF,
                  static_cast<std::size_t>(kernel.shared_end - kernel.shared_begin));
    if (kernel.meets_barrier.value_or(true)) {
      const bool met = run_block_as_fibers(kernel, block, parameters);
      if (!kernel.meets_barrier) kernel.meets_barrier = met;
    } else {
      run_block_in_turn(kernel, block, parameters);
    }
  });
  *current = outer;
}

}  // namespace morvex::cuda::emulation
