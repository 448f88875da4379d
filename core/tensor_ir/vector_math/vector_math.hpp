// Elementary functions of many float64 values at once, with the bits of the C library.
//
// Every evaluator computes exp, log and the other math kinds as the C library computes
// them, one call per element. For the functions whose library code this module knows
// (the table-driven exp and log, expm1, log1p, and tanh, sinh, cosh and atanh, which are
// exact compositions of those), vector kernels of four (AVX2) or eight (AVX-512) lanes
// run the library's own operations in the library's own order, in the variant of the
// library's build the process runs: the C library chooses at load time between a build
// compiled with fused multiply-adds and one without, and the two differ in the last bits
// of some results.
//
// A kernel is used only after it has shown, once per process, that it gives the running
// library's bits: the library must be a version the kernels were written for, and a
// probe over inputs that separate the builds, the branch boundaries, the special values
// and a few thousand pseudo-random arguments must agree with the library call on every
// bit. Otherwise that function keeps the library call. `kernel_of` tells the choice.
//
// float32 values are computed as the float64 function of the widened value, rounded
// once to float32, like the library call on the widened value.
#pragma once

#include <cstddef>
#include <span>

#include "support/kind_list.hpp"
#include "tensor_ir/kinds/elementwise_kinds.hpp"

namespace morvex {

// What computes a function: the library call per element, or a vector kernel of an
// instruction set repeating the library's build without (Avx2, Avx512) or with fused
// multiply-adds (Avx2Fma, Avx512Fma).
#define MORVEX_VECTOR_KERNELS(X) \
  X(Scalar, "scalar")            \
  X(Avx2, "avx2")                \
  X(Avx2Fma, "avx2_fma")         \
  X(Avx512, "avx512")            \
  X(Avx512Fma, "avx512_fma")
MORVEX_DEFINE_KIND(VectorKernel, MORVEX_VECTOR_KERNELS)

namespace vector_math {

using Kernel = VectorKernel;

// out[i] = f(in[i]) for i < n, f the C library function of a math kind. `in` and `out`
// are the same array or do not overlap.
using Batch = void (*)(const double* in, double* out, std::size_t n);

// The kernel chosen for `kind` in this process (the choice is made at the first call of
// any function here, once, and holds for the rest of the process; safe from any thread).
Kernel kernel_of(UnaryMathKind kind);

// The batch function of the chosen vector kernel of `kind`, or nullptr where the library
// call stays.
Batch batch_of(UnaryMathKind kind);

// The C library function of `kind` on every element, through the chosen kernel or the
// library call. Spans of equal length; the same array or not overlapping.
void evaluate(UnaryMathKind kind, std::span<const double> in, std::span<double> out);
// float32 elements: the float64 function of each widened element rounded once.
void evaluate(UnaryMathKind kind, std::span<const float> in, std::span<float> out);

// ---- for tests and benchmarks -------------------------------------------------------

// Whether the running C library is one the kernels are written for.
bool known_library();

// The batch function of a vector kernel of `kind` whether chosen or not, or nullptr where
// it does not exist or the processor cannot run it. Its bits are the library's only for
// the build the library runs (see `kernel_of`).
Batch candidate(UnaryMathKind kind, Kernel kernel);

}  // namespace vector_math
}  // namespace morvex
