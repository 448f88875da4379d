// The in-order sum of every element of a value, written once for every evaluator that
// sums whole values (host reductions, eager lanes, step programs, scan bodies).
//
// The sum starts from -0.0 (a sum of negative zeros stays negative) and adds the elements
// in element order, each addition the element-wise one (elementwise/scalar.hpp), whose NaN
// rule keeps the left operand's NaN, quieted, when both are NaN. The rule matters only
// once the running total is NaN, and a NaN total stays that very NaN to the end: plain
// additions give the same bits for as long as the total is a number. So each variant adds
// plainly, with no test in its chain of dependent additions, and redoes with the rule
// only the stretch in which its total turned NaN.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "support/isa.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex {

// `total` plus every element of `values` (float64, float32 or bool bytes, each read as
// float64), in order: the in-order sum of the values when `total` is -0.0, and a sum
// continued block by block when it is the total of the blocks before (a NaN total, which
// only an addition makes and so is quiet, is returned as it is). Blocks of 1024 elements
// run on plain additions; a block whose total turned NaN is redone with the rule.
template <class T>
double sum_in_order(std::span<const T> values, double total = -0.0) {
  constexpr std::size_t kBlock = 1024;
  if (std::isnan(total)) return total;
  for (std::size_t start = 0; start < values.size(); start += kBlock) {
    const std::size_t end = std::min(values.size(), start + kBlock);
    double trial = total;
    for (std::size_t i = start; i < end; ++i) trial += read_f64(values[i]);
    if (!std::isnan(trial)) {
      total = trial;
      continue;
    }
    for (std::size_t i = start; i < end; ++i) {
      total = scalar::apply(scalar::kHostF64, scalar::binary::Add{}, total, read_f64(values[i]));
    }
    return total;
  }
  return total;
}

// The in-order sums of `kRows` rows of float64 values, `kStride` apart, one after another
// (all of which are read): `totals[j]` is the sum of the first `count` elements of row j,
// for the first `totals.size()` rows. The rows are added up side by side, so that their
// chains of dependent additions overlap, four to a 256-bit vector when `isa` has AVX2.
// Defined for the shapes the scan bodies sum: 16-element rows in groups of 32.
template <std::size_t kStride, std::size_t kRows>
void sum_rows_in_order(const double* rows, std::size_t count, simd::Isa isa, std::span<double> totals);

}  // namespace morvex
