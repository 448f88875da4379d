// Matrix operations the evaluator computes itself: stacked solves and Cholesky factors.
// A stack of m x n matrices is row-major with matrix b at elements b*m*n .. (b+1)*m*n - 1.
#include <cmath>
#include <limits>

#include "support/interrupt.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/host_storage/host_checks.hpp"
#include "tensor_ir/shape.hpp"

namespace morvex::eval_detail {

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
  std::vector<double> out;
  out.reserve(b.size());
  // One system after another; the first failure (a singular matrix) ends the node.
  for (std::size_t s = 0; s < count; ++s) {
    const double* a_block = a.data() + s * n * n;
    const double* b_block = b.data() + s * n * k;
    const DynamicTensor a_s = MORVEX_TRY(DynamicTensor::make({n, n}, std::vector<double>(a_block, a_block + n * n)));
    const DynamicTensor b_s = MORVEX_TRY(DynamicTensor::make({n, k}, std::vector<double>(b_block, b_block + n * k)));
    const DynamicTensor x = MORVEX_TRY(a_s.solve_matrix(b_s));
    const MaybeOwned<double> solution = x.data();
    out.insert(out.end(), solution.begin(), solution.end());
  }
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
  auto rounded = [single](double x) { return single ? static_cast<double>(round_to_f32(x)) : x; };
  const MaybeOwned<double> a = input.data();
  std::vector<double> out(a.size(), 0.0);
  for (std::size_t base = 0; base < out.size(); base += n * n) {
    const double* matrix = a.data() + base;
    double* factor = out.data() + base;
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
  DynamicTensor value = MORVEX_TRY(DynamicTensor::make(input.shape, std::move(out)));
  return std::move(value).into_dtype(input.dtype);
}

}  // namespace morvex::eval_detail
