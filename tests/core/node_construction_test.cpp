/*
 * Tests how TensorIr builds nodes: the weak-type coercion of an operand list, dtype and weak-flag
 * derivation in push_derived, the unchecked push_node, typed inputs, constants and node lookups.
 * Most tests are tables, and each row or case runs one call and checks either its exact error text
 * or the resulting dtype and weak flag. Coercion appends Cast nodes at the end of the graph, so a
 * cast's id is the node count before coercion plus its position among the casts. Each failing call
 * checked here leaves the node count as it was.
 */
#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "graph_checks.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex {
namespace node_construction_test_local {

using namespace graph_test;

// Operand classes for the coercion table: a strong input of each float precision, a weak f32 from
// the graph_checks helper, a weak f64 scalar constant, a bool input, and an id that names no node.
enum class Operand { StrongF32, StrongF64, WeakF32, WeakF64, BoolMask, Missing };

// Names inputs v0, v1 and so on by position, so two inputs in one row never clash on a name.
// Missing yields id 99, which is beyond any graph these rows build, since each holds at most three
// operands plus their casts.
NodeId make_operand(TensorIr& graph, Operand kind, int index) {
  const std::string name = format("v{}", index);
  switch (kind) {
    case Operand::StrongF32: return input(graph, name, {2}, F32);
    case Operand::StrongF64: return input(graph, name, {2}, F64);
    case Operand::WeakF32: return weak_f32(graph, {2});
    case Operand::WeakF64: return graph.scalar_constant(1.5);
    case Operand::BoolMask: return input(graph, name, {2}, Bool);
    case Operand::Missing: return 99;
  }
  // Reached only for a value outside the enumerators; it gives the same nonexistent id as Missing.
  return 99;
}

// Expected Cast node for one operand: the dtype and weak flag it gets, and the order in which
// coercion appends it.
struct Cast {
  TensorDType dtype;
  bool weak;
  std::size_t order;  // position among the casts the coercion appends
};

// Expected dtype and weak flag of a successfully derived node.
struct Typed {
  TensorDType dtype;
  bool weak;
};

// The weak-type rules, one row per combination of operand classes: what the coercion
// does to each operand, and what a node derived from the coerced operands becomes. Two
// operands derive an `Add`, three a `Concat`.
TEST(CoerceOperandSlice, OutcomeTable) {
  using enum Operand;
  // Shared by rows where coercion refuses f32 against f64 and by rows where push_derived refuses
  // them.
  const std::string add_words_f32_f64 = mismatch_message("add", "f32", "f64");
  // casts holds one entry per operand, and an empty entry means the operand id is kept. derived is
  // either the expected node type or push_derived's error. Rows with a coerce_error leave casts
  // and derived empty, because the loop stops before reading them.
  struct Row {
    std::vector<Operand> operands;
    std::optional<std::string> coerce_error;
    std::vector<std::optional<Cast>> casts;
    std::variant<Typed, std::string> derived;
  };
  // Trace of the first row: v0 (id 0) is a strong f32 and the constant is id 1. Only the weak f64
  // is cast, to a strong f32 with order 0, so its new id is 2 + 0 = 2, and Add of ids 0 and 2
  // derives a strong f32.
  const Row rows[] = {
      {{StrongF32, WeakF64}, {}, {{}, Cast{F32, false, 0}}, Typed{F32, false}},
      {{WeakF64, WeakF64}, {}, {{}, {}}, Typed{F64, true}},
      {{StrongF32, StrongF64}, add_words_f32_f64, {}, {}},
      {{BoolMask, WeakF64}, {}, {Cast{F64, true, 0}, {}}, Typed{F64, true}},
      {{BoolMask, StrongF32}, {}, {Cast{F32, false, 0}, {}}, Typed{F32, false}},
      {{BoolMask, BoolMask}, {}, {{}, {}}, bool_message("add")},
      {{WeakF64, StrongF32}, {}, {Cast{F32, false, 0}, {}}, Typed{F32, false}},
      {{StrongF64, WeakF64}, {}, {{}, {}}, Typed{F64, false}},
      {{WeakF32, StrongF64}, {}, {Cast{F64, false, 0}, {}}, Typed{F64, false}},
      // Weak floats of two precisions are not unified; the bool's cast stays behind when
      // the derived node is refused.
      {{BoolMask, WeakF32}, {}, {Cast{F64, true, 0}, {}}, mismatch_message("add", "f64", "f32")},
      {{WeakF32, WeakF64}, {}, {{}, {}}, add_words_f32_f64},
      // Bool operands are cast before weak floats of the other precision.
      {{BoolMask, WeakF64, StrongF32}, {}, {Cast{F32, false, 0}, Cast{F32, false, 1}, {}}, Typed{F32, false}},
      {{StrongF32, BoolMask, StrongF64}, add_words_f32_f64, {}, {}},
      {{StrongF32, Missing}, "node 99 does not exist", {}, {}},
  };
  // Each row gets a fresh graph, so operand ids start at 0 and cast ids are predictable.
  for (std::size_t r = 0; r < std::size(rows); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE("row " + std::to_string(r));
    TensorIr graph;
    std::vector<NodeId> original;
    for (std::size_t i = 0; i < row.operands.size(); ++i) {
      original.push_back(make_operand(graph, row.operands[i], static_cast<int>(i)));
    }
    const std::size_t before = graph.node_count();
    // coerce_operand_slice rewrites the id list in place, so a copy is passed and original is kept
    // for comparison.
    std::vector<NodeId> ids = original;
    auto coerced = graph.coerce_operand_slice("add", ids);
    // A refused coercion must leave both the graph and the id list untouched, even in rows where a
    // bool operand ahead of the failing pair would otherwise have been cast.
    if (row.coerce_error) {
      expect_error(coerced, *row.coerce_error);
      EXPECT_EQ(graph.node_count(), before);
      EXPECT_EQ(ids, original);
      continue;
    }
    ASSERT_TRUE(coerced.has_value()) << coerced.error();
    std::size_t casts = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::optional<Cast>& expected = row.casts[i];
      if (!expected) {
        EXPECT_EQ(ids[i], original[i]) << "operand " << i;
        continue;
      }
      ++casts;
      // Casts take consecutive ids after the existing nodes, in their order. In the three-operand
      // row, the bool cast gets before + 0 and the weak f64 cast gets before + 1.
      EXPECT_EQ(ids[i], before + expected->order) << "operand " << i;
      const TensorNode& cast = graph.nodes()[ids[i]];
      ASSERT_TRUE(std::holds_alternative<ops::Cast>(cast.op));
      EXPECT_EQ(std::get<ops::Cast>(cast.op).input, original[i]);
      // A cast keeps its input's shape and changes only the dtype and weak flag.
      EXPECT_EQ(cast.shape, graph.nodes()[original[i]].shape);
      EXPECT_EQ(cast.dtype, expected->dtype);
      EXPECT_EQ(cast.weak, expected->weak);
    }
    // Coercion adds nothing besides the expected casts.
    EXPECT_EQ(graph.node_count(), before + casts);

    const std::size_t after_coercion = graph.node_count();
    // The shape {2} is passed as is for both Add and Concat; only the dtype and weak flag are
    // compared.
    TensorOp op = ids.size() == 2 ? TensorOp(ops::Add{ids[0], ids[1]}) : TensorOp(ops::Concat{ids, 0});
    auto derived = graph.push_derived(std::move(op), {2});
    // A refused derived node adds nothing, but the casts already appended by coercion stay in the
    // graph.
    if (const auto* message = std::get_if<std::string>(&row.derived)) {
      expect_error(derived, *message);
      EXPECT_EQ(graph.node_count(), after_coercion);
    } else {
      ASSERT_TRUE(derived.has_value()) << derived.error();
      EXPECT_EQ(graph.nodes()[*derived].dtype, std::get<Typed>(row.derived).dtype);
      EXPECT_EQ(graph.nodes()[*derived].weak, std::get<Typed>(row.derived).weak);
    }
  }
}

// All cases share one graph. Each success appends one node, so its id equals the node count just
// before the call. Only value operands count: Where's condition and Custom's extra operands are
// ignored. The result is weak only when every value operand is weak, as in "two weak" against
// "mixed weak flags".
TEST(PushDerived, ValueOperandsDecideDtypeAndWeakFlag) {
  TensorIr graph;
  const NodeId f32 = input(graph, "a", {2}, F32);
  const NodeId f64 = input(graph, "b", {2}, F64);
  const NodeId mask = input(graph, "m", {2}, Bool);
  const NodeId weak = graph.scalar_constant(2.0);
  const NodeId weak2 = graph.scalar_constant(3.0);
  struct Case {
    const char* label;
    TensorOp op;
    std::variant<Typed, std::string> outcome;
  };
  const Case cases[] = {
      {"sum of bool", ops::Sum{mask}, bool_message("sum")},
      {"reshape of bool", ops::Reshape{mask}, Typed{Bool, false}},
      {"where ignores its condition", ops::Where{mask, f64, f64}, Typed{F64, false}},
      {"where of weak branches", ops::Where{f32, weak, weak2}, Typed{F64, true}},
      {"where of bool branches", ops::Where{f64, mask, mask}, Typed{Bool, false}},
      {"custom takes its value", ops::Custom{weak, {f32, mask}, nullptr, 0, 0}, Typed{F64, true}},
      {"mixed weak flags", ops::Mul{weak, f64}, Typed{F64, false}},
      {"two weak", ops::Mul{weak, weak2}, Typed{F64, true}},
      {"mismatch", ops::Add{f32, f64}, mismatch_message("add", "f32", "f64")},
      // Only the first value operand is tested for bool; a later bool is a mismatch.
      {"bool second", ops::Add{f64, mask}, mismatch_message("add", "f64", "bool")},
      {"concat mismatch", ops::Concat{{f64, f64, f32}, 0}, mismatch_message("concat", "f64", "f32")},
      {"kind name", ops::UnaryMath{mask, UnaryMathKind::Arccosh}, bool_message("arccosh")},
      {"no operand", ops::ScalarConstant{1.0}, "constant has no value operand to derive a dtype from"},
      {"empty concat", ops::Concat{{}, 0}, "concat has no value operand to derive a dtype from"},
      {"missing first", ops::Add{70, f32}, "node 70 does not exist"},
      {"missing later", ops::Concat{{f32, f32, 80}, 0}, "node 80 does not exist"},
  };
  // Cases run in order on the growing graph, and the missing-node ids 70 and 80 stay beyond its
  // size throughout.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = graph.node_count();
    auto id = graph.push_derived(c.op, {2});
    if (const auto* message = std::get_if<std::string>(&c.outcome)) {
      expect_error(id, *message);
      EXPECT_EQ(graph.node_count(), before);
    } else {
      ASSERT_TRUE(id.has_value()) << id.error();
      EXPECT_EQ(*id, before);
      EXPECT_EQ(graph.nodes()[*id].dtype, std::get<Typed>(c.outcome).dtype);
      EXPECT_EQ(graph.nodes()[*id].weak, std::get<Typed>(c.outcome).weak);
      EXPECT_EQ(graph.nodes()[*id].shape, (Shape{2}));
    }
  }
}

// push_node returns the new node's id. Here it accepts operand ids 5 and 6 in an empty graph and a
// zero extent, both of which push_derived and input_typed refuse.
TEST(PushNode, AppendsWithoutChecksAndBindsInputs) {
  TensorIr graph;
  // No operand or shape check: the caller vouches for both.
  EXPECT_EQ(graph.push_node(ops::Add{5, 6}, {0, 3}, F32, true), 0u);
  const NodeId first = graph.push_node(ops::Input{"x"}, {2}, F64, false);
  EXPECT_EQ(graph.input_nodes().at("x"), first);

  // A copy of the graph is independent: the later push and input rebinding on graph do not reach
  // it.
  const TensorIr snapshot = graph;
  const NodeId second = graph.push_node(ops::Input{"x"}, {3}, F32, false);
  EXPECT_EQ(graph.input_nodes().at("x"), second);
  EXPECT_EQ(expect_value(graph.input_node_id("x")), first);
  // The snapshot sees neither the node nor the rebinding.
  EXPECT_EQ(snapshot.node_count(), 2u);
  EXPECT_EQ(snapshot.input_nodes().at("x"), first);
  const TensorNode& node = graph.nodes()[0];
  EXPECT_EQ(node.shape, (Shape{0, 3}));
  EXPECT_TRUE(node.weak);
}

// Both inputs are strong. The second takes its name from a std::string the test owns and has an
// empty shape, that is, a scalar.
TEST(InputTyped, BindsAStrongInput) {
  TensorIr graph;
  const std::string owned = "y";
  const NodeId x = expect_value(graph.input_typed("x", {2, 3}, F32));
  const NodeId y = expect_value(graph.input_typed(owned, {}, Bool));
  EXPECT_EQ(graph.input_nodes().at("x"), x);
  EXPECT_EQ(graph.input_nodes().at("y"), y);
  const TensorNode& node = graph.nodes()[x];
  EXPECT_EQ(std::get<ops::Input>(node.op).name, "x");
  EXPECT_EQ(node.shape, (Shape{2, 3}));
  EXPECT_EQ(node.dtype, F32);
  EXPECT_FALSE(node.weak);
}

// Each refusal leaves the node count at 2, the two inputs created here. Names in messages are
// quoted and escaped, so a quote inside a name appears as \".
TEST(InputTyped, Failures) {
  TensorIr graph;
  input(graph, "x", {2}, F32);
  input(graph, "a\"b", {2}, F32);
  struct Case {
    std::string name;
    Shape shape;
    std::string message;
  };
  const Case cases[] = {
      {"x", {3}, "input \"x\" already exists"},
      {"a\"b", {3}, "input \"a\\\"b\" already exists"},
      // The shape is checked first.
      {"x", {2, 0}, "tensor extents must be greater than zero"},
      {"z", {SIZE_MAX, 2}, "tensor element count overflows usize"},
  };
  for (const Case& c : cases) {
    expect_error(graph.input_typed(c.name, c.shape, F64), c.message);
    EXPECT_EQ(graph.node_count(), 2u);
  }
}

// Both constants share the given tensor's storage, compared by storage identity, and each gets the
// weak flag passed in, whatever the dtype.
TEST(Constant, SharesTheTensorAndKeepsTheRequestedWeakFlag) {
  TensorIr graph;
  DynamicTensor tensor = expect_value(DynamicTensor::make({2, 2}, {1, 2, 3, 4})).into_dtype(F32);
  const void* storage = tensor.storage.identity();
  const NodeId strong = graph.constant(tensor, false);
  const NodeId weak = graph.constant(tensor, true);
  for (const NodeId id : {strong, weak}) {
    const TensorNode& node = graph.nodes()[id];
    EXPECT_EQ(node.shape, (Shape{2, 2}));
    EXPECT_EQ(node.dtype, F32);
    EXPECT_EQ(std::get<ops::Constant>(node.op).value.tensor().storage.identity(), storage);
  }
  EXPECT_FALSE(graph.nodes()[strong].weak);
  EXPECT_TRUE(graph.nodes()[weak].weak);
}

// A scalar constant is always a weak f64 with the empty shape, keeping the value exactly.
TEST(ScalarConstant, IsAWeakFloat64Scalar) {
  TensorIr graph;
  const NodeId id = graph.scalar_constant(-0.25);
  const TensorNode& node = graph.nodes()[id];
  EXPECT_EQ(std::get<ops::ScalarConstant>(node.op).value, -0.25);
  EXPECT_EQ(node.shape, Shape{});
  EXPECT_EQ(node.dtype, F64);
  EXPECT_TRUE(node.weak);
}

// The graph holds ids 0 and 1, so id 2, equal to the node count, is the first refused id. SIZE_MAX
// appears in the message as its full decimal value, and a newline in an input name is escaped as
// \n.
TEST(NodeQueries, ReadNodesAndRefuseIdsAtTheCount) {
  TensorIr graph;
  input(graph, "a", {4}, F32);
  graph.scalar_constant(1.0);
  EXPECT_EQ(expect_value(graph.node_shape(0)), (Shape{4}));
  EXPECT_EQ(expect_value(graph.node_dtype(0)), F32);
  EXPECT_FALSE(expect_value(graph.node_weak(0)));
  EXPECT_TRUE(expect_value(graph.node_weak(1)));
  EXPECT_EQ(expect_value(graph.node(1))->dtype, F64);

  expect_error(graph.node(2), "node 2 does not exist");
  expect_error(graph.node_shape(2), "node 2 does not exist");
  expect_error(graph.node_dtype(SIZE_MAX), "node 18446744073709551615 does not exist");
  expect_error(graph.node_weak(3), "node 3 does not exist");
  expect_error(graph.input_node_id("b\n"), "input \"b\\n\" does not exist");
}

}  // namespace node_construction_test_local
}  // namespace morvex
