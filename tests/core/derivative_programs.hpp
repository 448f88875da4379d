// The shared table of programs for derivative tests, and the finite-difference oracle.
//
// Each program is a small graph over named float64 inputs sampled from a range where it is
// smooth (away from kinks, ties, poles and branch switches), together with the step and
// tolerance its central differences need. Together the programs use every operation that
// has a derivative rule, with broadcasting, reductions, shape operations and repeated
// positions. The oracle is float64 central differences of <cotangent, f(x)> through the
// compiled source program, independent of any derivative code.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "eval_checks.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::derivative_test {

using namespace eval_test;

// One named float64 input of a program; `name` keys both the graph input and its sampled value in
// `TensorInputs`, and an empty shape such as `{}` makes it a scalar.
struct ProgramInput {
  std::string name;
  Shape shape;
  double low = -1.0;  // samples are uniform in [low, high)
  double high = 1.0;
};

using ProgramInputs = const std::vector<NodeId>&;

// Filled by aggregate initialization in member order (name, inputs, build, step, tolerance,
// analytic_tolerance), so a program written with three braces keeps step 1e-6, tolerance 1e-6 and
// analytic_tolerance 1e-12, and one with six values sets all of them.
struct DerivativeProgram {
  std::string name;
  // Their order is the order of the ids handed to `build`, of the samples drawn in `build_program`
  // and of the gradients returned by `central_differences`.
  std::vector<ProgramInput> inputs;
  // Appends the program to a graph whose float64 inputs are `inputs` (ids in order) and
  // returns its output.
  std::function<Result<NodeId>(TensorIr&, ProgramInputs)> build;
  double step = 1e-6;  // finite-difference step, relative to max(1, |x|)
  // Bound for comparing a derivative with finite differences; `expect_close` scales a bound like
  // this by (1 + |expected|).
  double tolerance = 1e-6;
  // Between two derivatives computed by the transforms, which differ by rounding only.
  double analytic_tolerance = 1e-12;
};

// ---- sampling -----------------------------------------------------------------------------

// splitmix64: a fixed, platform-independent stream.
class Sampler {
 public:
  // A given seed always yields the same sequence, so every program sees the same samples on every
  // run and platform.
  explicit Sampler(std::uint64_t seed) : state_(seed) {}
  // Each call advances the state by a fixed increment and scrambles the result, so successive
  // calls give distinct values in [low, high).
  double uniform(double low, double high) {
    state_ += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The top 53 bits of z times 2^-53 give a fraction in [0, 1) that a double holds exactly,
    // which is then stretched onto [low, high).
    return low + (high - low) * static_cast<double>(z >> 11) * 0x1.0p-53;
  }
  // Draws `count` successive samples, so the order of calls matters: one sampler fills all inputs
  // in turn, and putting a new input before another changes the later input's values.
  std::vector<double> values(std::size_t count, double low, double high) {
    std::vector<double> out(count);
    for (double& x : out) x = uniform(low, high);
    return out;
  }

 private:
  // The only state; it is advanced by `uniform` and never reset.
  std::uint64_t state_;
};

// Hashes the text byte by byte into a 64-bit seed, so each program name, or name plus suffix, gets
// its own fixed stream, and renaming a program changes its samples.
inline std::uint64_t seed_of(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// ---- the programs -----------------------------------------------------------------------

// A constant matrix of `diagonal` on the diagonal and 0 elsewhere, to keep solves well
// conditioned.
inline NodeId diagonal_constant(TensorIr& g, std::size_t n, double diagonal) {
  // Row-major n by n, so element (i, i) sits at index i * n + i; for n = 3 that is indices 0, 4
  // and 8.
  std::vector<double> values(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) values[i * n + i] = diagonal;
  // The dereference assumes `make` succeeds, which holds because exactly n * n values are given
  // for shape {n, n}.
  return g.constant(*DynamicTensor::make({n, n}, std::move(values)), false);
}

// Wraps the positions in a shared immutable sequence; repeats are allowed and are what the gather
// and scatter programs test.
inline IndexList positions(std::vector<std::size_t> values) {
  return std::make_shared<const IndexSequence>(std::move(values));
}

// The domain each unary kind is smooth on.
struct UnaryDomain {
  // The kind is paired with the half-open range [low, high) its input `x` is sampled from.
  UnaryMathKind kind;
  double low, high;
};

// Each range avoids the points where its kind is undefined or has a kink: Log stays positive,
// Arccosh above 1, Arcsin and Arctanh inside (-1, 1), Tan inside (-pi/2, pi/2). Floor and Ceil
// sample [1.1, 1.9) and Round [1.1, 1.4) so that no step of about 2e-6 crosses an integer or the
// rounding point 1.5, and their derivative is zero throughout.
inline std::vector<UnaryDomain> unary_domains() {
  using K = UnaryMathKind;
  return {
      {K::Exp, -1.0, 1.0},    {K::Log, 0.5, 2.0},      {K::Log1p, -0.5, 1.0},  {K::Expm1, -1.0, 1.0},
      {K::Erf, -1.5, 1.5},    {K::Erfc, -1.5, 1.5},    {K::Sin, -2.0, 2.0},    {K::Cos, -2.0, 2.0},
      {K::Tanh, -2.0, 2.0},   {K::Tan, -1.0, 1.0},     {K::Arcsin, -0.9, 0.9}, {K::Arccos, -0.9, 0.9},
      {K::Arctan, -2.0, 2.0}, {K::Sinh, -2.0, 2.0},    {K::Cosh, -2.0, 2.0},   {K::Arcsinh, -3.0, 3.0},
      {K::Arccosh, 1.5, 3.0}, {K::Arctanh, -0.9, 0.9}, {K::Log2, 0.5, 2.0},    {K::Log10, 0.5, 2.0},
      {K::Cbrt, 0.5, 2.0},    {K::Floor, 1.1, 1.9},    {K::Ceil, 1.1, 1.9},    {K::Round, 1.1, 1.4},
  };
}

// A constant [rows, cols] matrix with `diagonal` down its main diagonal and 0 elsewhere:
// added to small samples it keeps eigenvalues, singular values and the pivots of QR and
// Cholesky apart from each other and from zero.
inline NodeId diagonal_constant(TensorIr& g, std::size_t rows, std::size_t cols, const std::vector<double>& diagonal) {
  // `diagonal.size()` must not exceed min(rows, cols); for a 2 by 4 matrix with {2, 2} it writes
  // indices 0 and 5.
  std::vector<double> values(rows * cols, 0.0);
  for (std::size_t i = 0; i < diagonal.size(); ++i) values[i * cols + i] = diagonal[i];
  return g.constant(*DynamicTensor::make({rows, cols}, std::move(values)), false);
}

// The decompositions and the Cholesky factor, each over matrices with separated spectra.
// Eigenvectors and singular vectors are fixed only up to the sign of each vector (or
// pair), so those programs read them through sign-free products: V diag(c) V^T with
// distinct weights c, or the reconstruction U diag(S) Vh.
inline std::vector<DerivativeProgram> decomposition_programs() {
  using G = TensorIr&;
  using In = ProgramInputs;
  // x + diag(spread), x sampled small: a matrix with well separated values.
  const auto spread = [](G g, NodeId x, std::size_t rows, std::size_t cols, std::vector<double> diagonal) {
    // The constant is 2-D, so for a stacked x such as [2, 3, 3] the add broadcasts it onto each
    // matrix of the stack.
    return g.add(x, diagonal_constant(g, rows, cols, diagonal));
  };
  // V diag(weights) V^T for the columns of v (transposed first with `rows`).
  const auto weighted_gram = [](G g, NodeId v, std::vector<double> weights, bool rows) -> Result<NodeId> {
    // k must equal the number of columns, after the optional transpose, so that each vector gets
    // its own weight.
    const std::size_t k = weights.size();
    // With `rows` set, the rows of v (as for Vh) become the columns that are weighted.
    const NodeId columns = rows ? MORVEX_TRY(g.matrix_transpose(v)) : v;
    // A [1, k] row that the mul broadcasts over every row, scaling column j by weights[j].
    const NodeId w = g.constant(*DynamicTensor::make({1, k}, std::move(weights)), false);
    // (V diag(w)) V^T is the sum over j of w_j v_j v_j^T; each term is unchanged when v_j flips
    // sign, and distinct weights such as {1, -2, 3} keep the vectors from mixing into one sum.
    return g.matmul(MORVEX_TRY(g.mul(columns, w)), MORVEX_TRY(g.matrix_transpose(columns)));
  };
  // Takes a Result so that `spread`'s output can be passed in directly; an error from it returns
  // before `linalg` is built.
  const auto linalg_of = [](G g, Result<NodeId> x, LinalgKind kind) -> Result<NodeId> {
    return g.linalg(MORVEX_TRY(std::move(x)), kind);
  };
  // x x^T + 3 I: symmetric positive definite, so its factor is smooth in x.
  const auto positive_definite = [](G g, NodeId x, std::size_t n) -> Result<NodeId> {
    const NodeId gram = MORVEX_TRY(g.matmul(x, MORVEX_TRY(g.matrix_transpose(x))));
    return g.add(gram, diagonal_constant(g, n, 3.0));
  };
  using K = LinalgKind;
  return {
      {"log_abs_det of a stack",
       {{"x", {2, 3, 3}}},
       [](G g, In x) -> Result<NodeId> {
         // With x in [-1, 1), each diagonal entry lies in [3, 5) while each row's two off-diagonal
         // entries sum to less than 2 in size, so every matrix of the stack is nonsingular and
         // log|det| is smooth.
         return g.linalg(MORVEX_TRY(g.add(x[0], diagonal_constant(g, 3, 4.0))), K::LogAbsDet);
       },
       1e-6, 1e-6, 1e-10},
      {"det_sign times log_abs_det",
       {{"x", {3, 3}}},
       [](G g, In x) -> Result<NodeId> {
         const NodeId a = MORVEX_TRY(g.sub(x[0], diagonal_constant(g, 3, 4.0)));
         // The sign is therefore fixed over every step, and the product checks that DetSign
         // contributes no derivative, only a constant factor.
         return g.mul(MORVEX_TRY(g.linalg(a, K::DetSign)), MORVEX_TRY(g.linalg(a, K::LogAbsDet)));
       },
       1e-6, 1e-6, 1e-10},
      {"eigh values",
       {{"x", {3, 3}, -0.3, 0.3}},
       [=](G g, In x) { return linalg_of(g, spread(g, x[0], 3, 3, {1.0, 2.5, 4.0}), K::EighValues); },
       1e-6, 1e-6, 1e-10},
      {"eigh vectors as V diag(c) V^T",
       {{"x", {3, 3}, -0.3, 0.3}},
       [=](G g, In x) -> Result<NodeId> {
         // The diagonal 1, 2.5, 4 with perturbations below 0.3 keeps the eigenvalues apart, which
         // the eigenvector derivative needs.
         const NodeId v = MORVEX_TRY(linalg_of(g, spread(g, x[0], 3, 3, {1.0, 2.5, 4.0}), K::EighVectors));
         return weighted_gram(g, v, {1.0, -2.0, 3.0}, false);
       },
       1e-6, 1e-5, 1e-10},
      {"eigh vectors of a stack as V diag(c) V^T",
       {{"x", {2, 3, 3}, -0.3, 0.3}},
       [=](G g, In x) -> Result<NodeId> {
         // Same build as the single matrix; the 3 by 3 diagonal broadcasts across the stack of 2.
         const NodeId v = MORVEX_TRY(linalg_of(g, spread(g, x[0], 3, 3, {1.0, 2.5, 4.0}), K::EighVectors));
         return weighted_gram(g, v, {1.0, -2.0, 3.0}, false);
       },
       1e-6, 1e-5, 1e-10},
      {"qr_q of a tall matrix",
       {{"x", {4, 3}, -0.5, 0.5}},
       [=](G g, In x) { return linalg_of(g, spread(g, x[0], 4, 3, {2.0, 2.0, 2.0}), K::QrQ); },
       1e-6, 1e-5, 1e-10},
      {"qr_r of a tall matrix",
       {{"x", {4, 3}, -0.5, 0.5}},
       [=](G g, In x) { return linalg_of(g, spread(g, x[0], 4, 3, {2.0, 2.0, 2.0}), K::QrR); },
       1e-6, 1e-5, 1e-10},
      {"qr_q of a square matrix",
       {{"x", {3, 3}, -0.5, 0.5}},
       [=](G g, In x) { return linalg_of(g, spread(g, x[0], 3, 3, {2.0, 2.0, 2.0}), K::QrQ); },
       1e-6, 1e-5, 1e-10},
      {"qr_r of a square stack",
       {{"x", {2, 3, 3}, -0.5, 0.5}},
       [](G g, In x) -> Result<NodeId> {
         // The square constant broadcasts over the stack; a diagonal of 2 with entries below 0.5
         // keeps R's diagonal away from zero.
         return g.linalg(MORVEX_TRY(g.add(x[0], diagonal_constant(g, 3, 2.0))), K::QrR);
       },
       1e-6, 1e-5, 1e-10},
      {"qr_q of a wide matrix",
       {{"x", {2, 4}, -0.5, 0.5}},
       [=](G g, In x) { return linalg_of(g, spread(g, x[0], 2, 4, {2.0, 2.0}), K::QrQ); },
       1e-6, 1e-5, 1e-10},
      {"qr_r of a wide matrix",
       {{"x", {2, 4}, -0.5, 0.5}},
       [=](G g, In x) { return linalg_of(g, spread(g, x[0], 2, 4, {2.0, 2.0}), K::QrR); },
       1e-6, 1e-5, 1e-10},
      {"qr_q_complete of a wide matrix",
       {{"x", {2, 3}, -0.5, 0.5}},
       [=](G g, In x) { return linalg_of(g, spread(g, x[0], 2, 3, {2.0, 2.0}), K::QrQComplete); },
       1e-6, 1e-5, 1e-10},
      {"svd_s of a tall matrix",
       {{"x", {4, 3}, -0.3, 0.3}},
       [=](G g, In x) { return linalg_of(g, spread(g, x[0], 4, 3, {3.0, 2.0, 1.0}), K::SvdS); },
       1e-6, 1e-6, 1e-10},
      {"svd_s of a wide matrix",
       {{"x", {2, 4}, -0.3, 0.3}},
       [=](G g, In x) { return linalg_of(g, spread(g, x[0], 2, 4, {3.0, 1.5}), K::SvdS); },
       1e-6, 1e-6, 1e-10},
      {"svd vectors of a square matrix as U diag(c) U^T + Vh^T diag(d) Vh",
       {{"x", {3, 3}, -0.3, 0.3}},
       [=](G g, In x) -> Result<NodeId> {
         // Distinct diagonal values 3, 2, 1 keep the singular values apart, so U and Vh are smooth
         // in x.
         const NodeId a = MORVEX_TRY(spread(g, x[0], 3, 3, {3.0, 2.0, 1.0}));
         // U's columns go through one weighted gram and Vh's rows through another with different
         // weights, and their sum tests both derivatives at once.
         const NodeId u = MORVEX_TRY(weighted_gram(g, MORVEX_TRY(g.linalg(a, K::SvdU)), {1.0, -2.0, 3.0}, false));
         const NodeId vh = MORVEX_TRY(weighted_gram(g, MORVEX_TRY(g.linalg(a, K::SvdVh)), {2.0, 0.5, -1.0}, true));
         return g.add(u, vh);
       },
       1e-6, 1e-5, 1e-10},
      {"svd_u of a tall matrix as U diag(c) U^T",
       {{"x", {4, 3}, -0.3, 0.3}},
       [=](G g, In x) -> Result<NodeId> {
         // For a 4 by 3 input U has three columns, matching the three weights.
         const NodeId u = MORVEX_TRY(linalg_of(g, spread(g, x[0], 4, 3, {3.0, 2.0, 1.0}), K::SvdU));
         return weighted_gram(g, u, {1.0, -2.0, 3.0}, false);
       },
       1e-6, 1e-5, 1e-10},
      {"svd_u_full of a wide matrix as U diag(c) U^T",
       {{"x", {2, 3}, -0.3, 0.3}},
       [=](G g, In x) -> Result<NodeId> {
         // The full U of a 2 by 3 matrix is 2 by 2, so two weights cover its columns.
         const NodeId u = MORVEX_TRY(linalg_of(g, spread(g, x[0], 2, 3, {3.0, 1.5}), K::SvdUFull));
         return weighted_gram(g, u, {1.0, -2.0}, false);
       },
       1e-6, 1e-5, 1e-10},
      {"svd_vh of a wide matrix as Vh^T diag(c) Vh",
       {{"x", {3, 4}, -0.3, 0.3}},
       [=](G g, In x) -> Result<NodeId> {
         // For a 3 by 4 input Vh has three rows, which `rows = true` turns into the weighted
         // columns.
         const NodeId vh = MORVEX_TRY(linalg_of(g, spread(g, x[0], 3, 4, {3.0, 2.0, 1.0}), K::SvdVh));
         return weighted_gram(g, vh, {1.0, -2.0, 3.0}, true);
       },
       1e-6, 1e-5, 1e-10},
      {"svd_vh_full of a tall matrix as Vh^T diag(c) Vh",
       {{"x", {3, 2}, -0.3, 0.3}},
       [=](G g, In x) -> Result<NodeId> {
         // The full Vh of a 3 by 2 matrix is 2 by 2, so two weights cover its rows.
         const NodeId vh = MORVEX_TRY(linalg_of(g, spread(g, x[0], 3, 2, {3.0, 1.5}), K::SvdVhFull));
         return weighted_gram(g, vh, {1.0, -2.0}, true);
       },
       1e-6, 1e-5, 1e-10},
      {"svd reconstruction U diag(S) Vh of a wide stack",
       {{"x", {2, 2, 3}, -0.3, 0.3}},
       [](G g, In x) -> Result<NodeId> {
         // A 2 by 3 constant with 3 and 1.5 on the diagonal, broadcast over the stack of 2.
         const NodeId a = MORVEX_TRY(g.add(x[0], diagonal_constant(g, 2, 3, {3.0, 1.5})));
         const NodeId u = MORVEX_TRY(g.linalg(a, K::SvdU));
         // S comes out [2, 2]; reshaping it to [2, 1, 2] lets the mul broadcast S_j down column j
         // of each U.
         const NodeId s = MORVEX_TRY(g.reshape(MORVEX_TRY(g.linalg(a, K::SvdS)), {2, 1, 2}));
         // U diag(S) Vh rebuilds each matrix of the stack, and sign flips of a singular pair
         // cancel between U and Vh.
         return g.matmul(MORVEX_TRY(g.mul(u, s)), MORVEX_TRY(g.linalg(a, K::SvdVh)));
       },
       1e-6, 1e-5, 1e-10},
      {"cholesky of x x^T + 3 I",
       {{"x", {3, 3}}},
       [=](G g, In x) -> Result<NodeId> { return g.cholesky(MORVEX_TRY(positive_definite(g, x[0], 3))); },
       1e-6, 1e-6, 1e-10},
      {"cholesky of a stack, lower triangles only",
       {{"x", {2, 3, 3}, -0.5, 0.5}},
       [](G g, In x) -> Result<NodeId> {
         // The strict upper triangle of x is never read: its gradient is zero.
         return g.cholesky(MORVEX_TRY(g.add(x[0], diagonal_constant(g, 3, 3.0))));
       },
       1e-6, 1e-6, 1e-10},
      {"log det via cholesky",
       {{"x", {4, 4}}},
       [=](G g, In x) -> Result<NodeId> {
         const NodeId l = MORVEX_TRY(g.cholesky(MORVEX_TRY(positive_definite(g, x[0], 4))));
         // Taking the lower and then the upper triangle leaves only the diagonal, and summing the
         // last axis collapses each row to its diagonal entry L_ii.
         const NodeId diagonal = MORVEX_TRY(g.sum_axis(MORVEX_TRY(g.triangular(MORVEX_TRY(g.triangular(l, true)), false)), -1));
         // log det(L L^T) = 2 * sum log L_ii.
         return g.mul(MORVEX_TRY(g.sum(MORVEX_TRY(g.log(diagonal)))), g.scalar_constant(2.0));
       },
       1e-6, 1e-6, 1e-10},
  };
}

inline std::vector<DerivativeProgram> derivative_programs() {
  using G = TensorIr&;
  using In = ProgramInputs;
  // A scalar constant that `compare` broadcasts against x.
  const auto zero = [](G g) { return g.scalar_constant(0.0); };
  std::vector<DerivativeProgram> programs = {
      {"cast through float32 and back",
       {{"x", {2, 3}, 0.5, 2.0}},
       [](G g, In x) -> Result<NodeId> {
         // Rounding to float32 makes f noisy at about 1e-7 relative, which is why this program
         // uses step and tolerance 1e-3: with a step of 1e-6 that noise divided by 2h would give
         // errors near 0.1.
         const NodeId narrow = MORVEX_TRY(g.cast(x[0], TensorDType::F32));
         // Multiplying by x keeps a nonzero derivative through the float64 path alongside the
         // cast.
         return g.mul(x[0], MORVEX_TRY(g.cast(narrow, TensorDType::F64)));
       },
       1e-3,
       1e-3,
       1e-6},
      {"cast to bool by a cast node, and back",
       {{"x", {2, 3}, 0.5, 2.0}},
       [](G g, In x) -> Result<NodeId> {
         // The builder casts to bool by a comparison; a Cast node to bool comes from other
         // producers of graphs.
         const NodeId flag = g.push_node(ops::Cast{x[0]}, {2, 3}, TensorDType::Bool, false);
         // Samples in [0.5, 2) stay away from zero, so the flag is the same on both sides of each
         // step and only the factor x varies.
         return g.mul(MORVEX_TRY(g.cast(flag, TensorDType::F64)), x[0]);
       }},
      {"cast of a comparison",
       {{"x", {2, 3}}},
       [zero](G g, In x) -> Result<NodeId> {
         // The comparison is piecewise constant, so the cast result adds no derivative and the
         // gradient comes from the x factor.
         const NodeId positive = MORVEX_TRY(g.compare(x[0], zero(g), TensorComparison::Greater));
         return g.mul(MORVEX_TRY(g.cast(positive, TensorDType::F64)), x[0]);
       }},
      {"add broadcast", {{"x", {2, 3}}, {"y", {3}}}, [](G g, In x) { return g.add(x[0], x[1]); }},
      {"sub broadcast both ways", {{"x", {2, 1}}, {"y", {3}}}, [](G g, In x) { return g.sub(x[0], x[1]); }},
      {"div broadcast", {{"x", {2, 3}}, {"y", {3}, 0.5, 2.0}}, [](G g, In x) { return g.div(x[0], x[1]); }},
      {"div of a scalar by a tensor",
       {{"s", {}}, {"y", {2, 2}, 0.5, 2.0}},
       [](G g, In x) { return g.div(x[0], x[1]); }},
      {"mul by a scalar input", {{"x", {2, 3}}, {"s", {}}}, [](G g, In x) { return g.mul(x[0], x[1]); }},
      {"mul of a value by itself", {{"x", {4}}}, [](G g, In x) { return g.mul(x[0], x[0]); }},
      {"greater is flat",
       {{"x", {3}}, {"y", {3}}},
       [](G g, In x) -> Result<NodeId> { return g.mul(MORVEX_TRY(g.greater(x[0], x[1])), x[0]); }},
      {"where with broadcast branches",
       {{"x", {2, 3}}, {"y", {3}}, {"z", {3}}},
       [](G g, In x) -> Result<NodeId> {
         // x[1] of shape [3] broadcasts against the [2, 3] x[0].
         const NodeId less = MORVEX_TRY(g.compare(x[0], x[1], TensorComparison::Less));
         // z is broadcast to [2, 3], so its gradient sums the cotangent over the rows where the
         // condition is false.
         return g.where_select(less, MORVEX_TRY(g.mul(x[0], x[0])), x[2]);
       }},
      {"sum",
       {{"x", {2, 3}}},
       [](G g, In x) -> Result<NodeId> { return g.sum(MORVEX_TRY(g.mul(x[0], x[0]))); }},
      {"sum over the first axis", {{"x", {2, 3}}}, [](G g, In x) { return g.sum_axis(x[0], 0); }},
      {"sum over the last axis of a product",
       {{"x", {2, 3}}, {"y", {3}}},
       [](G g, In x) -> Result<NodeId> { return g.sum_axis(MORVEX_TRY(g.mul(x[0], x[1])), -1); }},
      {"max over the last axis",
       {{"x", {3, 4}}},
       [](G g, In x) { return g.extremum_axis(x[0], 1, TensorExtremum::Max); }},
      {"min over the first axis",
       {{"x", {3, 4}}},
       [](G g, In x) { return g.extremum_axis(x[0], 0, TensorExtremum::Min); }},
      {"matmul", {{"a", {2, 3}}, {"b", {3, 4}}}, [](G g, In x) { return g.matmul(x[0], x[1]); }},
      {"matmul batched by unbatched",
       {{"a", {2, 2, 3}}, {"b", {3, 4}}},
       [](G g, In x) { return g.matmul(x[0], x[1]); }},
      {"matmul unbatched by batched",
       {{"a", {2, 3}}, {"b", {2, 3, 4}}},
       [](G g, In x) { return g.matmul(x[0], x[1]); }},
      {"solve",
       {{"a", {3, 3}}, {"b", {3, 2}}},
       [](G g, In x) -> Result<NodeId> {
         return g.solve(MORVEX_TRY(g.add(x[0], diagonal_constant(g, 3, 4.0))), x[1]);
       }},
      {"solve batched",
       {{"a", {2, 3, 3}}, {"b", {2, 3, 1}}},
       [](G g, In x) -> Result<NodeId> {
         // The 3 by 3 constant broadcasts across the stack of 2, and b has one right-hand side per
         // matrix.
         return g.solve(MORVEX_TRY(g.add(x[0], diagonal_constant(g, 3, 4.0))), x[1]);
       }},
      {"lower triangle", {{"x", {3, 3}}}, [](G g, In x) { return g.triangular(x[0], true); }},
      {"upper triangle of a stack", {{"x", {2, 3, 4}}}, [](G g, In x) { return g.triangular(x[0], false); }},
      {"sqrt", {{"x", {2, 3}, 0.5, 2.0}}, [](G g, In x) { return g.sqrt(x[0]); }},
      {"sqrt derivative of order 1",
       {{"x", {4}, 0.5, 2.0}},
       [](G g, In x) { return g.sqrt_derivative(x[0], 1); }},
      {"sqrt derivative of order 2",
       {{"x", {4}, 0.5, 2.0}},
       [](G g, In x) { return g.sqrt_derivative(x[0], 2); }},
      {"reshape",
       {{"x", {2, 3}}},
       [](G g, In x) {
         // Same six elements in a new shape, so the gradient is the cotangent read back in the [2,
         // 3] layout.
         return g.reshape(x[0], {3, 2});
       }},
      {"mean",
       {{"x", {2, 3}}},
       [](G g, In x) -> Result<NodeId> { return g.mean(MORVEX_TRY(g.mul(x[0], x[0]))); }},
      {"mean over the last axis", {{"x", {2, 3}}}, [](G g, In x) { return g.mean_axis(x[0], -1); }},
      {"integer powers 0, 1 and 3",
       {{"x", {3}}},
       [](G g, In x) -> Result<NodeId> {
         // x^0 is the constant 1, so its derivative must be zero everywhere, including at x = 0.
         const NodeId p0 = MORVEX_TRY(g.powi(x[0], 0));
         const NodeId p1 = MORVEX_TRY(g.powi(x[0], 1));
         // Derivative 3 x^2, so the total derivative per element is 1 + 3 x^2.
         const NodeId p3 = MORVEX_TRY(g.powi(x[0], 3));
         return g.add(MORVEX_TRY(g.add(p0, p1)), p3);
       }},
      {"transpose",
       {{"x", {2, 3, 4}}},
       [](G g, In x) {
         // Output axis i is input axis {2, 0, 1}[i], so [2, 3, 4] becomes [4, 2, 3].
         return g.transpose(x[0], std::vector<std::int64_t>{2, 0, 1});
       }},
      {"pow", {{"x", {2, 3}, 0.5, 2.0}, {"p", {3}, -1.0, 2.0}}, [](G g, In x) { return g.pow(x[0], x[1]); }},
      {"pow with a constant exponent",
       {{"x", {2, 3}, 0.5, 2.0}},
       [](G g, In x) { return g.pow(x[0], g.scalar_constant(2.5)); }},
      {"pow with a constant base",
       {{"p", {2, 3}, -1.0, 2.0}},
       [](G g, In x) { return g.pow(g.scalar_constant(2.0), x[0]); }},
      {"atan2",
       {{"a", {2, 3}, -2.0, 2.0}, {"b", {3}, -2.0, 2.0}},
       [](G g, In x) { return g.atan2(x[0], x[1]); }},
      {"fmod", {{"a", {2, 3}, 2.0, 5.0}, {"b", {3}, 0.7, 1.3}}, [](G g, In x) { return g.fmod(x[0], x[1]); }},
      {"cumulative sum", {{"x", {2, 3}}}, [](G g, In x) { return g.cumsum(x[0], 1, false); }},
      {"reverse cumulative sum", {{"x", {3, 2}}}, [](G g, In x) { return g.cumsum(x[0], 0, true); }},
      {"concat",
       {{"x", {2, 2}}, {"y", {2, 3}}},
       [](G g, In x) {
         // Joining on axis 1 gives [2, 5]; the gradient for x is the first two columns of the
         // cotangent and for y the last three.
         return g.concat(std::vector<NodeId>{x[0], x[1]}, 1);
       }},
      {"slice", {{"x", {3, 4}}}, [](G g, In x) { return g.slice(x[0], 1, 1, 2); }},
      {"pad_slice",
       {{"x", {2, 2}}},
       [](G g, In x) {
         return g.pad_slice(x[0], {2, 5}, 1, 2);
       }},
      {"gather with a repeated position",
       {{"x", {4, 2}}},
       [](G g, In x) {
         // Row 1 is gathered twice, so its gradient is the sum of two cotangent rows, while rows 0
         // and 2 get zero.
         return g.gather(x[0], positions({1, 1, 3}), 0);
       }},
      {"two gathers of one input",
       {{"x", {4}}},
       [](G g, In x) -> Result<NodeId> {
         // x[1] is never gathered, so its gradient must be zero.
         const NodeId first = MORVEX_TRY(g.gather(x[0], positions({0, 2}), 0));
         // x[3] appears at both positions, so its contributions from the product must add up.
         const NodeId second = MORVEX_TRY(g.gather(x[0], positions({3, 3}), 0));
         return g.mul(first, second);
       }},
      {"scatter_add with a repeated position",
       {{"base", {4, 2}}, {"updates", {3, 2}}},
       [](G g, In x) {
         // Both update rows 0 and 1 add into base row 1, so base's gradient is the cotangent
         // itself and each update row's gradient is the cotangent row at its position.
         return g.scatter_add(x[0], x[1], positions({1, 1, 3}), 0);
       }},
      {"broadcast of a vector",
       {{"x", {3}}},
       [](G g, In x) {
         // [3] broadcast to [2, 3]: the gradient sums the cotangent over the new leading axis.
         return g.broadcast_to(x[0], {2, 3});
       }},
      {"broadcast of a column",
       {{"x", {2, 1}}},
       [](G g, In x) {
         // [2, 1] broadcast to [2, 3]: the gradient sums the cotangent across the three columns.
         return g.broadcast_to(x[0], {2, 3});
       }},
      {"a small network",
       {{"x", {2, 3}}, {"w", {3, 4}}, {"b", {4}}},
       [](G g, In x) -> Result<NodeId> {
         // Chains matmul, a broadcast bias add, tanh and a squared sum, so the gradient for w and
         // b flows through every step.
         const NodeId product = MORVEX_TRY(g.matmul(x[0], x[1]));
         const NodeId hidden = MORVEX_TRY(g.tanh(MORVEX_TRY(g.add(product, x[2]))));
         return g.sum(MORVEX_TRY(g.mul(hidden, hidden)));
       }},
      {"one input on many paths",
       {{"x", {3}}},
       [](G g, In x) -> Result<NodeId> {
         // x reaches the output through sin, exp and its own square; the gradient must add all
         // three paths: cos x e^x + sin x e^x + 2x.
         const NodeId waves = MORVEX_TRY(g.mul(MORVEX_TRY(g.sin(x[0])), MORVEX_TRY(g.exp(x[0]))));
         return g.add(waves, MORVEX_TRY(g.mul(x[0], x[0])));
       }},
  };
  // One program per unary kind, named by `kind_name`, so the name also seeds its samples.
  for (const UnaryDomain& domain : unary_domains()) {
    const UnaryMathKind kind = domain.kind;
    // Each kind gets the default step and tolerances and an input of [2, 3] sampled from its own
    // domain.
    programs.push_back({std::string(kind_name(kind)),
                        {{"x", {2, 3}, domain.low, domain.high}},
                        [kind](G g, In x) { return g.unary_math(x[0], kind); }});
  }
  // The decomposition programs come last, so the existing programs keep their positions in the
  // table.
  for (DerivativeProgram& program : decomposition_programs()) programs.push_back(std::move(program));
  return programs;
}

// ---- building and evaluating -------------------------------------------------------------

// The values of `outputs` of a derivative graph, compiled together and run on `inputs`.
inline std::vector<DynamicTensor> values_of(const TensorIr& graph, const std::vector<NodeId>& outputs,
                                            const TensorInputs& inputs) {
  // Compiles every output into one plan so that they are evaluated together.
  auto compiled = compile_plan(graph, outputs, false);
  EXPECT_TRUE(compiled.has_value()) << compiled.error();
  // On a compile or evaluation failure the test is marked failed and an empty vector is returned,
  // so callers should check the size before indexing.
  if (!compiled) return {};
  auto values = evaluate_many(compiled->plan, inputs);
  EXPECT_TRUE(values.has_value()) << values.error();
  return values.value_or(std::vector<DynamicTensor>{});
}

// A program built into its own graph, together with the input ids and the sampled values that go
// with it.
struct BuiltProgram {
  TensorIr graph;
  std::vector<NodeId> inputs;
  // Stays 0 when `build` fails; the failure is recorded by the EXPECT in `build_program`.
  NodeId output = 0;
  TensorInputs values;  // sampled input values by name
};

// Inputs are created in declaration order and sampled from one stream seeded by the program name,
// so a given program always gets the same ids and values.
inline BuiltProgram build_program(const DerivativeProgram& program) {
  BuiltProgram built;
  Sampler sampler(seed_of(program.name));
  for (const ProgramInput& input : program.inputs) {
    // Qualified because the loop variable `input` hides the function of that name.
    built.inputs.push_back(eval_test::input(built.graph, input.name, input.shape, F64));
    const std::size_t count = ref::element_count(input.shape);
    built.values.insert_or_assign(
        input.name, *DynamicTensor::make(input.shape, sampler.values(count, input.low, input.high)));
  }
  auto output = program.build(built.graph, built.inputs);
  EXPECT_TRUE(output.has_value()) << output.error();
  // Any error has already failed the test, and 0 keeps the struct usable.
  built.output = output.value_or(0);
  return built;
}

// Random cotangent values for an output of `shape`, from the program's own stream.
inline DynamicTensor cotangent_for(const DerivativeProgram& program, const Shape& shape) {
  // The suffix gives the cotangent its own stream, so changing the inputs leaves it unchanged.
  Sampler sampler(seed_of(program.name + " cotangent"));
  return *DynamicTensor::make(shape, sampler.values(ref::element_count(shape), -1.0, 1.0));
}

// <cotangent, f(values)> in float64.
inline double weighted_output(const TensorExecutionPlan& plan, const TensorInputs& values,
                              const std::vector<double>& cotangent) {
  // Evaluates the compiled source program only; no derivative node is involved.
  const auto output = execute_cpu(plan, values);
  EXPECT_TRUE(output.has_value()) << output.error();
  if (!output) return 0.0;
  const std::vector<double> y = ref::read_elements(*output);
  double total = 0.0;
  // `cotangent` must hold at least as many elements as the output, read in the same element order.
  for (std::size_t i = 0; i < y.size(); ++i) total += cotangent[i] * y[i];
  return total;
}

// Central differences of <cotangent, f> with respect to every element of every input, in
// input order.
inline std::vector<std::vector<double>> central_differences(const DerivativeProgram& program,
                                                            const BuiltProgram& built,
                                                            const DynamicTensor& cotangent) {
  // Planned once from the source graph and reused for every shifted evaluation.
  const TensorExecutionPlan plan = plan_of(built.graph, built.output);
  const std::vector<double> weights = ref::read_elements(cotangent);
  std::vector<std::vector<double>> gradients;
  for (const ProgramInput& input : program.inputs) {
    const std::vector<double> base = ref::read_elements(built.values.at(input.name));
    std::vector<double> gradient(base.size());
    for (std::size_t i = 0; i < base.size(); ++i) {
      // The step grows with the value: with step 1e-6, x = 2.5 gives h = 2.5e-6, while x = 0.3
      // gives h = 1e-6.
      const double h = program.step * std::max(1.0, std::fabs(base[i]));
      // All other inputs keep their sampled values; only element i of this input moves.
      TensorInputs shifted = built.values;
      std::vector<double> up = base;
      std::vector<double> down = base;
      up[i] += h;
      down[i] -= h;
      shifted.insert_or_assign(input.name, *DynamicTensor::make(input.shape, up));
      const double above = weighted_output(plan, shifted, weights);
      shifted.insert_or_assign(input.name, *DynamicTensor::make(input.shape, down));
      const double below = weighted_output(plan, shifted, weights);
      // Dividing by the difference of the values actually stored, rather than 2h, takes out the
      // rounding made in forming x + h and x - h.
      gradient[i] = (above - below) / (up[i] - down[i]);
    }
    gradients.push_back(std::move(gradient));
  }
  return gradients;
}

// Random tangent values for the input `name` of `shape`, from the program's own stream.
inline DynamicTensor tangent_for(const DerivativeProgram& program, const std::string& name,
                                 const Shape& shape) {
  // Seeded by program and input name, so each input's direction has its own stream independent of
  // the samples.
  Sampler sampler(seed_of(program.name + " tangent " + name));
  return *DynamicTensor::make(shape, sampler.values(ref::element_count(shape), -1.0, 1.0));
}

// The elements of `f` at `values`.
using ElementsOf = std::function<std::vector<std::vector<double>>(const TensorInputs& values)>;

// Central differences of every element of `f` along the direction `tangents` (by input
// name) from `values`, with one step of `step * max(1, |x|)` for the largest |x|.
inline std::vector<std::vector<double>> directional_differences(const DerivativeProgram& program,
                                                                const TensorInputs& values,
                                                                const TensorInputs& tangents,
                                                                const ElementsOf& f) {
  // Starts at 1 so that small samples still get a step of at least `program.step`.
  double scale = 1.0;
  for (const ProgramInput& input : program.inputs) {
    // The largest |x| over all inputs: for samples within [-3, 3) with one of size 2.9, h is
    // 2.9e-6 at step 1e-6.
    for (const double x : ref::read_elements(values.at(input.name))) scale = std::max(scale, std::fabs(x));
  }
  const double h = program.step * scale;
  // Moves every input at once along its tangent, x + sign * h * u, and evaluates f there;
  // `tangents` must hold an entry for every input name.
  const auto shifted = [&](double sign) {
    TensorInputs moved = values;
    for (const ProgramInput& input : program.inputs) {
      std::vector<double> x = ref::read_elements(values.at(input.name));
      const std::vector<double> u = ref::read_elements(tangents.at(input.name));
      for (std::size_t i = 0; i < x.size(); ++i) x[i] += sign * h * u[i];
      moved.insert_or_assign(input.name, *DynamicTensor::make(input.shape, std::move(x)));
    }
    return f(moved);
  };
  // Both sides use the same h, so the central difference is divided by exactly 2h.
  const std::vector<std::vector<double>> above = shifted(1.0);
  const std::vector<std::vector<double>> below = shifted(-1.0);
  // Copied from `above` to get the same number of outputs and sizes; k indexes the outputs of f
  // and i their elements.
  std::vector<std::vector<double>> differences = above;
  for (std::size_t k = 0; k < above.size(); ++k) {
    for (std::size_t i = 0; i < above[k].size(); ++i)
      differences[k][i] = (above[k][i] - below[k][i]) / (2.0 * h);
  }
  return differences;
}

// Every element within tolerance * (1 + |expected|).
inline void expect_close(const std::vector<double>& got, const std::vector<double>& expected,
                         double tolerance, const std::string& what) {
  // A size mismatch ends the check at once, since comparing elements would read out of range.
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The bound is relative for large values and absolute near zero: with tolerance 1e-6 and
    // expected 10 it allows 1.1e-5, and with expected 0 it allows 1e-6.
    EXPECT_NEAR(got[i], expected[i], tolerance * (1.0 + std::fabs(expected[i]))) << what << ", element " << i;
  }
}

}  // namespace morvex::derivative_test
