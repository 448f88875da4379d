/*
 * Checks the LinalgKind names and the shape rule of every kind. Parsing accepts exactly the
 * printed names, round-tripping all twelve kinds, and rejects anything else with a message that
 * quotes the text escaped. output_shape maps an input shape to a result shape, keeping the leading
 * stack extents in order. It rejects ranks below two before it tests whether a matrix is square.
 */
#include "tensor_ir/kinds/linalg_kind.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvex {
namespace linalg_kind_test_local {

// All twelve kinds in declaration order, so SvdVhFull is at index 11, matching the check on the
// parsed "svd_vh_full".
constexpr LinalgKind kAllKinds[] = {
    LinalgKind::DetSign,  LinalgKind::LogAbsDet, LinalgKind::EighValues, LinalgKind::EighVectors,
    LinalgKind::QrQ,      LinalgKind::QrR,       LinalgKind::QrQComplete, LinalgKind::SvdU,
    LinalgKind::SvdS,     LinalgKind::SvdVh,     LinalgKind::SvdUFull,   LinalgKind::SvdVhFull};

TEST(LinalgKind, FromNameParsesEveryPrintedNameBackToItsKind) {
  for (LinalgKind kind : kAllKinds) {
    // Round trip: printing with kind_name and parsing with from_name must give back the same kind.
    auto parsed = linalg::from_name(kind_name(kind));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, kind) << kind_name(kind);
  }
  EXPECT_EQ(*linalg::from_name("qr_q_complete"), LinalgKind::QrQComplete);
  EXPECT_EQ(static_cast<int>(*linalg::from_name("svd_vh_full")), 11);
}

TEST(LinalgKind, FromNameRejectsAnythingButTheExactPrintedName) {
  const std::pair<std::string, std::string> cases[] = {
      {"SvdU", "unknown linalg kind \"SvdU\""},
      {"svd_U", "unknown linalg kind \"svd_U\""},
      {"svd_u ", "unknown linalg kind \"svd_u \""},
      {"", "unknown linalg kind \"\""},
      {"qr\"q\\\n", "unknown linalg kind \"qr\\\"q\\\\\\n\""},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = linalg::from_name(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), message);
  }
}

// For tall [5, 3], k = min(5, 3) = 3. Reduced Q is m x k, R is k x n, complete Q is m x m, S has k
// values and Vh is k x n. For the wide stack [4, 2, 3], k = 2, and the leading 4 is kept.
TEST(LinalgKind, OutputShapeOfEveryKindForTallWideAndSquareStacks) {
  // Tall [5, 3] and a stack of wide [4, 2, 3]: the non-square kinds only.
  const std::pair<LinalgKind, Shape> tall[] = {
      {LinalgKind::QrQ, {5, 3}},      {LinalgKind::QrR, {3, 3}},   {LinalgKind::QrQComplete, {5, 5}},
      {LinalgKind::SvdU, {5, 3}},     {LinalgKind::SvdS, {3}},     {LinalgKind::SvdVh, {3, 3}},
      {LinalgKind::SvdUFull, {5, 5}}, {LinalgKind::SvdVhFull, {3, 3}}};
  for (const auto& [kind, expected] : tall) {
    EXPECT_EQ(*linalg::output_shape(kind, Shape{5, 3}), expected) << kind_name(kind);
  }
  const std::pair<LinalgKind, Shape> wide[] = {
      {LinalgKind::QrQ, {4, 2, 2}},      {LinalgKind::QrR, {4, 2, 3}},
      {LinalgKind::QrQComplete, {4, 2, 2}}, {LinalgKind::SvdU, {4, 2, 2}},
      {LinalgKind::SvdS, {4, 2}},        {LinalgKind::SvdVh, {4, 2, 3}},
      {LinalgKind::SvdUFull, {4, 2, 2}}, {LinalgKind::SvdVhFull, {4, 3, 3}}};
  for (const auto& [kind, expected] : wide) {
    EXPECT_EQ(*linalg::output_shape(kind, Shape{4, 2, 3}), expected) << kind_name(kind);
  }
  const std::pair<LinalgKind, Shape> square[] = {
      {LinalgKind::DetSign, {}},          {LinalgKind::LogAbsDet, {}},
      {LinalgKind::EighValues, {3}},      {LinalgKind::EighVectors, {3, 3}},
      {LinalgKind::QrQ, {3, 3}},          {LinalgKind::QrR, {3, 3}},
      {LinalgKind::QrQComplete, {3, 3}},  {LinalgKind::SvdU, {3, 3}},
      {LinalgKind::SvdS, {3}},            {LinalgKind::SvdVh, {3, 3}},
      {LinalgKind::SvdUFull, {3, 3}},     {LinalgKind::SvdVhFull, {3, 3}}};
  for (const auto& [kind, expected] : square) {
    EXPECT_EQ(*linalg::output_shape(kind, Shape{3, 3}), expected) << kind_name(kind);
    // Leading extents are kept in order, whatever their values.
    Shape stacked = {7, 1, 0};
    stacked.insert(stacked.end(), expected.begin(), expected.end());
    EXPECT_EQ(*linalg::output_shape(kind, Shape{7, 1, 0, 3, 3}), stacked) << kind_name(kind);
  }
  // DetSign maps each 3 x 3 matrix to a scalar, so a stack of four gives [4].
  EXPECT_EQ(*linalg::output_shape(LinalgKind::DetSign, Shape{4, 3, 3}), (Shape{4}));
}

TEST(LinalgKind, OutputShapeChecksRankBeforeSquareness) {
  // Shapes of rank below two get the "stack of matrices" message. [5, 4, 3] has the rank but a 4 x
  // 3 matrix, so it gets the square message.
  const std::tuple<LinalgKind, Shape, std::string> cases[] = {
      {LinalgKind::EighValues, {2, 3},
       "eigh_values requires a stack of square matrices [..., n, n], got [2, 3]"},
      {LinalgKind::LogAbsDet, {5, 4, 3},
       "log_abs_det requires a stack of square matrices [..., n, n], got [5, 4, 3]"},
      {LinalgKind::DetSign, {3}, "det_sign requires a stack of matrices [..., m, n], got [3]"},
      {LinalgKind::SvdS, {}, "svd_s requires a stack of matrices [..., m, n], got []"},
      {LinalgKind::QrQ, {0}, "qr_q requires a stack of matrices [..., m, n], got [0]"},
  };
  for (const auto& [kind, input, message] : cases) {
    auto shape = linalg::output_shape(kind, input);
    ASSERT_FALSE(shape.has_value()) << message;
    EXPECT_EQ(shape.error(), message);
  }
}

}  // namespace linalg_kind_test_local
}  // namespace morvex
