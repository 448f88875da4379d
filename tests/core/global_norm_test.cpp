// The host clip factor of the global gradient norm against hand-computed values: exact
// factors where the arithmetic is exact, the bound itself kept (1.0, not max_norm / norm),
// elements whose plain squares overflow or underflow, non-finite elements, and gradients
// spread over more partials blocks than one block has threads.
#include "tensor_ir/optimizer/global_norm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace morvex::device_optimizer {
namespace global_norm_test_local {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double factor_of(const std::vector<std::vector<double>>& gradients, double max_norm) {
  std::vector<std::span<const double>> spans(gradients.begin(), gradients.end());
  return clip_factor(spans, max_norm);
}

TEST(GlobalNormClip, FactorsAgainstHandComputedNorms) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> gradients;
    double max_norm;
    double factor;
    double tolerance;  // relative; 0 for the exact value
  };
  const Case cases[] = {
      {"no gradients", {}, 1.0, 1.0, 0},
      {"all zero", {{0.0, -0.0}, {0.0}}, 1.0, 1.0, 0},
      {"below the bound", {{0.3}, {-0.4}}, 1.0, 1.0, 0},
      {"at the bound", {{3.0, 0.0}, {-4.0}}, 5.0, 1.0, 0},
      {"above the bound", {{3.0, 0.0}, {-4.0}}, 2.5, 0.5, 0},
      // Plain squares of 1e300 overflow to infinity; divided by the peak first they do not.
      {"elements near 1e300", {{1e300}, {-1e300, 0.0}}, 1.0, 1e-300 / std::sqrt(2.0), 1e-15},
      {"elements near the largest double", {{1.2e308, -1.2e308}}, 1.0, 1.0 / (1.2e308 * std::sqrt(2.0)), 1e-15},
      // Finite elements whose norm itself exceeds the largest double.
      {"a norm beyond the largest double", {{1.7e308, -1.7e308}}, 1.0, kNaN, 0},
      // Plain squares of 3e-200 and 4e-200 underflow to zero, which would keep them unclipped.
      {"tiny elements", {{3e-200}, {4e-200}}, 1e-200, 0.2, 1e-15},
      {"a NaN element", {{1.0, kNaN}, {2.0}}, 1.0, kNaN, 0},
      {"an infinite element", {{1.0}, {-kInf, 2.0}}, 1.0, kNaN, 0},
      {"infinity and NaN", {{kInf}, {kNaN}}, 1.0, kNaN, 0},
  };
  for (const Case& c : cases) {
    const double found = factor_of(c.gradients, c.max_norm);
    if (std::isnan(c.factor)) {
      EXPECT_TRUE(std::isnan(found)) << c.name << ": " << found;
    } else if (c.tolerance == 0) {
      EXPECT_EQ(found, c.factor) << c.name;
    } else {
      EXPECT_NEAR(found, c.factor, c.tolerance * c.factor) << c.name;
    }
  }
}

// 70000 elements of 0.5 (274 blocks' worth, striding over the 256 blocks it gets) and a
// late gradient holding the largest element, 300.
TEST(GlobalNormClip, GradientsOverMoreBlocksThanThreads) {
  const std::vector<std::vector<double>> gradients{std::vector<double>(70000, 0.5), {0.0, 300.0}};
  const double norm = std::sqrt(70000 * 0.25 + 300.0 * 300.0);
  EXPECT_NEAR(factor_of(gradients, 1.0), 1.0 / norm, 1e-15 / norm);
  EXPECT_EQ(factor_of(gradients, norm * 1.01), 1.0);
}

}  // namespace global_norm_test_local
}  // namespace morvex::device_optimizer
