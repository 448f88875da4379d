// Runs a kernel entry over a grid on the calling host thread.
//
// The blocks run one after another. Inside a block, a kernel that meets a barrier runs its
// threads as fibers (ucontext, one small stack each) that switch only at `__syncthreads`:
// every live thread of the block runs up to the barrier before any goes past it. A kernel
// that never meets one runs its threads as a plain loop, which is far cheaper. Which of the
// two a kernel is, the first block it runs tells (that block always runs as fibers); a
// kernel that later meets a barrier its first block did not ends the process with a
// message, since its threads can no longer be interleaved correctly.
//
// Before each block the program's `__shared__` section is filled with NaN bytes.
#pragma once

#include <optional>
#include <string>

#include "cuda/driver/binding.hpp"
#include "emulation_abi.hpp"

namespace morvex::cuda::emulation {

struct HostKernel {
  std::string name;
  const morvex_emulation::KernelEntry* entry = nullptr;
  // The program's current-thread pointer and its shared section.
  morvex_emulation::ThreadState** current = nullptr;
  char* shared_begin = nullptr;
  char* shared_end = nullptr;
  // Unknown until the kernel's first block has run.
  std::optional<bool> meets_barrier;
};

// Runs every thread of every block of `config`. The caller serialises runs of one program.
void run_grid(HostKernel& kernel, const driver::LaunchConfig& config, void* const* parameters);

}  // namespace morvex::cuda::emulation
