// Host dense linear algebra: the values of `Linalg` nodes.
//
// `evaluate` applies one decomposition to every matrix of a stack and keeps the result
// its kind names. The per-matrix routines take row-major float64 values with their
// extents and return new vectors; they keep no state and never fail. Numerical trouble
// is not an error: a non-finite input value, or a Jacobi iteration that reaches its
// sweep limit, gives NaN in every output of that matrix (in the normal shapes), and an
// exact zero pivot gives determinant sign 0 and log-determinant -inf.
//
// Results are reproducible bit for bit: every loop runs in a fixed order, eigenvalues
// ascend and singular values descend (equal values in index order, IEEE total order),
// and eigenvectors, singular-vector pairs and the diagonal of R have fixed signs. The
// Jacobi methods first scale a matrix whose largest magnitude is outside [2^-400, 2^400)
// by a power of two (exactly) and scale the values back.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/kinds/linalg_kind.hpp"

namespace morvex::linalg {

// The value of a `Linalg` node of `kind` over `input` of shape [..., m, n]: a float64
// tensor of `output_shape(kind, input.shape)`. Float32 and bool input is widened once.
// Fails only with the shape and element-count messages.
Result<DynamicTensor> evaluate(LinalgKind kind, const DynamicTensor& input);

struct SignLogDet {
  double sign;     // 1, -1, or +0 for an exact zero pivot
  double log_abs;  // natural log of |det|; -inf for an exact zero pivot
};
struct EighResult {
  std::vector<double> values;   // n eigenvalues, ascending
  std::vector<double> vectors;  // n x n row-major, column j belongs to values[j]
};
struct QrResult {
  std::vector<double> q;  // m x k (m x m when complete), orthonormal columns
  std::vector<double> r;  // k x n, upper triangular, non-negative diagonal
};
struct SvdResult {
  std::vector<double> u;   // m x k (m x m when full), left singular vectors as columns
  std::vector<double> s;   // k singular values, descending
  std::vector<double> vh;  // k x n (n x n when full), right singular vectors as rows
};
// Columns of a matrix, each a vector of the same length.
using Columns = std::vector<std::vector<double>>;
struct HestenesResult {
  std::vector<double> values;  // singular values in output (descending) order
  Columns left;                // W_i / sigma_i, only for sigma_i > 0, in output order
  Columns right;               // the rotated identity columns, all of them, in output order
};

// Sign and log-magnitude of the determinant of an n x n matrix, by LU factorisation
// with partial pivoting (the later row wins equal pivot magnitudes).
SignLogDet slogdet(std::span<const double> a, std::size_t n);

// Symmetric eigendecomposition of the symmetric part (A + A^T) / 2 of an n x n matrix,
// by cyclic two-sided Jacobi sweeps (at most 64). Each eigenvector's largest-magnitude
// entry (the first on a tie) is non-negative.
EighResult eigh(std::span<const double> a, std::size_t n);
// The eigenvalues alone, bit for bit those of `eigh`: the same sweeps without the
// eigenvector updates, which the eigenvalues never read.
std::vector<double> eigh_values(std::span<const double> a, std::size_t n);

// Householder QR of an m x n matrix, reduced (Q m x k) or complete (Q m x m).
QrResult qr(std::span<const double> a, std::size_t m, std::size_t n, bool complete);

// Appends columns to the orthonormal `columns` (each of length `rows`) until there are
// `target` of them, keeping the whole set orthonormal. Requires target <= rows; with no
// given columns it appends e_0, e_1, ...
void complete_basis(Columns& columns, std::size_t rows, std::size_t target);

// Euclidean norm, scaled by the largest magnitude so that it neither overflows nor
// underflows; NaN entries never become the scale (but make the sum NaN).
double scaled_norm(std::span<const double> x);

// One-sided Jacobi iteration (at most 80 sweeps) over the k = min(m, n) working
// columns of length max(m, n); nothing when the sweep limit is reached.
std::optional<HestenesResult> hestenes(Columns working, std::size_t m, std::size_t n);

// Singular value decomposition of an m x n matrix, reduced or full; a wide matrix is
// decomposed through its transpose. Each pair's largest-magnitude U entry (the first on
// a tie) is non-negative.
SvdResult svd(std::span<const double> a, std::size_t m, std::size_t n, bool full);
// The k singular values alone, bit for bit those of `svd`: the same sweeps without the
// right-vector updates and without forming the singular vectors, none of which the
// values read.
std::vector<double> svd_values(std::span<const double> a, std::size_t m, std::size_t n);

// Tangent t of a Jacobi rotation angle from theta = cot(2 angle): the root of
// t^2 + 2 theta t - 1 = 0 of smaller magnitude, so the rotation turns by at most 45
// degrees; 0.5 / theta beyond |theta| > 1e150, where theta^2 would overflow.
double jacobi_tangent(double theta);

}  // namespace morvex::linalg
