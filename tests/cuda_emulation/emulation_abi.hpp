// What a host-compiled device program and the emulator that runs it share: the state of
// the emulated thread the program's code is running as, and the descriptor each kernel
// entry exports. Plain data only, so both sides read it with the same layout; the
// program side includes it through device_compat.hpp.
#pragma once

namespace morvex_emulation {

struct Index3 {
  unsigned int x, y, z;
};

// The emulated thread a kernel body runs as. The program reads the indices through the
// pointer `morvex_emulation_thread`, which the emulator sets before it resumes a thread.
struct ThreadState {
  Index3 thread_idx;
  Index3 block_idx;
  Index3 block_dim;
  Index3 grid_dim;
  // Called by `__syncthreads()`: suspends the thread until every live thread of its block
  // has arrived.
  void (*barrier)(ThreadState* self);
  // The emulator's own record of the thread (its fiber, its block).
  void* owner;
};

// One kernel entry: runs the kernel body once, as the current thread, with the arguments
// read by the kernel's own parameter types from an array of pointers to them (as the
// driver receives them). `kinds` has one letter per parameter: 'p' a pointer, 'i' a
// signed 4-byte integer, 'u' an unsigned one, 'q' an 8-byte integer, 'f' float, 'd'
// double, '?' anything else.
struct KernelEntry {
  void (*run)(void* const* parameters);
  unsigned int parameter_count;
  const char* kinds;
};

}  // namespace morvex_emulation
