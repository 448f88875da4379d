/*
 * Turns tensor operations into text and operand lists: printed names for listings, field-by-field
 * debug strings for assertion messages, and the operand ids in order. Two tables built from
 * MORVEX_TENSOR_OPS and indexed by the variant's index give the fixed printed name and the variant
 * name. Operations whose printed name depends on a kind ask the kind instead. DebugRecord gathers
 * one record's fields and is finished once, by move. Operand lists come from each record's
 * each_operand through for_each_operand, so their order is the order the record declares.
 */
#include "tensor_ir/op.hpp"

#include <array>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/listing.hpp"

namespace morvex {

namespace {

// Printed names by variant index. The six operations with an empty entry are named from their kind
// by tensor_op_name and are never read from this table.
constexpr std::array<std::string_view, kTensorOpCount> kFixedNames{
#define MORVEX_OP_NAME(name, printed) printed,
    MORVEX_TENSOR_OPS(MORVEX_OP_NAME)
#undef MORVEX_OP_NAME
};

// Variant names stringified by the macro (Add becomes "Add"); each one opens a debug string.
constexpr std::array<std::string_view, kTensorOpCount> kVariantNames{
#define MORVEX_OP_VARIANT(name, printed) #name,
    MORVEX_TENSOR_OPS(MORVEX_OP_VARIANT)
#undef MORVEX_OP_VARIANT
};

// "Name { a: 1, b: 2 }" in the order fields are added.
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name) : out_(name) {}
  template <class T>
  DebugRecord& field(std::string_view name, const T& value) {
    // The separator depends on whether a field came before: the first field opens the braces and
    // later ones add a comma, so "Slice" with fields input and axis reads "Slice { input: ...,
    // axis: ... }".
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    append_display(out_, value);
    return *this;
  }
  // Rvalue-qualified, so a record is finished once, through std::move. With no field added, the
  // bare name comes back without braces.
  std::string finish() && { return first_ ? std::move(out_) : std::move(out_) + " }"; }

 private:
  std::string out_;
  // True until the first field is added; it decides both the separator and whether finish closes a
  // brace.
  bool first_ = true;
};

std::string index_list_debug(const IndexList& indices) {
  // A null index list prints as "[]" instead of being dereferenced.
  return indices ? list_form(*indices) : std::string("[]");
}

}  // namespace

std::string debug_string(const TensorConstant& constant) {
  const DynamicTensor& tensor = constant.tensor();
  // Prints only the shape and dtype, never the elements, so a large constant still gives a short
  // message.
  return format("TensorConstant({})", format_tensor_type(tensor.shape, tensor.dtype));
}

std::vector<NodeId> tensor_op_inputs(const TensorOp& op) {
  std::vector<NodeId> out;
  // The op is const, so each id arrives by value and is copied, in each_operand order (value
  // before operands for Custom).
  for_each_operand(op, [&](NodeId id) { out.push_back(id); });
  return out;
}

std::string_view tensor_op_name(const TensorOp& op) {
  // The six kind-named operations are matched exactly. Every other alternative falls to the
  // generic lambda, which indexes kFixedNames by op.index(); that is why it captures op by
  // reference.
  return std::visit(
      Overloaded{
          [](const ops::Compare& o) { return kind_name(o.kind); },
          [](const ops::Region& o) { return region_kind_name(o.node->kind); },
          [](const ops::ExtremumAxis& o) { return extremum_op_name(o.kind); },
          [](const ops::Linalg& o) { return kind_name(o.kind); },
          [](const ops::UnaryMath& o) { return kind_name(o.kind); },
          [](const ops::BinaryMath& o) { return kind_name(o.kind); },
          [&](const auto&) { return kFixedNames[op.index()]; },
      },
      op);
}

std::string debug_string(const TensorOp& op) {
  // The variant name comes from the index first; the visit then appends fields in each record's
  // declared order.
  DebugRecord r(kVariantNames[op.index()]);
  // There is one lambda per alternative and no generic one, so an operation added to the variant
  // without a case here fails to compile.
  std::visit(
      Overloaded{
          [&](const ops::Input& o) { r.field("name", quoted_name(o.name)); },
          [&](const ops::ScalarConstant& o) { r.field("value", o.value); },
          [&](const ops::Constant& o) { r.field("value", debug_string(o.value)); },
          [&](const ops::Cast& o) { r.field("input", o.input); },
          [&](const ops::Add& o) { r.field("lhs", o.lhs).field("rhs", o.rhs); },
          [&](const ops::Sub& o) { r.field("lhs", o.lhs).field("rhs", o.rhs); },
          [&](const ops::Div& o) { r.field("lhs", o.lhs).field("rhs", o.rhs); },
          [&](const ops::Mul& o) { r.field("lhs", o.lhs).field("rhs", o.rhs); },
          [&](const ops::Greater& o) { r.field("lhs", o.lhs).field("rhs", o.rhs); },
          [&](const ops::Compare& o) {
            // Kinds use kind_debug_name here, not the kind_name used for printed names.
            r.field("lhs", o.lhs).field("rhs", o.rhs).field("kind", kind_debug_name(o.kind));
          },
          [&](const ops::Where& o) {
            r.field("condition", o.condition).field("on_true", o.on_true).field("on_false", o.on_false);
          },
          [&](const ops::Region&) {},
          [&](const ops::Sum& o) { r.field("input", o.input); },
          [&](const ops::SumAxis& o) { r.field("input", o.input).field("axis", o.axis); },
          [&](const ops::ExtremumAxis& o) {
            r.field("input", o.input).field("axis", o.axis).field("kind", kind_debug_name(o.kind));
          },
          [&](const ops::Matmul& o) { r.field("lhs", o.lhs).field("rhs", o.rhs); },
          [&](const ops::Solve& o) { r.field("matrix", o.matrix).field("rhs", o.rhs); },
          [&](const ops::Cholesky& o) { r.field("input", o.input); },
          [&](const ops::CholeskyAd& o) {
            // Operand vectors go through list_form so that a whole list prints as one field.
            r.field("inputs", list_form(o.inputs)).field("kind", kind_debug_name(o.kind));
          },
          [&](const ops::Triangular& o) { r.field("input", o.input).field("lower", o.lower); },
          [&](const ops::Linalg& o) {
            r.field("input", o.input).field("kind", kind_debug_name(o.kind));
          },
          [&](const ops::Sqrt& o) { r.field("input", o.input); },
          [&](const ops::SqrtDerivative& o) { r.field("input", o.input).field("order", o.order); },
          [&](const ops::Reshape& o) { r.field("input", o.input); },
          [&](const ops::Mean& o) { r.field("input", o.input); },
          [&](const ops::MeanAxis& o) { r.field("input", o.input).field("axis", o.axis); },
          [&](const ops::Powi& o) { r.field("input", o.input).field("exponent", o.exponent); },
          [&](const ops::Transpose& o) {
            r.field("input", o.input).field("axes", list_form(o.axes));
          },
          [&](const ops::UnaryMath& o) {
            r.field("input", o.input).field("kind", kind_debug_name(o.kind));
          },
          [&](const ops::BinaryMath& o) {
            r.field("lhs", o.lhs).field("rhs", o.rhs).field("kind", kind_debug_name(o.kind));
          },
          [&](const ops::StopGradient& o) { r.field("input", o.input); },
          [&](const ops::CumSum& o) {
            r.field("input", o.input).field("axis", o.axis).field("reverse", o.reverse);
          },
          [&](const ops::Concat& o) {
            r.field("inputs", list_form(o.inputs)).field("axis", o.axis);
          },
          [&](const ops::Slice& o) {
            r.field("input", o.input).field("axis", o.axis).field("start", o.start).field("length", o.length);
          },
          [&](const ops::PadSlice& o) {
            r.field("input", o.input).field("axis", o.axis).field("start", o.start);
          },
          [&](const ops::Gather& o) {
            // The index handle may be null; index_list_debug prints that case as "[]".
            r.field("input", o.input).field("indices", index_list_debug(o.indices)).field("axis", o.axis);
          },
          [&](const ops::ScatterAdd& o) {
            r.field("base", o.base)
                .field("updates", o.updates)
                .field("indices", index_list_debug(o.indices))
                .field("axis", o.axis);
          },
          [&](const ops::Broadcast& o) { r.field("input", o.input); },
          [&](const ops::Custom& o) {
            // The rule handle points to a type that is only declared here, so the field shows the
            // fixed text "TensorCustomRule" instead of the rule's contents.
            r.field("value", o.value)
                .field("operands", list_form(o.operands))
                .field("rule", "TensorCustomRule")
                .field("output", o.output)
                .field("group", o.group);
          },
      },
      op);
  // A Region record gets no fields. The whole string is replaced by the region node's own debug
  // string wrapped in "Region(...)", and r is dropped unfinished.
  if (const auto* region = std::get_if<ops::Region>(&op)) {
    return format("Region({})", debug_string(*region->node));
  }
  return std::move(r).finish();
}

}  // namespace morvex
