// Test-side helpers of the evaluator suites: input maps, typed node appends and bitwise
// comparison of results against hand-computed values. Values of a dtype are made and
// expected values rounded by the tests' own conversion (scalar_reference.hpp).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "graph_checks.hpp"
#include "scalar_reference.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace morvex::eval_test {

using namespace graph_test;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A value of `dtype` holding `values` converted to it.
inline DynamicTensor value(Shape shape, std::vector<double> values, TensorDType dtype = F64) {
  return ref::stored(shape, values, dtype);
}

inline TensorInputs inputs(std::vector<std::pair<std::string, DynamicTensor>> entries) {
  TensorInputs map;
  for (auto& [name, tensor] : entries) map.insert_or_assign(name, std::move(tensor));
  return map;
}

// Appends `op` with the given type (strong), trusting the caller as a builder would.
inline NodeId node(TensorIr& graph, TensorOp op, Shape shape, TensorDType dtype = F64) {
  return graph.push_node(std::move(op), std::move(shape), dtype, false);
}

// Equal bit patterns: -0.0 differs from +0.0, NaNs match only with equal sign and payload.
inline bool same_bits(double a, double b) { return ref::bits_of(a) == ref::bits_of(b); }

// The expected float64 values rounded as a value of `dtype` holds them.
inline std::vector<double> rounded(const std::vector<double>& values, TensorDType dtype) {
  std::vector<double> out;
  for (const double x : values) out.push_back(ref::as_dtype(x, dtype));
  return out;
}

// A value of `dtype` (storage of that kind), `shape`, and elements equal bit for bit to
// `expected` rounded to the dtype.
inline void expect_tensor(const Result<DynamicTensor>& result, TensorDType dtype, const Shape& shape,
                          const std::vector<double>& expected) {
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->dtype, dtype);
  EXPECT_EQ(result->storage.dtype(), dtype);
  EXPECT_EQ(result->shape, shape);
  const std::vector<double> want = rounded(expected, dtype);
  const std::vector<double> got = ref::read_elements(*result);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(same_bits(got[i], want[i])) << "element " << i << ": got " << got[i] << ", expected " << want[i];
  }
}

// The compiled single-output plan of `graph`.
inline TensorExecutionPlan plan_of(const TensorIr& graph, NodeId output) {
  auto plan = compile_cpu(graph, output);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return std::move(plan).value();  // throws, ending the test, when it failed
}

// The first node of `plan` whose operation is Op.
template <class Op>
NodeId first_node_of(const TensorExecutionPlan& plan) {
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (std::holds_alternative<Op>(nodes[id].op)) return id;
  }
  MORVEX_UNREACHABLE("the plan has no such node");
}

}  // namespace morvex::eval_test
