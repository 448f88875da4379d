// The Cholesky jet evaluator: the factorisation and the reverse sweep of one matrix in
// jets, written once over a lane type and compiled per instruction set, and the driver
// over stacks with its fallbacks.
//
// One matrix, n x n, the jets stored as separate arrays per component (a column-major
// working copy for the factorisation, row-major copies for the reverse sweep):
//
//   factorisation: for i, for j <= i: s = A(i, j) jet; s = s - L(i, k) L(j, k) for k from
//     0 to j - 1; S(i, j) = s; L(i, i) = sqrt(s), L(i, j) = s / L(j, j).
//   reverse sweep (Vjp, VjpJvp), Lb the factor's cotangent jets, Ab the input's: for i
//     from n - 1 down, for j from i down: s^ = Lb(i, i) sqrt'(S(i, i)) on the diagonal,
//     else s^ = Lb(i, j) / L(j, j) and Lb(j, j) = Lb(j, j) - s^ L(i, j); Ab(i, j) = s^;
//     then for k below j: Lb(i, k) += (-s^) L(j, k), then Lb(j, k) += (-s^) L(i, k).
//
// Every entry sees exactly that sequence of operations; the loops only visit entries in
// another order where nothing depends on it. The factorisation runs column by column,
// all rows of a column at once: each row's residual takes its products in ascending k,
// vector lanes holding different rows. The reverse sweep updates rows of Lb along k with
// the lanes holding different k.
#include <algorithm>
#include <cstring>
#include <vector>

#include "support/format.hpp"
#include "tensor_ir/cholesky/cholesky.hpp"
#include "tensor_ir/cholesky/jet.hpp"

namespace morvex::cholesky {

namespace {

// ---- lanes ------------------------------------------------------------------------------

template <class T, std::size_t Bytes>
struct VectorOf {
  typedef T type __attribute__((vector_size(Bytes)));
};

template <class T, class V>
constexpr std::size_t kWidth = sizeof(V) / sizeof(T);

// A jet's components in every lane. (Vectors pass by reference: a vector return value
// would have another calling convention in each instruction set.)
template <class V, class T, int C>
MORVEX_JET_INLINE Jet<V, C> splat_jet(const Jet<T, C>& jet) {
  Jet<V, C> out;
  for (int c = 0; c < C; ++c) {
    if constexpr (std::is_same_v<V, T>) {
      out.part[c] = jet.part[c];
    } else {
      for (std::size_t l = 0; l < kWidth<T, V>; ++l) out.part[c][l] = jet.part[c];
    }
  }
  return out;
}

// The C component arrays of a matrix of jets (or of a row of one).
template <class T, int C>
struct Parts {
  T* part[C];

  Parts at(std::size_t offset) const {
    Parts out;
    for (int c = 0; c < C; ++c) out.part[c] = part[c] + offset;
    return out;
  }
};

// The V lanes of jets starting at element `at` of every component.
template <class V, class T, int C>
MORVEX_JET_INLINE Jet<V, C> load(const Parts<T, C>& parts, std::size_t at) {
  Jet<V, C> jet;
  for (int c = 0; c < C; ++c) std::memcpy(&jet.part[c], parts.part[c] + at, sizeof(V));
  return jet;
}

template <class V, class T, int C>
MORVEX_JET_INLINE void store(const Parts<T, C>& parts, std::size_t at, const Jet<V, C>& jet) {
  for (int c = 0; c < C; ++c) std::memcpy(parts.part[c] + at, &jet.part[c], sizeof(V));
}

// ---- factorisation ----------------------------------------------------------------------

// Rows i .. i + R W - 1 of column j: the residuals after every product of the columns
// before j. `f` is column-major: entry (i, k) at k n + i.
template <class T, class V, int C, int R>
MORVEX_JET_INLINE void column_residuals(const Parts<T, C>& f, std::size_t n, std::size_t j, std::size_t i) {
  constexpr std::size_t W = kWidth<T, V>;
  Jet<V, C> acc[R];
  for (int r = 0; r < R; ++r) acc[r] = load<V>(f, j * n + i + r * W);
  for (std::size_t k = 0; k < j; ++k) {
    const Jet<V, C> ljk = splat_jet<V>(load<T>(f, k * n + j));
    for (int r = 0; r < R; ++r) acc[r] = difference(acc[r], product(load<V>(f, k * n + i + r * W), ljk));
  }
  for (int r = 0; r < R; ++r) store(f, j * n + i + r * W, acc[r]);
}

// Column j's entries below the diagonal divided by L(j, j).
template <class T, class V, int C>
MORVEX_JET_INLINE void divide_column(const Parts<T, C>& f, std::size_t n, std::size_t j, const Jet<T, C>& pivot) {
  constexpr std::size_t W = kWidth<T, V>;
  const Jet<V, C> divisor = splat_jet<V>(pivot);
  std::size_t i = j + 1;
  for (; i + W <= n; i += W) store(f, j * n + i, quotient(load<V>(f, j * n + i), divisor));
  for (; i < n; ++i) store(f, j * n + i, quotient(load<T>(f, j * n + i), pivot));
}

// The factor in place of the input jets of `f` (column-major, lower triangle), the
// diagonal residuals S(j, j) into `diagonal`; whether every value of the factor is finite.
template <class T, class V, int C>
MORVEX_JET_INLINE bool factorise(const Parts<T, C>& f, const Parts<T, C>& diagonal, std::size_t n) {
  constexpr std::size_t W = kWidth<T, V>;
  constexpr int R = C == 4 ? 2 : 4;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t i = j;
    for (; i + R * W <= n; i += R * W) column_residuals<T, V, C, R>(f, n, j, i);
    for (; i + W <= n; i += W) column_residuals<T, V, C, 1>(f, n, j, i);
    for (; i < n; ++i) column_residuals<T, T, C, 1>(f, n, j, i);
    const Jet<T, C> residual = load<T>(f, j * n + j);
    store(diagonal, j, residual);
    const Jet<T, C> root = sqrt_series(0, residual);
    store(f, j * n + j, root);
    divide_column<T, V, C>(f, n, j, root);
  }
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j; i < n; ++i) {
      if (!std::isfinite(Element<T>::widen(f.part[0][j * n + i]))) return false;
    }
  }
  return true;
}

// ---- reverse sweep ----------------------------------------------------------------------

// k below `count`: row_i(k) += m l_i(k), twice (the diagonal visit lands both of its
// updates on row i).
template <class T, class V, int C>
MORVEX_JET_INLINE void diagonal_updates(const Parts<T, C>& row_i, const Parts<T, C>& l_i, std::size_t count,
                                        const Jet<T, C>& m) {
  constexpr std::size_t W = kWidth<T, V>;
  const Jet<V, C> mv = splat_jet<V>(m);
  std::size_t k = 0;
  for (; k + W <= count; k += W) {
    const Jet<V, C> p = product(mv, load<V>(l_i, k));
    store(row_i, k, sum(sum(load<V>(row_i, k), p), p));
  }
  for (; k < count; ++k) {
    const Jet<T, C> p = product(m, load<T>(l_i, k));
    store(row_i, k, sum(sum(load<T>(row_i, k), p), p));
  }
}

// k below `count`: row_i(k) += m l_j(k), and row_j(k) += m l_i(k).
template <class T, class V, int C>
MORVEX_JET_INLINE void pair_updates(const Parts<T, C>& row_i, const Parts<T, C>& l_j, const Parts<T, C>& row_j,
                                    const Parts<T, C>& l_i, std::size_t count, const Jet<T, C>& m) {
  constexpr std::size_t W = kWidth<T, V>;
  const Jet<V, C> mv = splat_jet<V>(m);
  std::size_t k = 0;
  for (; k + W <= count; k += W) {
    store(row_i, k, sum(load<V>(row_i, k), product(mv, load<V>(l_j, k))));
    store(row_j, k, sum(load<V>(row_j, k), product(mv, load<V>(l_i, k))));
  }
  for (; k < count; ++k) {
    store(row_i, k, sum(load<T>(row_i, k), product(m, load<T>(l_j, k))));
    store(row_j, k, sum(load<T>(row_j, k), product(m, load<T>(l_i, k))));
  }
}

// The input's cotangent jets' component `result_part` into `out` (row-major, the strict
// upper triangle left as it is), from the factor `l` (row-major), the diagonal residuals
// and the factor's cotangent seeds `bar` (row-major, consumed).
template <class T, class V, int C>
MORVEX_JET_INLINE void reverse_sweep(const Parts<T, C>& l, const Parts<T, C>& diagonal, const Parts<T, C>& bar,
                                     std::size_t n, int result_part, T* out) {
  for (std::size_t i = n; i-- > 0;) {
    const Parts<T, C> row_i = bar.at(i * n);
    const Parts<T, C> l_i = l.at(i * n);
    for (std::size_t j = i + 1; j-- > 0;) {
      Jet<T, C> s;
      if (j == i) {
        s = product(load<T>(bar, i * n + i), sqrt_series(1, load<T>(diagonal, i)));
      } else {
        s = quotient(load<T>(bar, i * n + j), load<T>(l, j * n + j));
        store(bar, j * n + j, difference(load<T>(bar, j * n + j), product(s, load<T>(l, i * n + j))));
      }
      out[i * n + j] = s.part[result_part];
      const Jet<T, C> m = negated(s);
      if (j == i) {
        diagonal_updates<T, V, C>(row_i, l_i, i, m);
      } else {
        pair_updates<T, V, C>(row_i, l.at(j * n), bar.at(j * n), l_i, j, m);
      }
    }
  }
}

// ---- one matrix -------------------------------------------------------------------------

// C arrays of `size` elements in one allocation.
template <class T, int C>
struct JetArrays {
  std::vector<T> storage;
  Parts<T, C> parts;

  explicit JetArrays(std::size_t size) : storage(C * size, T{}) {
    for (int c = 0; c < C; ++c) parts.part[c] = storage.data() + c * size;
  }
  JetArrays(const JetArrays&) = delete;
  JetArrays& operator=(const JetArrays&) = delete;
};

// The lower triangles of `sources` (row-major float64), rounded to T, as the components
// of `jets`: column-major for the factorisation, row-major for cotangent seeds.
template <class T, int C>
MORVEX_JET_INLINE void load_lower(JetArrays<T, C>& jets, const double* const (&sources)[C], std::size_t n,
                                  bool column_major) {
  for (int c = 0; c < C; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        const T value = Element<T>::narrow(sources[c][i * n + j]);
        jets.parts.part[c][column_major ? j * n + i : i * n + j] = value;
      }
    }
  }
}

// Component `result_part` of the factor (column-major) as a row-major lower triangle.
template <class T, int C>
MORVEX_JET_INLINE void read_factor(const JetArrays<T, C>& f, int result_part, std::size_t n, T* out) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) out[i * n + j] = f.parts.part[result_part][j * n + i];
  }
}

// Jvp and Mixed: the factorisation of (A, T) or (A, T, U, W) jets, read at component d or h.
template <class T, class V, int C>
MORVEX_JET_INLINE bool forward_kind(const double* const (&matrix)[C], std::size_t n, T* out) {
  JetArrays<T, C> f(n * n);
  JetArrays<T, C> diagonal(n);
  load_lower(f, matrix, n, true);
  if (!factorise<T, V, C>(f.parts, diagonal.parts, n)) return false;
  read_factor(f, C - 1, n, out);
  return true;
}

// Vjp and VjpJvp: the factorisation of A or (A, T) jets, then the reverse sweep from the
// seeds C or (C, D), read at component v or d.
template <class T, class V, int C>
MORVEX_JET_INLINE bool reverse_kind(const double* const (&matrix)[C], const double* const (&seeds)[C],
                                    std::size_t n, T* out) {
  JetArrays<T, C> f(n * n);
  JetArrays<T, C> diagonal(n);
  load_lower(f, matrix, n, true);
  if (!factorise<T, V, C>(f.parts, diagonal.parts, n)) return false;
  JetArrays<T, C> l(n * n);
  for (int c = 0; c < C; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) l.parts.part[c][i * n + j] = f.parts.part[c][j * n + i];
    }
  }
  JetArrays<T, C> bar(n * n);
  load_lower(bar, seeds, n, false);
  reverse_sweep<T, V, C>(l.parts, diagonal.parts, bar.parts, n, C - 1, out);
  return true;
}

// One matrix of a node of `kind`: `operands` point at its n x n float64 values, one per
// operand; `out` (n x n, zero) receives the result. False when the factor's value is not
// finite: the matrix goes to the reference.
template <class T, class V>
MORVEX_JET_INLINE bool evaluate_matrix(CholeskyAdKind kind, const double* const* operands, std::size_t n, T* out) {
  switch (kind) {
    case CholeskyAdKind::Jvp: {
      const double* const matrix[2] = {operands[0], operands[1]};
      return forward_kind<T, V, 2>(matrix, n, out);
    }
    case CholeskyAdKind::Mixed: {
      const double* const matrix[4] = {operands[0], operands[1], operands[2], operands[3]};
      return forward_kind<T, V, 4>(matrix, n, out);
    }
    case CholeskyAdKind::Vjp: {
      const double* const matrix[1] = {operands[0]};
      const double* const seeds[1] = {operands[1]};
      return reverse_kind<T, V, 1>(matrix, seeds, n, out);
    }
    case CholeskyAdKind::VjpJvp: {
      const double* const matrix[2] = {operands[0], operands[1]};
      const double* const seeds[2] = {operands[2], operands[3]};
      return reverse_kind<T, V, 2>(matrix, seeds, n, out);
    }
  }
  MORVEX_UNREACHABLE("unknown Cholesky derivative kind");
}

template <class T>
using MatrixEvaluator = bool (*)(CholeskyAdKind kind, const double* const* operands, std::size_t n, T* out);

// One evaluator per element type and instruction set, each compiled for its own vector
// width (16-byte vectors are what every x86-64 processor has).
#define MORVEX_CHOLESKY_VARIANT(suffix, bytes, attribute)                                                     \
  attribute bool evaluate_f64_##suffix(CholeskyAdKind kind, const double* const* operands, std::size_t n,     \
                                       double* out) {                                                         \
    return evaluate_matrix<double, VectorOf<double, bytes>::type>(kind, operands, n, out);                    \
  }                                                                                                           \
  attribute bool evaluate_f32_##suffix(CholeskyAdKind kind, const double* const* operands, std::size_t n,     \
                                       float* out) {                                                          \
    return evaluate_matrix<float, VectorOf<float, bytes>::type>(kind, operands, n, out);                      \
  }

MORVEX_CHOLESKY_VARIANT(portable, 16, )
MORVEX_CHOLESKY_VARIANT(avx2, 32, __attribute__((target("avx2"))))
MORVEX_CHOLESKY_VARIANT(avx512, 64, __attribute__((target("avx512f"))))

#undef MORVEX_CHOLESKY_VARIANT

// A bool working dtype rounds every operation on its own; it has no vector form.
bool evaluate_bool(CholeskyAdKind kind, const double* const* operands, std::size_t n, BoolValue* out) {
  return evaluate_matrix<BoolValue, BoolValue>(kind, operands, n, out);
}

template <class T>
MatrixEvaluator<T> evaluator_for(linalg::Isa isa);

template <>
MatrixEvaluator<double> evaluator_for<double>(linalg::Isa isa) {
  switch (isa) {
    case linalg::Isa::Portable: return evaluate_f64_portable;
    case linalg::Isa::Avx2: return evaluate_f64_avx2;
    case linalg::Isa::Avx512: return evaluate_f64_avx512;
  }
  MORVEX_UNREACHABLE("unknown instruction set");
}

template <>
MatrixEvaluator<float> evaluator_for<float>(linalg::Isa isa) {
  switch (isa) {
    case linalg::Isa::Portable: return evaluate_f32_portable;
    case linalg::Isa::Avx2: return evaluate_f32_avx2;
    case linalg::Isa::Avx512: return evaluate_f32_avx512;
  }
  MORVEX_UNREACHABLE("unknown instruction set");
}

template <>
MatrixEvaluator<BoolValue> evaluator_for<BoolValue>(linalg::Isa) {
  return evaluate_bool;
}

// ---- the driver -------------------------------------------------------------------------

HostTensorStorage storage_of(std::vector<double> values) {
  return HostTensorStorage::from_f64(std::move(values), TensorDType::F64);
}
HostTensorStorage storage_of(std::vector<float> values) {
  return HostTensorStorage::from_f32(std::move(values), TensorDType::F32);
}
HostTensorStorage storage_of(const std::vector<BoolValue>& values) {
  std::vector<std::uint8_t> bytes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) bytes[i] = to_bool_byte(values[i].value);
  return HostTensorStorage::from_bool_bytes(std::move(bytes));
}

// Matrix t of every operand, each a new [n, n] tensor of the operand's own dtype.
Result<std::vector<DynamicTensor>> matrix_operands(std::span<const DynamicTensor> operands,
                                                   std::span<const MaybeOwned<double>> data, std::size_t t,
                                                   std::size_t n) {
  std::vector<DynamicTensor> matrices;
  matrices.reserve(operands.size());
  for (std::size_t o = 0; o < operands.size(); ++o) {
    const double* first = data[o].data() + t * n * n;
    DynamicTensor matrix = MORVEX_TRY(DynamicTensor::make({n, n}, std::vector<double>(first, first + n * n)));
    matrices.push_back(std::move(matrix).into_dtype(operands[o].dtype));
  }
  return matrices;
}

template <class T>
Result<DynamicTensor> evaluate_stack(CholeskyAdKind kind, std::span<const DynamicTensor> operands,
                                     std::span<const MaybeOwned<double>> data, std::size_t n,
                                     const Reference& reference, linalg::Isa isa) {
  const DynamicTensor& matrix = operands.front();
  const std::size_t square = n * n;
  const std::size_t count = matrix.size() / square;
  const MatrixEvaluator<T> evaluate_one = evaluator_for<T>(isa);
  std::vector<T> out(matrix.size(), Element<T>::narrow(0.0));
  std::vector<const double*> pointers(operands.size());
  for (std::size_t t = 0; t < count; ++t) {
    for (std::size_t o = 0; o < operands.size(); ++o) pointers[o] = data[o].data() + t * square;
    if (evaluate_one(kind, pointers.data(), n, out.data() + t * square)) continue;
    // A factor that is not finite: this matrix alone through the reference.
    if (matrix.shape.size() == 2) return reference(kind, operands);
    const std::vector<DynamicTensor> matrices = MORVEX_TRY(matrix_operands(operands, data, t, n));
    const DynamicTensor value = MORVEX_TRY(reference(kind, matrices));
    MORVEX_ASSERT(value.size() == square, "the reference gives one matrix for one matrix");
    for (std::size_t e = 0; e < square; ++e) out[t * square + e] = Element<T>::narrow(value.storage.at(e));
  }
  return DynamicTensor::from_storage(matrix.shape, storage_of(std::move(out)));
}

}  // namespace

Result<DynamicTensor> evaluate_with_rules(CholeskyAdKind kind, std::span<const DynamicTensor> operands,
                                          const Reference& reference, linalg::Isa isa) {
  MORVEX_ASSERT(kind_is_listed(kind), "Cholesky derivative kind outside its list");
  MORVEX_ASSERT(operands.size() >= cholesky_ad_arity(kind),
                format("a {} Cholesky derivative reads {} operands, got {}", kind_name(kind),
                       cholesky_ad_arity(kind), operands.size()));
  const DynamicTensor& matrix = operands.front();
  const std::size_t rank = matrix.shape.size();
  MORVEX_ASSERT(rank >= 2, "a Cholesky derivative reads a stack of matrices");
  const std::size_t n = matrix.shape[rank - 1];
  MORVEX_ASSERT(n > 0 && matrix.shape[rank - 2] == n, "a Cholesky derivative reads square matrices");

  std::vector<MaybeOwned<double>> data;
  data.reserve(operands.size());
  for (const DynamicTensor& operand : operands) {
    data.push_back(operand.data());
    MORVEX_ASSERT(data.back().size() == matrix.size() && matrix.size() % (n * n) == 0,
                  "Cholesky derivative operands hold one stack of n x n matrices each");
  }
  for (const MaybeOwned<double>& values : data) {
    for (const double x : values) {
      if (!std::isfinite(x)) return reference(kind, operands);
    }
  }
  switch (matrix.dtype) {
    case TensorDType::F64: return evaluate_stack<double>(kind, operands, data, n, reference, isa);
    case TensorDType::F32: return evaluate_stack<float>(kind, operands, data, n, reference, isa);
    case TensorDType::Bool: return evaluate_stack<BoolValue>(kind, operands, data, n, reference, isa);
  }
  MORVEX_UNREACHABLE("unknown dtype");
}

Result<DynamicTensor> evaluate_with_rules(CholeskyAdKind kind, std::span<const DynamicTensor> operands,
                                          const Reference& reference) {
  return evaluate_with_rules(kind, operands, reference, linalg::best_isa());
}

}  // namespace morvex::cholesky
