// Test-side helpers shared by the graph suites: the invariant check run after every
// transform under test, error expectations and a few operand makers.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "graph_verifier.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/graph/listing.hpp"

namespace morvex::graph_test {

inline constexpr TensorDType F32 = TensorDType::F32;
inline constexpr TensorDType F64 = TensorDType::F64;
inline constexpr TensorDType Bool = TensorDType::Bool;

// Every operand id is below its user's id, and every node has the type its operands
// give it (graph_verifier.hpp).
inline void expect_well_formed(const NodeList& nodes) { EXPECT_TRUE(test::graph_verified(nodes)); }

template <class T>
void expect_error(const Result<T>& result, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "expected the failure: " << message;
  EXPECT_EQ(result.error(), message);
}

// The value a result must hold. A failure is reported with its message and ends the test
// through an exception, which GoogleTest catches, so the run goes on to the next test.
template <class T>
T expect_value(Result<T> result) {
  if (!result.has_value()) {
    ADD_FAILURE() << "expected a value, got the failure: " << result.error();
    throw std::runtime_error("expect_value: the result holds a failure, not a value");
  }
  return std::move(*result);
}

// Printed names of the nodes from `first` on, in id order.
inline std::vector<std::string> appended_names(const TensorIr& graph, NodeId first) {
  std::vector<std::string> names;
  for (NodeId id = first; id < graph.node_count(); ++id) {
    names.emplace_back(tensor_op_name(graph.nodes()[id].op));
  }
  return names;
}

// The listing lines of the nodes from `first` on.
inline std::string listing_from(const TensorIr& graph, NodeId first) {
  std::string text;
  for (NodeId id = first; id < graph.node_count(); ++id) {
    if (id != first) text += '\n';
    text += lower_node_line(id, graph.nodes()[id], regions::lower_text);
  }
  return text;
}

// A builder's success: its result is the last node, the nodes from `first` on list as
// `listing`, and every operand precedes its user. Returns the result id.
inline NodeId expect_appended(const TensorIr& graph, const Result<NodeId>& id, NodeId first,
                              const std::string& listing) {
  EXPECT_TRUE(id.has_value()) << id.error();
  if (!id.has_value()) return 0;
  EXPECT_EQ(*id, graph.node_count() - 1);
  EXPECT_EQ(listing_from(graph, first), listing);
  expect_well_formed(graph.nodes());
  return *id;
}

// A strong input named `name`.
inline NodeId input(TensorIr& graph, const std::string& name, Shape shape, TensorDType dtype) {
  auto id = graph.input_typed(name, std::move(shape), dtype);
  EXPECT_TRUE(id.has_value()) << id.error();
  return *id;
}

// A weak float32 value (a constant marked weak), of the kind transforms produce.
inline NodeId weak_f32(TensorIr& graph, Shape shape = {}) {
  auto tensor = DynamicTensor::filled(std::move(shape), 1.0);
  EXPECT_TRUE(tensor.has_value());
  return graph.constant(tensor->into_dtype(TensorDType::F32), true);
}

inline std::string bool_message(const std::string& word) {
  return word +
         " is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or "
         "convert explicitly with astype";
}

inline std::string mismatch_message(const std::string& word, const std::string& a, const std::string& b) {
  return word + " operands have mismatched dtypes " + a + " and " + b +
         "; convert one of them explicitly with astype";
}

}  // namespace morvex::graph_test
