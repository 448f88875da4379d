// Test-side helpers of the batching suites: deterministic member values of several domains,
// stacking of members along a new leading axis, the slices of a stacked result, and a
// two-operand custom rule whose derivatives differ from the true ones on purpose.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eval_checks.hpp"
#include "tensor_ir/batching/batching.hpp"
#include "tensor_ir/custom/custom_rule.hpp"

namespace morvex::batching_test {

using namespace eval_test;

// The values a test input takes: any finite value, positive values, values inside (-1, 1),
// stacks of symmetric positive definite matrices, or truth values.
enum class Domain { Any, Positive, Unit, Spd, Bool };

// A small deterministic generator (64-bit LCG); `uniform` gives values in [lo, hi).
class Values {
 public:
  explicit Values(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

  double uniform(double lo, double hi) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    const double unit = static_cast<double>(state_ >> 11) * 0x1.0p-53;
    return lo + (hi - lo) * unit;
  }

  // `count` elements of `shape` in `domain` (for Spd, the last two axes are square).
  std::vector<double> of(const Shape& shape, Domain domain) {
    const std::size_t count = ref::element_count(shape);
    std::vector<double> out(count);
    switch (domain) {
      case Domain::Any:
        for (double& v : out) v = uniform(-2.0, 2.0);
        break;
      case Domain::Positive:
        for (double& v : out) v = uniform(0.5, 2.5);
        break;
      case Domain::Unit:
        for (double& v : out) v = uniform(-0.9, 0.9);
        break;
      case Domain::Bool:
        for (double& v : out) v = uniform(0.0, 1.0) < 0.5 ? 0.0 : 1.0;
        break;
      case Domain::Spd: {
        const std::size_t n = shape.back();
        for (std::size_t base = 0; base < count; base += n * n) {
          std::vector<double> a(n * n);
          for (double& v : a) v = uniform(-1.0, 1.0);
          for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
              double dot = i == j ? static_cast<double>(n) : 0.0;
              for (std::size_t k = 0; k < n; ++k) dot += a[i * n + k] * a[j * n + k];
              out[base + i * n + j] = dot;
            }
          }
        }
        break;
      }
    }
    return out;
  }

 private:
  std::uint64_t state_;
};

// [batch, *shape].
inline Shape with_batch(std::size_t batch, const Shape& shape) {
  Shape out{batch};
  out.insert(out.end(), shape.begin(), shape.end());
  return out;
}

// The members' elements one after another.
inline std::vector<double> stacked(const std::vector<std::vector<double>>& members) {
  std::vector<double> out;
  for (const std::vector<double>& member : members) out.insert(out.end(), member.begin(), member.end());
  return out;
}

// Elements [member * size, (member + 1) * size) of `all`.
inline std::vector<double> member_slice(const std::vector<double>& all, std::size_t member,
                                        std::size_t size) {
  return {all.begin() + static_cast<std::ptrdiff_t>(member * size),
          all.begin() + static_cast<std::ptrdiff_t>((member + 1) * size)};
}

// The node of `value` in a successful batching result.
inline std::vector<batching::BatchedValue> batched_ok(
    const Result<std::vector<batching::BatchedValue>, batching::BatchingError>& result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : batching::error_text(result.error()));
  return result ? *result : std::vector<batching::BatchedValue>{};
}

// A rule "prod" over operands x and y of `shape` and `dtype` whose derivatives differ from
// the true ones on purpose: forward x * y with the residuals x and y; backward
// (3 * y * ct, 5 * x * ct); tangent 3 * y * tx + 5 * x * ty. The true factors are 1.
inline std::shared_ptr<const TensorCustomRule> product_rule(const Shape& shape, TensorDType dtype) {
  TensorIr forward;
  const NodeId x = *forward.input_typed("x", shape, dtype);
  const NodeId y = *forward.input_typed("y", shape, dtype);
  const NodeId out = *forward.mul(x, y);
  TensorIr backward;
  const NodeId rx = *backward.input_typed("rx", shape, dtype);
  const NodeId ry = *backward.input_typed("ry", shape, dtype);
  const NodeId ct = *backward.input_typed("ct", shape, dtype);
  const NodeId dx = *backward.mul(*backward.mul(ry, ct), backward.scalar_constant(3.0));
  const NodeId dy = *backward.mul(*backward.mul(rx, ct), backward.scalar_constant(5.0));
  TensorIr graph;
  const NodeId tx_primal = *graph.input_typed("x", shape, dtype);
  const NodeId ty_primal = *graph.input_typed("y", shape, dtype);
  const NodeId tx = *graph.input_typed("tx", shape, dtype);
  const NodeId ty = *graph.input_typed("ty", shape, dtype);
  const NodeId left = *graph.mul(*graph.mul(ty_primal, tx), graph.scalar_constant(3.0));
  const NodeId right = *graph.mul(*graph.mul(tx_primal, ty), graph.scalar_constant(5.0));
  const NodeId tangent_out = *graph.add(left, right);
  auto rule = TensorCustomRule::create(
      "prod", std::move(forward), {"x", "y"}, 1, {out, x, y}, std::move(backward), {"rx", "ry"}, {"ct"},
      {dx, dy}, TensorCustomTangent{std::move(graph), {"tx", "ty"}, {tangent_out}, {}}, false);
  EXPECT_TRUE(rule.has_value()) << rule.error();
  return std::make_shared<const TensorCustomRule>(std::move(rule.value()));
}

// A valid rule "same" over x of `shape` (forward exp x, backward the cotangent) whose
// tangent graph names its tangent input "x" like the operand, so that a batched tangent
// graph, which holds both, cannot be built.
inline std::shared_ptr<const TensorCustomRule> tangent_named_like_operand_rule(const Shape& shape) {
  constexpr TensorDType F64 = TensorDType::F64;
  TensorIr forward;
  const NodeId y = *forward.exp(*forward.input_typed("x", shape, F64));
  TensorIr backward;
  const NodeId ct = *backward.input_typed("ct", shape, F64);
  TensorIr graph;
  const NodeId tx = *graph.input_typed("x", shape, F64);
  auto rule =
      TensorCustomRule::create("same", std::move(forward), {"x"}, 1, {y}, std::move(backward), {}, {"ct"},
                               {ct}, TensorCustomTangent{std::move(graph), {"x"}, {tx}, {}}, false);
  EXPECT_TRUE(rule.has_value()) << rule.error();
  return std::make_shared<const TensorCustomRule>(std::move(rule.value()));
}

}  // namespace morvex::batching_test
