/*
 * Writes a graph's nodes as text, one line per node: the id, the operation with its operand
 * references and attributes, and the node's type from `format_tensor_type`. `lower_nodes_text`
 * walks the list in id order and calls `lower_node_line` for each node, which dispatches on the
 * operation. Region nodes are written by the caller's writer, which must be non-null whenever a
 * region node is listed. Gather and scatter index lists share `listed_indices` with
 * `format_index_list`, so both shorten long lists the same way.
 */
#include "tensor_ir/graph/listing.hpp"

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/graph/custom_rule_name.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex {

// Each extent is followed by 'x', then the dtype comes last: shape {2, 3} f32 gives "tensor<" +
// "2x" + "3x" + "f32>". A rank-0 shape adds nothing in the loop, giving "tensor<f64>". Bool is
// printed as "i1" in place of its dtype name.
std::string format_tensor_type(std::span<const std::size_t> shape, TensorDType dtype) {
  std::string out = "tensor<";
  for (const std::size_t extent : shape) {
    out += std::to_string(extent);
    out += 'x';
  }
  out += dtype == TensorDType::Bool ? "i1" : dtype_name(dtype);
  out += '>';
  return out;
}

namespace {

// Puts `prefix` before each value and ", " between values, so an empty span gives "". For example,
// {1, 4} with "%" gives "%1, %4", and with "" gives "1, 4".
std::string joined(std::span<const std::size_t> values, std::string_view prefix) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += prefix;
    out += std::to_string(values[i]);
  }
  return out;
}

// "%1, %4": operand ids as value references.
std::string operand_list(std::span<const NodeId> ids) { return joined(ids, "%"); }

// Longest list printed in full; a longer list shows this many positions, then "..." and its total.
constexpr std::size_t kShownIndices = 8;

// "[1, 2, 3]" when `leading` is the whole list of `total` indices, else its first eight
// and the total.
std::string listed_indices(std::span<const std::size_t> leading, std::size_t total) {
  // When `total` is over eight, `leading` must hold at least eight values, or `first` reads past
  // the span. Both callers pass min(size, 8) values. With 20 indices this gives "[0, 1, 2, 3, 4,
  // 5, 6, 7, ...] (20 total)".
  if (total <= kShownIndices) return format("[{}]", joined(leading, ""));
  return format("[{}, ...] ({} total)", joined(leading.first(kShownIndices), ""), total);
}

// Reads only the positions shown, however the sequence holds them (a stepped one holds no
// list at all).
std::string index_list_text(const IndexList& indices) {
  // A null list prints "[]", the same text as an empty list, because a total of 0 is within the
  // limit.
  if (!indices) return listed_indices({}, 0);
  std::vector<std::size_t> leading;
  // The bound keeps `k` below the sequence's size, and the copy gives `listed_indices` the
  // contiguous span it needs.
  for (std::size_t k = 0; k < std::min(indices->size(), kShownIndices); ++k) leading.push_back((*indices)[k]);
  return listed_indices(leading, indices->size());
}

}  // namespace

std::string format_index_list(std::span<const std::size_t> indices) {
  // Passing at most eight leading values meets the precondition of `listed_indices`. Three indices
  // {4, 0, 2} print in full as "[4, 0, 2]".
  return listed_indices(indices.first(std::min(indices.size(), kShownIndices)), indices.size());
}

std::string lower_node_line(NodeId id, const TensorNode& node, RegionLineWriter region_line) {
  // Built once from the node's stored shape and dtype, not re-derived from its operands; every
  // line form ends with it.
  const std::string type = format_tensor_type(node.shape, node.dtype);
  // The overload set has no catch-all branch, so `std::visit` fails to compile when an operation
  // of `TensorOp` has no line form here.
  return std::visit(
      Overloaded{
          [&](const ops::Input& o) { return format("%{} = input[name={}] : {}", id, o.name, type); },
          [&](const ops::ScalarConstant& o) {
            return format("%{} = constant[value={}] : {}", id, o.value, type);
          },
          [&](const ops::Constant&) { return format("%{} = constant[dense] : {}", id, type); },
          [&](const ops::Cast& o) { return format("%{} = cast(%{}) : {}", id, o.input, type); },
          [&](const ops::Add& o) { return format("%{} = add(%{}, %{}) : {}", id, o.lhs, o.rhs, type); },
          [&](const ops::Sub& o) { return format("%{} = sub(%{}, %{}) : {}", id, o.lhs, o.rhs, type); },
          [&](const ops::Div& o) { return format("%{} = div(%{}, %{}) : {}", id, o.lhs, o.rhs, type); },
          [&](const ops::Mul& o) { return format("%{} = mul(%{}, %{}) : {}", id, o.lhs, o.rhs, type); },
          [&](const ops::Greater& o) {
            return format("%{} = greater(%{}, %{}) : {}", id, o.lhs, o.rhs, type);
          },
          [&](const ops::Compare& o) {
            return format("%{} = compare(%{}, %{}, kind={}) : {}", id, o.lhs, o.rhs, kind_name(o.kind), type);
          },
          [&](const ops::Where& o) {
            return format("%{} = where(%{}, %{}, %{}) : {}", id, o.condition, o.on_true, o.on_false, type);
          },
          [&](const ops::Region& o) {
            // Region lines are written by the caller's writer, so a listing that meets a region
            // node needs one.
            MORVEX_ASSERT(region_line != nullptr, "a region node is listed without a region line writer");
            return region_line(*o.node, id, type);
          },
          [&](const ops::Sum& o) { return format("%{} = sum(%{}) : {}", id, o.input, type); },
          [&](const ops::SumAxis& o) {
            return format("%{} = sum(%{}, axis={}) : {}", id, o.input, o.axis, type);
          },
          [&](const ops::ExtremumAxis& o) {
            // The kind picks the printed name, and any kind other than Max prints "min".
            return format("%{} = {}(%{}, axis={}) : {}", id, o.kind == TensorExtremum::Max ? "max" : "min",
                          o.input, o.axis, type);
          },
          [&](const ops::Matmul& o) { return format("%{} = matmul(%{}, %{}) : {}", id, o.lhs, o.rhs, type); },
          [&](const ops::Solve& o) { return format("%{} = solve(%{}, %{}) : {}", id, o.matrix, o.rhs, type); },
          [&](const ops::Cholesky& o) { return format("%{} = cholesky(%{}) : {}", id, o.input, type); },
          [&](const ops::CholeskyAd& o) {
            // The operation name takes the kind's debug name as a suffix, and the operands are
            // printed with `list_form` rather than as "%" references.
            return format("%{} = cholesky_{}({}) : {}", id, kind_debug_name(o.kind), list_form(o.inputs), type);
          },
          [&](const ops::Triangular& o) {
            return format("%{} = {}(%{}) : {}", id, o.lower ? "tril" : "triu", o.input, type);
          },
          [&](const ops::Linalg& o) { return format("%{} = {}(%{}) : {}", id, kind_name(o.kind), o.input, type); },
          [&](const ops::Sqrt& o) { return format("%{} = sqrt(%{}) : {}", id, o.input, type); },
          [&](const ops::SqrtDerivative& o) {
            return format("%{} = sqrt_derivative(%{}, order={}) : {}", id, o.input, o.order, type);
          },
          [&](const ops::Reshape& o) { return format("%{} = reshape(%{}) : {}", id, o.input, type); },
          [&](const ops::Mean& o) { return format("%{} = mean(%{}) : {}", id, o.input, type); },
          [&](const ops::MeanAxis& o) {
            return format("%{} = mean(%{}, axis={}) : {}", id, o.input, o.axis, type);
          },
          [&](const ops::Powi& o) { return format("%{} = powi(%{}, {}) : {}", id, o.input, o.exponent, type); },
          [&](const ops::Transpose& o) {
            return format("%{} = transpose(%{}, axes={}) : {}", id, o.input, list_form(o.axes), type);
          },
          [&](const ops::UnaryMath& o) { return format("%{} = {}(%{}) : {}", id, kind_name(o.kind), o.input, type); },
          [&](const ops::BinaryMath& o) {
            return format("%{} = {}(%{}, %{}) : {}", id, kind_name(o.kind), o.lhs, o.rhs, type);
          },
          [&](const ops::StopGradient& o) { return format("%{} = stop_gradient(%{}) : {}", id, o.input, type); },
          [&](const ops::CumSum& o) {
            return format("%{} = cumsum(%{}, axis={}, reverse={}) : {}", id, o.input, o.axis, o.reverse, type);
          },
          [&](const ops::Concat& o) {
            // Operands are written as "%" references, and the axis follows the closing
            // parenthesis.
            return format("%{} = concat({}) axis={} : {}", id, operand_list(o.inputs), o.axis, type);
          },
          [&](const ops::Slice& o) {
            return format("%{} = slice(%{}, axis={}, start={}, length={}) : {}", id, o.input, o.axis, o.start,
                          o.length, type);
          },
          [&](const ops::PadSlice& o) {
            return format("%{} = pad_slice(%{}, axis={}, start={}) : {}", id, o.input, o.axis, o.start, type);
          },
          [&](const ops::Gather& o) {
            // `index_list_text` shortens long index lists and prints a null list as "[]".
            return format("%{} = gather(%{}, axis={}, indices={}) : {}", id, o.input, o.axis,
                          index_list_text(o.indices), type);
          },
          [&](const ops::ScatterAdd& o) {
            return format("%{} = scatter_add(%{}, %{}, axis={}, indices={}) : {}", id, o.base, o.updates, o.axis,
                          index_list_text(o.indices), type);
          },
          [&](const ops::Broadcast& o) { return format("%{} = broadcast(%{}) : {}", id, o.input, type); },
          [&](const ops::Custom& o) {
            // The rule handle is dereferenced for its name, so a null rule is caught here first.
            MORVEX_ASSERT(o.rule != nullptr, "custom node without a rule");
            return format("%{} = custom(%{}) {rule = {}, output = {}, group = {}, operands = [{}]} : {}", id,
                          o.value, quoted_name(o.rule->name), o.output, o.group, operand_list(o.operands), type);
          },
      },
      node.op);
}

std::string lower_nodes_text(const NodeList& nodes, RegionLineWriter region_line) {
  // Lines are joined by line feeds with no trailing one, so an empty list gives "". Each node's
  // position in the list is its printed id.
  std::string out;
  for (std::size_t id = 0; id < nodes.size(); ++id) {
    if (id != 0) out += '\n';
    out += lower_node_line(id, nodes[id], region_line);
  }
  return out;
}

std::string TensorIr::lower_text(RegionLineWriter region_line) const {
  // Lists the graph's own node list, using the caller's writer for any region nodes.
  return lower_nodes_text(nodes(), region_line);
}

}  // namespace morvex
