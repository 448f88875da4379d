// Matrix operations the evaluator computes itself: stacked solves and Cholesky factors.
// A stack of m x n matrices is row-major with matrix b at elements b*m*n .. (b+1)*m*n - 1.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/interrupt.hpp"
#include "support/parallel.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/host_storage/host_checks.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::eval_detail {

namespace {

// Stack members per thread: about this many operations of the n^3 a factor or a solve
// costs, as for the decompositions.
constexpr std::size_t kParallelWork = std::size_t{1} << 12;

// Solves the n x n system at `a` for the n x k right-hand side at `b` into `x`.
Result<void> solve_system(const double* a, const double* b, std::size_t n, std::size_t k, double* x) {
  const DynamicTensor a_s = MORVEX_TRY(DynamicTensor::make({n, n}, std::vector<double>(a, a + n * n)));
  const DynamicTensor b_s = MORVEX_TRY(DynamicTensor::make({n, k}, std::vector<double>(b, b + n * k)));
  const DynamicTensor solution = MORVEX_TRY(a_s.solve_matrix(b_s));
  const MaybeOwned<double> values = solution.data();
  std::copy(values.begin(), values.end(), x);
  return {};
}

// The lower Cholesky factor of the n x n matrix at `matrix` into `factor` (zeros above
// the diagonal already); with `single` every product, difference and entry is rounded
// to float32.
void cholesky_factor(const double* matrix, std::size_t n, bool single, double* factor) {
  auto rounded = [single](double x) { return single ? static_cast<double>(round_to_f32(x)) : x; };
  for (std::size_t i = 0; i < n; ++i) {
    interrupt::check();
    const double* row_i = factor + i * n;
    for (std::size_t j = 0; j <= i; ++j) {
      // Only the lower triangle of the input is read.
      const double* row_j = factor + j * n;
      double acc = matrix[i * n + j];
      for (std::size_t t = 0; t < j; ++t) acc = rounded(acc - rounded(row_i[t] * row_j[t]));
      double entry;
      if (j < i) {
        entry = acc / row_j[j];
      } else if (acc == 0.0) {
        entry = 0.0;
      } else if (acc < 0.0) {
        // Not positive definite: NaN here and in everything that depends on it.
        entry = std::numeric_limits<double>::quiet_NaN();
      } else {
        entry = std::sqrt(acc);
      }
      factor[i * n + j] = rounded(entry);
    }
  }
}

}  // namespace

Result<DynamicTensor> solve(const DynamicTensor& matrix, const DynamicTensor& rhs) {
  MORVEX_TRY(solve_shape(matrix.shape, rhs.shape));
  const std::size_t rank = matrix.shape.size();
  if (rank == 2) return matrix.solve_matrix(rhs);
  const std::size_t n = matrix.shape[rank - 1];
  const std::size_t k = rhs.shape[rank - 1];
  const std::size_t count = MORVEX_TRY(element_count(std::span(matrix.shape).first(rank - 2)));
  host_detail::assert_consistent(matrix);
  host_detail::assert_consistent(rhs);
  const MaybeOwned<double> a = matrix.data();
  const MaybeOwned<double> b = rhs.data();
  std::vector<double> out(b.size());
  // The systems are independent, each solved by one thread into its own place. The
  // failure of the first system that fails (a singular matrix) ends the node, as when
  // they are solved one after another: a range stops at its first failure, and the
  // failure of the lowest system is kept.
  std::mutex failure_mutex;
  std::optional<std::pair<std::size_t, std::string>> first_failure;
  const auto systems = [&](std::size_t first, std::size_t last) {
    for (std::size_t s = first; s < last; ++s) {
      Result<void> solved = solve_system(a.data() + s * n * n, b.data() + s * n * k, n, k, out.data() + s * n * k);
      if (!solved) {
        const std::lock_guard lock(failure_mutex);
        if (!first_failure || s < first_failure->first) first_failure.emplace(s, std::move(solved).error());
        return;
      }
    }
  };
  parallel::for_ranges(count, parallel::items_per_range(n * n * (n + k), kParallelWork), systems);
  if (first_failure) return fail(std::move(first_failure->second));
  return DynamicTensor::make(rhs.shape, std::move(out));
}

Result<DynamicTensor> cholesky(const DynamicTensor& input) {
  const std::size_t rank = input.shape.size();
  MORVEX_ASSERT(rank >= 2 && input.shape[rank - 1] == input.shape[rank - 2],
                "cholesky expects a stack of square matrices");
  host_detail::assert_consistent(input);
  const std::size_t n = input.shape[rank - 1];
  // A float32 factor rounds every product, difference and entry to float32.
  const bool single = input.dtype == TensorDType::F32;
  const MaybeOwned<double> a = input.data();
  std::vector<double> out(a.size(), 0.0);
  // Each factor is computed by one thread into its own place.
  const std::size_t count = n == 0 ? 0 : out.size() / (n * n);
  parallel::for_ranges(count, parallel::items_per_range(n * n * n, kParallelWork), [&](std::size_t first, std::size_t last) {
    for (std::size_t member = first; member < last; ++member) {
      cholesky_factor(a.data() + member * n * n, n, single, out.data() + member * n * n);
    }
  });
  DynamicTensor value = MORVEX_TRY(DynamicTensor::make(input.shape, std::move(out)));
  return std::move(value).into_dtype(input.dtype);
}

}  // namespace morvex::eval_detail
