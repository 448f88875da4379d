/*
 * Answers names and debug text for operations from three tables built from the columns of
 * MORVEX_TENSOR_OPS, each indexed by operation code. `record_name` chooses at compile time between
 * a table's fixed name and the record's kind name. The name queries visit the operation with
 * `record_name`, and `debug_string` prints fields with the variant name.
 */
#include "tensor_ir/graph/op.hpp"

#include <array>

#include "support/debug_record.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/custom_rule_name.hpp"
#include "tensor_ir/graph/listing.hpp"

namespace morvex {

namespace {

// One entry per list row in variant order, so a table is indexed by `TensorOpCode` or by
// `op.index()`.
constexpr std::array<std::string_view, kTensorOpCount> kFixedNames{
#define MORVEX_OP_NAME(name, printed, ...) printed,
    MORVEX_TENSOR_OPS(MORVEX_OP_NAME)
#undef MORVEX_OP_NAME
};

constexpr std::array<std::string_view, kTensorOpCount> kCudaNames{
#define MORVEX_OP_CUDA_NAME(name, printed, cuda, ...) cuda,
    MORVEX_TENSOR_OPS(MORVEX_OP_CUDA_NAME)
#undef MORVEX_OP_CUDA_NAME
};

// The record's identifier as text, for example "ScatterAdd".
constexpr std::array<std::string_view, kTensorOpCount> kVariantNames{
#define MORVEX_OP_VARIANT(name, ...) #name,
    MORVEX_TENSOR_OPS(MORVEX_OP_VARIANT)
#undef MORVEX_OP_VARIANT
};

// A record's name from one column of the list (`names`): its kind's name where the
// column leaves it empty.
template <const std::array<std::string_view, kTensorOpCount>& names, class Record>
std::string_view record_name(const Record& record) {
  // Known at compile time, so only records with an empty column entry compile the kind branches.
  // Add yields "add", Compare yields `kind_name(kind)`, and Region yields the name of its
  // payload's code.
  constexpr std::string_view fixed = names[static_cast<std::size_t>(op_code_of<Record>)];
  if constexpr (!fixed.empty()) {
    return fixed;
  } else if constexpr (std::is_same_v<Record, ops::Region>) {
    return kind_name(record.node->code());
  } else {
    return kind_name(record.kind);
  }
}

}  // namespace

// Debug forms of the attribute types that only operations hold.
void append_debug(std::string& out, const TensorConstant& constant) { out += debug_string(constant); }
// A rule handle prints as a fixed word; its name is not shown.
void append_debug(std::string& out, const CustomRuleHandle&) { out += "TensorCustomRule"; }
// A boxed region prints as its payload's debug string.
void append_debug(std::string& out, const Boxed<RegionNode>& node) { out += debug_string(*node); }
// Every position, however the sequence holds them; a missing list reads as empty.
void append_debug(std::string& out, const IndexList& list) {
  // A null list prints "[]", the same text as an empty one.
  out += list ? list_form(list->to_vector()) : std::string("[]");
}

std::string debug_string(const TensorConstant& constant) {
  const DynamicTensor& tensor = constant.tensor();
  return format("TensorConstant({})", format_tensor_type(tensor.shape, tensor.dtype));
}

std::vector<NodeId> tensor_op_inputs(const TensorOp& op) {
  std::vector<NodeId> out;
  for_each_operand(op, [&](NodeId id) { out.push_back(id); });
  return out;
}

std::string_view tensor_op_name(const TensorOp& op) {
  return std::visit([](const auto& record) { return record_name<kFixedNames>(record); }, op);
}

std::string_view cuda_op_name(const TensorOp& op) {
  return std::visit([](const auto& record) { return record_name<kCudaNames>(record); }, op);
}

std::string debug_string(const TensorOp& op) {
  // A region prints as "Region(...)" around its payload's debug string, rather than as the
  // field-by-field record form.
  if (const auto* region = std::get_if<ops::Region>(&op)) {
    return format("Region({})", debug_string(*region->node));
  }
  // All other records print with their variant name, taken from `kVariantNames` by the variant
  // index.
  return std::visit([&](const auto& record) { return debug_record(kVariantNames[op.index()], record); }, op);
}

}  // namespace morvex
