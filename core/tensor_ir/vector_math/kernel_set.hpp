// The batch functions of one instruction set and build: one translation unit per pair
// (avx2.cpp, avx2_fma.cpp, avx512.cpp, avx512_fma.cpp) fills a set, and the selection
// (vector_math.cpp) chooses among the sets per function.
#pragma once

#include <array>

#include "tensor_ir/kinds/elementwise_kinds.hpp"
#include "tensor_ir/vector_math/vector_math.hpp"

namespace morvex::vector_math {

// Indexed by the math kind; nullptr for kinds without a kernel.
using KernelSet = std::array<Batch, kUnaryMathKindCount>;

// The sets compiled into this build; empty where the target is not x86-64.
#if defined(__x86_64__)
extern const KernelSet kAvx2Kernels;
extern const KernelSet kAvx2FmaKernels;
extern const KernelSet kAvx512Kernels;
extern const KernelSet kAvx512FmaKernels;
#else
inline constexpr KernelSet kAvx2Kernels{};
inline constexpr KernelSet kAvx2FmaKernels{};
inline constexpr KernelSet kAvx512Kernels{};
inline constexpr KernelSet kAvx512FmaKernels{};
#endif

}  // namespace morvex::vector_math
