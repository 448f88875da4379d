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
// The order is a choice of the caller: ascending runs the blocks, and within each pass
// between barriers the threads, from the lowest index up; descending runs both from the
// highest down. A kernel that is correct on a device computes the same in both orders; one
// that lacks a barrier after a low thread's write (or a high one's) does not.
//
// Before each block the program's `__shared__` section is filled with NaN bytes.
//
// A fault inside the kernel (a read or write outside host memory the kernel may touch: the
// guard page behind every emulated allocation, an address no allocation holds, a fiber's
// stack overflowing into its guard page) does not end the process: the run stops where it
// is and reports the faulting address and the thread that touched it. The fibers of the
// interrupted block are abandoned; nothing of them is resumed. The handler that catches
// such faults is installed once for the process; a fault outside any grid run gets what
// the process had before.
#pragma once

#include <cstdint>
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
  // Its entry in the emulation's launch counters, valid while `launch_count_generation`
  // matches the state's (EmulationState::launch_count).
  std::size_t* launch_count = nullptr;
  std::uint64_t launch_count_generation = 0;
};

enum class ThreadOrder { Ascending, Descending };

// Where a kernel faulted: the host address it touched and the emulated thread.
struct KernelFault {
  std::uintptr_t address = 0;
  morvex_emulation::Index3 block{};
  morvex_emulation::Index3 thread{};
};

// Runs every thread of every block of `config` in `order`; the fault that stopped the run,
// if one did. The caller serialises runs of one program.
std::optional<KernelFault> run_grid(HostKernel& kernel, const driver::LaunchConfig& config,
                                    void* const* parameters, ThreadOrder order = ThreadOrder::Ascending);

}  // namespace morvex::cuda::emulation
