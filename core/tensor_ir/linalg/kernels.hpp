// Instruction-set variants of the inner loops of the host decompositions (internal to
// the module).
//
// Each loop applies the same operations to every element of a row or column, with no
// dependence between elements, so vector lanes compute exactly what the plain loop
// computes element by element; the variants (128-bit vectors, AVX2, AVX-512) therefore
// give the same bits. The sequential reductions (`square_sums`, `unit_dots`) add each
// row's terms one at a time in index order and interleave several rows only to hide the
// latency of the additions. Chosen once at run time; tests hold every variant against
// the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "support/result.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "support/isa.hpp"
#include "tensor_ir/linalg/linalg.hpp"

namespace morvex::linalg {

using simd::Isa;
using simd::best_isa;
using simd::supported;

// Most rows summed in lockstep by one call of `square_sums` or `unit_dots`.
inline constexpr std::size_t kMaxLockstep = 16;

// One pair of `unit_dots`: each side is a row to divide by its norm (the quotients are
// also written to `*_unit`) or, with a null `*_unit`, the quotients themselves.
struct UnitPair {
  const double* x;
  double x_norm;
  double* x_unit;
  const double* y;
  double y_norm;
  double* y_unit;
};

struct Kernels {
  // The two-sided Jacobi update of two lines x, y over len entries:
  // x = x - s (y + tau x), y = y + s (x - tau y), both from the old values.
  void (*jacobi_rotate)(double* x, double* y, std::size_t len, double s, double tau);
  // The plane rotation x = c x - s y, y = c y + s x; whether any entry compares unequal
  // to its old value.
  bool (*plane_rotate)(double* x, double* y, std::size_t len, double c, double s);
  // The largest |x_i|; a NaN never becomes it (0 for an empty row).
  double (*max_abs)(const double* x, std::size_t len);
  // sums_j = the sum over i, in index order from +0, of (x_j[i] / d_j) * (x_j[i] / d_j),
  // for up to kMaxLockstep rows at once: each row's additions form one dependent chain,
  // and the chains of different rows (and the divisions) overlap.
  void (*square_sums)(const double* const* x, const double* d, std::size_t count, std::size_t len,
                      double* sums);
  // dots_j = the sum over i, in index order from +0, of (x[i] / x_norm) * (y[i] / y_norm)
  // for up to kMaxLockstep pairs at once, in lockstep like `square_sums`.
  void (*unit_dots)(const UnitPair* pairs, std::size_t count, std::size_t len, double* dots);
  // out_i = x_i / d.
  void (*divide)(const double* x, std::size_t len, double d, double* out);
  // For each of `rows` rows r (row stride `stride`) in order: w_c = w_c + coef_r * r_c.
  void (*accumulate_rows)(double* w, const double* rows, std::size_t stride, const double* coef,
                          std::size_t count, std::size_t len);
  // For each of `count` rows r: r_c = r_c - coef_r * w_c.
  void (*update_rows)(double* rows, std::size_t stride, const double* coef, std::size_t count,
                      const double* w, std::size_t len);
  // Rows 0 .. count-1 in order (row stride `stride`): row r takes r_c = r_c - cu_r *
  // wu_c, and wa gathers the new rows: with `head`, wa_c = row 0's entry and then
  // wa_c = wa_c + ca_(r-1) * r_c; without, wa_c = wa_c + ca_r * r_c for every row. One
  // reflector's update fused with the next one's sum.
  void (*update_accumulate)(double* rows, std::size_t stride, std::size_t count, const double* cu,
                            const double* wu, const double* ca, double* wa, std::size_t len, bool head);
  // For each of `count` rows r (row stride `stride`) and each step s = 0 .. steps-1 in
  // order: r_c = r_c - u_s,c * f[s * f_stride + r], with u_s the rows of `u` (stride
  // `u_stride`); len columns.
  void (*panel_update)(double* rows, std::size_t stride, std::size_t count, const double* f,
                       std::size_t f_stride, std::size_t steps, const double* u, std::size_t u_stride,
                       std::size_t len);
  // dst[j][i] = src[i][j] for a rows x cols block (strides in doubles); the blocks do not
  // overlap.
  void (*transpose)(const double* src, std::size_t src_stride, double* dst, std::size_t dst_stride,
                    std::size_t rows, std::size_t cols);
};

const Kernels& kernels(Isa isa);

// The decompositions and `evaluate` with a chosen variant (the public functions use
// best_isa()), so that tests can hold every variant to the same bits.
SignLogDet slogdet(std::span<const double> a, std::size_t n, Isa isa);
EighResult eigh(std::span<const double> a, std::size_t n, Isa isa);
std::vector<double> eigh_values(std::span<const double> a, std::size_t n, Isa isa);
QrResult qr(std::span<const double> a, std::size_t m, std::size_t n, bool complete, Isa isa);
SvdResult svd(std::span<const double> a, std::size_t m, std::size_t n, bool full, Isa isa);
std::vector<double> svd_values(std::span<const double> a, std::size_t m, std::size_t n, Isa isa);
void complete_basis(Columns& columns, std::size_t rows, std::size_t target, Isa isa);
Result<DynamicTensor> evaluate(LinalgKind kind, const DynamicTensor& input, Isa isa);

}  // namespace morvex::linalg
