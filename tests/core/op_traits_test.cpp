// Every operation against every per-operation fact, in one table: a fact changed in
// the op list or in a trait switch without this table changing is a failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "tensor_ir/graph/op_traits.hpp"

namespace morvex {
namespace op_traits_test_local {

// One row per operation, with fields in the column order of the table's header comment.
// value_operands lists the ids that carry values: Where leaves out its condition, SqrtDerivative
// keeps only its first id, and Custom keeps only its first field.
struct TraitRow {
  TensorOp op;
  bool admits_bool, mergeable, foldable, has_region, fusable, in_kernel, lone, safe;
  std::vector<NodeId> value_operands;
};

// Gather and ScatterAdd need an index list to be built; this one holds the single index 0.
IndexList no_indices() { return std::make_shared<const IndexSequence>(std::vector<std::size_t>{0}); }

// Rows must follow the TensorOp variant's alternative order. The ids 1, 2 and 3 are placeholders,
// since no graph exists and the traits read only the operation. In the Region row, the value
// operands are the carry 1 followed by the named operand 2.
std::vector<TraitRow> trait_table() {
  // op                                          bool merge fold region fuse kernel lone safe  value operands
  return {
      {ops::Input{"x"},                              0, 0, 0, 0, 0, 1, 0, 1, {}},
      {ops::ScalarConstant{1.0},                     0, 1, 0, 0, 0, 1, 0, 1, {}},
      {ops::Constant{TensorConstant(*DynamicTensor::make({1}, {1.0}))}, 0, 0, 0, 0, 0, 0, 0, 1, {}},
      {ops::Cast{1},                                 0, 1, 1, 0, 1, 1, 1, 1, {1}},
      {ops::Add{1, 2},                               0, 1, 1, 0, 1, 1, 1, 1, {1, 2}},
      {ops::Sub{1, 2},                               0, 1, 1, 0, 1, 1, 1, 1, {1, 2}},
      {ops::Div{1, 2},                               0, 1, 1, 0, 1, 0, 1, 1, {1, 2}},
      {ops::Mul{1, 2},                               0, 1, 1, 0, 1, 1, 1, 1, {1, 2}},
      {ops::Greater{1, 2},                           0, 1, 1, 0, 1, 1, 1, 1, {1, 2}},
      {ops::Compare{1, 2, TensorComparison::Less},   0, 1, 1, 0, 1, 1, 1, 1, {1, 2}},
      {ops::Where{1, 2, 3},                          1, 1, 0, 0, 1, 1, 1, 1, {2, 3}},
      {ops::Region{Boxed(RegionNode{region::Fori{.carry = 1}, {{"k", 2}}, {}})}, 0, 0, 0, 1, 0, 0, 0, 0, {1, 2}},
      {ops::Sum{1},                                  0, 1, 0, 0, 0, 0, 1, 1, {1}},
      {ops::SumAxis{1, 0},                           0, 1, 0, 0, 0, 0, 0, 1, {1}},
      {ops::ExtremumAxis{1, 0, TensorExtremum::Max}, 0, 1, 0, 0, 0, 0, 0, 0, {1}},
      {ops::Matmul{1, 2},                            0, 1, 0, 0, 0, 0, 0, 1, {1, 2}},
      {ops::Solve{1, 2},                             0, 1, 0, 0, 0, 0, 0, 0, {1, 2}},
      {ops::Cholesky{1},                             0, 1, 0, 0, 0, 0, 0, 0, {1}},
      {ops::CholeskyAd{{1, 2}, CholeskyAdKind::Jvp}, 0, 0, 0, 0, 0, 0, 0, 0, {1, 2}},
      {ops::Triangular{1, true},                     0, 1, 0, 0, 0, 0, 0, 0, {1}},
      {ops::Linalg{1, LinalgKind::QrR},              0, 1, 0, 0, 0, 0, 0, 0, {1}},
      {ops::Sqrt{1},                                 0, 1, 0, 0, 1, 1, 1, 1, {1}},
      {ops::SqrtDerivative{1, 2},                    0, 1, 0, 0, 1, 1, 1, 1, {1}},
      {ops::Reshape{1},                              1, 1, 0, 0, 0, 0, 0, 1, {1}},
      {ops::Mean{1},                                 0, 1, 0, 0, 0, 0, 1, 0, {1}},
      {ops::MeanAxis{1, 0},                          0, 1, 0, 0, 0, 0, 0, 0, {1}},
      {ops::Powi{1, 3},                              0, 1, 1, 0, 1, 1, 1, 1, {1}},
      {ops::Transpose{1, {0}},                       1, 1, 0, 0, 0, 0, 0, 1, {1}},
      {ops::UnaryMath{1, UnaryMathKind::Exp},        0, 1, 1, 0, 1, 1, 1, 1, {1}},
      {ops::BinaryMath{1, 2, BinaryMathKind::Pow},   0, 1, 1, 0, 1, 1, 1, 1, {1, 2}},
      {ops::StopGradient{1},                         1, 1, 0, 0, 1, 0, 0, 1, {1}},
      {ops::CumSum{1, 0, false},                     0, 1, 0, 0, 0, 0, 0, 0, {1}},
      {ops::Concat{{1, 2}, 0},                       1, 1, 0, 0, 0, 0, 0, 1, {1, 2}},
      {ops::Slice{1, 0, 0, 1},                       1, 1, 0, 0, 0, 0, 0, 1, {1}},
      {ops::PadSlice{1, 0, 0},                       1, 1, 0, 0, 0, 0, 0, 1, {1}},
      {ops::Gather{1, no_indices(), 0},              1, 1, 0, 0, 0, 0, 0, 0, {1}},
      {ops::ScatterAdd{1, 2, no_indices(), 0},       0, 1, 0, 0, 0, 0, 0, 0, {1, 2}},
      {ops::Broadcast{1},                            1, 1, 0, 0, 1, 0, 0, 1, {1}},
      {ops::Custom{1, {2, 3}, nullptr, 0, 4},        1, 0, 0, 0, 0, 0, 0, 0, {1}},
  };
}

// The size assertion catches an operation added without a row, and the index assertion catches
// rows out of order. Traits taking the whole op rather than its code can depend on attributes; the
// next test checks those.
TEST(OpTraits, EveryOperationAgainstEveryFact) {
  const std::vector<TraitRow> table = trait_table();
  ASSERT_EQ(table.size(), kTensorOpCount);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const TraitRow& row = table[i];
    SCOPED_TRACE(debug_string(row.op));
    ASSERT_EQ(row.op.index(), i) << "rows follow the variant order";
    const TensorOpCode code = op_code(row.op);
    EXPECT_EQ(op_admits_bool(code), row.admits_bool);
    EXPECT_EQ(op_is_mergeable(code), row.mergeable);
    EXPECT_EQ(op_is_foldable(code), row.foldable);
    EXPECT_EQ(op_has_region(code), row.has_region);
    EXPECT_EQ(op_is_fusable(row.op), row.fusable);
    EXPECT_EQ(op_in_elementwise_kernel(row.op), row.in_kernel);
    EXPECT_EQ(op_runs_lone(code), row.lone);
    EXPECT_EQ(op_cannot_fail(row.op), row.safe);
    EXPECT_EQ(value_operands(row.op), row.value_operands);
  }
}

// 2147483647 is the largest signed 32-bit value, so the two Powi exponents sit on either side of
// the limit. The table's Powi row, with exponent 3, is fusable and cannot fail.
TEST(OpTraits, FactsThatDependOnAttributes) {
  // Integer powers beyond the signed 32-bit range are refused by the host operation, so
  // they are never fused.
  EXPECT_TRUE(op_is_fusable(ops::Powi{0, 2147483647u}));
  EXPECT_FALSE(op_is_fusable(ops::Powi{0, 2147483648u}));
  EXPECT_FALSE(op_is_fusable(ops::Powi{0, UINT32_MAX}));
  // The host operation refuses them with a failure, so they may fail.
  EXPECT_TRUE(op_cannot_fail(ops::Powi{0, 2147483647u}));
  EXPECT_FALSE(op_cannot_fail(ops::Powi{0, 2147483648u}));

  // The whole-program element-wise kernel computes exp and everything from sin on, pow
  // and fmod; not the logarithms, expm1, the error functions or atan2.
  const std::set<UnaryMathKind> outside = {UnaryMathKind::Log, UnaryMathKind::Log1p, UnaryMathKind::Expm1,
                                           UnaryMathKind::Erf, UnaryMathKind::Erfc};
  // Every unary kind is fusable, but only kinds outside the set run in the element-wise kernel.
  // That is 19 of the 24 kinds.
  for (const UnaryMathKind kind : all_kinds<UnaryMathKind>()) {
    SCOPED_TRACE(kind_name(kind));
    EXPECT_EQ(op_in_elementwise_kernel(ops::UnaryMath{0, kind}), !outside.contains(kind));
    EXPECT_TRUE(op_is_fusable(ops::UnaryMath{0, kind}));
  }
  EXPECT_TRUE(op_in_elementwise_kernel(ops::BinaryMath{0, 1, BinaryMathKind::Pow}));
  EXPECT_FALSE(op_in_elementwise_kernel(ops::BinaryMath{0, 1, BinaryMathKind::Atan2}));
  EXPECT_TRUE(op_in_elementwise_kernel(ops::BinaryMath{0, 1, BinaryMathKind::Fmod}));
}

// The counts pin each kind list, so adding or removing a kind fails here. kind_debug_name gives
// the enumerator's spelling, while kind_name can differ, as "min_axis" for Min shows.
TEST(OpTraits, KindListsAreCompleteAndNamed) {
  EXPECT_EQ(kind_count<UnaryMathKind>(), 24u);
  EXPECT_EQ(kind_count<BinaryMathKind>(), 3u);
  EXPECT_EQ(kind_count<TensorComparison>(), 6u);
  EXPECT_EQ(kind_count<LinalgKind>(), 12u);
  EXPECT_EQ(kind_count<RegionKindCode>(), 9u);
  EXPECT_EQ(kind_count<CholeskyAdKind>(), 4u);
  EXPECT_EQ(kind_count<TensorExtremum>(), 2u);
  EXPECT_EQ(kind_debug_name(UnaryMathKind::Arccosh), "Arccosh");
  EXPECT_EQ(kind_name(CholeskyAdKind::VjpJvp), "VjpJvp");
  EXPECT_EQ(kind_name(TensorExtremum::Min), "min_axis");
  EXPECT_EQ(kind_debug_name(RegionKindCode::ScanVjpJvp), "ScanVjpJvp");
  // Exactly five of the nine region kinds are grouped: the Fori derivative kinds and every Scan
  // kind.
  for (const RegionKindCode code : all_kinds<RegionKindCode>()) {
    const bool grouped = code == RegionKindCode::ForiVjp || code == RegionKindCode::ForiVjpJvp ||
                         code == RegionKindCode::Scan || code == RegionKindCode::ScanVjp ||
                         code == RegionKindCode::ScanVjpJvp;
    EXPECT_EQ(region_kind_is_grouped(code), grouped) << kind_name(code);
  }
}

}  // namespace op_traits_test_local
}  // namespace morvex
