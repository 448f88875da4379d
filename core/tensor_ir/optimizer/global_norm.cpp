#include "tensor_ir/optimizer/global_norm.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "support/interrupt.hpp"

namespace morvex::device_optimizer {

namespace {

// The running total of one thread: the sum when `square`, else the maximum with NaN
// carried (a NaN value replaces the total; a NaN total stays, no comparison with it
// succeeding).
double combine(double total, double value, bool square) {
  if (square) return total + value;
  return (value > total || value != value) ? value : total;
}

// A block's shared cache folded pairwise, halving the stride down to 1.
double fold(std::span<double> cache, bool square) {
  for (std::size_t stride = cache.size() / 2; stride > 0; stride /= 2) {
    for (std::size_t t = 0; t < stride; ++t) cache[t] = combine(cache[t], cache[t + stride], square);
  }
  return cache[0];
}

// One pass: for each gradient its partials blocks, thread j of the grid folding the
// elements j, j + grid threads, ... from 0, each block folding its threads; then one block
// whose thread i folds the partials i, i + 256, ... from 0, folded in turn. The elements
// enter as |x| / scale, squared in the second pass.
double pass(std::span<const std::span<const double>> gradients, bool square, double scale) {
  std::vector<double> partials;
  std::vector<double> totals;
  for (const std::span<const double> gradient : gradients) {
    const std::uint64_t blocks = global_norm_blocks(gradient.size());
    totals.assign(blocks * kNormThreads, 0.0);
    // A stop request is looked for between pieces: a pass over millions of elements is long work.
    interrupt::checked_blocks(gradient.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t index = begin; index < end; ++index) {
        const double value = std::fabs(gradient[index]) / scale;
        double& total = totals[index % totals.size()];
        total = combine(total, square ? value * value : value, square);
      }
    });
    for (std::size_t block = 0; block < blocks; ++block)
      partials.push_back(fold(std::span(totals).subspan(block * kNormThreads, kNormThreads), square));
  }
  std::array<double, kNormThreads> cache{};
  for (std::size_t index = 0; index < partials.size(); ++index) {
    double& total = cache[index % kNormThreads];
    total = combine(total, partials[index], square);
  }
  return fold(cache, square);
}

}  // namespace

std::uint64_t global_norm_blocks(std::uint64_t n) {
  return std::min(n / kNormThreads + (n % kNormThreads != 0 ? 1 : 0), kMaxNormBlocks);
}

double clip_factor(std::span<const std::span<const double>> gradients, double max_norm) {
  const double peak = pass(gradients, false, 1.0);
  const double scale = std::isfinite(peak) && peak > 0.0 ? peak : 1.0;
  const double norm = scale * std::sqrt(pass(gradients, true, scale));
  if (norm <= max_norm) return 1.0;
  return std::isfinite(norm) ? max_norm / norm : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace morvex::device_optimizer
