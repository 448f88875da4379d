// What each operation computes on the CPU, for the driver (driver.cpp).
//
// `evaluate_operation` is the one dispatch over `TensorOp` (operations.cpp); the
// operations the evaluator computes itself live beside it by family: element-wise and
// the in-place shortcuts (elementwise.cpp), structural (structural.cpp) and matrix
// (matrix.cpp). Every result is a value before the driver's store step, which converts
// it to the node's dtype. Operands are read from the value table in the order of the
// operation's fields, so the first missing one is the one reported.
#pragma once

#include <optional>
#include <span>

#include "support/result.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace morvex::eval_detail {

using Values = std::span<const std::optional<DynamicTensor>>;

// The value of node `id`, or "node {} has no evaluated value".
Result<const DynamicTensor*> operand(Values values, NodeId id);

// The caller's value for Input node `node` named `name`, checked against the node's shape
// (its dtype is the store step's to convert), or the walk's message for a missing or
// mismatched input.
Result<const DynamicTensor*> bound_input(const TensorNode& node, const std::string& name,
                                         const TensorInputs& inputs);
// The same check of the value `found` for that name (null when the caller has none).
Result<const DynamicTensor*> bound_input(const TensorNode& node, const std::string& name,
                                         const DynamicTensor* found);

class RegionGroupCaches;

// The value of node `id` of `nodes` (every operand before it evaluated): Input nodes
// bound from `inputs`, region nodes through their plans (region_nodes.hpp, with the walk's
// group caches), every other operation computed from the table.
Result<DynamicTensor> evaluate_operation(const NodeList& nodes, NodeId id, Values values,
                                         const TensorInputs& inputs, RegionGroupCaches& caches);

// The driver's store step: converts a node's value to the node's dtype; most values
// already have it, and those are only relabelled.
inline void convert_for_store(DynamicTensor& value, const TensorNode& node) {
  if (value.storage.kind() != storage_kind_of(node.dtype)) {
    value.storage = std::move(value.storage).into_dtype(node.dtype);
  }
  value.dtype = node.dtype;
}

// ---- element-wise (elementwise.cpp) ----------------------------------------------------

// The value of an element-wise node from its operands' values, in the node's dtype. When
// every operand holds the node's element count or one element, the eager tensor's lane
// loops (eager/lanes.hpp) compute each element straight into new storage of the node's
// dtype; otherwise (broadcasting) the host reference operation computes it in float64
// for the store step to convert. Both give the same bits.
Result<DynamicTensor> unary_value(const TensorNode& node, const scalar::UnaryOp& op, const DynamicTensor& x);
Result<DynamicTensor> binary_value(const TensorNode& node, const scalar::BinaryOp& op,
                                   const DynamicTensor& lhs, const DynamicTensor& rhs);
Result<DynamicTensor> where_value(const TensorNode& node, const DynamicTensor& condition,
                                  const DynamicTensor& on_true, const DynamicTensor& on_false);
// The sum of every element in storage order from -0.0 (times the reciprocal of the count
// for a mean), through the lane loops' sum.
Result<DynamicTensor> sum_value(const TensorNode& node, const DynamicTensor& x, bool mean);
// The value of a node the op list marks lone (`op_runs_lone`: the operations above, casts,
// where, and whole sums and means) from its operands' values in the order of the
// operation's fields.
Result<DynamicTensor> elementwise_operation(const TensorNode& node,
                                            std::span<const DynamicTensor* const> operands);

// The node's value computed in the storage of its first operand, which the caller knows
// is read here for the last time (`WalkStep::first_operand_dies`), or nothing when the
// shortcut does not apply (then the node is computed normally, into new storage). Only
// Reshape, StopGradient, UnaryMath (dying input) and Add, Sub, Div, Mul (dying left
// operand) qualify, and only while the operand's storage has no other holder (the
// caller's input, a constant of the plan, another node's value) and already is of the
// node's dtype: the lane loops then write every element over its own operand.
Result<std::optional<DynamicTensor>> reuse_forward(const NodeList& nodes, NodeId id, ValueTable& values);

// ---- structural (structural.cpp) ---------------------------------------------------

Result<DynamicTensor> extremum_axis(const DynamicTensor& input, std::size_t axis, TensorExtremum kind);
// Running sums rounded to `dtype` at every step.
Result<DynamicTensor> cumsum(const DynamicTensor& input, std::size_t axis, bool reverse, TensorDType dtype);
Result<DynamicTensor> broadcast_to(const DynamicTensor& input, const Shape& target);
Result<DynamicTensor> pad_slice(const DynamicTensor& input, std::size_t axis, std::size_t start,
                                const Shape& target);
Result<DynamicTensor> gather(const DynamicTensor& input, const IndexSequence& indices, std::size_t axis);
// Sums rounded to `dtype` after every addition.
Result<DynamicTensor> scatter_add(const DynamicTensor& base, const DynamicTensor& updates,
                                  const IndexSequence& indices, std::size_t axis, TensorDType dtype);
// The value of `chain`'s last node `node` from the value of its source, in one strided copy.
Result<DynamicTensor> strided_chain_value(const StridedChain& chain, const DynamicTensor& source,
                                          const TensorNode& node);

// ---- matrix (matrix.cpp) -------------------------------------------------------------

// matrix X = rhs for stacks of square matrices, one system after another.
Result<DynamicTensor> solve(const DynamicTensor& matrix, const DynamicTensor& rhs);
// The lower Cholesky factor of every matrix of the stack, rounded like the input.
Result<DynamicTensor> cholesky(const DynamicTensor& input);

}  // namespace morvex::eval_detail
