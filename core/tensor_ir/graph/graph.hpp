// The tensor graph: a list of typed nodes in which a node's position is its id, and a
// map from input names to input nodes.
//
// Both containers are shared and copy-on-write: copying a `TensorIr` copies two
// references, so a copy is an O(1) snapshot, and the first append to a graph whose
// container is also held elsewhere copies that container first. A snapshot may be read
// and dropped on another thread: the "held elsewhere" test synchronises with that
// release (support/cow_box.hpp). Nodes are only ever
// appended; rewrites build new graphs. Every operand id is smaller than its user's id,
// so forward passes walk ids upward and reverse passes downward.
//
// The class holds the graph only: storage, node queries, node construction, the typed
// builders and rewriting. Every transform (plan compilation, fusion, evaluation, and the
// region, differentiation and batching transforms) is a set of free functions in its own
// module that takes the graph as an argument, so this class never depends on them.
//
// Nodes enter through `push_node` (type given by the caller) or `push_derived` (dtype and
// weak flag taken from the operands). The typed builders look their operands up in
// argument order, check shapes before dtypes, unify dtypes with `coerce_operand_slice`
// and then append; they are the only place user input is checked, so the passes that
// read a graph may assume it is well formed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/cow_box.hpp"
#include "support/result.hpp"
#include "tensor_ir/graph/listing.hpp"
#include "tensor_ir/graph/op.hpp"

namespace morvex {

struct TensorNode {
  TensorOp op;
  Shape shape;
  TensorDType dtype;
  // Set for values that stem from Python numbers and have not met a typed tensor yet.
  bool weak = false;
};

std::string debug_string(const TensorNode& node);

// Whether evaluating `nodes` can take long enough to be worth interrupting: a region
// (a loop runs any number of times), a value of at least `elements` elements, or
// `kLongWalkNodes` nodes or more (small nodes add up: a program of 200,000 matrix
// products of 64 x 64 runs for seconds).
inline constexpr std::size_t kLongWalkNodes = 4096;
bool may_run_long(std::span<const TensorNode> nodes, std::size_t elements);

using NodeList = std::vector<TensorNode>;
using InputMap = std::unordered_map<std::string, NodeId>;

// Callee input name -> caller node id, in byte-wise name order (the order in which
// `TensorIr::inline_graph` validates them).
using InlineBindings = std::map<std::string, NodeId, std::less<>>;
// The tables of one splice of a graph into another: callee node id -> target node id,
// and callee group id -> target group id.
using SpliceIdMap = std::unordered_map<NodeId, NodeId>;
using SpliceGroupMap = std::unordered_map<NodeId, NodeId>;

class TensorIr {
 public:
  // An empty graph.
  TensorIr();

  // The IR listing: one line per node in id order, joined by line feeds; region nodes
  // are written by `region_line` (graph/listing.hpp).
  std::string lower_text(RegionLineWriter region_line) const;
  // The graph as a StableHLO module returning `output`; fails on the first node outside
  // the exported subset (inputs, convert, add, multiply, tanh, pow).
  Result<std::string> stablehlo_text(NodeId output) const;

  const NodeList& nodes() const { return *nodes_; }
  const InputMap& input_nodes() const { return *input_nodes_; }
  std::size_t node_count() const { return nodes_->size(); }

  // The containers themselves, for holders that keep a snapshot (plans); each holds a
  // share of the graph's container until it is released.
  std::shared_ptr<const NodeList> shared_nodes() const { return nodes_.snapshot(); }
  std::shared_ptr<const InputMap> shared_input_nodes() const { return input_nodes_.snapshot(); }

  // Appends a node as given and returns its id. No checks and no input binding: the
  // raw primitive under `push_node`.
  NodeId append_node(TensorNode node);
  // Binds an input name to a node id (replacing an earlier binding of the name).
  void bind_input(std::string name, NodeId id);

  // ---- node construction --------------------------------------------------------
  // Appends a node of the given type and returns its id. Checks nothing; an `Input` op
  // also binds its name to the new id, replacing an earlier binding of that name.
  NodeId push_node(TensorOp op, Shape shape, TensorDType dtype, bool weak);
  // Appends `op` with `shape`, the dtype of its first value operand and the weak flag
  // set only when every value operand is weak (value operands: the branches of `Where`,
  // the value of `Custom`, all operands otherwise). Fails without appending when an
  // operand is missing, the dtypes differ, or the dtype is bool and the op does not
  // take bool values.
  Result<NodeId> push_derived(TensorOp op, Shape shape);
  // `push_derived` with the shape the type rules derive from the operands (graph/infer_type.hpp),
  // for operations whose shape is not held by the node.
  Result<NodeId> push_inferred(TensorOp op);
  // Unifies the dtypes of `operands` by the weak-type rules, appending `Cast` nodes and
  // replacing ids in place. `name` is the operation word of the messages. Fails, before
  // appending anything, on a missing operand or two strong floats of different dtypes.
  Result<void> coerce_operand_slice(std::string_view name, std::span<NodeId> operands);
  // A named input of a counted shape; fails on a name that is already an input.
  Result<NodeId> input_typed(std::string name, Shape shape, TensorDType dtype);
  // An embedded constant holding `tensor`, with its shape and dtype.
  NodeId constant(DynamicTensor tensor, bool weak);
  // A scalar float64 constant of a Python number: weak, so it adopts the dtype of the
  // tensor it meets.
  NodeId scalar_constant(double value);

  // ---- node queries ("node {} does not exist" for an id at or beyond the count) --
  // The pointer stays valid until the next append.
  Result<const TensorNode*> node(NodeId id) const;
  Result<Shape> node_shape(NodeId id) const;
  Result<TensorDType> node_dtype(NodeId id) const;
  Result<bool> node_weak(NodeId id) const;
  // The first `Input` node named `name`, found by scanning the node list upward (not
  // through the input map, which a later `Input` of the same name rebinds).
  Result<NodeId> input_node_id(std::string_view name) const;

  // ---- element-wise builders ----------------------------------------------------
  Result<NodeId> add(NodeId lhs, NodeId rhs);
  Result<NodeId> sub(NodeId lhs, NodeId rhs);
  Result<NodeId> mul(NodeId lhs, NodeId rhs);
  Result<NodeId> div(NodeId lhs, NodeId rhs);
  // 1 or 0 in the operands' unified float dtype (not bool).
  Result<NodeId> greater(NodeId lhs, NodeId rhs);
  // A bool node; bool operands are allowed.
  Result<NodeId> compare(NodeId lhs, NodeId rhs, TensorComparison kind);
  // Elements of `on_true` where `condition` is nonzero, else of `on_false`.
  Result<NodeId> where_select(NodeId condition, NodeId on_true, NodeId on_false);
  // A `Cast` node, except that a non-bool input cast to bool becomes `input != 0`.
  Result<NodeId> cast(NodeId input, TensorDType dtype);
  Result<NodeId> logical_and(NodeId a, NodeId b);
  Result<NodeId> logical_or(NodeId a, NodeId b);
  Result<NodeId> logical_not(NodeId x);
  Result<NodeId> isnan(NodeId x);
  Result<NodeId> isfinite(NodeId x);
  Result<NodeId> exp(NodeId input);
  Result<NodeId> log(NodeId input);
  Result<NodeId> log1p(NodeId input);
  Result<NodeId> expm1(NodeId input);
  Result<NodeId> erf(NodeId input);
  Result<NodeId> erfc(NodeId input);
  Result<NodeId> sin(NodeId input);
  Result<NodeId> cos(NodeId input);
  Result<NodeId> tanh(NodeId input);
  Result<NodeId> sqrt(NodeId input);
  // Exponents of 2^31 and above are refused before the input is looked up.
  Result<NodeId> powi(NodeId input, std::uint32_t exponent);
  Result<NodeId> pow(NodeId lhs, NodeId rhs);
  Result<NodeId> fmod(NodeId lhs, NodeId rhs);
  Result<NodeId> atan2(NodeId lhs, NodeId rhs);
  // Any unary math kind over a float input.
  Result<NodeId> unary_math(NodeId input, UnaryMathKind kind);
  // Any binary math kind over float operands, broadcast and dtype-unified.
  Result<NodeId> binary_math(NodeId lhs, NodeId rhs, BinaryMathKind kind);
  // The input unchanged, with no derivative; bool inputs are allowed.
  Result<NodeId> stop_gradient(NodeId input);
  // The order-th derivative of the square root, element-wise (order 0 is the root).
  Result<NodeId> sqrt_derivative(NodeId input, std::uint32_t order);

  // ---- reductions and shape manipulation ------------------------------------------
  // Signed axes count from the end and are stored normalised. Bool inputs are refused
  // by the reductions and accepted by the operations that only move elements.
  Result<NodeId> sum(NodeId input);
  Result<NodeId> mean(NodeId input);
  Result<NodeId> sum_axis(NodeId input, std::int64_t axis);
  Result<NodeId> mean_axis(NodeId input, std::int64_t axis);
  // Fails on an empty reduced axis, which has no extremum.
  Result<NodeId> extremum_axis(NodeId input, std::int64_t axis, TensorExtremum kind);
  Result<NodeId> cumsum(NodeId input, std::int64_t axis, bool reverse);
  // The same elements under another counted shape of equal size.
  Result<NodeId> reshape(NodeId input, Shape shape);
  // Without `axes`, the axis order is reversed.
  Result<NodeId> transpose(NodeId input, std::optional<std::vector<std::int64_t>> axes);
  // Broadcasting that yields exactly `target`.
  Result<NodeId> broadcast_to(NodeId input, Shape target);
  // `length` elements from `start` along `axis`; a length of 0 gives an empty extent.
  Result<NodeId> slice(NodeId input, std::size_t axis, std::size_t start, std::size_t length);
  // Elements `start` up to `stop` (exclusive) along a signed axis.
  Result<NodeId> slice_axis(NodeId input, std::int64_t axis, std::size_t start, std::size_t stop);
  // The input placed at `start` along `axis` inside zeros of the `target` shape: the
  // inverse of `slice`.
  Result<NodeId> pad_slice(NodeId input, Shape target, std::size_t axis, std::size_t start);
  // Inputs joined along a signed axis (normalised against the first input's rank),
  // dtype-unified.
  Result<NodeId> concat(std::span<const NodeId> inputs, std::int64_t axis);
  // The positions `indices` along `axis`, in list order; repeats are allowed. The list
  // is shared with the node, not copied.
  Result<NodeId> gather(NodeId input, IndexList indices, std::size_t axis);
  // `base` with the slices of `updates` added at the positions `indices` along `axis`;
  // repeated positions accumulate.
  Result<NodeId> scatter_add(NodeId base, NodeId updates, IndexList indices, std::size_t axis);
  // The product along a signed axis, multiplied in pairwise halves so the chain of
  // multiplications is about log2(extent) levels deep.
  Result<NodeId> prod_axis(NodeId input, std::int64_t axis);
  // Whether any (or, with `all`, every) element of a bool input is true, over one axis or
  // the whole tensor, counted in float64. `name` is the operation word of the bool-operand
  // message.
  Result<NodeId> bool_count_reduction(std::string_view name, NodeId input,
                                      std::optional<std::int64_t> axis, bool all);

  // ---- matrices -------------------------------------------------------------------
  // A matrix is a stack: the last two axes are rows and columns, the others batch axes.
  Result<NodeId> matmul(NodeId lhs, NodeId rhs);
  // X with matrix @ X = rhs.
  Result<NodeId> solve(NodeId matrix, NodeId rhs);
  // Lower Cholesky factor of a stack of square matrices.
  Result<NodeId> cholesky(NodeId input);
  // A derivative of the Cholesky factor in the mode `kind` names (cholesky_kind.hpp), over
  // the matrix and the kind's directions in that order, all of one shape. The node has the
  // first operand's shape and dtype and is never weak. Checks the arity first ("invalid
  // Cholesky derivative arity"), then each operand in order; dtypes are not compared.
  Result<NodeId> cholesky_ad(std::vector<NodeId> inputs, CholeskyAdKind kind);
  // The lower (or upper) triangle, diagonal included, with zeros elsewhere.
  Result<NodeId> triangular(NodeId input, bool lower);
  Result<NodeId> linalg(NodeId input, LinalgKind kind);
  // Columns `start` to `start + length - 1` of every matrix.
  Result<NodeId> matrix_columns(NodeId x, std::size_t start, std::size_t length);
  // The last two axes exchanged.
  Result<NodeId> matrix_transpose(NodeId x);

  // ---- rewriting ----------------------------------------------------------------
  // One flag per node: reachable from a root through operand edges. Walks with an
  // explicit stack and checks every id it visits.
  Result<std::vector<bool>> reachable_from(std::span<const NodeId> roots) const;
  // Appends a copy of one node of another graph with its operands translated through
  // `ids` and its call group translated through `groups` (a group met for the first
  // time takes the new node's id). Keeps the node's shape, dtype and weak flag. Fails,
  // appending nothing, when an operand has no entry in `ids`.
  Result<NodeId> push_spliced(const TensorNode& source, const SpliceIdMap& ids, SpliceGroupMap& groups);
  // Appends every node of `callee` that `outputs` reach, with each reached callee input
  // replaced by the caller node bound to its name, and returns the caller ids of the
  // outputs in request order. The callee is not changed. (`inline` in the model; the
  // word is reserved in C++.)
  Result<std::vector<NodeId>> inline_graph(const TensorIr& callee, const InlineBindings& bindings,
                                           std::span<const NodeId> outputs);

 private:
  CowBox<NodeList> nodes_;
  CowBox<InputMap> input_nodes_;
};

std::string debug_string(const TensorIr& graph);

}  // namespace morvex
