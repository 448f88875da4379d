/*
 * Checks the structural builders of TensorIr against a fixed twelve-node operand graph. These
 * include reductions, reshapes, permutations, broadcasts, slices, padding, concatenation and
 * indexed gather and scatter. It also checks the prod_axis, bool_count_reduction and
 * extremum_axis_indicators chains built on top of them. Each case rebuilds the graph with
 * operands(), runs one builder and compares the listing appended from N, the result's weak flag or
 * the error text. Single-node builders must append nothing when they fail, while multi-step
 * builders may leave behind the nodes of steps that passed. One test evaluates the prod_axis chain
 * symbolically to prove that each element is multiplied in exactly once at logarithmic depth.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>

#include "graph_checks.hpp"
#include "tensor_ir/autodiff/rules/extremum_gather.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex {
namespace builders_structural_test_local {

using namespace graph_test;
using namespace autodiff;

// The operands every case starts from, by id.
constexpr NodeId x = 0;      // f32 [2, 3]
constexpr NodeId y = 1;      // f64 [2, 3]
constexpr NodeId mask = 2;   // bool [2, 3]
// Weak f64 scalar 2.0, used for rank-0 axis errors and for weak propagation.
constexpr NodeId w = 3;      // weak f64 scalar
constexpr NodeId v = 4;      // f32 [5]
constexpr NodeId r = 5;      // f32 [3]
constexpr NodeId col = 6;    // f32 [3, 1]
constexpr NodeId t = 7;      // f32 [2, 3, 4]
constexpr NodeId base = 8;   // f32 [4, 2]
constexpr NodeId upd = 9;    // f32 [2, 2]
// Built by slice(x, 1, 3, 0) in operands(), this is the empty operand for the extent checks.
constexpr NodeId z = 10;     // f32 [2, 0], an empty slice of x
// The weak constant of ones from operands(); concat and scatter_add must cast it to f32.
constexpr NodeId wy = 11;    // weak f64 [2, 3]
// Equals the operand count, so the first node a builder appends prints as %12.
constexpr NodeId N = 12;     // the first id a builder appends
// No node has this id, so every lookup of it fails with "node 99 does not exist".
constexpr NodeId missing = 99;

// Ids follow append order, so reordering these calls renumbers the constants above and every
// expected listing.
TensorIr operands() {
  TensorIr graph;
  input(graph, "x", {2, 3}, F32);
  input(graph, "y", {2, 3}, F64);
  input(graph, "mask", {2, 3}, Bool);
  graph.scalar_constant(2.0);
  input(graph, "v", {5}, F32);
  input(graph, "r", {3}, F32);
  input(graph, "col", {3, 1}, F32);
  input(graph, "t", {2, 3, 4}, F32);
  input(graph, "base", {4, 2}, F32);
  input(graph, "upd", {2, 2}, F32);
  // A length-0 slice at start 3 is accepted because the start equals the extent 3; this appends z
  // at id 10.
  EXPECT_TRUE(graph.slice(x, 1, 3, 0).has_value());
  // The true argument marks this constant weak; it becomes wy at id 11.
  graph.constant(*DynamicTensor::filled({2, 3}, 1.0), true);
  // Guards the id constants against an added or missing operand.
  EXPECT_EQ(graph.node_count(), N);
  return graph;
}

// Wraps the indices in a shared const IndexSequence, the handle gather and scatter_add take. The
// failure cases pass nullptr to mean no list at all.
IndexList list(std::vector<std::size_t> values) {
  return std::make_shared<const IndexSequence>(std::move(values));
}

using Build = std::function<Result<NodeId>(TensorIr&)>;
using G = TensorIr&;
using Axes = std::vector<std::int64_t>;

// Single-node builders: the appended listing (coercion casts included), the weak flag.
TEST(StructuralBuilders, Results) {
  struct Case {
    const char* label;
    Build build;
    std::string listing;
    bool weak = false;
  };
  // Negative axes print normalized: sum_axis(x, -1) shows axis=1, and transpose axes {-1, 0, 1}
  // show [2, 0, 1]. slice takes (axis, start, length) but slice_axis takes (axis, start, stop), so
  // slice_axis(x, -1, 1, 3) gives start 1, length 2. pad_slice(x, {2, 5}, 1, 2) places x's three
  // columns at 2..5 of a [2, 5] result. Repeated gather and scatter indices are accepted, and
  // gather's output extent on the axis equals the index count.
  const Case cases[] = {
      {"sum", [](G g) { return g.sum(x); }, "%12 = sum(%0) : tensor<f32>"},
      {"sum of weak", [](G g) { return g.sum(w); }, "%12 = sum(%3) : tensor<f64>", true},
      {"mean", [](G g) { return g.mean(y); }, "%12 = mean(%1) : tensor<f64>"},
      {"sum_axis last", [](G g) { return g.sum_axis(x, -1); }, "%12 = sum(%0, axis=1) : tensor<2xf32>"},
      {"sum_axis weak", [](G g) { return g.sum_axis(wy, 0); }, "%12 = sum(%11, axis=0) : tensor<3xf64>", true},
      {"mean_axis first", [](G g) { return g.mean_axis(t, -3); }, "%12 = mean(%7, axis=0) : tensor<3x4xf32>"},
      {"max", [](G g) { return g.extremum_axis(x, 0, TensorExtremum::Max); },
       "%12 = max(%0, axis=0) : tensor<3xf32>"},
      {"min", [](G g) { return g.extremum_axis(t, -2, TensorExtremum::Min); },
       "%12 = min(%7, axis=1) : tensor<2x4xf32>"},
      {"max leaves an empty axis", [](G g) { return g.extremum_axis(z, 0, TensorExtremum::Max); },
       "%12 = max(%10, axis=0) : tensor<0xf32>"},
      {"cumsum reverse", [](G g) { return g.cumsum(x, 1, true); },
       "%12 = cumsum(%0, axis=1, reverse=true) : tensor<2x3xf32>"},
      {"cumsum signed", [](G g) { return g.cumsum(y, -2, false); },
       "%12 = cumsum(%1, axis=0, reverse=false) : tensor<2x3xf64>"},
      {"reshape", [](G g) { return g.reshape(x, {3, 2}); }, "%12 = reshape(%0) : tensor<3x2xf32>"},
      {"reshape bool", [](G g) { return g.reshape(mask, {6}); }, "%12 = reshape(%2) : tensor<6xi1>"},
      {"reshape scalar", [](G g) { return g.reshape(w, {1, 1}); }, "%12 = reshape(%3) : tensor<1x1xf64>", true},
      {"transpose reversed", [](G g) { return g.transpose(t, std::nullopt); },
       "%12 = transpose(%7, axes=[2, 1, 0]) : tensor<4x3x2xf32>"},
      {"transpose signed", [](G g) { return g.transpose(t, Axes{-1, 0, 1}); },
       "%12 = transpose(%7, axes=[2, 0, 1]) : tensor<4x2x3xf32>"},
      {"transpose scalar", [](G g) { return g.transpose(w, std::nullopt); },
       "%12 = transpose(%3, axes=[]) : tensor<f64>", true},
      {"transpose bool", [](G g) { return g.transpose(mask, Axes{1, 0}); },
       "%12 = transpose(%2, axes=[1, 0]) : tensor<3x2xi1>"},
      {"broadcast prepends", [](G g) { return g.broadcast_to(r, {2, 3}); },
       "%12 = broadcast(%5) : tensor<2x3xf32>"},
      {"broadcast both ways", [](G g) { return g.broadcast_to(col, {2, 3, 4}); },
       "%12 = broadcast(%6) : tensor<2x3x4xf32>"},
      {"broadcast to empty", [](G g) { return g.broadcast_to(col, {3, 0}); },
       "%12 = broadcast(%6) : tensor<3x0xf32>"},
      {"slice", [](G g) { return g.slice(t, 2, 2, 2); },
       "%12 = slice(%7, axis=2, start=2, length=2) : tensor<2x3x2xf32>"},
      {"slice empty at the end", [](G g) { return g.slice(x, 1, 3, 0); },
       "%12 = slice(%0, axis=1, start=3, length=0) : tensor<2x0xf32>"},
      {"slice bool", [](G g) { return g.slice(mask, 0, 1, 1); },
       "%12 = slice(%2, axis=0, start=1, length=1) : tensor<1x3xi1>"},
      {"slice_axis", [](G g) { return g.slice_axis(x, -1, 1, 3); },
       "%12 = slice(%0, axis=1, start=1, length=2) : tensor<2x2xf32>"},
      {"slice_axis empty", [](G g) { return g.slice_axis(t, 0, 2, 2); },
       "%12 = slice(%7, axis=0, start=2, length=0) : tensor<0x3x4xf32>"},
      {"pad_slice", [](G g) { return g.pad_slice(x, {2, 5}, 1, 2); },
       "%12 = pad_slice(%0, axis=1, start=2) : tensor<2x5xf32>"},
      {"pad_slice of empty", [](G g) { return g.pad_slice(z, {2, 3}, 1, 3); },
       "%12 = pad_slice(%10, axis=1, start=3) : tensor<2x3xf32>"},
      {"pad_slice bool", [](G g) { return g.pad_slice(mask, {2, 4}, 1, 1); },
       "%12 = pad_slice(%2, axis=1, start=1) : tensor<2x4xi1>"},
      {"concat casts weak", [](G g) { return g.concat(std::vector<NodeId>{x, wy}, 0); },
       "%12 = cast(%11) : tensor<2x3xf32>\n%13 = concat(%0, %12) axis=0 : tensor<4x3xf32>"},
      {"concat signed axis", [](G g) { return g.concat(std::vector<NodeId>{x, x, z}, -1); },
       "%12 = concat(%0, %0, %10) axis=1 : tensor<2x6xf32>"},
      {"concat one", [](G g) { return g.concat(std::vector<NodeId>{y}, 1); },
       "%12 = concat(%1) axis=1 : tensor<2x3xf64>"},
      {"concat bools", [](G g) { return g.concat(std::vector<NodeId>{mask, mask}, 0); },
       "%12 = concat(%2, %2) axis=0 : tensor<4x3xi1>"},
      {"concat bool with float", [](G g) { return g.concat(std::vector<NodeId>{mask, x}, 0); },
       "%12 = cast(%2) : tensor<2x3xf32>\n%13 = concat(%12, %0) axis=0 : tensor<4x3xf32>"},
      {"gather repeats", [](G g) { return g.gather(x, list({0, 0, 2}), 1); },
       "%12 = gather(%0, axis=1, indices=[0, 0, 2]) : tensor<2x3xf32>"},
      {"gather grows", [](G g) { return g.gather(t, list({3, 1, 3, 0, 2}), 2); },
       "%12 = gather(%7, axis=2, indices=[3, 1, 3, 0, 2]) : tensor<2x3x5xf32>"},
      {"gather bool", [](G g) { return g.gather(mask, list({1}), 0); },
       "%12 = gather(%2, axis=0, indices=[1]) : tensor<1x3xi1>"},
      {"scatter_add", [](G g) { return g.scatter_add(base, upd, list({1, 3}), 0); },
       "%12 = scatter_add(%8, %9, axis=0, indices=[1, 3]) : tensor<4x2xf32>"},
      {"scatter_add repeated", [](G g) { return g.scatter_add(x, x, list({2, 0, 2}), 1); },
       "%12 = scatter_add(%0, %0, axis=1, indices=[2, 0, 2]) : tensor<2x3xf32>"},
      {"scatter_add casts weak updates", [](G g) { return g.scatter_add(x, wy, list({0, 1, 2}), 1); },
       "%12 = cast(%11) : tensor<2x3xf32>\n%13 = scatter_add(%0, %12, axis=1, indices=[0, 1, 2]) : tensor<2x3xf32>"},
  };
  // In these cases a weak result comes from a weak operand used as is (sum of w, sum_axis of wy,
  // reshape and transpose of w). concat and scatter_add instead cast wy to f32 first, which gives
  // a strong result at %13.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    const NodeId id = expect_appended(graph, k.build(graph), N, k.listing);
    EXPECT_EQ(graph.nodes()[id].weak, k.weak);
  }
}

// Pointer equality shows the Gather and ScatterAdd ops keep the caller's IndexSequence itself. One
// list therefore serves both nodes without being copied.
TEST(StructuralBuilders, IndexListIsSharedNotCopied) {
  TensorIr graph = operands();
  const IndexList positions = list({1, 0});
  const NodeId gathered = *graph.gather(x, positions, 0);
  EXPECT_EQ(std::get<ops::Gather>(graph.nodes()[gathered].op).indices.get(), positions.get());
  const NodeId scattered = *graph.scatter_add(x, x, positions, 0);
  EXPECT_EQ(std::get<ops::ScatterAdd>(graph.nodes()[scattered].op).indices.get(), positions.get());
}

// Failures of the single-node builders append nothing: every check runs first.
TEST(StructuralBuilders, Failures) {
  struct Case {
    const char* label;
    Build build;
    std::string message;
  };
  // Decimal text of SIZE_MAX, the start printed by the slice overflow case.
  const std::string huge = std::to_string(std::numeric_limits<std::size_t>::max());
  // Several cases pin which check runs first. Lookups come before axes (gather missing with axis
  // 9), the axis before the empty extent (min of z on axis 2), and the axis before stop order in
  // slice_axis. Shapes come before dtypes in concat. reshape rejects a zero extent in the target
  // or in the empty z, and 2^32 × 2^32 overflows the count. pad_slice needs equal rank, equal
  // extents off the axis, and start plus extent within the target along it.
  const Case cases[] = {
      {"sum missing", [](G g) { return g.sum(missing); }, "node 99 does not exist"},
      {"sum bool", [](G g) { return g.sum(mask); }, bool_message("sum")},
      {"mean bool", [](G g) { return g.mean(mask); }, bool_message("mean")},
      {"sum_axis missing", [](G g) { return g.sum_axis(missing, 0); }, "node 99 does not exist"},
      {"sum_axis too large", [](G g) { return g.sum_axis(x, 2); }, "axis 2 is out of bounds for rank 2"},
      {"sum_axis too negative", [](G g) { return g.sum_axis(x, -3); }, "axis -3 is out of bounds for rank 2"},
      {"sum_axis scalar", [](G g) { return g.sum_axis(w, 0); }, "axis 0 is out of bounds for rank 0"},
      {"sum_axis bool", [](G g) { return g.sum_axis(mask, 0); }, bool_message("sum_axis")},
      {"mean_axis bool", [](G g) { return g.mean_axis(mask, -1); }, bool_message("mean_axis")},
      {"mean_axis axis", [](G g) { return g.mean_axis(t, 3); }, "axis 3 is out of bounds for rank 3"},
      {"max empty axis", [](G g) { return g.extremum_axis(z, 1, TensorExtremum::Max); },
       "max/min reduction requires a non-empty reduced axis"},
      {"min axis before extent", [](G g) { return g.extremum_axis(z, 2, TensorExtremum::Min); },
       "axis 2 is out of bounds for rank 2"},
      {"max bool", [](G g) { return g.extremum_axis(mask, 0, TensorExtremum::Max); }, bool_message("max_axis")},
      {"min bool", [](G g) { return g.extremum_axis(mask, 1, TensorExtremum::Min); }, bool_message("min_axis")},
      {"cumsum axis", [](G g) { return g.cumsum(x, -3, false); }, "axis -3 is out of bounds for rank 2"},
      {"cumsum bool", [](G g) { return g.cumsum(mask, 0, true); }, bool_message("cumsum")},
      {"reshape count", [](G g) { return g.reshape(x, {4}); }, "cannot reshape tensor shape [2, 3] to [4]"},
      {"reshape zero first", [](G g) { return g.reshape(x, {0, 6}); }, "tensor extents must be greater than zero"},
      {"reshape overflow", [](G g) { return g.reshape(x, {4294967296, 4294967296}); },
       "tensor element count overflows usize"},
      {"reshape of empty", [](G g) { return g.reshape(z, {2}); }, "tensor extents must be greater than zero"},
      {"reshape missing", [](G g) { return g.reshape(missing, {0}); }, "node 99 does not exist"},
      {"transpose length", [](G g) { return g.transpose(t, Axes{-1, 0}); }, "transpose axes must have length 3, got 2"},
      {"transpose repeat", [](G g) { return g.transpose(t, Axes{0, 0, 1}); },
       "transpose axes [0, 0, 1] are not a permutation of 0..3"},
      {"transpose axis", [](G g) { return g.transpose(t, Axes{1, 0, 5}); }, "axis 5 is out of bounds for rank 3"},
      {"transpose missing", [](G g) { return g.transpose(missing, std::nullopt); }, "node 99 does not exist"},
      {"broadcast not to target", [](G g) { return g.broadcast_to(col, {4}); },
       "cannot broadcast tensor shape [3, 1] to [4]"},
      {"broadcast shapes", [](G g) { return g.broadcast_to(v, {3}); }, "cannot broadcast tensor shapes [5] and [3]"},
      {"broadcast shrink", [](G g) { return g.broadcast_to(x, {1, 3}); }, "cannot broadcast tensor shape [2, 3] to [1, 3]"},
      {"slice past the end", [](G g) { return g.slice(t, 2, 2, 3); }, "invalid slice [2..5) on axis 2 for shape [2, 3, 4]"},
      {"slice axis", [](G g) { return g.slice(x, 2, 0, 1); }, "invalid slice [0..1) on axis 2 for shape [2, 3]"},
      {"slice start past the end", [](G g) { return g.slice(x, 1, 4, 0); }, "invalid slice [4..4) on axis 1 for shape [2, 3]"},
      // The end is printed exactly, though it does not fit the machine word.
      {"slice overflow", [](G g) { return g.slice(x, 1, std::numeric_limits<std::size_t>::max(), 2); },
       "invalid slice [" + huge + "..18446744073709551617) on axis 1 for shape [2, 3]"},
      {"slice missing", [](G g) { return g.slice(missing, 0, 0, 0); }, "node 99 does not exist"},
      {"slice_axis order", [](G g) { return g.slice_axis(x, 0, 3, 1); },
       "slice stop 1 must be greater than or equal to start 3"},
      {"slice_axis axis first", [](G g) { return g.slice_axis(x, 2, 3, 1); }, "axis 2 is out of bounds for rank 2"},
      {"slice_axis past the end", [](G g) { return g.slice_axis(x, -1, 1, 4); },
       "invalid slice [1..4) on axis 1 for shape [2, 3]"},
      {"pad_slice too far", [](G g) { return g.pad_slice(x, {2, 5}, 1, 3); },
       "cannot pad tensor shape [2, 3] into [2, 5] along axis 1"},
      {"pad_slice other extent", [](G g) { return g.pad_slice(x, {3, 5}, 1, 0); },
       "cannot pad tensor shape [2, 3] into [3, 5] along axis 1"},
      {"pad_slice rank", [](G g) { return g.pad_slice(x, {2, 3, 1}, 1, 0); },
       "cannot pad tensor shape [2, 3] into [2, 3, 1] along axis 1"},
      {"pad_slice axis", [](G g) { return g.pad_slice(x, {2, 3}, 2, 0); },
       "cannot pad tensor shape [2, 3] into [2, 3] along axis 2"},
      {"pad_slice overflow", [](G g) { return g.pad_slice(x, {2, 3}, 1, std::numeric_limits<std::size_t>::max()); },
       "cannot pad tensor shape [2, 3] into [2, 3] along axis 1"},
      {"concat empty", [](G g) { return g.concat(std::vector<NodeId>{}, 0); }, "concat requires at least one input"},
      {"concat lookups first", [](G g) { return g.concat(std::vector<NodeId>{x, missing}, 5); },
       "node 99 does not exist"},
      {"concat axis of the first", [](G g) { return g.concat(std::vector<NodeId>{v, x}, 1); },
       "axis 1 is out of bounds for rank 1"},
      {"concat shapes", [](G g) { return g.concat(std::vector<NodeId>{x, t, v}, 0); },
       "cannot concatenate shapes [2, 3] and [2, 3, 4] along axis 0"},
      {"concat shapes before dtypes", [](G g) { return g.concat(std::vector<NodeId>{y, r}, 0); },
       "cannot concatenate shapes [2, 3] and [3] along axis 0"},
      {"concat dtypes", [](G g) { return g.concat(std::vector<NodeId>{x, y}, 0); }, mismatch_message("concat", "f32", "f64")},
      {"gather missing", [](G g) { return g.gather(missing, list({}), 9); }, "node 99 does not exist"},
      {"gather axis", [](G g) { return g.gather(x, list({}), 2); }, "gather axis 2 is out of bounds for shape [2, 3]"},
      {"gather empty", [](G g) { return g.gather(x, list({}), 1); }, "gather indices must not be empty"},
      {"gather without a list", [](G g) { return g.gather(x, nullptr, 1); }, "gather indices are missing"},
      {"gather index", [](G g) { return g.gather(x, list({0, 3, 7}), 1); },
       "gather index 3 is out of bounds for axis 1 with extent 3"},
      {"scatter updates looked up", [](G g) { return g.scatter_add(base, missing, list({}), 9); },
       "node 99 does not exist"},
      {"scatter axis", [](G g) { return g.scatter_add(base, upd, list({}), 2); },
       "scatter axis 2 is out of bounds for shape [4, 2]"},
      {"scatter empty", [](G g) { return g.scatter_add(base, upd, list({}), 0); }, "scatter indices must not be empty"},
      {"scatter without a list", [](G g) { return g.scatter_add(base, upd, nullptr, 0); }, "scatter indices are missing"},
      {"scatter index", [](G g) { return g.scatter_add(base, upd, list({1, 4}), 0); },
       "scatter index 4 is out of bounds for axis 0 with extent 4"},
      {"scatter updates shape", [](G g) { return g.scatter_add(base, col, list({1, 3}), 0); },
       "scatter updates shape [3, 1] is incompatible with base shape [4, 2], axis 0, and 2 indices"},
      {"scatter mismatched", [](G g) { return g.scatter_add(y, x, list({0, 1}), 0); },
       mismatch_message("scatter_add", "f64", "f32")},
      {"scatter bool", [](G g) { return g.scatter_add(mask, mask, list({0, 1}), 0); }, bool_message("scatter_add")},
  };
  // Each failing case uses its own fresh graph, so nodes appended by one failure cannot hide those
  // of the next.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    expect_error(k.build(graph), k.message);
    EXPECT_EQ(listing_from(graph, N), "");
  }
}

TEST(ProdAxis, Chains) {
  struct Case {
    const char* label;
    NodeId input;
    std::int64_t axis;
    std::string listing;
    bool weak = false;
  };
  // prod_axis multiplies the first floor(n/2) entries by the next floor(n/2) and concatenates an
  // odd last entry. It repeats until the extent is 1, then reshapes the axis away. Extent 5 goes 5
  // → 3 → 2 → 1, extent 4 goes 4 → 2 → 1 with no concat, and extent 1 is only the reshape. The
  // weak wy keeps its result weak.
  const Case cases[] = {
      {"extent 1 only reshapes", col, -1, "%12 = reshape(%6) : tensor<3xf32>"},
      {"extent 2", wy, 0,
       "%12 = slice(%11, axis=0, start=0, length=1) : tensor<1x3xf64>\n"
       "%13 = slice(%11, axis=0, start=1, length=1) : tensor<1x3xf64>\n"
       "%14 = mul(%12, %13) : tensor<1x3xf64>\n"
       "%15 = reshape(%14) : tensor<3xf64>",
       true},
      {"extent 4: two levels, no concat", t, -1,
       "%12 = slice(%7, axis=2, start=0, length=2) : tensor<2x3x2xf32>\n"
       "%13 = slice(%7, axis=2, start=2, length=2) : tensor<2x3x2xf32>\n"
       "%14 = mul(%12, %13) : tensor<2x3x2xf32>\n"
       "%15 = slice(%14, axis=2, start=0, length=1) : tensor<2x3x1xf32>\n"
       "%16 = slice(%14, axis=2, start=1, length=1) : tensor<2x3x1xf32>\n"
       "%17 = mul(%15, %16) : tensor<2x3x1xf32>\n"
       "%18 = reshape(%17) : tensor<2x3xf32>"},
      {"extent 5: extents 5, 3, 2, 1", v, 0,
       "%12 = slice(%4, axis=0, start=0, length=2) : tensor<2xf32>\n"
       "%13 = slice(%4, axis=0, start=2, length=2) : tensor<2xf32>\n"
       "%14 = mul(%12, %13) : tensor<2xf32>\n"
       "%15 = slice(%4, axis=0, start=4, length=1) : tensor<1xf32>\n"
       "%16 = concat(%14, %15) axis=0 : tensor<3xf32>\n"
       "%17 = slice(%16, axis=0, start=0, length=1) : tensor<1xf32>\n"
       "%18 = slice(%16, axis=0, start=1, length=1) : tensor<1xf32>\n"
       "%19 = mul(%17, %18) : tensor<1xf32>\n"
       "%20 = slice(%16, axis=0, start=2, length=1) : tensor<1xf32>\n"
       "%21 = concat(%19, %20) axis=0 : tensor<2xf32>\n"
       "%22 = slice(%21, axis=0, start=0, length=1) : tensor<1xf32>\n"
       "%23 = slice(%21, axis=0, start=1, length=1) : tensor<1xf32>\n"
       "%24 = mul(%22, %23) : tensor<1xf32>\n"
       "%25 = reshape(%24) : tensor<f32>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    const NodeId id = expect_appended(graph, graph.prod_axis(k.input, k.axis), N, k.listing);
    EXPECT_EQ(graph.nodes()[id].weak, k.weak);
  }
}

// Follows the chain symbolically: every position of every node holds the multiset of
// input elements whose product it is. The result must hold each element exactly once,
// after ceil(log2 n) levels of multiplication.
TEST(ProdAxis, MultipliesEveryElementOnceInLogarithmicDepth) {
  using Factors = std::vector<std::size_t>;
  // Extents 1 to 40 cover even and odd levels and the reshape-only case n = 1.
  for (std::size_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE("extent " + std::to_string(n));
    TensorIr graph;
    const NodeId in = input(graph, "x", {n}, F32);
    const NodeId result = expect_value(graph.prod_axis(in, 0));
    // value[id] lists, per position along the single axis, the input indices multiplied into it;
    // depth[id] counts Mul levels on the longest path back to the input.
    std::vector<std::vector<Factors>> value(graph.node_count());
    std::vector<std::size_t> depth(graph.node_count(), 0);
    // Input position i starts as the single factor i, at depth 0.
    for (std::size_t i = 0; i < n; ++i) value[in].push_back({i});
    // Walks ids in append order, relying on every op of the chain to read only ids appended before
    // it.
    for (NodeId id = in + 1; id < graph.node_count(); ++id) {
      const TensorOp& op = graph.nodes()[id].op;
      // The chain's tensors are all one-dimensional until the final reshape, so start and length
      // index value directly. A slice adds no depth.
      if (const auto* s = std::get_if<ops::Slice>(&op)) {
        const auto& from = value[s->input];
        value[id].assign(from.begin() + s->start, from.begin() + s->start + s->length);
        depth[id] = depth[s->input];
      } else if (const auto* m = std::get_if<ops::Mul>(&op)) {
        // Position i of a product joins both operands' factor lists, so a factor used twice would
        // survive into the final sort as a duplicate.
        ASSERT_EQ(value[m->lhs].size(), value[m->rhs].size());
        for (std::size_t i = 0; i < value[m->lhs].size(); ++i) {
          Factors both = value[m->lhs][i];
          both.insert(both.end(), value[m->rhs][i].begin(), value[m->rhs][i].end());
          value[id].push_back(std::move(both));
        }
        // Only a Mul adds a level of depth.
        depth[id] = std::max(depth[m->lhs], depth[m->rhs]) + 1;
      } else if (const auto* c = std::get_if<ops::Concat>(&op)) {
        // Concatenated parts keep their order, and the result is as deep as its deepest part.
        for (const NodeId part : c->inputs) {
          value[id].insert(value[id].end(), value[part].begin(), value[part].end());
          depth[id] = std::max(depth[id], depth[part]);
        }
      } else {
        // Any other op kind makes std::get throw, so the test also proves that the chain uses only
        // slice, mul, concat and reshape.
        const auto& reshape = std::get<ops::Reshape>(op);
        value[id] = value[reshape.input];
        depth[id] = depth[reshape.input];
      }
    }
    // The reshape to a scalar leaves one position, whose sorted factors must be exactly 0..n-1.
    ASSERT_EQ(value[result].size(), 1u);
    Factors factors = value[result][0];
    std::sort(factors.begin(), factors.end());
    Factors all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    EXPECT_EQ(factors, all);
    // std::bit_width(n - 1) equals ceil(log2 n) for n ≥ 1. n = 5 gives bit_width(4) = 3, matching
    // 5 → 3 → 2 → 1, and n = 1 gives 0.
    EXPECT_EQ(depth[result], static_cast<std::size_t>(std::bit_width(n - 1)));
    EXPECT_EQ(graph.nodes()[result].shape, Shape{});
  }
}

TEST(ProdAxis, Failures) {
  struct Case {
    const char* label;
    Build build;
    std::string message;
  };
  const std::string prod_bool = "prod is not defined for bool tensors; convert explicitly with astype";
  // The dtype check runs before the axis check, so a bool mask with axis 7 reports the bool error.
  // An empty reduced axis is refused as well.
  const Case cases[] = {
      {"missing", [](G g) { return g.prod_axis(missing, 0); }, "node 99 does not exist"},
      {"bool before the axis", [](G g) { return g.prod_axis(mask, 7); }, prod_bool},
      {"bool", [](G g) { return g.prod_axis(mask, 0); }, prod_bool},
      {"axis", [](G g) { return g.prod_axis(x, -3); }, "axis -3 is out of bounds for rank 2"},
      {"empty axis", [](G g) { return g.prod_axis(z, 1); }, "prod requires a non-empty reduced axis"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    expect_error(k.build(graph), k.message);
    // The node count is unchanged in every case, so nothing is appended before any of these
    // checks.
    EXPECT_EQ(graph.node_count(), N);
  }
}

TEST(BoolCountReduction, Chains) {
  struct Case {
    const char* label;
    std::optional<std::int64_t> axis;
    bool all;
    std::string listing;
  };
  // any casts the mask to f64, sums all elements or one axis and tests count > 0. all first
  // compares the mask with a bool zero to mark false elements, counts those and tests count == 0.
  // A row [true, false, true] has one false element, so its all is false.
  const Case cases[] = {
      {"any of all elements", std::nullopt, false,
       "%12 = cast(%2) : tensor<2x3xf64>\n"
       "%13 = sum(%12) : tensor<f64>\n"
       "%14 = constant[value=0] : tensor<f64>\n"
       "%15 = compare(%13, %14, kind=greater) : tensor<i1>"},
      {"any along an axis", 0, false,
       "%12 = cast(%2) : tensor<2x3xf64>\n"
       "%13 = sum(%12, axis=0) : tensor<3xf64>\n"
       "%14 = constant[value=0] : tensor<f64>\n"
       "%15 = compare(%13, %14, kind=greater) : tensor<3xi1>"},
      {"all along an axis counts false elements", -1, true,
       "%12 = constant[value=0] : tensor<i1>\n"
       "%13 = compare(%2, %12, kind=equal) : tensor<2x3xi1>\n"
       "%14 = cast(%13) : tensor<2x3xf64>\n"
       "%15 = sum(%14, axis=1) : tensor<2xf64>\n"
       "%16 = constant[value=0] : tensor<f64>\n"
       "%17 = compare(%15, %16, kind=equal) : tensor<2xi1>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    // The name argument only labels error messages, so "any" is passed here even for the all
    // cases.
    const NodeId id = expect_appended(graph, graph.bool_count_reduction("any", mask, k.axis, k.all), N, k.listing);
    // The count is a strong float64; the zero it is compared with is a weak one.
    const NodeId count_cast = k.all ? N + 2 : N;
    // The all chain appends its bool zero and comparison first, which places the count's cast at N
    // + 2 instead of N.
    EXPECT_FALSE(graph.nodes()[count_cast].weak);
    // The weak zero is appended just before the final compare, so it sits at id - 1.
    EXPECT_TRUE(graph.nodes()[id - 1].weak);
  }
}

TEST(BoolCountReduction, Failures) {
  struct Case {
    const char* label;
    Build build;
    std::string message;
    std::string left_behind = "";
  };
  // The bool rule is checked before anything is appended, and its message uses the caller's name.
  // The axis is checked only by the sum, so the cast, and for all the negation, stay behind.
  const Case cases[] = {
      {"missing", [](G g) { return g.bool_count_reduction("any", missing, 0, false); }, "node 99 does not exist"},
      {"float input", [](G g) { return g.bool_count_reduction("any", x, std::nullopt, false); },
       "any requires bool operands, got dtype f32; build a mask with a comparison or convert explicitly with astype"},
      {"name is the caller's", [](G g) { return g.bool_count_reduction("all", y, 0, true); },
       "all requires bool operands, got dtype f64; build a mask with a comparison or convert explicitly with astype"},
      {"axis after the cast", [](G g) { return g.bool_count_reduction("any", mask, 2, false); },
       "axis 2 is out of bounds for rank 2", "%12 = cast(%2) : tensor<2x3xf64>"},
      {"axis after the negation", [](G g) { return g.bool_count_reduction("all", mask, -3, true); },
       "axis -3 is out of bounds for rank 2",
       "%12 = constant[value=0] : tensor<i1>\n"
       "%13 = compare(%2, %12, kind=equal) : tensor<2x3xi1>\n"
       "%14 = cast(%13) : tensor<2x3xf64>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    expect_error(k.build(graph), k.message);
    EXPECT_EQ(listing_from(graph, N), k.left_behind);
  }
}

TEST(ExtremumAxisIndicators, Chain) {
  TensorIr graph = operands();
  // m is the max of x along axis 1, shape [2], at id 12.
  const NodeId m = *graph.extremum_axis(x, 1, TensorExtremum::Max);
  // The chain reshapes m to x's shape with the axis set to 1, then compares it with x for
  // equality. It casts the matches to x's dtype and sums them along the axis. indicator is the
  // cast and count is the sum, so a row whose max occurs twice has count 2.
  const ExtremumIndicators got = expect_value(extremum_axis_indicators(graph, x, m, 1));
  EXPECT_EQ(listing_from(graph, m + 1),
            "%13 = reshape(%12) : tensor<2x1xf32>\n"
            "%14 = compare(%0, %13, kind=equal) : tensor<2x3xi1>\n"
            "%15 = cast(%14) : tensor<2x3xf32>\n"
            "%16 = sum(%15, axis=1) : tensor<2xf32>");
  EXPECT_EQ(got.indicator, 15u);
  EXPECT_EQ(got.count, 16u);
  EXPECT_EQ(got.keep, (Shape{2, 1}));

  // For axis 0 of t the keep shape is [1, 3, 4], so the indicator has t's shape and the count
  // drops axis 0.
  const NodeId low = *graph.extremum_axis(t, 0, TensorExtremum::Min);
  const ExtremumIndicators first_axis = expect_value(extremum_axis_indicators(graph, t, low, 0));
  EXPECT_EQ(first_axis.keep, (Shape{1, 3, 4}));
  EXPECT_EQ(graph.nodes()[first_axis.indicator].shape, (Shape{2, 3, 4}));
  EXPECT_EQ(graph.nodes()[first_axis.count].shape, (Shape{3, 4}));
  // Checks the whole graph, both chains included, after all nodes are appended.
  expect_well_formed(graph.nodes());
}

TEST(ExtremumAxisIndicators, Failures) {
  struct Case {
    const char* label;
    std::function<Result<ExtremumIndicators>(TensorIr&)> build;
    std::string message;
    std::string left_behind = "";
  };
  // x is looked up and the axis checked against x before m is looked up, so the axis error wins
  // even with a valid m. A wrongly sized m fails at the reshape, the first step, so nothing is
  // appended.
  const Case cases[] = {
      {"missing x", [](G g) { return extremum_axis_indicators(g, missing, 0, 0); }, "node 99 does not exist"},
      {"axis", [](G g) { return extremum_axis_indicators(g, x, r, 2); },
       "extremum_axis_indicators axis 2 is out of bounds for shape [2, 3]"},
      {"axis of a scalar", [](G g) { return extremum_axis_indicators(g, w, w, 0); },
       "extremum_axis_indicators axis 0 is out of bounds for shape []"},
      {"missing m", [](G g) { return extremum_axis_indicators(g, x, missing, 0); }, "node 99 does not exist"},
      {"m of another size", [](G g) { return extremum_axis_indicators(g, x, r, 1); },
       "cannot reshape tensor shape [3] to [2, 1]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    TensorIr graph = operands();
    expect_error(k.build(graph), k.message);
    EXPECT_EQ(listing_from(graph, N), k.left_behind);
  }
  // Part-way: a bool x passes the reshape, the comparison and the cast, and the count
  // refuses bool values; those three nodes stay behind.
  TensorIr graph = operands();
  // row is the [1, 3] slice of mask at id 12, matching the keep shape for axis 0 so that the
  // reshape succeeds.
  const NodeId row = *graph.slice(mask, 0, 0, 1);
  expect_error(extremum_axis_indicators(graph, mask, row, 0), bool_message("sum_axis"));
  // The cast targets x's dtype, here bool, so it prints i1, and the sum that follows refuses it.
  EXPECT_EQ(listing_from(graph, row + 1),
            "%13 = reshape(%12) : tensor<1x3xi1>\n"
            "%14 = compare(%2, %13, kind=equal) : tensor<2x3xi1>\n"
            "%15 = cast(%14) : tensor<2x3xi1>");
}

}  // namespace builders_structural_test_local
}  // namespace morvex
