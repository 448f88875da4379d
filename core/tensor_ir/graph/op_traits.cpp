/*
 * Answers per-operation fact queries by reading one column of the fact table for the record held
 * in a `TensorOp`. A `yes` or `no` cell is returned as it stands, and an `own` cell is settled by
 * an attribute predicate overloaded for that record type. `value_operands` uses the same `own`
 * marking to choose between a record's own operand list and all of its inputs. CUDA fusability is
 * derived from the kernel fact with the two leaf records removed.
 */
#include "tensor_ir/graph/op_traits.hpp"

namespace morvex {

namespace {

// The facts that the op list marks `own`, one predicate per record that needs it.
bool fusable_by_attributes(const ops::Powi& o) { return powi_exponent_supported(o.exponent); }
// Safety shares the fusability check, so a Powi whose exponent the host operation refuses is
// neither fused nor treated as failure-free.
bool cannot_fail_by_attributes(const ops::Powi& o) { return powi_exponent_supported(o.exponent); }
bool in_kernel_by_attributes(const ops::UnaryMath& o) { return in_elementwise_kernel(o.kind); }
bool in_kernel_by_attributes(const ops::BinaryMath& o) { return in_elementwise_kernel(o.kind); }
std::vector<NodeId> own_value_operands(const ops::Where& o) { return {o.on_true, o.on_false}; }
std::vector<NodeId> own_value_operands(const ops::Custom& o) { return {o.value}; }

// The column value of `Record`, with `own` handed to `decide(record)`.
template <auto Column, class Decide>
auto fact(const TensorOp& op, Decide decide) {
  return std::visit(
      [&]<class Record>(const Record& record) {
        // The cell is a compile-time constant, so `decide(record)` is instantiated only for
        // records whose cell is `own`, and other records need no predicate overload.
        constexpr OpFact cell = op_facts(op_code_of<Record>).*Column;
        if constexpr (cell == OpFact::own) {
          return decide(record);
        } else {
          return cell == OpFact::yes;
        }
      },
      op);
}

}  // namespace

bool op_is_fusable(const TensorOp& op) {
  return fact<&OpFacts::fusable>(op, [](const auto& record) { return fusable_by_attributes(record); });
}

bool op_in_elementwise_kernel(const TensorOp& op) {
  return fact<&OpFacts::in_kernel>(op, [](const auto& record) { return in_kernel_by_attributes(record); });
}

bool op_cannot_fail(const TensorOp& op) {
  return fact<&OpFacts::safe>(op, [](const auto& record) { return cannot_fail_by_attributes(record); });
}

bool op_is_cuda_fusable(const TensorOp& op) {
  return op_in_elementwise_kernel(op) && !std::holds_alternative<ops::Input>(op) &&
         !std::holds_alternative<ops::ScalarConstant>(op);
}

std::vector<NodeId> value_operands(const TensorOp& op) {
  return std::visit(
      [&]<class Record>(const Record& record) {
        // Checked at compile time, so `own_value_operands` needs overloads only for Where and
        // Custom.
        if constexpr (op_facts(op_code_of<Record>).all_values == OpFact::own) {
          return own_value_operands(record);
        } else {
          return tensor_op_inputs(op);
        }
      },
      op);
}

}  // namespace morvex
