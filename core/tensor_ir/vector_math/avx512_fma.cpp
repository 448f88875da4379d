// The kernels on eight lanes (AVX-512) repeating the C library's build with fused multiply-adds.
// Everything outside the target pragma is included first, so that no inline function of
// another header is compiled for the target here.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kernel_set.hpp"
#include "tables.hpp"
#include "tensor_ir/elementwise/scalar.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
// GCC 12 reports the deliberately undefined upper operands inside its own AVX-512
// conversion intrinsics as maybe uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#include "lanes_avx512.hpp"
#include "lane_driver.hpp"

constinit const morvex::vector_math::KernelSet morvex::vector_math::kAvx512FmaKernels = kernel_set<Avx512Lanes<true>>();
#pragma GCC pop_options
#endif
