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
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/format.hpp"
#include "support/parallel.hpp"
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
//
// `f` is column-major with `ld` rows per column (n rounded up to the vector width): entry
// (i, k) at k ld + i. Tiles of rows are aligned to the width and run to ld, so they also
// compute rows above the diagonal and padding rows; those entries are never read as part
// of the factor, and no row of the factor depends on them.

// Rows i .. i + R W - 1 of column j: the residuals after every product of the columns
// before j, whose row j is `row_j` (contiguous).
template <class T, class V, int C, int R>
MORVEX_JET_INLINE void column_residuals(const Parts<T, C>& f, const Parts<T, C>& row_j, std::size_t ld,
                                        std::size_t j, std::size_t i) {
  constexpr std::size_t W = kWidth<T, V>;
  Jet<V, C> acc[R];
  for (int r = 0; r < R; ++r) acc[r] = load<V>(f, j * ld + i + r * W);
  for (std::size_t k = 0; k < j; ++k) {
    const Jet<V, C> ljk = splat_jet<V>(load<T>(row_j, k));
    for (int r = 0; r < R; ++r) acc[r] = difference(acc[r], product(load<V>(f, k * ld + i + r * W), ljk));
  }
  for (int r = 0; r < R; ++r) store(f, j * ld + i + r * W, acc[r]);
}

// The factor in place of the input jets of `f` (lower triangle), the diagonal residuals
// S(j, j) into `diagonal`; whether every value of the factor is finite. `row_j` is scratch
// of n jets.
template <class T, class V, int C>
MORVEX_JET_INLINE bool factorise(const Parts<T, C>& f, const Parts<T, C>& diagonal, const Parts<T, C>& row_j,
                                 std::size_t n, std::size_t ld) {
  constexpr std::size_t W = kWidth<T, V>;
  constexpr int R = C == 4 ? 2 : 4;
  for (std::size_t j = 0; j < n; ++j) {
    for (int c = 0; c < C; ++c) {
      for (std::size_t k = 0; k < j; ++k) row_j.part[c][k] = f.part[c][k * ld + j];
    }
    const std::size_t first = j / W * W;
    std::size_t i = first;
    for (; i + R * W <= ld; i += R * W) column_residuals<T, V, C, R>(f, row_j, ld, j, i);
    for (; i < ld; i += W) column_residuals<T, V, C, 1>(f, row_j, ld, j, i);
    // L(j, j) = sqrt(S(j, j)); L(i, j) = S(i, j) / L(j, j) below it.
    const Jet<T, C> residual = load<T>(f, j * ld + j);
    store(diagonal, j, residual);
    const Jet<T, C> root = sqrt_series(0, residual);
    const Jet<V, C> divisor = splat_jet<V>(root);
    for (i = first; i < ld; i += W) store(f, j * ld + i, quotient(load<V>(f, j * ld + i), divisor));
    store(f, j * ld + j, root);
  }
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j; i < n; ++i) {
      if (!std::isfinite(Element<T>::widen(f.part[0][j * ld + i]))) return false;
    }
  }
  return true;
}

// ---- reverse sweep ----------------------------------------------------------------------
//
// Rows of `l` and `bar` are `ld` long. The row updates of a visit (i, j) run over k up to j
// rounded up to the vector width: the entries of row i from j on have been read for the
// last time already (its visits run from the diagonal down), those of row j from j + 1 on
// lie above the diagonal and are never read, and L(j, j) of the cotangent, which the lane k
// = j would change, is put back.

// k below `count`: row_i(k) += m l_i(k), twice (the diagonal visit lands both of its
// updates on row i).
template <class T, class V, int C>
MORVEX_JET_INLINE void diagonal_updates(const Parts<T, C>& row_i, const Parts<T, C>& l_i, std::size_t count,
                                        const Jet<T, C>& m) {
  constexpr std::size_t W = kWidth<T, V>;
  const Jet<V, C> mv = splat_jet<V>(m);
  for (std::size_t k = 0; k < count; k += W) {
    const Jet<V, C> p = product(mv, load<V>(l_i, k));
    store(row_i, k, sum(sum(load<V>(row_i, k), p), p));
  }
}

// k below `count`: row_i(k) += m l_j(k) (the first update of a visit (i, j)).
template <class T, class V, int C>
MORVEX_JET_INLINE void row_update(const Parts<T, C>& row_i, const Parts<T, C>& l_j, std::size_t count,
                                  const Jet<T, C>& m) {
  constexpr std::size_t W = kWidth<T, V>;
  const Jet<V, C> mv = splat_jet<V>(m);
  for (std::size_t k = 0; k < count; k += W) store(row_i, k, sum(load<V>(row_i, k), product(mv, load<V>(l_j, k))));
}

// The updates of the visits (i, j) of a block of R rows i = first + R - 1 down to `first`
// to a column j above the block, with multipliers m[i - first]: each row i takes
// row_i(k) += m_i l_j(k), and row j takes row_j(k) += m_i l_i(k) from every block row in
// that order, for k below `count`. Rows j of the factor and of the cotangent are read
// once for the whole block.
template <class T, class V, int C, std::size_t R>
MORVEX_JET_INLINE void block_updates(const Parts<T, C>& bar, const Parts<T, C>& l, std::size_t ld,
                                     std::size_t first, std::size_t j, const Jet<T, C>* m, std::size_t count) {
  constexpr std::size_t W = kWidth<T, V>;
  Jet<V, C> mv[R];
  for (std::size_t b = 0; b < R; ++b) mv[b] = splat_jet<V>(m[b]);
  const Parts<T, C> row_j = bar.at(j * ld);
  const Parts<T, C> l_j = l.at(j * ld);
  for (std::size_t k = 0; k < count; k += W) {
    const Jet<V, C> ljk = load<V>(l_j, k);
    Jet<V, C> acc = load<V>(row_j, k);
    for (std::size_t b = R; b-- > 0;) {
      const std::size_t at = (first + b) * ld + k;
      store(bar, at, sum(load<V>(bar, at), product(mv[b], ljk)));
      acc = sum(acc, product(mv[b], load<V>(l, at)));
    }
    store(row_j, k, acc);
  }
}

// One visit (i, j) of the reverse sweep up to its row updates: s^ (from the diagonal
// residual on the diagonal; below it, with the update of the cotangent's L(j, j)), stored
// as the result; returns its negation, the multiplier of the row updates.
template <class T, int C>
MORVEX_JET_INLINE Jet<T, C> visit(const Parts<T, C>& l, const Parts<T, C>& diagonal, const Parts<T, C>& bar,
                                  std::size_t n, std::size_t ld, std::size_t i, std::size_t j, int result_part,
                                  T* out) {
  Jet<T, C> s;
  if (j == i) {
    s = product(load<T>(bar, i * ld + i), sqrt_series(1, load<T>(diagonal, i)));
  } else {
    s = quotient(load<T>(bar, i * ld + j), load<T>(l, j * ld + j));
    store(bar, j * ld + j, difference(load<T>(bar, j * ld + j), product(s, load<T>(l, i * ld + j))));
  }
  out[i * n + j] = s.part[result_part];
  return negated(s);
}

// The input's cotangent jets' component `result_part` into `out` (row-major n x n, the
// strict upper triangle left as it is), from the factor `l`, the diagonal residuals and the
// factor's cotangent seeds `bar` (consumed).
//
// The rows go in blocks of B from the bottom, and a block visits column by column from
// its top row leftwards, its rows from the bottom within a column. Every entry of the
// cotangent still takes its updates in the order of the row-by-row sweep: an entry of row
// i takes, before row i's own visits, the updates of the rows below (which have visited
// column i), and those of several rows to one row j above the block come in the order of
// the rows, from the bottom. A block thus reads the rows of the factor and of the
// cotangent above it once, not once per row.
template <class T, class V, int C>
MORVEX_JET_INLINE void reverse_sweep(const Parts<T, C>& l, const Parts<T, C>& diagonal, const Parts<T, C>& bar,
                                     std::size_t n, std::size_t ld, int result_part, T* out) {
  constexpr std::size_t W = kWidth<T, V>;
  constexpr std::size_t B = 4;
  const auto padded = [](std::size_t count) { return (count + W - 1) / W * W; };
  for (std::size_t top = n; top > 0;) {
    const std::size_t first = top > B ? top - B : 0;
    for (std::size_t j = top; j-- > 0;) {
      if (j < first) {
        Jet<T, C> m[B];
        for (std::size_t i = top; i-- > first;) m[i - first] = visit(l, diagonal, bar, n, ld, i, j, result_part, out);
        const Jet<T, C> kept = load<T>(bar, j * ld + j);
        switch (top - first) {
          case 1: block_updates<T, V, C, 1>(bar, l, ld, first, j, m, padded(j)); break;
          case 2: block_updates<T, V, C, 2>(bar, l, ld, first, j, m, padded(j)); break;
          case 3: block_updates<T, V, C, 3>(bar, l, ld, first, j, m, padded(j)); break;
          default: block_updates<T, V, C, B>(bar, l, ld, first, j, m, padded(j)); break;
        }
        store(bar, j * ld + j, kept);
        continue;
      }
      for (std::size_t i = top; i-- > j;) {
        const Jet<T, C> m = visit(l, diagonal, bar, n, ld, i, j, result_part, out);
        const Parts<T, C> row_i = bar.at(i * ld);
        const Parts<T, C> l_i = l.at(i * ld);
        if (j == i) {
          diagonal_updates<T, V, C>(row_i, l_i, padded(i), m);
          continue;
        }
        row_update<T, V, C>(row_i, l.at(j * ld), padded(j), m);
        const Jet<T, C> kept = load<T>(bar, j * ld + j);
        row_update<T, V, C>(bar.at(j * ld), l_i, padded(j), m);
        store(bar, j * ld + j, kept);
      }
    }
    top = first;
  }
}

// ---- one matrix -------------------------------------------------------------------------

// C arrays of `size` elements in one allocation, zero.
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

// Square blocks of this many entries are transposed together, so that the strided side of
// a transposing copy stays in a few cache lines.
constexpr std::size_t kBlock = 16;

// to(i, j) = from(i, j) for j <= i, in blocks: `from` and `to` address entry (i, j) at
// i from_rows + j from_columns and i to_rows + j to_columns.
template <class From, class To, class Convert>
MORVEX_JET_INLINE void copy_lower(const From* from, std::size_t from_rows, std::size_t from_columns, To* to,
                                  std::size_t to_rows, std::size_t to_columns, std::size_t n, const Convert& convert) {
  for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
    for (std::size_t j0 = 0; j0 <= i0; j0 += kBlock) {
      for (std::size_t i = i0; i < std::min(n, i0 + kBlock); ++i) {
        for (std::size_t j = j0; j < std::min(i + 1, j0 + kBlock); ++j) {
          to[i * to_rows + j * to_columns] = convert(from[i * from_rows + j * from_columns]);
        }
      }
    }
  }
}

// The lower triangles of `sources` (row-major float64), rounded to T, as the components
// of `jets`: column-major with `ld` rows per column for the factorisation, or row-major
// with rows of `ld` for cotangent seeds.
template <class T, int C>
MORVEX_JET_INLINE void load_lower(const Parts<T, C>& jets, const double* const (&sources)[C], std::size_t n,
                                  std::size_t ld, bool column_major) {
  const auto narrow = [](double x) { return Element<T>::narrow(x); };
  for (int c = 0; c < C; ++c) {
    copy_lower(sources[c], n, 1, jets.part[c], column_major ? 1 : ld, column_major ? ld : 1, n, narrow);
  }
}

const auto kSame = [](auto x) { return x; };

// Jvp and Mixed: the factorisation of (A, T) or (A, T, U, W) jets, read at component d or h.
template <class T, class V, int C>
MORVEX_JET_INLINE bool forward_kind(const double* const (&matrix)[C], std::size_t n, T* out) {
  const std::size_t ld = (n + kWidth<T, V> - 1) / kWidth<T, V> * kWidth<T, V>;
  JetArrays<T, C> f(ld * n);
  JetArrays<T, C> diagonal(n);
  JetArrays<T, C> row(n);
  load_lower(f.parts, matrix, n, ld, true);
  if (!factorise<T, V, C>(f.parts, diagonal.parts, row.parts, n, ld)) return false;
  copy_lower(f.parts.part[C - 1], 1, ld, out, n, 1, n, kSame);
  return true;
}

// Vjp and VjpJvp: the factorisation of A or (A, T) jets, then the reverse sweep from the
// seeds C or (C, D), read at component v or d.
template <class T, class V, int C>
MORVEX_JET_INLINE bool reverse_kind(const double* const (&matrix)[C], const double* const (&seeds)[C],
                                    std::size_t n, T* out) {
  const std::size_t ld = (n + kWidth<T, V> - 1) / kWidth<T, V> * kWidth<T, V>;
  JetArrays<T, C> f(ld * n);
  JetArrays<T, C> diagonal(n);
  JetArrays<T, C> row(n);
  load_lower(f.parts, matrix, n, ld, true);
  if (!factorise<T, V, C>(f.parts, diagonal.parts, row.parts, n, ld)) return false;
  // The factor row-major, its strict upper triangle zero.
  JetArrays<T, C> l(n * ld);
  for (int c = 0; c < C; ++c) copy_lower(f.parts.part[c], 1, ld, l.parts.part[c], ld, 1, n, kSame);
  JetArrays<T, C> bar(n * ld);
  load_lower(bar.parts, seeds, n, ld, false);
  reverse_sweep<T, V, C>(l.parts, diagonal.parts, bar.parts, n, ld, C - 1, out);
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

// The storage of float64 and float32 results as they are, and of bool lanes as bytes.
template <class T>
HostTensorStorage storage_of(std::vector<T> values) {
  return HostTensorStorage::of(std::move(values));
}
HostTensorStorage storage_of(const std::vector<BoolValue>& values) {
  std::vector<std::uint8_t> bytes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) bytes[i] = to_bool_byte(values[i].value);
  return HostTensorStorage::of(std::move(bytes));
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

// Stack members per thread: about this many of the n^3 operations of one matrix, as for
// the decompositions.
constexpr std::size_t kParallelWork = std::size_t{1} << 12;

template <class T>
Result<DynamicTensor> evaluate_stack(CholeskyAdKind kind, std::span<const DynamicTensor> operands,
                                     std::span<const MaybeOwned<double>> data, std::size_t n,
                                     const Reference& reference, linalg::Isa isa) {
  const DynamicTensor& matrix = operands.front();
  const std::size_t square = n * n;
  const std::size_t count = matrix.size() / square;
  const MatrixEvaluator<T> evaluate_one = evaluator_for<T>(isa);
  std::vector<T> out(matrix.size(), Element<T>::narrow(0.0));
  // The matrices are independent: each is evaluated by one thread into its own place.
  // Those whose factor is not finite are marked and then handed to the reference one
  // after another, in stack order, on the calling thread.
  std::vector<std::uint8_t> declined(count, 0);
  const std::size_t grain = parallel::items_per_range(square * n, kParallelWork);
  parallel::for_ranges(count, grain, [&](std::size_t first, std::size_t last) {
    std::vector<const double*> pointers(operands.size());
    for (std::size_t t = first; t < last; ++t) {
      for (std::size_t o = 0; o < operands.size(); ++o) pointers[o] = data[o].data() + t * square;
      declined[t] = evaluate_one(kind, pointers.data(), n, out.data() + t * square) ? 0 : 1;
    }
  });
  for (std::size_t t = 0; t < count; ++t) {
    if (declined[t] == 0) continue;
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
