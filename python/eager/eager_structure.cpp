// The eager shape, selection and linear-algebra operations: each records its traced
// builder on the evaluation bridge, so shapes, dtypes, weak flags and messages are those
// of a compiled program. The Cholesky factor adds the two checks of its input and its
// factor that the evaluator does not make.
#include <algorithm>
#include <array>
#include <cmath>

#include "python/eager/eager_bridge.hpp"
#include "python/eager/eager_ops.hpp"
#include "python/tensor_trace/layout_ops.hpp"
#include "python/tensor_trace/matrix_ops.hpp"
#include "python/tensor_trace/select_ops.hpp"
#include "python/tensor_trace/unary_ops.hpp"

namespace morvex::py {
namespace {

template <class Op>
Result<PyTensor> on_bridge(const PyTensor& tensor, Op&& op) {
  return evaluate_eager<1>(std::array{&tensor}, std::forward<Op>(op));
}

// The extent n of the square matrices of a float stack [..., n, n]; none for any other
// tensor, whose problem the traced builder reports.
std::optional<std::size_t> square_stack_extent(const PyTensor& tensor) {
  const Shape& shape = tensor.shape;
  if (shape.size() < 2 || shape[shape.size() - 1] != shape[shape.size() - 2] || tensor.dtype == TensorDType::Bool) {
    return std::nullopt;
  }
  return shape.back();
}

// Every matrix equals its transpose within 1e-12 relative to the larger magnitude of
// each pair (at least 1); a NaN difference passes, as the factor's check catches it.
bool symmetric_matrices(std::span<const double> elements, std::size_t n) {
  for (std::size_t base = 0; base < elements.size(); base += n * n) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const double a = elements[base + i * n + j];
        const double b = elements[base + j * n + i];
        const double tolerance = 1e-12 * std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
        if (std::fabs(a - b) > tolerance) return false;
      }
    }
  }
  return true;
}

// Every diagonal element of every factor is greater than 0 (false for NaN).
bool positive_diagonals(std::span<const double> elements, std::size_t n) {
  for (std::size_t base = 0; base < elements.size(); base += n * n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!(elements[base + i * n + i] > 0.0)) return false;
    }
  }
  return true;
}

}  // namespace

Result<PyTensor> try_broadcast_to(const PyTensor& tensor, const Shape& shape) {
  return on_bridge(tensor, [&](const TraceTensor& x) { return broadcast_to_tensor(x, shape); });
}

Result<PyTensor> try_transpose(const PyTensor& tensor, std::optional<std::vector<std::int64_t>> axes) {
  return on_bridge(tensor, [&](const TraceTensor& x) { return transpose_tensor(x, axes); });
}

Result<PyTensor> try_gather(const PyTensor& tensor, std::vector<std::size_t> positions, std::size_t axis) {
  return on_bridge(tensor, [&](const TraceTensor& x) {
    return gather_tensor(x, IndexSequence(std::move(positions)), static_cast<std::int64_t>(axis));
  });
}

Result<PyTensor> try_scatter_add(const PyTensor& base, const PyTensor& updates, std::vector<std::size_t> positions,
                                 std::size_t axis) {
  return evaluate_eager<2>(std::array{&base, &updates}, [&](const TraceTensor& b, const TraceTensor& u) {
    return scatter_add_tensor(b, IndexSequence(std::move(positions)), u, static_cast<std::int64_t>(axis));
  });
}

Result<PyTensor> try_triangular(const PyTensor& tensor, bool lower) {
  return on_bridge(tensor, [&](const TraceTensor& x) { return triangular_tensor(x, lower); });
}

Result<PyTensor> try_cholesky(const PyTensor& tensor) {
  const std::optional<std::size_t> n = square_stack_extent(tensor);
  if (n && !symmetric_matrices(tensor.storage.to_f64().span(), *n)) {
    return fail("cholesky requires a symmetric coefficient matrix");
  }
  PyTensor factor = MORVEX_TRY(on_bridge(tensor, [](const TraceTensor& x) { return cholesky_tensor(x); }));
  if (n && !positive_diagonals(factor.storage.to_f64().span(), *n)) {
    return fail("cholesky requires a positive-definite coefficient matrix");
  }
  return factor;
}

Result<PyTensor> try_linalg(const PyTensor& tensor, std::string_view kind) {
  return on_bridge(tensor, [&](const TraceTensor& x) { return linalg_tensor(x, kind); });
}

}  // namespace morvex::py
