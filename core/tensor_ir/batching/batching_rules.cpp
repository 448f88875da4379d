// The batching rule of every operation: one case per operation in op-list order, each a
// few lines through the rule shapes below. A rule appends its auxiliary nodes (pads, batch
// broadcasts, reshapes) in operand order and then the batched node, with shape
// [B, *S] (S the callee node's shape), the callee node's dtype and weak flag; it returns
// that node as mapped. Shapes are derived here, not re-checked by the typed builders.
//
// Notation: x' is the target node of callee operand x, B the batch size, R the rank of S.
#include <optional>
#include <string>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/batching/batching_run.hpp"
#include "tensor_ir/graph/rewrite.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::batching {

Result<NodeId> pad_batched(TensorIr& graph, NodeId value, std::size_t rank) {
  const TensorNode& node = *MORVEX_TRY(graph.node(value));
  MORVEX_ASSERT(!node.shape.empty(), format("pad of node {}, which has no batch axis", value));
  const std::size_t example_rank = node.shape.size() - 1;
  if (example_rank >= rank) return value;
  Shape padded(rank + 1, 1);
  padded[0] = node.shape[0];
  std::copy(node.shape.begin() + 1, node.shape.end(),
            padded.end() - static_cast<std::ptrdiff_t>(example_rank));
  return graph.push_node(ops::Reshape{value}, std::move(padded), node.dtype, node.weak);
}

namespace {

using Batched = Result<BatchedValue, BatchingError>;

// One application of a rule: the run and the callee node being batched.
struct Rule {
  BatchingRun& run;
  const TensorNode& node;

  TensorIr& graph() const { return run.graph; }
  Result<NodeId> value(NodeId x) const { return run.remap.lookup(x); }
  bool mapped(NodeId x) const { return run.remap.is_mapped(x); }

  // Appends `op` as the batched node.
  BatchedValue emit(TensorOp op) const {
    const NodeId id =
        graph().push_node(std::move(op), batched_shape(run.batch_size, node.shape), node.dtype, node.weak);
    return {id, true};
  }

  // A Broadcast of x' to [B, *shape of x'], with its dtype and weak flag: an unmapped
  // operand made mapped.
  Result<NodeId> batch_broadcast(NodeId target_id) const {
    const TensorNode& operand = *MORVEX_TRY(graph().node(target_id));
    Shape shape = batched_shape(run.batch_size, operand.shape);
    return graph().push_node(ops::Broadcast{target_id}, std::move(shape), operand.dtype, operand.weak);
  }
};

// `op` with every operand x replaced by `replace(x)`, in operand order; the first failure
// ends the call.
template <class Replace>
Result<TensorOp> replace_operands(TensorOp op, const Replace& replace) {
  std::optional<std::string> error;
  for_each_operand(op, [&](NodeId& id) {
    if (error) return;
    Result<NodeId> replaced = replace(id);
    if (replaced) {
      id = *replaced;
    } else {
      error = std::move(replaced).error();
    }
  });
  if (error) return fail(std::move(*error));
  return op;
}

// ---- rule shapes ------------------------------------------------------------------------

// Renamed: the operation and its attributes over x' (one mapped operand). Missing entries
// read as the plan compiler's remap message, as every rename through `remap_tensor_op`.
Batched renamed(const Rule& rule) {
  const SpliceIdMap& ids = rule.run.remap.ids;
  TensorOp op = MORVEX_TRY(remap_tensor_op(rule.node.op, [&](NodeId id) -> std::optional<NodeId> {
    const auto it = ids.find(id);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }));
  return rule.emit(std::move(op));
}

// Broadcasting: each operand x' as it is, a mapped one padded to rank R, so that
// right-aligned broadcasting (or the leading batch axes of a matrix operation) lines the
// batch axis up with the result's.
Batched broadcasting(const Rule& rule) {
  const std::size_t rank = rule.node.shape.size();
  TensorOp op = MORVEX_TRY(replace_operands(rule.node.op, [&](NodeId x) -> Result<NodeId> {
    const NodeId value = MORVEX_TRY(rule.value(x));
    if (!rule.mapped(x)) return value;
    return pad_batched(rule.graph(), value, rank);
  }));
  return rule.emit(std::move(op));
}

// Batch broadcast: each operand x', an unmapped one broadcast to the batch, for operations
// whose operands must agree on their leading axes.
Result<TensorOp> all_mapped_operands(const Rule& rule) {
  return replace_operands(rule.node.op, [&](NodeId x) -> Result<NodeId> {
    const NodeId value = MORVEX_TRY(rule.value(x));
    if (rule.mapped(x)) return value;
    return rule.batch_broadcast(value);
  });
}

Batched all_mapped(const Rule& rule) { return rule.emit(MORVEX_TRY(all_mapped_operands(rule))); }

// `renamed_op` (its operands already replaced) with its axis attribute moved past the batch axis.
template <class Record>
Result<TensorOp> with_axis_shifted(Result<TensorOp> renamed_op) {
  TensorOp op = MORVEX_TRY(std::move(renamed_op));
  std::get<Record>(op).axis += 1;
  return op;
}

// Axis: x' with the per-example axis moved up by one.
template <class Record>
Batched on_axis(const Rule& rule) {
  TensorOp op = MORVEX_TRY(
      with_axis_shifted<Record>(replace_operands(rule.node.op, [&](NodeId x) { return rule.value(x); })));
  return rule.emit(std::move(op));
}

// Axis over all-mapped operands: `all_mapped` with the axis moved up by one.
template <class Record>
Batched on_axis_all_mapped(const Rule& rule) {
  return rule.emit(MORVEX_TRY(with_axis_shifted<Record>(all_mapped_operands(rule))));
}

// ---- named rules ------------------------------------------------------------------------

Batched no_operand(const Rule& rule) {
  return fail(format("{} has no operand and cannot depend on a mapped input", tensor_op_name(rule.node.op)));
}

// Sum and Mean: x' reshaped to [B, n] (n the per-example element count), then reduced over
// axis 1 by `AxisRecord`, which gives [B].
template <class AxisRecord>
Batched whole_reduction(const Rule& rule, NodeId x) {
  const NodeId value = MORVEX_TRY(rule.value(x));
  const TensorNode& operand = *MORVEX_TRY(rule.graph().node(value));
  const Shape example(operand.shape.begin() + 1, operand.shape.end());
  const std::size_t count = MORVEX_TRY(element_count(example));
  const NodeId flat =
      rule.graph().push_node(ops::Reshape{value}, {rule.run.batch_size, count}, operand.dtype, operand.weak);
  return rule.emit(AxisRecord{flat, 1});
}

Batched transposed(const Rule& rule, const ops::Transpose& o) {
  ops::Transpose batched{MORVEX_TRY(rule.value(o.input)), {0}};
  for (const std::size_t axis : o.axes) batched.axes.push_back(axis + 1);
  return rule.emit(std::move(batched));
}

// Custom: the value x' (broadcast to the batch when only operands are mapped), the
// operands x', and the batched rule of the group's rule and mapped operands, shared with
// every group of the outermost run that calls that rule with those flags; a group's new id
// is the id of its first batched member.
Batched custom_call(const Rule& rule, const ops::Custom& o) {
  NodeId value = MORVEX_TRY(rule.value(o.value));
  if (!rule.mapped(o.value))
    value = MORVEX_TRY(rule.graph().broadcast_to(value, batched_shape(rule.run.batch_size, rule.node.shape)));

  auto& groups = rule.run.caches.custom_groups;
  auto cached = groups.find(o.group);
  if (cached == groups.end()) {
    std::vector<bool> flags;
    flags.reserve(o.operands.size());
    for (const NodeId operand : o.operands) flags.push_back(rule.mapped(operand));
    BatchedCustomGroup group{rule.graph().node_count(),
                             MORVEX_TRY(rule.run.caches.rules.batched(o.rule, flags, rule.run.batch_size))};
    cached = groups.emplace(o.group, std::move(group)).first;
  }

  std::vector<NodeId> operands;
  operands.reserve(o.operands.size());
  for (const NodeId operand : o.operands) operands.push_back(MORVEX_TRY(rule.value(operand)));
  return rule.emit(
      ops::Custom{value, std::move(operands), cached->second.rule, o.output, cached->second.group});
}

}  // namespace

Batched push_batched(BatchingRun& run, const TensorNode& node) {
  const Rule rule{run, node};
  return std::visit(
      Overloaded{
          [&](const OneOf<ops::Input, ops::ScalarConstant, ops::Constant> auto&) { return no_operand(rule); },
          [&](const ops::Cast&) { return renamed(rule); },
          [&](const OneOf<ops::Add, ops::Sub, ops::Div, ops::Mul, ops::Greater, ops::Compare,
                          ops::Where> auto&) { return broadcasting(rule); },
          [&](const ops::Region& o) { return push_batched_region(run, node, *o.node); },
          [&](const ops::Sum& o) { return whole_reduction<ops::SumAxis>(rule, o.input); },
          [&](const ops::SumAxis&) { return on_axis<ops::SumAxis>(rule); },
          [&](const ops::ExtremumAxis&) { return on_axis<ops::ExtremumAxis>(rule); },
          [&](const ops::Matmul&) { return broadcasting(rule); },
          [&](const ops::Solve&) { return all_mapped(rule); },
          [&](const ops::Cholesky&) { return renamed(rule); },
          [&](const ops::CholeskyAd&) { return all_mapped(rule); },
          [&](const OneOf<ops::Triangular, ops::Linalg, ops::Sqrt, ops::SqrtDerivative, ops::Reshape> auto&) {
            return renamed(rule);
          },
          [&](const ops::Mean& o) { return whole_reduction<ops::MeanAxis>(rule, o.input); },
          [&](const ops::MeanAxis&) { return on_axis<ops::MeanAxis>(rule); },
          [&](const ops::Powi&) { return renamed(rule); },
          [&](const ops::Transpose& o) { return transposed(rule, o); },
          [&](const ops::UnaryMath&) { return renamed(rule); },
          [&](const ops::BinaryMath&) { return broadcasting(rule); },
          [&](const ops::StopGradient&) { return renamed(rule); },
          [&](const ops::CumSum&) { return on_axis<ops::CumSum>(rule); },
          [&](const ops::Concat&) { return on_axis_all_mapped<ops::Concat>(rule); },
          [&](const OneOf<ops::Slice, ops::PadSlice, ops::Gather> auto& o) {
            return on_axis<std::decay_t<decltype(o)>>(rule);
          },
          [&](const ops::ScatterAdd&) { return on_axis_all_mapped<ops::ScatterAdd>(rule); },
          [&](const ops::Broadcast&) { return broadcasting(rule); },
          [&](const ops::Custom& o) { return custom_call(rule, o); },
      },
      node.op);
}

}  // namespace morvex::batching
