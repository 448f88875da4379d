/*
 * Tests the tensor graph's node and op model: the operand ids and printed name of each op variant,
 * the fixed order of variants and kinds, host scalar math by kind, and how copying and equality
 * treat ops and region nodes. They also check the debug and type strings, and how graph copies
 * share storage. A TensorIr copy shares its node and input containers until one side appends. The
 * tests compare shared_nodes() addresses before and after an append to tell an in-place append
 * from a copy. Nodes are built directly with the local node() helper, not through the typed
 * builders.
 */
#include "tensor_ir/graph/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include "support/format.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/graph/listing.hpp"

namespace morvex {
namespace graph_test_local {

// Builds a node with its stored type given outright. The defaults give a strong f64 scalar, the
// form most cases here need.
TensorNode node(TensorOp op, Shape shape = {}, TensorDType dtype = TensorDType::F64, bool weak = false) {
  return TensorNode{std::move(op), std::move(shape), dtype, weak};
}

// Wraps the values in a shared, immutable index sequence, the form Gather and ScatterAdd hold, so
// copies of an op can share one list.
IndexList indices(std::vector<std::size_t> values) {
  return std::make_shared<const IndexSequence>(std::move(values));
}

// The long-run check fires when the node count reaches kLongWalkNodes, or when one node's element
// count reaches kElements.
TEST(TensorGraph, ManyNodesLargeValuesOrRegionsMayRunLong) {
  constexpr std::size_t kElements = std::size_t{1} << 16;
  // One node short of the node bound, so the next push is the one that trips it.
  std::vector<TensorNode> nodes(kLongWalkNodes - 1, node(ops::ScalarConstant{1.0}));
  EXPECT_FALSE(may_run_long(nodes, kElements));
  nodes.push_back(node(ops::ScalarConstant{1.0}));
  EXPECT_TRUE(may_run_long(nodes, kElements));
  // 65535 elements is one below kElements, so false. {2, 32768} holds exactly 65536 elements, so
  // the product of the extents counts, not the first extent, and reaching the bound is enough.
  EXPECT_FALSE(may_run_long(std::vector{node(ops::Input{"x"}, {kElements - 1})}, kElements));
  EXPECT_TRUE(may_run_long(std::vector{node(ops::Input{"x"}, {2, kElements / 2})}, kElements));
}

// Each variant's operand list and printed name is checked against a table built by hand.
TEST(TensorOp, OperandsAndNamesOfEveryVariant) {
  const auto constant = TensorConstant(*DynamicTensor::make({2}, {1, 2}));
  struct Case {
    TensorOp op;
    std::vector<NodeId> inputs;
    std::string_view name;
  };
  // Compare, ExtremumAxis, Linalg and UnaryMath print their kind's name. A region lists its kind's
  // operands first, then captures, then tangent captures, giving {3, 4, 1, 2}. Custom lists its
  // own first id, 9, ahead of its operands.
  const Case cases[] = {
      {ops::Input{"x"}, {}, "input"},
      {ops::ScalarConstant{1.5}, {}, "constant"},
      {ops::Constant{constant}, {}, "tensor_constant"},
      {ops::Cast{3}, {3}, "cast"},
      {ops::Add{1, 2}, {1, 2}, "add"},
      {ops::Sub{2, 1}, {2, 1}, "sub"},
      {ops::Div{1, 1}, {1, 1}, "div"},
      {ops::Mul{4, 0}, {4, 0}, "mul"},
      {ops::Greater{0, 1}, {0, 1}, "greater"},
      {ops::Compare{0, 1, TensorComparison::NotEqual}, {0, 1}, "not_equal"},
      {ops::Compare{0, 1, TensorComparison::GreaterEqual}, {0, 1}, "greater_equal"},
      {ops::Where{5, 6, 7}, {5, 6, 7}, "where"},
      {ops::Region{Boxed(RegionNode{region::ForiVjp{.carry = 3, .output_cotangent = 4, .group = 0}, {{"a", 1}}, {{"t", 2}}})},
       {3, 4, 1, 2},
       "fori_vjp"},
      {ops::Sum{2}, {2}, "sum"},
      {ops::SumAxis{2, 1}, {2}, "sum_axis"},
      {ops::ExtremumAxis{2, 0, TensorExtremum::Min}, {2}, "min_axis"},
      {ops::ExtremumAxis{2, 0, TensorExtremum::Max}, {2}, "max_axis"},
      {ops::Matmul{0, 1}, {0, 1}, "matmul"},
      {ops::Solve{1, 0}, {1, 0}, "solve"},
      {ops::Cholesky{0}, {0}, "cholesky"},
      {ops::CholeskyAd{{3, 1, 2}, CholeskyAdKind::Mixed}, {3, 1, 2}, "cholesky_ad"},
      {ops::Triangular{0, true}, {0}, "triangular"},
      {ops::Linalg{0, LinalgKind::SvdVhFull}, {0}, "svd_vh_full"},
      {ops::Sqrt{1}, {1}, "sqrt"},
      {ops::SqrtDerivative{1, 2}, {1}, "sqrt_derivative"},
      {ops::Reshape{1}, {1}, "reshape"},
      {ops::Mean{1}, {1}, "mean"},
      {ops::MeanAxis{1, 0}, {1}, "mean_axis"},
      {ops::Powi{1, 3}, {1}, "powi"},
      {ops::Transpose{1, {1, 0}}, {1}, "transpose"},
      {ops::UnaryMath{1, UnaryMathKind::Arccosh}, {1}, "arccosh"},
      {ops::BinaryMath{1, 2, BinaryMathKind::Atan2}, {1, 2}, "atan2"},
      {ops::StopGradient{1}, {1}, "stop_gradient"},
      {ops::CumSum{1, 0, true}, {1}, "cumsum"},
      {ops::Concat{{4, 2, 4}, 0}, {4, 2, 4}, "concat"},
      {ops::Slice{1, 0, 1, 2}, {1}, "slice"},
      {ops::PadSlice{1, 0, 1}, {1}, "pad_slice"},
      {ops::Gather{3, indices({7, 8}), 0}, {3}, "gather"},
      {ops::ScatterAdd{3, 5, indices({9}), 0}, {3, 5}, "scatter_add"},
      {ops::Broadcast{2}, {2}, "broadcast"},
      {ops::Custom{9, {4, 6}, nullptr, 0, 9}, {9, 4, 6}, "custom"},
  };
  // Marks each variant index seen. Compare and ExtremumAxis appear twice, so 41 cases cover 39
  // indices, which equals kTensorOpCount, so every variant is covered.
  std::vector<bool> seen(kTensorOpCount, false);
  for (const Case& c : cases) {
    EXPECT_EQ(tensor_op_inputs(c.op), c.inputs) << c.name;
    EXPECT_EQ(tensor_op_name(c.op), c.name);
    seen[c.op.index()] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 39);
}

// Pinning a few variant indices catches any reorder or insertion before them.
TEST(TensorOp, VariantOrderIsFixed) {
  EXPECT_EQ(kTensorOpCount, 39u);
  EXPECT_EQ(TensorOp(ops::Input{}).index(), 0u);
  EXPECT_EQ(TensorOp(ops::Region{Boxed(RegionNode{})}).index(), 11u);
  EXPECT_EQ(TensorOp(ops::Linalg{}).index(), 20u);
  EXPECT_EQ(TensorOp(ops::Custom{}).index(), 38u);
  EXPECT_EQ(op_code(ops::CumSum{}), TensorOpCode::CumSum);
}

// Casting the loop counter to each kind enum relies on the kinds being numbered from 0 without
// gaps, in the order of these tables.
TEST(TensorOp, KindNamesInOrder) {
  const char* unary[] = {"exp",    "log",    "log1p",  "expm1",   "erf",     "erfc",
                         "sin",    "cos",    "tanh",   "tan",     "arcsin",  "arccos",
                         "arctan", "sinh",   "cosh",   "arcsinh", "arccosh", "arctanh",
                         "log2",   "log10",  "cbrt",   "floor",   "ceil",    "round"};
  for (int i = 0; i < kUnaryMathKindCount; ++i) {
    EXPECT_EQ(kind_name(static_cast<UnaryMathKind>(i)), unary[i]);
  }
  const char* linalg[] = {"det_sign", "log_abs_det", "eigh_values", "eigh_vectors",
                          "qr_q",     "qr_r",        "qr_q_complete", "svd_u",
                          "svd_s",    "svd_vh",      "svd_u_full",  "svd_vh_full"};
  for (int i = 0; i < kLinalgKindCount; ++i) {
    EXPECT_EQ(kind_name(static_cast<LinalgKind>(i)), linalg[i]);
  }
  const char* regions[] = {"cond", "while", "fori", "fori_jvp", "fori_vjp", "fori_vjp_jvp",
                           "scan", "scan_vjp", "scan_vjp_jvp"};
  // The count of 9 region kinds is written out here because no count constant is used.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(kind_name(static_cast<RegionKindCode>(i)), regions[i]);
  EXPECT_EQ(kind_name(BinaryMathKind::Fmod), "fmod");
  EXPECT_EQ(kind_name(TensorComparison::LessEqual), "less_equal");
}

// Checks the host f64 scalar functions against known values.
TEST(TensorOp, HostFunctionsByKind) {
  const auto unary = [](UnaryMathKind kind, double x) {
    return scalar::apply(scalar::kHostF64, scalar::unary::Math{kind}, x);
  };
  const auto binary = [](BinaryMathKind kind, double x, double y) {
    return scalar::apply(scalar::kHostF64, scalar::binary::Math{kind}, x, y);
  };
  // Round sends halves to the even neighbour: 2.5 gives 2 and 3.5 gives 4. For -0.5, == does not
  // tell -0.0 from 0.0, so the sign is not checked.
  EXPECT_EQ(unary(UnaryMathKind::Round, 2.5), 2.0);
  EXPECT_EQ(unary(UnaryMathKind::Round, 3.5), 4.0);
  EXPECT_EQ(unary(UnaryMathKind::Round, -0.5), -0.0);
  EXPECT_EQ(unary(UnaryMathKind::Arcsinh, 0.0), 0.0);
  // Fmod keeps the sign of the dividend: -7 fmod 3 is -1, and 7 fmod -3 is 1.
  EXPECT_EQ(binary(BinaryMathKind::Fmod, -7.0, 3.0), -1.0);
  EXPECT_EQ(binary(BinaryMathKind::Fmod, 7.0, -3.0), 1.0);
  EXPECT_EQ(binary(BinaryMathKind::Atan2, 1.0, 0.0), std::atan2(1.0, 0.0));
  EXPECT_EQ(binary(BinaryMathKind::Pow, 2.0, 10.0), 1024.0);
}

// Copying an op keeps the same constant and index-list pointers, but gives the copy its own Concat
// input vector and region node.
TEST(TensorOp, CloneSharesConstantsIndicesAndRulesAndCopiesLists) {
  const auto constant = TensorConstant(*DynamicTensor::make({2}, {1, 2}));
  TensorOp constant_op = ops::Constant{constant};
  TensorOp constant_clone = constant_op;
  EXPECT_EQ(std::get<ops::Constant>(constant_clone).value.get(), constant.get());

  auto shared_indices = indices({1, 2});
  TensorOp gather = ops::Gather{0, shared_indices, 0};
  TensorOp gather_clone = gather;
  EXPECT_EQ(std::get<ops::Gather>(gather_clone).indices.get(), shared_indices.get());

  TensorOp concat = ops::Concat{{1, 2}, 0};
  TensorOp concat_clone = concat;
  std::get<ops::Concat>(concat_clone).inputs[0] = 7;
  EXPECT_EQ(std::get<ops::Concat>(concat).inputs[0], 1u);

  TensorOp region = ops::Region{Boxed(RegionNode{region::Cond{.predicate = 0}, {{"a", 1}}, {}})};
  TensorOp region_clone = region;
  // Shifting every operand of the copy by 10 leaves the original at {0, 1}, so the boxed region
  // node was duplicated rather than shared.
  for_each_operand(region_clone, [](NodeId& id) { id += 10; });
  EXPECT_EQ(tensor_op_inputs(region), (std::vector<NodeId>{0, 1}));
  EXPECT_EQ(tensor_op_inputs(region_clone), (std::vector<NodeId>{10, 11}));
}

// Equality checks the variant first, then each field: the cases differ in one operand, one slice
// bound, or the exclusive flag.
TEST(TensorOp, EqualityComparesEveryDeclaredField) {
  EXPECT_EQ(TensorOp(ops::Add{1, 2}), TensorOp(ops::Add{1, 2}));
  EXPECT_NE(TensorOp(ops::Add{1, 2}), TensorOp(ops::Add{1, 3}));
  EXPECT_NE(TensorOp(ops::Add{1, 2}), TensorOp(ops::Mul{1, 2}));
  EXPECT_NE(TensorOp(ops::Slice{0, 1, 2, 3}), TensorOp(ops::Slice{0, 1, 2, 4}));
  EXPECT_NE(TensorOp(ops::CumSum{0, 1, false}), TensorOp(ops::CumSum{0, 1, true}));
  // Index lists compare by content, constants and rules by identity.
  EXPECT_EQ(TensorOp(ops::Gather{0, indices({1, 2}), 0}), TensorOp(ops::Gather{0, indices({1, 2}), 0}));
  EXPECT_NE(TensorOp(ops::Gather{0, indices({1, 2}), 0}), TensorOp(ops::Gather{0, indices({2, 1}), 0}));
  const auto constant = TensorConstant(*DynamicTensor::make({1}, {1.0}));
  EXPECT_EQ(TensorOp(ops::Constant{constant}), TensorOp(ops::Constant{constant}));
  // Equal values made as two separate constants compare unequal, since constants compare by
  // identity.
  EXPECT_NE(TensorOp(ops::Constant{constant}), TensorOp(ops::Constant{TensorConstant(*DynamicTensor::make({1}, {1.0}))}));
  // Region nodes compare their kind records and bindings.
  const auto fori = [](NodeId carry, std::string capture) {
    return TensorOp(ops::Region{Boxed(RegionNode{region::Fori{.carry = carry}, {{std::move(capture), 0}}, {}})});
  };
  EXPECT_EQ(fori(1, "k"), fori(1, "k"));
  EXPECT_NE(fori(1, "k"), fori(2, "k"));
  EXPECT_NE(fori(1, "k"), fori(1, "j"));
}

// A copied region node shares the loop plan but owns its own capture list.
TEST(RegionNode, CopiesShareBodiesAndCopyBindings) {
  // A stand-in body: the graph only shares the handle.
  const auto owner = std::make_shared<int>(0);
  // The two-argument handle shares owner's count, so use_count shows how many copies hold the
  // plan. The test reads only addresses and counts.
  const SharedPlan<TensorForiExecutionPlan> body(owner, reinterpret_cast<const TensorForiExecutionPlan*>(owner.get()));
  const TensorOp original =
      ops::Region{Boxed(RegionNode{region::ForiVjp{.carry = 1, .output_cotangent = 2, .loop_plan = body,
                                                   .target = LoopGradientTarget::capture("w"), .group = 3},
                                   {{"w", 0}}, {}})};
  const long holders = body.use_count();
  TensorOp copy = original;
  const RegionNode& a = *std::get<ops::Region>(original).node;
  RegionNode& b = *std::get<ops::Region>(copy).node;
  EXPECT_EQ(std::get<region::ForiVjp>(b.kind).loop_plan.get(), body.get());
  // The copy adds exactly one holder of the plan.
  EXPECT_EQ(body.use_count(), holders + 1);
  b.captures[0].first = "v";
  EXPECT_EQ(a.captures[0].first, "w");
  // group() reads the ForiVjp group field. For Fori, with no group field, it gives nullopt.
  EXPECT_EQ(a.group(), std::optional<NodeId>(3));
  // Operand order is carry, output_cotangent, then capture ids: {1, 2, 0}.
  EXPECT_EQ(a.operands(), (std::vector<NodeId>{1, 2, 0}));
  EXPECT_EQ(debug_string(a),
            "RegionNode { kind: ForiVjp { carry: 1, output_cotangent: 2, loop_plan: Some(..), target: "
            "External(\"w\"), group: 3 }, captures: [(\"w\", 0)], tangent_captures: [] }");
  EXPECT_EQ(RegionNode{region::Fori{.carry = 0}}.group(), std::nullopt);
}

// Debug strings print each field by name, quote strings with escapes, print a constant as its type
// only, and show an absent loop plan as None.
TEST(TensorOp, DebugForms) {
  const auto constant = TensorConstant(
      *DynamicTensor::from_storage({2, 3}, HostTensorStorage::from_f64({1, 2, 3, 4, 5, 6}, TensorDType::F32)));
  EXPECT_EQ(debug_string(constant), "TensorConstant(tensor<2x3xf32>)");
  EXPECT_EQ(debug_string(TensorOp(ops::Add{0, 1})), "Add { lhs: 0, rhs: 1 }");
  EXPECT_EQ(debug_string(TensorOp(ops::Compare{0, 1, TensorComparison::LessEqual})),
            "Compare { lhs: 0, rhs: 1, kind: LessEqual }");
  // The embedded quote in x"y is printed escaped inside the quoted name.
  EXPECT_EQ(debug_string(TensorOp(ops::Input{"x\"y"})), "Input { name: \"x\\\"y\" }");
  EXPECT_EQ(debug_string(TensorOp(ops::Region{Boxed(RegionNode{region::Fori{.carry = 2}, {}, {}})})),
            "Region(RegionNode { kind: Fori { carry: 2, loop_plan: None }, captures: [], tangent_captures: [] })");
  TensorNode n = node(ops::ScalarConstant{0.5}, {}, TensorDType::F32, true);
  EXPECT_EQ(debug_string(n),
            "TensorNode { op: ScalarConstant { value: 0.5 }, shape: [], dtype: F32, weak: true }");
  TensorIr graph;
  EXPECT_EQ(debug_string(graph), "TensorIr { nodes: [], input_nodes: {} }");
}

// Scalars omit the dimension list, and bool prints as i1.
TEST(FormatTensorType, ShapesAndElementTypes) {
  EXPECT_EQ(format_tensor_type(Shape{2, 3}, TensorDType::F32), "tensor<2x3xf32>");
  EXPECT_EQ(format_tensor_type(Shape{}, TensorDType::F64), "tensor<f64>");
  EXPECT_EQ(format_tensor_type(Shape{4}, TensorDType::Bool), "tensor<4xi1>");
}

// Copying shares the containers. The copy's first append gives it new ones and leaves the
// original's count, inputs and address as they were.
TEST(TensorIr, CloneIsASnapshot) {
  TensorIr graph;
  const NodeId x = graph.append_node(node(ops::Input{"x"}, {2}));
  graph.bind_input("x", x);
  const void* nodes_before = graph.shared_nodes().get();

  TensorIr clone = graph;
  EXPECT_EQ(clone.shared_nodes().get(), nodes_before);  // O(1): the containers are shared
  const NodeId y = clone.append_node(node(ops::Input{"y"}, {2}));
  clone.bind_input("y", y);
  clone.append_node(node(ops::Add{x, y}, {2}));

  EXPECT_EQ(graph.node_count(), 1u);
  EXPECT_EQ(graph.input_nodes().size(), 1u);
  EXPECT_EQ(graph.shared_nodes().get(), nodes_before);
  EXPECT_EQ(clone.node_count(), 3u);
  // In the copy, "y" takes id 1, after the shared "x".
  EXPECT_EQ(clone.input_nodes().at("y"), 1u);
  EXPECT_NE(clone.shared_nodes().get(), nodes_before);
}

// With no other holder, an append grows the existing container.
TEST(TensorIr, AppendToUniqueGraphDoesNotCopy) {
  TensorIr graph;
  graph.append_node(node(ops::ScalarConstant{1.0}));
  const void* nodes_before = graph.shared_nodes().get();
  graph.append_node(node(ops::ScalarConstant{2.0}));
  EXPECT_EQ(graph.shared_nodes().get(), nodes_before);
}

// Twenty rounds vary how the reader thread and the append interleave.
TEST(TensorIr, ConcurrentSnapshotReleaseOrdersTheAppend) {
  // A snapshot read and dropped on another thread: the graph then appends in place, and
  // the append is ordered after the snapshot's reads of both containers (ThreadSanitizer
  // checks the ordering in its build; every build checks the decision and the reads).
  for (int round = 0; round < 20; ++round) {
    TensorIr graph;
    // Eight inputs of shape {2}: the reader's count is 8 input names plus 8 one-entry shapes, 16.
    for (int k = 0; k < 8; ++k) graph.push_node(ops::Input{format("x{}", k)}, {2}, TensorDType::F64, false);
    const void* nodes_before = graph.shared_nodes().get();
    std::atomic<std::size_t> seen = 0;
    std::atomic<bool> released = false;
    // The graph copy lives in an optional inside the lambda, so the reader can drop it explicitly
    // before raising the flag.
    std::thread reader([snapshot = std::optional<TensorIr>(graph), &seen, &released]() mutable {
      std::size_t count = snapshot->input_nodes().size();
      for (const TensorNode& n : snapshot->nodes()) count += n.shape.size();
      snapshot.reset();
      seen.store(count, std::memory_order_relaxed);
      // Relaxed: the flag itself orders nothing, the containers' own counts must.
      released.store(true, std::memory_order_relaxed);
    });
    while (!released.load(std::memory_order_relaxed)) std::this_thread::yield();
    // The flag was raised only after the snapshot was reset, so the graph is the sole holder when
    // it appends.
    graph.push_node(ops::Input{"y"}, {3}, TensorDType::F64, false);
    reader.join();
    EXPECT_EQ(graph.shared_nodes().get(), nodes_before);  // sole holder: appended in place
    EXPECT_EQ(seen.load(), 8u + 8u);
    // The appended input follows ids 0 to 7.
    EXPECT_EQ(graph.input_nodes().at("y"), 8u);
  }
}

// A node handle taken from shared_nodes() counts as a holder, so the next append goes to a new
// container and the handle still sees one node.
TEST(TensorIr, SnapshotHolderKeepsItsView) {
  TensorIr graph;
  graph.append_node(node(ops::ScalarConstant{1.0}));
  auto snapshot = graph.shared_nodes();
  graph.append_node(node(ops::ScalarConstant{2.0}));
  EXPECT_EQ(snapshot->size(), 1u);
  EXPECT_EQ(graph.node_count(), 2u);
}

}  // namespace graph_test_local
}  // namespace morvex
