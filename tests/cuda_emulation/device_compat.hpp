// The compatibility header that lets a generated CUDA C program compile as host C++20.
//
// The emulator compiles each program with this header included first (g++ -include),
// with -ffp-contract=off, so every arithmetic operation is rounded once as written. What
// it provides is what generated programs use: the function and variable qualifiers, the
// thread and block indices of the emulated thread, block-shared storage, the barrier, the
// float and double math of <cmath>, bit reinterpretation, the correctly rounded
// intrinsics and `atomicExch`. Anything else a program calls fails to compile, with the
// compiler's message, rather than being guessed at.
//
// `__shared__` variables are function statics placed in one section of the program, whose
// bounds the emulator reads: the blocks of a launch run one after another, and before each
// block the emulator fills the section with NaN bytes, so no block sees what another left
// there. Every kernel entry is wrapped by `MORVEX_EMULATION_ENTRY(name)`, which the
// emulator appends for each `__global__` function it finds in the text.
#pragma once

#include <math.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "emulation_abi.hpp"

#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline
#define __noinline__ __attribute__((noinline))
#define __restrict__ __restrict
#define __launch_bounds__(...)
#define __shared__ __attribute__((section("morvex_shared"))) static

// The thread the program's code runs as; set by the emulator before each thread resumes.
extern "C" {
__attribute__((visibility("default"))) morvex_emulation::ThreadState* morvex_emulation_thread = nullptr;
}

using uint3 = morvex_emulation::Index3;
using dim3 = morvex_emulation::Index3;

#define threadIdx (morvex_emulation_thread->thread_idx)
#define blockIdx (morvex_emulation_thread->block_idx)
#define blockDim (morvex_emulation_thread->block_dim)
#define gridDim (morvex_emulation_thread->grid_dim)

inline void __syncthreads() { morvex_emulation_thread->barrier(morvex_emulation_thread); }

// ---- classification and math ------------------------------------------------------------

using std::isfinite;
using std::isinf;
using std::isnan;
using std::signbit;

// ---- bit reinterpretation ---------------------------------------------------------------

namespace morvex_emulation {
template <class To, class From>
inline To reinterpret_bits(From value) {
  static_assert(sizeof(To) == sizeof(From));
  To out;
  std::memcpy(&out, &value, sizeof(To));
  return out;
}
}  // namespace morvex_emulation

inline float __int_as_float(int x) { return morvex_emulation::reinterpret_bits<float>(x); }
inline int __float_as_int(float x) { return morvex_emulation::reinterpret_bits<int>(x); }
inline float __uint_as_float(unsigned int x) { return morvex_emulation::reinterpret_bits<float>(x); }
inline unsigned int __float_as_uint(float x) { return morvex_emulation::reinterpret_bits<unsigned int>(x); }
inline double __longlong_as_double(long long x) { return morvex_emulation::reinterpret_bits<double>(x); }
inline long long __double_as_longlong(double x) { return morvex_emulation::reinterpret_bits<long long>(x); }

// ---- correctly rounded operations: one IEEE operation each ---------------------------------

inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return std::sqrt(a); }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dsub_rn(double a, double b) { return a - b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __ddiv_rn(double a, double b) { return a / b; }
inline double __drcp_rn(double a) { return 1.0 / a; }
inline double __dsqrt_rn(double a) { return std::sqrt(a); }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }

// ---- atomics ----------------------------------------------------------------------------

template <class T>
requires(std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long> ||
         std::is_same_v<T, float>) inline T atomicExch(T* address, T value) {
  return std::atomic_ref<T>(*address).exchange(value);
}

// ---- kernel entries ---------------------------------------------------------------------

namespace morvex_emulation {

template <class T>
constexpr char parameter_kind() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_pointer_v<U>) {
    return 'p';
  } else if constexpr (std::is_same_v<U, float>) {
    return 'f';
  } else if constexpr (std::is_same_v<U, double>) {
    return 'd';
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && sizeof(U) == 4) {
    return 'i';
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U> && sizeof(U) == 4) {
    return 'u';
  } else if constexpr (std::is_integral_v<U> && sizeof(U) == 8) {
    return 'q';
  } else {
    return '?';
  }
}

template <auto Kernel>
struct Entry;

template <class... Params, void (*Kernel)(Params...)>
struct Entry<Kernel> {
  static constexpr char kinds[] = {parameter_kind<Params>()..., '\0'};

  // Each argument is read through its pointer with the kernel's own parameter type.
  static void run(void* const* parameters) { run_indexed(parameters, std::index_sequence_for<Params...>{}); }

  template <std::size_t... I>
  static void run_indexed([[maybe_unused]] void* const* parameters, std::index_sequence<I...>) {
    Kernel(*static_cast<std::remove_cv_t<Params>*>(parameters[I])...);
  }
};

}  // namespace morvex_emulation

#define MORVEX_EMULATION_ENTRY(name)                                                \
  extern "C" __attribute__((visibility("default")))                                 \
  const morvex_emulation::KernelEntry morvex_emulation_entry_##name = {             \
      &morvex_emulation::Entry<&name>::run,                                         \
      static_cast<unsigned int>(sizeof(morvex_emulation::Entry<&name>::kinds) - 1), \
      morvex_emulation::Entry<&name>::kinds};

// The bounds of the `__shared__` section, for the emulator's poisoning before each block. A
// program without shared variables has no section; the weak references then read null.
extern "C" {
extern char __start_morvex_shared[] __attribute__((weak));
extern char __stop_morvex_shared[] __attribute__((weak));
__attribute__((visibility("default"))) void morvex_emulation_shared_section(char** begin, char** end) {
  *begin = __start_morvex_shared;
  *end = __stop_morvex_shared;
}
}
