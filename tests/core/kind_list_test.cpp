// Codes from outside become kinds only when they name a listed value; builders refuse
// enumeration values cast from unchecked integers instead of reading past a name table.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "graph_checks.hpp"
#include "tensor_ir/kinds/cholesky_kind.hpp"
#include "tensor_ir/graph/graph.hpp"
#include "tensor_ir/region_model/region_node.hpp"

namespace morvex {
namespace kind_list_test_local {

using namespace graph_test;

// Every code of a list converts to the value at that position; the first code beyond it,
// the largest byte and the largest 64-bit code all fail with the list's range.
template <ListedKind Kind>
void expect_codes(std::string_view type_name) {
  // SCOPED_TRACE puts the list's name on every failure, because the same assertions run once for
  // each of the nine lists below.
  SCOPED_TRACE(std::string(type_name));
  // Valid codes are 0 to count - 1, so count - 1 is the upper bound quoted in each error message.
  const std::size_t count = kind_count<Kind>();
  for (std::size_t code = 0; code < count; ++code) {
    // Each in-range code must convert, and to the value at that same index of all_kinds, so codes
    // follow list order.
    const Result<Kind> kind = kind_from_code<Kind>(code);
    ASSERT_TRUE(kind.has_value()) << kind.error();
    EXPECT_EQ(*kind, all_kinds<Kind>()[code]);
  }
  // The rejected codes are count itself (the first one past the end), 255 and 256 on either side
  // of the byte boundary, and the largest 64-bit value. Each must give the same message with the
  // code and the range; for TensorDType, with three values, the message ends "expected 0 to 2".
  for (const std::uint64_t code : {std::uint64_t{count}, std::uint64_t{255}, std::uint64_t{256},
                                   std::numeric_limits<std::uint64_t>::max()}) {
    expect_error(kind_from_code<Kind>(code),
                 format("invalid {} code {}: expected 0 to {}", type_name, code, count - 1));
  }
}

// Covers all nine kind lists, then pins the TensorDType numbering and its two name forms.
TEST(KindFromCode, EveryListAcceptsItsCodesOnly) {
  expect_codes<TensorDType>("TensorDType");
  expect_codes<TensorComparison>("TensorComparison");
  expect_codes<UnaryMathKind>("UnaryMathKind");
  expect_codes<BinaryMathKind>("BinaryMathKind");
  expect_codes<LinalgKind>("LinalgKind");
  expect_codes<TensorExtremum>("TensorExtremum");
  expect_codes<CholeskyAdKind>("CholeskyAdKind");
  expect_codes<RegionKindCode>("RegionKindCode");
  expect_codes<TensorScanTarget>("TensorScanTarget");
  // The dtype codes are those dtype objects hold.
  EXPECT_EQ(kind_from_code<TensorDType>(0).value(), TensorDType::F32);
  EXPECT_EQ(kind_from_code<TensorDType>(1).value(), TensorDType::F64);
  EXPECT_EQ(kind_from_code<TensorDType>(2).value(), TensorDType::Bool);
  // kind_name gives the lower-case printed name, while kind_debug_name gives the enumerator's
  // spelling.
  EXPECT_EQ(kind_name(TensorDType::Bool), "bool");
  EXPECT_EQ(kind_debug_name(TensorDType::F32), "F32");
}

// A cast from an integer outside the list yields an enum value with no name-table entry; each name
// function must throw InternalError instead of returning text.
TEST(KindFromCode, NamesOfValuesOutsideTheListAreInternalErrors) {
  // Nothing reads past a name table, whoever forgot to check.
  EXPECT_THROW(kind_name(static_cast<TensorComparison>(6)), InternalError);
  EXPECT_THROW(kind_debug_name(static_cast<LinalgKind>(200)), InternalError);
  EXPECT_THROW(dtype_name(static_cast<TensorDType>(3)), InternalError);
}

TEST(KindFromCode, BuildersRefuseValuesOutsideTheirLists) {
  struct Case {
    const char* label;
    std::function<Result<NodeId>(TensorIr&, NodeId, NodeId)> build;  // (graph, f64 [2, 2], bool [2, 2])
    std::string message;
  };
  using G = TensorIr&;
  // Each case passes a kind one or more past its list's end and expects the exact message
  // kind_from_code gives for that code. In the "compare before the operands" case, the ids 99 and
  // 98 name no node in a two-node graph, so the kind error can only be reported if the kind is
  // checked before the operands are looked up.
  const Case cases[] = {
      {"compare", [](G g, NodeId x, NodeId) { return g.compare(x, x, static_cast<TensorComparison>(6)); },
       "invalid TensorComparison code 6: expected 0 to 5"},
      {"compare before the operands", [](G g, NodeId, NodeId) { return g.compare(99, 98, static_cast<TensorComparison>(9)); },
       "invalid TensorComparison code 9: expected 0 to 5"},
      {"unary math", [](G g, NodeId x, NodeId) { return g.unary_math(x, static_cast<UnaryMathKind>(24)); },
       "invalid UnaryMathKind code 24: expected 0 to 23"},
      {"binary math", [](G g, NodeId x, NodeId) { return g.binary_math(x, x, static_cast<BinaryMathKind>(3)); },
       "invalid BinaryMathKind code 3: expected 0 to 2"},
      {"binary math before the bool check", [](G g, NodeId, NodeId m) {
         // m is the bool input, and the expected error is the kind's, so the kind is validated
         // before the operand dtype.
         return g.binary_math(m, m, static_cast<BinaryMathKind>(255));
       },
       "invalid BinaryMathKind code 255: expected 0 to 2"},
      {"extremum", [](G g, NodeId x, NodeId) { return g.extremum_axis(x, 0, static_cast<TensorExtremum>(2)); },
       "invalid TensorExtremum code 2: expected 0 to 1"},
      {"linalg", [](G g, NodeId x, NodeId) { return g.linalg(x, static_cast<LinalgKind>(12)); },
       "invalid LinalgKind code 12: expected 0 to 11"},
      {"linalg before the bool check", [](G g, NodeId, NodeId m) { return g.linalg(m, static_cast<LinalgKind>(40)); },
       "invalid LinalgKind code 40: expected 0 to 11"},
      {"cast", [](G g, NodeId x, NodeId) { return g.cast(x, static_cast<TensorDType>(3)); },
       "invalid TensorDType code 3: expected 0 to 2"},
      {"input", [](G g, NodeId, NodeId) { return g.input_typed("y", {2}, static_cast<TensorDType>(7)); },
       "invalid TensorDType code 7: expected 0 to 2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // A fresh graph for each case keeps the node count check below independent of earlier cases.
    TensorIr graph;
    const NodeId x = input(graph, "x", {2, 2}, F64);
    const NodeId m = input(graph, "m", {2, 2}, Bool);
    expect_error(k.build(graph, x, m), k.message);
    // Only the two inputs remain, so a refused builder leaves no node behind, not even a partial
    // one.
    EXPECT_EQ(graph.node_count(), 2u);
  }
}

}  // namespace kind_list_test_local
}  // namespace morvex
