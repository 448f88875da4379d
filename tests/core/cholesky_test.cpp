// Cholesky derivative nodes: the builder, the jet evaluator (values by hand, its paths and
// fallbacks, its instruction sets, its working dtype) against the elementary expansion, the
// expansions themselves, and second derivatives of a log-determinant through the factor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "derivative_programs.hpp"
#include "reference_cholesky_jets.hpp"
#include "tensor_ir/autodiff/jvp.hpp"
#include "tensor_ir/autodiff/rules/cholesky_expansion.hpp"
#include "tensor_ir/autodiff/vjp.hpp"
#include "tensor_ir/cholesky/cholesky.hpp"
#include "tensor_ir/eval/cholesky_ad.hpp"

namespace morvex {
namespace cholesky_test_local {

using namespace eval_test;
using namespace autodiff;
using derivative_test::Sampler;
using K = CholeskyAdKind;

// Runs the rule-based evaluator with the graph expansion `cholesky_reference` as its fallback.
// Later tests use this as the baseline when comparing a stack, a changed upper triangle or a dtype
// mix with plain operands.
Result<DynamicTensor> jets(K kind, const std::vector<DynamicTensor>& operands) {
  return cholesky::evaluate_with_rules(kind, operands, cholesky_reference);
}

// A failed result is recorded as a test failure and gives an empty vector. The caller's size
// assertions then fail instead of dereferencing an error.
std::vector<double> elements(const Result<DynamicTensor>& result) {
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? ref::read_elements(*result) : std::vector<double>{};
}

// Checks bit-for-bit equality, which is stricter than any tolerance. It is used where the result
// must not depend on how the work was split or which path ran. A size mismatch stops the check
// before any element is indexed.
void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same_bits(got[i], want[i])) << what << ", element " << i << ": " << got[i] << " vs " << want[i];
  }
}

// Symmetric positive definite matrices M M^T / n + I of a stack shape [..., n, n], in `dtype`.
DynamicTensor positive_definite(Sampler& sampler, const Shape& shape, TensorDType dtype = F64) {
  // For shape {2, 3, 3}: n = 3 and count = 18 / 9 = 2 matrices, each filled in turn from its own n
  // * n samples.
  const std::size_t n = shape.back();
  const std::size_t count = ref::element_count(shape) / (n * n);
  std::vector<double> values;
  for (std::size_t t = 0; t < count; ++t) {
    const std::vector<double> m = sampler.values(n * n, -1.0, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        double total = i == j ? 1.0 : 0.0;
        for (std::size_t k = 0; k < n; ++k) total += m[i * n + k] * m[j * n + k] / static_cast<double>(n);
        values.push_back(total);
      }
    }
  }
  // The entries are built in double and only then handed to `value` in the requested dtype.
  return value(shape, values, dtype);
}

// Unstructured entries in [-1, 1], used for directions and cotangents, which need neither symmetry
// nor definiteness.
DynamicTensor sampled(Sampler& sampler, const Shape& shape, TensorDType dtype = F64) {
  return value(shape, sampler.values(ref::element_count(shape), -1.0, 1.0), dtype);
}

// A matrix and the kind's directions, of `shape`.
std::vector<DynamicTensor> random_operands(K kind, const Shape& shape, std::uint64_t seed,
                                           TensorDType dtype = F64) {
  // Operand 0 is always the positive definite matrix. As used in this file, Jvp and Vjp take one
  // more operand and Mixed and VjpJvp take three more, all sampled after the matrix from the same
  // sampler.
  Sampler sampler(seed);
  std::vector<DynamicTensor> operands{positive_definite(sampler, shape, dtype)};
  while (operands.size() < cholesky_ad_arity(kind)) operands.push_back(sampled(sampler, shape, dtype));
  return operands;
}

// A reference that records its calls and answers with sevens.
struct ProbeReference {
  // One entry per call: a copy of the operand list the evaluator handed to the reference.
  std::vector<std::vector<DynamicTensor>> calls;

  cholesky::Reference reference() {
    // The lambda captures `this`, so the probe must outlive every evaluation given this reference.
    // It answers with a tensor of sevens shaped like the first operand and in that operand's
    // dtype. A 7 in a result therefore marks exactly the elements that came from the fallback.
    return [this](K, std::span<const DynamicTensor> operands) -> Result<DynamicTensor> {
      calls.emplace_back(operands.begin(), operands.end());
      const DynamicTensor& first = operands.front();
      return DynamicTensor::filled(first.shape, 7.0)->into_dtype(first.dtype);
    };
  }
};

// ---- the builder ----------------------------------------------------------------------

TEST(CholeskyAdBuilder, TheNodeTakesTheFirstOperandsShapeAndDtypeAndIsNeverWeak) {
  TensorIr g;
  const NodeId a = input(g, "a", {4, 3, 3}, F32);
  const NodeId b = input(g, "b", {4, 3, 3}, F64);
  // The trailing `true` makes this constant weak. Broadcasting it keeps the flag, as checked
  // below, so the derivative node over it shows that weakness does not carry over.
  const NodeId weak_zero = g.push_node(ops::ScalarConstant{0.0}, {}, F64, true);
  const NodeId weak = *g.broadcast_to(weak_zero, {2, 2});
  // Ids so far are a = 0, b = 1, the constant 2 and its broadcast 3, so this node is %4. Its f32
  // dtype comes from `a` alone, although `b` is f64.
  const NodeId vjp = expect_value(g.cholesky_ad({a, b}, K::Vjp));
  EXPECT_EQ(listing_from(g, vjp), "%4 = cholesky_Vjp([0, 1]) : tensor<4x3x3xf32>");
  // The same operands in reverse order give f64, so the dtype follows position, not a promotion of
  // the operand dtypes.
  const NodeId mixed = expect_value(g.cholesky_ad({b, a, a, b}, K::Mixed));
  EXPECT_EQ(listing_from(g, mixed), "%5 = cholesky_Mixed([1, 0, 0, 1]) : tensor<4x3x3xf64>");
  const NodeId of_weak = expect_value(g.cholesky_ad({weak, weak}, K::Jvp));
  EXPECT_TRUE(g.nodes()[weak].weak);
  EXPECT_FALSE(g.nodes()[of_weak].weak);
  expect_well_formed(g.nodes());
}

// The cases fix the order of the checks. Arity comes before any id. The operands are then checked
// in list order, so an unknown id at position 0 is reported, while a shape mismatch at position 1
// wins over an unknown id at position 2. Code 9 lies outside the four kinds 0 to 3.
TEST(CholeskyAdBuilder, Refusals) {
  TensorIr g;
  const NodeId a = input(g, "a", {3, 3}, F64);
  const NodeId stacked = input(g, "s", {1, 3, 3}, F64);
  struct Case {
    K kind;
    std::vector<NodeId> inputs;
    std::string message;
  };
  const Case cases[] = {
      {K::Jvp, {a, a, a, a}, "invalid Cholesky derivative arity"},
      {K::Mixed, {a, a}, "invalid Cholesky derivative arity"},
      {K::Vjp, {}, "invalid Cholesky derivative arity"},
      // The arity is judged before any id.
      {K::Jvp, {99, 98, 97}, "invalid Cholesky derivative arity"},
      {K::Vjp, {99, a}, "node 99 does not exist"},
      {K::VjpJvp, {a, a, 98, 99}, "node 98 does not exist"},
      // Equal element counts, another rank.
      {K::Jvp, {a, stacked}, "Cholesky derivative operand shape mismatch"},
      // A bad id after a mismatch: the mismatch comes first.
      {K::Mixed, {a, stacked, 99, a}, "Cholesky derivative operand shape mismatch"},
      {static_cast<K>(9), {a, a}, "invalid CholeskyAdKind code 9: expected 0 to 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error(g.cholesky_ad(c.inputs, c.kind), c.message);
    // Only `a` and `stacked` exist, so every refusal leaves the graph exactly as it was, with no
    // partly added node.
    EXPECT_EQ(g.node_count(), 2u);
  }
}

// ---- the jet evaluator ------------------------------------------------------------------

TEST(CholeskyJets, ValuesByHand) {
  struct Case {
    const char* label;
    K kind;
    Shape shape;
    std::vector<std::vector<double>> operands;
    std::vector<double> expected;
  };
  // Traced for [[4]]: L = sqrt(4) = 2. Jvp and Vjp give 1 / (2 L) = 0.25. The second-order kinds
  // with unit directions give -a^(-3/2) / 4 = -1/32. For [[4, 2], [2, 5]] along A(0, 0): dL00 =
  // 1/4, dL10 = -2 * (1/4) / 4 = -1/8, and dL11 = -L10 * dL10 / L11 = 1/16.
  const Case cases[] = {
      {"Jvp of [[4]]", K::Jvp, {1, 1}, {{4}, {1}}, {0.25}},
      {"Vjp of [[4]]", K::Vjp, {1, 1}, {{4}, {1}}, {0.25}},
      {"Mixed of [[4]]", K::Mixed, {1, 1}, {{4}, {1}, {1}, {0}}, {-0.03125}},
      {"VjpJvp of [[4]]", K::VjpJvp, {1, 1}, {{4}, {1}, {1}, {0}}, {-0.03125}},
      {"Jvp of [[4, 2], [2, 5]]", K::Jvp, {2, 2}, {{4, 2, 2, 5}, {1, 0, 0, 0}}, {0.25, 0, -0.125, 0.0625}},
      // The gradient of L(1, 0) + L(1, 1) for L = [[2, 0], [1, 2]]: along A(1, 0), L(1, 0)
      // moves by 1/2 and L(1, 1) by -1/4; along A(0, 0) by -1/8 and 1/16; along A(1, 1) L(1, 1)
      // by 1/4.
      {"Vjp of [[4, 2], [2, 5]]", K::Vjp, {2, 2}, {{4, 2, 2, 5}, {0, 0, 1, 1}}, {-0.0625, 0, 0.25, 0.25}},
      // The zero last residual has zero coefficients; nothing divides by it.
      {"Jvp at a zero last pivot", K::Jvp, {2, 2}, {{1, 0, 0, 0}, {0, 0, 0, 1}}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<DynamicTensor> operands;
    for (const std::vector<double>& values : c.operands) operands.push_back(value(c.shape, values));
    ProbeReference probe;
    // Every case, the zero pivot included, must be answered by the direct rules: the probe has to
    // stay uncalled.
    expect_tensor(cholesky::evaluate_with_rules(c.kind, operands, probe.reference()), F64, c.shape, c.expected);
    EXPECT_TRUE(probe.calls.empty());
  }
}

TEST(CholeskyJets, AMatrixThatIsNotPositiveDefiniteGivesNaNThroughTheReference) {
  // The 1 x 1 matrix [[-1]] has no real factor. Each kind still returns a value rather than an
  // error, and that value is NaN from the fallback.
  for (const K kind : all_kinds<K>()) {
    SCOPED_TRACE(kind_name(kind));
    std::vector<DynamicTensor> operands{value({1, 1}, {-1})};
    while (operands.size() < cholesky_ad_arity(kind)) operands.push_back(value({1, 1}, {1}));
    const std::vector<double> result = elements(jets(kind, operands));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(std::isnan(result[0]));
  }
}

TEST(CholeskyJets, NonFiniteInputAnywhereSendsTheWholeCallToTheReference) {
  struct Case {
    const char* label;
    std::size_t operand;
    std::size_t element;
    double poison;
  };
  // A [2, 2, 2] stack: element 1 is in the strict upper triangle of the first matrix,
  // element 6 in the lower triangle of the second.
  const Case cases[] = {
      {"NaN above the diagonal of the matrix", 0, 1, kNaN},
      {"infinity in the second matrix's cotangent", 1, 6, kInf},
      {"NaN above the cotangent's diagonal", 1, 1, kNaN},
  };
  // A non-finite value anywhere, even above the diagonal where the factor never reads, sends the
  // whole stack to the reference in one call. That call receives both operands at the full [2, 2,
  // 2] shape, and all eight outputs are sevens.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<DynamicTensor> operands = random_operands(K::Vjp, {2, 2, 2}, 5);
    std::vector<double> poisoned = ref::read_elements(operands[c.operand]);
    poisoned[c.element] = c.poison;
    operands[c.operand] = value({2, 2, 2}, poisoned);
    ProbeReference probe;
    expect_tensor(cholesky::evaluate_with_rules(K::Vjp, operands, probe.reference()), F64, {2, 2, 2},
                  std::vector<double>(8, 7.0));
    ASSERT_EQ(probe.calls.size(), 1u);
    EXPECT_EQ(probe.calls[0].size(), 2u);
    EXPECT_EQ(probe.calls[0][0].shape, (Shape{2, 2, 2}));
  }
}

// In contrast, a factor failing on finite input hands over only that matrix's slice.
TEST(CholeskyJets, OnlyTheMatrixWhoseFactorFailsGoesToTheReference) {
  // Matrix 1 of the stack is not positive definite; the float32 cotangent keeps its dtype
  // in the reference's operands.
  std::vector<DynamicTensor> operands = random_operands(K::Vjp, {3, 2, 2}, 11);
  std::vector<double> matrix = ref::read_elements(operands[0]);
  // [[1, 3], [3, 1]] has eigenvalues 4 and -2, so its factor fails.
  const std::vector<double> failing{1, 3, 3, 1};
  // Elements 4 to 7 of the {3, 2, 2} stack are matrix 1.
  std::copy(failing.begin(), failing.end(), matrix.begin() + 4);
  operands[0] = value({3, 2, 2}, matrix);
  const std::vector<double> cotangent = ref::read_elements(operands[1]);
  operands[1] = value({3, 2, 2}, cotangent, F32);

  ProbeReference probe;
  const std::vector<double> result =
      elements(cholesky::evaluate_with_rules(K::Vjp, operands, probe.reference()));
  ASSERT_EQ(probe.calls.size(), 1u);
  const std::vector<DynamicTensor>& call = probe.calls[0];
  ASSERT_EQ(call.size(), 2u);
  // The reference sees a single 2 x 2 matrix, not the stack. The float32 cotangent slice reaches
  // it unconverted.
  expect_tensor(call[0], F64, {2, 2}, failing);
  expect_tensor(call[1], F32, {2, 2}, std::vector<double>(cotangent.begin() + 4, cotangent.begin() + 8));

  // Matrix 1's block is the probe's sevens. Matrices 0 and 2 must match, bit for bit, a separate
  // evaluation of their slices, each slice keeping its operand's dtype.
  for (std::size_t t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    const std::vector<double> got(result.begin() + 4 * t, result.begin() + 4 * t + 4);
    if (t == 1) {
      EXPECT_EQ(got, std::vector<double>(4, 7.0));
      continue;
    }
    std::vector<DynamicTensor> alone;
    for (const DynamicTensor& operand : operands) {
      const std::vector<double> all = ref::read_elements(operand);
      alone.push_back(value({2, 2}, std::vector<double>(all.begin() + 4 * t, all.begin() + 4 * t + 4), operand.dtype));
    }
    expect_same_bits(got, elements(jets(K::Vjp, alone)), "matrix alone");
  }
}

// Every instruction set gives the bits of the plain row-by-row sweeps, rounded to the
// working dtype after every operation (reference_cholesky_jets.hpp): sizes around the
// vector widths and the evaluator's blocks of rows.
TEST(CholeskyJets, EveryInstructionSetGivesTheBitsOfThePlainSweeps) {
  // Sizes 1 to 33 straddle the vector widths and the evaluator's row blocks. The seed 100 + n
  // gives every dtype and kind at one size the same draws.
  for (const TensorDType dtype : {F64, F32, Bool}) {
    for (const std::size_t n : {1, 2, 5, 9, 17, 33}) {
      for (const K kind : all_kinds<K>()) {
        SCOPED_TRACE(testing::Message() << kind_name(kind) << " n=" << n << " " << kind_name(dtype));
        const std::vector<DynamicTensor> operands = random_operands(kind, {n, n}, 100 + n, dtype);
        std::vector<std::vector<double>> values;
        for (const DynamicTensor& operand : operands) values.push_back(ref::read_elements(operand));
        // The plain sweeps in `reference_jets` give the expected bits for each dtype. Each
        // instruction set the host supports must reproduce them exactly.
        const std::optional<std::vector<double>> expected = reference_jets::evaluate(kind, values, n, dtype);
        ASSERT_TRUE(expected.has_value());
        for (const linalg::Isa isa : {linalg::Isa::Portable, linalg::Isa::Avx2, linalg::Isa::Avx512}) {
          // Instruction sets the running CPU lacks are skipped rather than failed.
          if (!linalg::supported(isa)) continue;
          SCOPED_TRACE(static_cast<int>(isa));
          const Result<DynamicTensor> result = cholesky::evaluate_with_rules(kind, operands, cholesky_reference, isa);
          expect_tensor(result, dtype, {n, n}, *expected);
        }
      }
    }
  }
}

TEST(CholeskyJets, AStackGivesTheValuesOfItsMatricesAlone) {
  for (const K kind : all_kinds<K>()) {
    SCOPED_TRACE(kind_name(kind));
    const std::vector<DynamicTensor> stack = random_operands(kind, {2, 3, 3}, 21);
    // The stack's two 3 x 3 matrices are evaluated together, then one at a time from 9-element
    // slices. The concatenated single results must equal the stacked result bit for bit.
    const std::vector<double> together = elements(jets(kind, stack));
    std::vector<double> apart;
    for (std::size_t t = 0; t < 2; ++t) {
      std::vector<DynamicTensor> alone;
      for (const DynamicTensor& operand : stack) {
        const std::vector<double> all = ref::read_elements(operand);
        alone.push_back(value({3, 3}, std::vector<double>(all.begin() + 9 * t, all.begin() + 9 * t + 9)));
      }
      const std::vector<double> one = elements(jets(kind, alone));
      apart.insert(apart.end(), one.begin(), one.end());
    }
    expect_same_bits(together, apart, "stack");
  }
}

TEST(CholeskyJets, UpperTrianglesAreNeverReadAndResultsAreLowerTriangular) {
  for (const K kind : all_kinds<K>()) {
    SCOPED_TRACE(kind_name(kind));
    const std::vector<DynamicTensor> operands = random_operands(kind, {4, 4}, 31);
    std::vector<DynamicTensor> changed;
    for (const DynamicTensor& operand : operands) {
      std::vector<double> values = ref::read_elements(operand);
      for (std::size_t i = 0; i < 4; ++i) {
        // Every operand's strict upper triangle gets values such as 101 or 105. These are far from
        // anything sampled, so any read of them would change the bits.
        for (std::size_t j = i + 1; j < 4; ++j) values[i * 4 + j] = 100.0 + static_cast<double>(i + j);
      }
      changed.push_back(value({4, 4}, values));
    }
    const std::vector<double> result = elements(jets(kind, operands));
    expect_same_bits(elements(jets(kind, changed)), result, "upper triangles changed");
    for (std::size_t i = 0; i < 4; ++i) {
      // Entries above the diagonal are compared bitwise against 0.0.
      for (std::size_t j = i + 1; j < 4; ++j) EXPECT_TRUE(same_bits(result[i * 4 + j], 0.0));
    }
  }
}

TEST(CholeskyJets, TheDirectPathMatchesTheExpandedGraph) {
  struct Case {
    Shape shape;
    TensorDType dtype;
    double tolerance;
  };
  // The direct path is compared with the expanded graph within a tolerance, because the two round
  // differently. Float32 gets 2e-5 against 1e-13 for float64.
  const Case cases[] = {{{5, 5}, F64, 1e-13}, {{2, 3, 3}, F64, 1e-13}, {{4, 4}, F32, 2e-5}};
  for (const Case& c : cases) {
    for (const K kind : all_kinds<K>()) {
      SCOPED_TRACE(testing::Message() << kind_name(kind) << " " << kind_name(c.dtype) << " " << list_form(c.shape));
      const std::vector<DynamicTensor> operands = random_operands(kind, c.shape, 41, c.dtype);
      const Result<DynamicTensor> direct = jets(kind, operands);
      const Result<DynamicTensor> expanded = cholesky_reference(kind, operands);
      ASSERT_TRUE(direct.has_value()) << direct.error();
      ASSERT_TRUE(expanded.has_value()) << expanded.error();
      EXPECT_EQ(direct->dtype, c.dtype);
      EXPECT_EQ(expanded->dtype, c.dtype);
      derivative_test::expect_close(ref::read_elements(*direct), ref::read_elements(*expanded), c.tolerance,
                                    "direct against expanded");
    }
  }
}

TEST(CholeskyJets, TheWorkingDtypeIsTheMatrixs) {
  for (const K kind : all_kinds<K>()) {
    SCOPED_TRACE(kind_name(kind));
    const std::vector<DynamicTensor> wide = random_operands(kind, {5, 5}, 51);
    // A float64 matrix with float32 directions works in float64 on the widened directions.
    std::vector<DynamicTensor> narrow_directions{wide[0]};
    std::vector<DynamicTensor> widened{wide[0]};
    for (std::size_t k = 1; k < wide.size(); ++k) {
      // The directions are rounded to f32 and then widened back. The widened copies hold exactly
      // the f32 values, so any bitwise difference would come from the evaluator, not from the
      // inputs.
      narrow_directions.push_back(wide[k].into_dtype(F32));
      widened.push_back(narrow_directions.back().into_dtype(F64));
    }
    const Result<DynamicTensor> mixed = jets(kind, narrow_directions);
    ASSERT_TRUE(mixed.has_value()) << mixed.error();
    EXPECT_EQ(mixed->dtype, F64);
    expect_same_bits(ref::read_elements(*mixed), elements(jets(kind, widened)), "float32 directions");
    // A float32 matrix rounds float64 directions to float32 first.
    std::vector<DynamicTensor> single{wide[0].into_dtype(F32)};
    std::vector<DynamicTensor> rounded_directions{single[0]};
    for (std::size_t k = 1; k < wide.size(); ++k) {
      single.push_back(wide[k]);
      rounded_directions.push_back(wide[k].into_dtype(F32));
    }
    const Result<DynamicTensor> f32 = jets(kind, single);
    ASSERT_TRUE(f32.has_value()) << f32.error();
    EXPECT_EQ(f32->dtype, F32);
    expect_same_bits(ref::read_elements(*f32), elements(jets(kind, rounded_directions)), "float64 directions");
  }
}

// A float64 factor with float32 cotangents (or directions) that is not positive definite
// goes to the reference, which converts the operands to the matrix's dtype: NaN values,
// not a refusal of the splice.
TEST(CholeskyJets, TheReferenceConvertsOperandsOfAnotherDtype) {
  for (const K kind : all_kinds<K>()) {
    SCOPED_TRACE(kind_name(kind));
    // [[-1, 0], [0, 1]] is not positive definite. The f32 directions still give an f64 result with
    // NaN in it, not a dtype error.
    std::vector<DynamicTensor> operands{value({2, 2}, {-1, 0, 0, 1})};
    while (operands.size() < cholesky_ad_arity(kind)) operands.push_back(value({2, 2}, {1, 0, 0.5, 1}, F32));
    const Result<DynamicTensor> result = jets(kind, operands);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->dtype, F64);
    EXPECT_TRUE(std::isnan(ref::read_elements(*result)[0]));
  }
  // The same through a graph whose node mixes the dtypes, as the builder allows.
  TensorIr g;
  const NodeId a = input(g, "a", {2, 2}, F64);
  const NodeId c = input(g, "c", {2, 2}, F32);
  // The builder accepts an f64 matrix with an f32 cotangent, so graph evaluation must take the
  // same fallback.
  const NodeId vjp = *g.cholesky_ad({a, c}, K::Vjp);
  const Result<DynamicTensor> value_of_node =
      evaluate(g, vjp, inputs({{"a", value({2, 2}, {-1, 0, 0, 1})}, {"c", value({2, 2}, {1, 0, 1, 1}, F32)}}));
  ASSERT_TRUE(value_of_node.has_value()) << value_of_node.error();
  EXPECT_TRUE(std::isnan(ref::read_elements(*value_of_node)[0]));
}

// ---- the expansions ---------------------------------------------------------------------

TEST(CholeskyExpansion, AOneByOneMatrix) {
  TensorIr g;
  const NodeId a = input(g, "a", {1, 1}, F64);
  // Even a single pivot is split into row and column slices and reshaped to a scalar for `sqrt`.
  // It is then rebuilt through reshapes and concats into the original 1 x 1 shape.
  expect_appended(g, expanded_cholesky(g, a), 1,
                  "%1 = slice(%0, axis=0, start=0, length=1) : tensor<1x1xf64>\n"
                  "%2 = slice(%1, axis=1, start=0, length=1) : tensor<1x1xf64>\n"
                  "%3 = reshape(%2) : tensor<f64>\n"
                  "%4 = sqrt(%3) : tensor<f64>\n"
                  "%5 = reshape(%4) : tensor<1xf64>\n"
                  "%6 = concat(%5) axis=0 : tensor<1xf64>\n"
                  "%7 = reshape(%6) : tensor<1x1xf64>\n"
                  "%8 = concat(%7) axis=0 : tensor<1x1xf64>");
}

TEST(CholeskyExpansion, FactorValues) {
  struct Case {
    const char* label;
    Shape shape;
    TensorDType dtype;
  };
  const Case cases[] = {
      {"one matrix", {4, 4}, F64}, {"a stack", {3, 2, 2}, F64}, {"a stack of stacks", {2, 3, 4, 4}, F64},
      {"float32", {3, 3}, F32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sampler sampler(61);
    // Seed 61 for every case. The expansion and the factor node share one graph, so a single
    // `values_of` call evaluates both on the same input.
    const DynamicTensor a = positive_definite(sampler, c.shape, c.dtype);
    TensorIr g;
    const NodeId x = input(g, "a", c.shape, c.dtype);
    const NodeId expanded = expect_value(expanded_cholesky(g, x));
    const NodeId factor = *g.cholesky(x);
    expect_well_formed(g.nodes());
    EXPECT_EQ(g.nodes()[expanded].shape, c.shape);
    EXPECT_EQ(g.nodes()[expanded].dtype, c.dtype);
    const auto values = derivative_test::values_of(g, {expanded, factor}, inputs({{"a", a}}));
    ASSERT_EQ(values.size(), 2u);
    derivative_test::expect_close(ref::read_elements(values[0]), ref::read_elements(values[1]),
                                  c.dtype == F32 ? 1e-6 : 1e-14, "expansion against the factor");
  }
  // By hand, and the upper triangle unread.
  TensorIr g;
  const NodeId x = input(g, "a", {2, 2}, F64);
  const NodeId expanded = *expanded_cholesky(g, x);
  // [[4, upper], [2, 5]] factors to [[2, 0], [1, 2]] whether the upper entry is 2 or -50, so the
  // expansion reads only the lower triangle.
  for (const double upper : {2.0, -50.0}) {
    const auto values = derivative_test::values_of(g, {expanded}, inputs({{"a", value({2, 2}, {4, upper, 2, 5})}}));
    ASSERT_EQ(values.size(), 1u);
    expect_tensor(values[0], F64, {2, 2}, {2, 0, 1, 2});
  }
}

// A graph with a Cholesky factor and Cholesky derivative nodes of every kind (two of them
// reading float32 operands).
struct CholeskyGraph {
  // Holds the graph, the nodes to compare after expansion, and input values that make the factor
  // exist.
  TensorIr graph;
  std::vector<NodeId> outputs;
  TensorInputs values;
};

CholeskyGraph cholesky_graph() {
  CholeskyGraph out;
  TensorIr& g = out.graph;
  const NodeId a = input(g, "a", {3, 3}, F64);
  const NodeId t = input(g, "t", {3, 3}, F64);
  const NodeId u = input(g, "u", {3, 3}, F32);
  const NodeId factor = *g.cholesky(a);
  // Five outputs: the factor and one derivative node per kind. The factor also serves as a
  // cotangent operand. The f32 input `u` feeds the Mixed and VjpJvp nodes at different positions.
  out.outputs = {factor, *g.cholesky_ad({a, t}, K::Jvp), *g.cholesky_ad({a, factor}, K::Vjp),
                 *g.cholesky_ad({a, t, u, factor}, K::Mixed), *g.cholesky_ad({a, u, t, factor}, K::VjpJvp)};
  Sampler sampler(71);
  out.values = inputs({{"a", positive_definite(sampler, {3, 3})},
                       {"t", sampled(sampler, {3, 3})},
                       {"u", sampled(sampler, {3, 3}, F32)}});
  return out;
}

TEST(CholeskyExpansion, ExpandAllReplacesEveryFactorAndDerivative) {
  const CholeskyGraph source = cholesky_graph();
  // `remap` sends each source node id to its node in the expanded graph.
  const CholeskyExpansion expansion = expect_value(expand_all_cholesky(source.graph));
  EXPECT_TRUE(test::graph_verified(expansion.graph));
  // Every source node, including removed Cholesky nodes, has an entry.
  ASSERT_EQ(expansion.remap.size(), source.graph.node_count());
  for (const TensorNode& node : expansion.graph.nodes()) {
    // No Cholesky or CholeskyAd op may survive in the expanded graph.
    EXPECT_FALSE(std::holds_alternative<ops::Cholesky>(node.op) || std::holds_alternative<ops::CholeskyAd>(node.op));
  }
  for (const auto& [name, id] : source.graph.input_nodes()) {
    // Inputs keep their names and map to the remapped ids.
    EXPECT_EQ(expansion.graph.input_nodes().at(name), expansion.remap[id]);
  }
  std::vector<NodeId> mapped;
  for (const NodeId output : source.outputs) mapped.push_back(expansion.remap[output]);
  const auto direct = derivative_test::values_of(source.graph, source.outputs, source.values);
  const auto expanded = derivative_test::values_of(expansion.graph, mapped, source.values);
  ASSERT_EQ(direct.size(), expanded.size());
  for (std::size_t k = 0; k < direct.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(expanded[k].dtype, direct[k].dtype);
    // The same input values on both graphs must give the same dtypes and values within 1e-13.
    derivative_test::expect_close(ref::read_elements(expanded[k]), ref::read_elements(direct[k]), 1e-13,
                                  "expanded against direct");
  }
}

TEST(CholeskyExpansion, AGraphWithoutFactorsIsCopiedNodeForNode) {
  TensorIr g;
  const NodeId x = input(g, "x", {2, 2}, F64);
  (void)*g.matmul(*g.exp(x), x);
  const CholeskyExpansion expansion = expect_value(expand_all_cholesky(g));
  EXPECT_EQ(expansion.graph.lower_text(regions::lower_text), g.lower_text(regions::lower_text));
  // With nothing to expand, the copy has the same text and an identity remap.
  EXPECT_EQ(expansion.remap, (std::vector<NodeId>{0, 1, 2}));
}

// ---- second derivatives of log det(A) through the factor --------------------------------

// The inverse of an n x n matrix by Gauss-Jordan elimination with partial pivoting.
std::vector<double> inverse(std::vector<double> a, std::size_t n) {
  // `a` arrives by value, so the caller's matrix is untouched. `inv` starts as the identity and
  // receives every row operation applied to `a`.
  std::vector<double> inv(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) inv[i * n + i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    // Partial pivoting: the row at or below c with the largest |a(r, c)| becomes the pivot row.
    for (std::size_t r = c + 1; r < n; ++r) {
      if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
    }
    for (std::size_t j = 0; j < n; ++j) {
      std::swap(a[c * n + j], a[p * n + j]);
      std::swap(inv[c * n + j], inv[p * n + j]);
    }
    // Division by the pivot; the tests call this only on positive definite matrices, whose pivots
    // are nonzero in exact arithmetic.
    const double pivot = a[c * n + c];
    for (std::size_t j = 0; j < n; ++j) {
      a[c * n + j] /= pivot;
      inv[c * n + j] /= pivot;
    }
    // Column c is cleared in every other row, above and below, so no back substitution is needed
    // once all columns are done.
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r * n + c];
      for (std::size_t j = 0; j < n; ++j) {
        a[r * n + j] -= f * a[c * n + j];
        inv[r * n + j] -= f * inv[c * n + j];
      }
    }
  }
  return inv;
}

std::vector<double> product(const std::vector<double>& a, const std::vector<double>& b, std::size_t n) {
  // Row-major n x n product. The i-k-j loop order accumulates each c(i, j) across k.
  std::vector<double> c(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t j = 0; j < n; ++j) c[i * n + j] += a[i * n + k] * b[k * n + j];
    }
  }
  return c;
}

// The derivative with respect to the lower triangle of a function of the symmetric
// matrix that triangle stands for, from the symmetric derivative M: 2 M below the
// diagonal, M on it, 0 above.
std::vector<double> lower_derivative(const std::vector<double>& m, std::size_t n) {
  // A lower entry stands for both (i, j) and (j, i) of the symmetric matrix, so its derivative
  // doubles. For example, M = [[a, b], [b, d]] gives [[a, 0], [2b, d]].
  std::vector<double> out(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) out[i * n + j] = 2.0 * m[i * n + j];
    out[i * n + i] = m[i * n + i];
  }
  return out;
}

// The symmetric matrix whose lower triangle is that of `a`.
std::vector<double> symmetric_from_lower(const std::vector<double>& a, std::size_t n) {
  // Mirrors the lower triangle upward and ignores `a`'s upper entries. [[1, 9], [2, 3]] becomes
  // [[1, 2], [2, 3]].
  std::vector<double> out(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) out[i * n + j] = i >= j ? a[i * n + j] : a[j * n + i];
  }
  return out;
}

TEST(CholeskyLogDet, GradientsAndHessianVectorProductsAgainstTheClosedFormAndDifferences) {
  // Each step checks the whole Hessian-vector product against the closed form and against central
  // differences.
  constexpr std::size_t n = 5;
  TensorIr source;
  const NodeId a = input(source, "a", {n, n}, F64);
  const NodeId l = *source.cholesky(a);
  // The two triangular masks leave the diagonal of L, so summing over the last axis gives the
  // vector of L(i, i).
  const NodeId diagonal = *source.sum_axis(*source.triangular(*source.triangular(l, true), false), -1);
  // det A = (prod L(i, i))^2, so twice the sum of their logs is log det A.
  const NodeId logdet = *source.mul(*source.sum(*source.log(diagonal)), source.scalar_constant(2.0));

  // The reverse pass seeds through an input named "cotangent", which is fed the scalar 1 below.
  const SymbolicVjp gradient = expect_value(symbolic_vjp(source, logdet, "cotangent"));
  EXPECT_TRUE(test::graph_verified(gradient.graph));
  const NodeId g = gradient.gradients.at("a");
  // Differentiating the gradient graph forward along "a_tangent" gives the gradient as `value` and
  // the Hessian-vector product as `tangent`.
  const SymbolicJvp hvp =
      expect_value(symbolic_jvp_with_tangent_inputs(gradient.graph, g, {{"a", "a_tangent"}}));
  EXPECT_TRUE(test::graph_verified(hvp.graph));
  // The second derivative is one direct node, not an expansion.
  const NodeList& nodes = hvp.graph.nodes();
  // The second derivative must appear as a single CholeskyAd node of kind VjpJvp.
  EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const TensorNode& node) {
    const auto* d = std::get_if<ops::CholeskyAd>(&node.op);
    return d != nullptr && d->kind == K::VjpJvp;
  }));

  Sampler sampler(81);
  const DynamicTensor matrix = positive_definite(sampler, {n, n});
  const DynamicTensor direction = sampled(sampler, {n, n});
  TensorInputs values =
      inputs({{"a", matrix}, {"cotangent", value({}, {1.0})}, {"a_tangent", direction}});
  const auto results = derivative_test::values_of(hvp.graph, {hvp.value, hvp.tangent}, values);
  ASSERT_EQ(results.size(), 2u);

  // log det A has the symmetric derivative A^-1; along V its derivative moves by
  // -A^-1 V A^-1, V the symmetric matrix of the direction's lower triangle.
  const std::vector<double> a_inverse = inverse(ref::read_elements(matrix), n);
  const std::vector<double> v = symmetric_from_lower(ref::read_elements(direction), n);
  std::vector<double> moved = product(product(a_inverse, v, n), a_inverse, n);
  for (double& x : moved) x = -x;
  derivative_test::expect_close(ref::read_elements(results[0]), lower_derivative(a_inverse, n), 1e-12, "gradient");
  derivative_test::expect_close(ref::read_elements(results[1]), lower_derivative(moved, n), 1e-12,
                                "Hessian-vector product");

  // Central differences of the gradient along the direction.
  const TensorExecutionPlan gradient_plan = plan_of(gradient.graph, g);
  const double h = 1e-6;
  const auto gradient_at = [&](double step) {
    std::vector<double> shifted = ref::read_elements(matrix);
    const std::vector<double> d = ref::read_elements(direction);
    // The whole direction is added, the upper triangle included. The factor never reads the upper
    // triangle, so only the lower part matters, which matches `symmetric_from_lower`.
    for (std::size_t i = 0; i < shifted.size(); ++i) shifted[i] += step * d[i];
    TensorInputs at = values;
    // Only "a" is replaced. The cotangent stays 1.0.
    at.insert_or_assign("a", value({n, n}, shifted));
    return elements(execute_cpu(gradient_plan, at));
  };
  const std::vector<double> above = gradient_at(h);
  const std::vector<double> below = gradient_at(-h);
  std::vector<double> differences(above.size());
  for (std::size_t i = 0; i < above.size(); ++i) differences[i] = (above[i] - below[i]) / (2.0 * h);
  // With h = 1e-6 the central difference error is about h^2 plus rounding of about 1e-16 / h, both
  // far below the 1e-7 tolerance.
  derivative_test::expect_close(ref::read_elements(results[1]), differences, 1e-7, "differences of gradients");
}

// A third derivative: the Hessian-vector product holds a VjpJvp node, so differentiating it
// again runs through the expansion.
TEST(CholeskyLogDet, AThirdDerivativeThroughTheExpansionAgainstDifferences) {
  // Here log det is left unscaled, since the check is against differences, not a closed form.
  constexpr std::size_t n = 3;
  TensorIr source;
  const NodeId a = input(source, "a", {n, n}, F64);
  const NodeId l = *source.cholesky(a);
  const NodeId diagonal = *source.sum_axis(*source.triangular(*source.triangular(l, true), false), -1);
  const NodeId logdet = *source.sum(*source.log(diagonal));
  const SymbolicVjp gradient = expect_value(symbolic_vjp(source, logdet, "cotangent"));
  const SymbolicJvp hvp = expect_value(
      symbolic_jvp_with_tangent_inputs(gradient.graph, gradient.gradients.at("a"), {{"a", "v"}}));
  // The Hessian-vector product holds a VjpJvp node, which the direct rules do not differentiate
  // further.
  ASSERT_TRUE(has_higher_cholesky_derivatives(hvp.graph));
  const SymbolicJvp third = expect_value(symbolic_jvp_with_tangent_inputs(hvp.graph, hvp.tangent, {{"a", "w"}}));
  EXPECT_TRUE(test::graph_verified(third.graph));
  // After the third pass no higher Cholesky derivative is left, so the VjpJvp node was
  // differentiated through its expansion.
  EXPECT_FALSE(has_higher_cholesky_derivatives(third.graph));

  Sampler sampler(91);
  const DynamicTensor matrix = positive_definite(sampler, {n, n});
  const DynamicTensor v = sampled(sampler, {n, n});
  const DynamicTensor w = sampled(sampler, {n, n});
  TensorInputs values = inputs({{"a", matrix}, {"cotangent", value({}, {1.0})}, {"v", v}, {"w", w}});
  const auto result = derivative_test::values_of(third.graph, {third.tangent}, values);
  ASSERT_EQ(result.size(), 1u);

  // The reference is the Hessian-vector product along v, differenced along w. The exact third
  // derivative is symmetric in v and w only as a whole, so this compares the same quantity the
  // graph computed.
  const TensorExecutionPlan hvp_plan = plan_of(hvp.graph, hvp.tangent);
  const double h = 1e-6;
  const auto hvp_at = [&](double step) {
    std::vector<double> shifted = ref::read_elements(matrix);
    const std::vector<double> d = ref::read_elements(w);
    for (std::size_t i = 0; i < shifted.size(); ++i) shifted[i] += step * d[i];
    TensorInputs at = values;
    at.insert_or_assign("a", value({n, n}, shifted));
    return elements(execute_cpu(hvp_plan, at));
  };
  const std::vector<double> above = hvp_at(h);
  const std::vector<double> below = hvp_at(-h);
  std::vector<double> differences(above.size());
  for (std::size_t i = 0; i < above.size(); ++i) differences[i] = (above[i] - below[i]) / (2.0 * h);
  // Same step and tolerance as for the Hessian, now one derivative order higher.
  derivative_test::expect_close(ref::read_elements(result[0]), differences, 1e-7, "third derivative");
}

}  // namespace cholesky_test_local
}  // namespace morvex
