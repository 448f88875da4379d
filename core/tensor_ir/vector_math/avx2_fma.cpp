// The kernels on four lanes (AVX2) repeating the C library's build with fused multiply-adds.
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

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#include "lanes_avx2.hpp"
#include "lane_driver.hpp"

constinit const morvex::vector_math::KernelSet morvex::vector_math::kAvx2FmaKernels = kernel_set<Avx2Lanes<true>>();
#pragma GCC pop_options
#endif
