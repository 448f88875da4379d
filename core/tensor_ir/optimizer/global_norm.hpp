// Clipping by the global gradient norm, computed on the host as the device computes it.
//
// The device finds the clip factor in two passes over every gradient, each a partials
// kernel per gradient and one single-block reduce, all in float64: the first pass finds
// the peak (the largest magnitude, NaN when any element is NaN); the second sums the
// squares of the magnitudes divided by that peak, so the sum of finite gradients stays
// finite however large they are, and multiplies the peak back into the norm. `clip_factor`
// walks the same blocks, threads and pairwise folds in the same order, so a host trainer
// and a device trainer scale their gradients by the same factor. The device step takes its
// block counts from `global_norm_blocks`.
#pragma once

#include <cstdint>
#include <span>

namespace morvex::device_optimizer {

// Threads of every global-norm block, and the most partials blocks one gradient gets;
// a larger gradient is covered by each thread striding over the whole of it.
inline constexpr std::uint64_t kNormThreads = 256;
inline constexpr std::uint64_t kMaxNormBlocks = 256;

// Partials blocks for a gradient of n elements: min(ceil(n / 256), 256), 0 for n = 0.
std::uint64_t global_norm_blocks(std::uint64_t n);

// The factor every gradient element is multiplied by (in float64, then rounded to its
// dtype) when the global norm of `gradients`, given in the device's parameter order, is
// clipped to `max_norm`: exactly 1.0 at or below the bound, max_norm / norm above it,
// NaN when the norm is not finite (a NaN or infinite element, or finite elements whose
// norm exceeds the largest double).
double clip_factor(std::span<const std::span<const double>> gradients, double max_norm);

}  // namespace morvex::device_optimizer
