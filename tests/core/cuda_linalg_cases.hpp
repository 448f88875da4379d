// The dense linear algebra programs of the device suites, run on the emulated device and
// on a real GPU alike, and how their outputs are held to the CPU evaluator's.
//
// Each case builds several outputs of one family (solves, determinants, eigh, QR, SVD,
// Cholesky derivatives) over stacks of tall, wide and square matrices, so no plan takes a
// whole-plan fast path. Matrices are drawn well conditioned with distinct singular values
// and eigenvalues, so every factor the CPU normalises is unique: a device factor that
// differs from the CPU's beyond rounding has a wrong value or a wrong sign. Only the
// columns of a complete Q or a full U beyond min(m, n) (and the rows of a full Vh) are
// free: any orthonormal completion is right, so those are checked for orthogonality
// instead.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cuda_fast_path_cases.hpp"
#include "support/format.hpp"

namespace morvex::cuda_linalg_cases {

using namespace cuda_fast_path_cases;

// How an output must agree with the CPU's. `Close`: every element within the solver
// tolerance of the CPU's, relative to max(1, the CPU output's largest magnitude): 2e-5
// for float32 and 1e-11 for float64 (about 100 times what the emulated device misses by),
// since the library factorises in its own order and precision. `Exact`: bit for bit (signs, NaN, infinities).
// `LeadingColumns` and `LeadingRows`: the first `leading` columns (rows) close, the whole of each matrix
// orthogonal within the same tolerance.
enum class Check { Close, Exact, LeadingColumns, LeadingRows };

struct LinalgOutput {
  NodeId node;
  Check check = Check::Close;
  std::size_t leading = 0;
};

struct LinalgCase {
  const char* name;
  std::function<std::vector<LinalgOutput>(Inputs&)> build;
};

inline double solver_tolerance(TensorDType dtype) { return dtype == TensorDType::F32 ? 2e-5 : 1e-11; }

// An input of uniform values in [-1, 1), plus `diagonal` on the diagonal of each
// trailing square matrix.
inline NodeId drawn(Inputs& in, const std::string& name, const Shape& shape, double diagonal = 0.0) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> values(*element_count(shape));
  const std::size_t rows = shape[shape.size() - 2];
  const std::size_t columns = shape.back();
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = uniform(in.rng);
    const std::size_t local = i % (rows * columns);
    if (local / columns == local % columns) values[i] += diagonal;
  }
  in.values.insert_or_assign(name, value(shape, values, in.dtype));
  return input(in.graph, name, shape, in.dtype);
}

// An input with the given values.
inline NodeId given(Inputs& in, const std::string& name, const Shape& shape, std::vector<double> values) {
  in.values.insert_or_assign(name, value(shape, std::move(values), in.dtype));
  return input(in.graph, name, shape, in.dtype);
}

// An input stack of `batch` symmetric positive definite n x n matrices B B^T + n I, B
// drawn.
inline NodeId positive_definite(Inputs& in, const std::string& name, std::size_t batch, std::size_t n) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  std::vector<double> values(batch * n * n);
  for (std::size_t b = 0; b < batch; ++b) {
    std::vector<double> factor(n * n);
    for (double& v : factor) v = uniform(in.rng);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        double sum = i == j ? static_cast<double>(n) : 0.0;
        for (std::size_t k = 0; k < n; ++k) sum += factor[i * n + k] * factor[j * n + k];
        values[b * n * n + i * n + j] = sum;
      }
    }
  }
  return given(in, name, {batch, n, n}, std::move(values));
}

// Drawn stacks of two tall (5 x 3), wide (3 x 5) and square (4 x 4) matrices, each
// handed to `add` with its k = min(m, n).
inline void for_each_stack(Inputs& in, const std::function<void(NodeId, std::size_t)>& add) {
  for (const Shape& shape : {Shape{2, 5, 3}, Shape{2, 3, 5}, Shape{2, 4, 4}}) {
    add(drawn(in, format("x{}{}", shape[1], shape[2]), shape), std::min(shape[1], shape[2]));
  }
}

inline const LinalgCase kLinalgCases[] = {
    // A stack with right-hand sides of widths 1 and 5, and one matrix without batch axes.
    {"solves",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       const NodeId a = drawn(in, "a", {3, 4, 4}, 3.0);
       const NodeId m = drawn(in, "m", {4, 4}, 3.0);
       return std::vector<LinalgOutput>{{*g.solve(a, drawn(in, "b1", {3, 4, 1}))},
                                        {*g.solve(a, drawn(in, "b5", {3, 4, 5}))},
                                        {*g.solve(m, drawn(in, "r", {4, 2}))}};
     }},
    // The identity, one row swap, negative pivots with an even and an odd count, a zero
    // column (singular: 0 and -inf), an infinite entry and a NaN (NaN for both), and a
    // drawn matrix.
    {"determinants",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       const double inf = std::numeric_limits<double>::infinity();
       const double nan = std::numeric_limits<double>::quiet_NaN();
       std::vector<double> stack{1,  0, 0, 0,   1, 0, 0, 0, 1,    0,   1,  0, 1, 0,    0,  0, 0, 1,
                                 -2, 0, 0, 0,   3, 0, 0, 0, -0.5, -2,  1,  0, 0, 3,    0,  0, 1, 0.5,
                                 1,  0, 2, 4,   0, 5, 3, 0, 6,    inf, 0,  0, 0, 1,    0,  0, 0, 1,
                                 1,  2, 0, nan, 1, 0, 0, 0, 1,    0.5, -1, 2, 3, 0.25, -1, 1, 1, 4};
       const NodeId x = given(in, "x", {8, 3, 3}, std::move(stack));
       return std::vector<LinalgOutput>{{*g.linalg(x, LinalgKind::DetSign), Check::Exact},
                                        {*g.linalg(x, LinalgKind::LogAbsDet)}};
     }},
    // Symmetric stacks and a matrix that is not symmetric (its symmetric part counts).
    {"eigh",
     [](Inputs& in) {
       TensorIr& g = in.graph;
       const NodeId drawn_stack = drawn(in, "a", {2, 4, 4});
       const NodeId symmetric =
           *g.add(drawn_stack, *g.transpose(drawn_stack, std::vector<std::int64_t>{0, 2, 1}));
       const NodeId skew = drawn(in, "n", {5, 5});
       std::vector<LinalgOutput> outputs;
       for (const NodeId x : {symmetric, skew}) {
         outputs.push_back({*g.linalg(x, LinalgKind::EighValues)});
         outputs.push_back({*g.linalg(x, LinalgKind::EighVectors)});
       }
       return outputs;
     }},
    // Tall, wide and square stacks.
    {"qr",
     [](Inputs& in) {
       std::vector<LinalgOutput> outputs;
       for_each_stack(in, [&](NodeId x, std::size_t k) {
         outputs.push_back({*in.graph.linalg(x, LinalgKind::QrQ)});
         outputs.push_back({*in.graph.linalg(x, LinalgKind::QrR)});
         outputs.push_back({*in.graph.linalg(x, LinalgKind::QrQComplete), Check::LeadingColumns, k});
       });
       return outputs;
     }},
    {"svd",
     [](Inputs& in) {
       std::vector<LinalgOutput> outputs;
       for_each_stack(in, [&](NodeId x, std::size_t k) {
         outputs.push_back({*in.graph.linalg(x, LinalgKind::SvdU)});
         outputs.push_back({*in.graph.linalg(x, LinalgKind::SvdS)});
         outputs.push_back({*in.graph.linalg(x, LinalgKind::SvdVh)});
         outputs.push_back({*in.graph.linalg(x, LinalgKind::SvdUFull), Check::LeadingColumns, k});
         outputs.push_back({*in.graph.linalg(x, LinalgKind::SvdVhFull), Check::LeadingRows, k});
       });
       return outputs;
     }},
    // Every kind for extents from 1 to 33, stacks of two below 33; directions drawn.
    {"cholesky derivatives",
     [](Inputs& in) {
       std::vector<LinalgOutput> outputs;
       for (const std::size_t n : {1, 2, 5, 17, 33}) {
         const std::size_t batch = n < 33 ? 2 : 1;
         const NodeId a = positive_definite(in, format("a{}", n), batch, n);
         std::vector<NodeId> operands{a};
         for (const char* direction : {"t", "u", "w"})
           operands.push_back(drawn(in, format("{}{}", direction, n), {batch, n, n}));
         for (const CholeskyAdKind kind : all_kinds<CholeskyAdKind>()) {
           outputs.push_back({*in.graph.cholesky_ad(
               std::vector<NodeId>(operands.begin(),
                                   operands.begin() + static_cast<std::ptrdiff_t>(cholesky_ad_arity(kind))),
               kind)});
         }
       }
       return outputs;
     }},
};

namespace detail {

// Element (row, column) of matrix b of a row-major stack of rows x columns matrices.
inline double entry(const std::vector<double>& values, std::size_t b, std::size_t rows, std::size_t columns,
                    std::size_t row, std::size_t column) {
  return values[b * rows * columns + row * columns + column];
}

inline bool close(double cpu, double device, double tolerance) {
  if (std::isnan(cpu) || std::isnan(device)) return std::isnan(cpu) && std::isnan(device);
  if (std::isinf(cpu) || std::isinf(device)) return cpu == device;
  return std::abs(device - cpu) <= tolerance;
}

}  // namespace detail

// Whether the device's value of `output` agrees with the CPU's as its check says.
inline ::testing::AssertionResult linalg_agrees(const DynamicTensor& cpu, const DynamicTensor& device,
                                                const LinalgOutput& output) {
  if (output.check == Check::Exact) return cuda::testing::values_agree(cpu, device, Agreement::Exact);
  if (cpu.shape != device.shape || cpu.dtype != device.dtype)
    return ::testing::AssertionFailure() << "shape or dtype differs from the CPU's";
  const std::vector<double> expected = cpu.storage.to_vec();
  const std::vector<double> actual = device.storage.to_vec();
  double largest = 1.0;
  for (const double v : expected) largest = std::isfinite(v) ? std::max(largest, std::abs(v)) : largest;
  const double tolerance = solver_tolerance(cpu.dtype) * largest;
  const auto failure = [&](const std::string& what, double got, double want) {
    std::ostringstream out;
    out.precision(17);
    out << what << ": device " << got << ", CPU " << want;
    return ::testing::AssertionFailure() << out.str();
  };
  if (output.check == Check::Close) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!detail::close(expected[i], actual[i], tolerance))
        return failure("element " + std::to_string(i), actual[i], expected[i]);
    }
    return ::testing::AssertionSuccess();
  }
  // A square factor: its leading columns (or rows) against the CPU's, and orthogonality.
  const std::size_t n = cpu.shape.back();
  const std::size_t batch = expected.size() / (n * n);
  const bool columns = output.check == Check::LeadingColumns;
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t leading_index = columns ? j : i;
        const double got = detail::entry(actual, b, n, n, i, j);
        if (leading_index < output.leading &&
            !detail::close(detail::entry(expected, b, n, n, i, j), got, tolerance))
          return failure(
              "matrix " + std::to_string(b) + " entry (" + std::to_string(i) + ", " + std::to_string(j) + ")",
              got, detail::entry(expected, b, n, n, i, j));
        // Columns i and j (rows, for a factor whose rows are the vectors) are orthonormal.
        double dot = 0.0;
        for (std::size_t r = 0; r < n; ++r) {
          dot += columns ? detail::entry(actual, b, n, n, r, i) * detail::entry(actual, b, n, n, r, j)
                         : detail::entry(actual, b, n, n, i, r) * detail::entry(actual, b, n, n, j, r);
        }
        if (!detail::close(i == j ? 1.0 : 0.0, dot, n * tolerance))
          return failure("matrix " + std::to_string(b) + " product of vectors " + std::to_string(i) +
                             " and " + std::to_string(j),
                         dot, i == j ? 1.0 : 0.0);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The node of each output, in order.
inline std::vector<NodeId> node_ids(const std::vector<LinalgOutput>& outputs) {
  std::vector<NodeId> ids;
  for (const LinalgOutput& output : outputs) ids.push_back(output.node);
  return ids;
}

// Every output of a run against the CPU's, each by its check.
inline ::testing::AssertionResult outputs_agree(const std::vector<DynamicTensor>& cpu,
                                                const std::vector<DynamicTensor>& device,
                                                const std::vector<LinalgOutput>& outputs) {
  if (cpu.size() != outputs.size() || device.size() != outputs.size())
    return ::testing::AssertionFailure()
           << "the runs gave " << cpu.size() << " and " << device.size() << " outputs";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (::testing::AssertionResult same = linalg_agrees(cpu[i], device[i], outputs[i]); !same)
      return same << " (output " << i << ")";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace morvex::cuda_linalg_cases
