// Test-side helpers of the batching suites: deterministic member values of several domains,
// stacking of members along a new leading axis, the slices of a stacked result, and a
// two-operand custom rule whose derivatives differ from the true ones on purpose.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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

// One input of a comparison of a batched program with its members: its callee name, shape
// and dtype, whether it is mapped, and how one member's elements are drawn (once for all
// members when it is unmapped).
struct MemberInput {
  std::string name;
  Shape shape;
  TensorDType dtype;
  bool mapped;
  std::function<std::vector<double>()> draw;
};

// Runs `check(mapped)` for every pattern of mapped flags over `count` inputs, each under a
// trace naming the pattern (bit i set: input i mapped).
template <class Check>
void for_each_mapped_pattern(std::size_t count, Check&& check) {
  for (std::size_t pattern = 0; pattern < (std::size_t{1} << count); ++pattern) {
    SCOPED_TRACE(format("mapped pattern {}", pattern));
    std::vector<bool> mapped(count);
    for (std::size_t i = 0; i < count; ++i) mapped[i] = ((pattern >> i) & 1) != 0;
    check(mapped);
  }
}

// The bindings of a batched program (each input bound to a new target input named "t_" and
// its name), the stacked values of those target inputs, and each member's own inputs.
struct BatchInputs {
  batching::BatchedBindings bindings;
  TensorInputs stacked;
  std::vector<TensorInputs> members;
};

inline BatchInputs batch_inputs(TensorIr& target, std::size_t batch, const std::vector<MemberInput>& inputs) {
  BatchInputs out;
  out.members.resize(batch);
  for (const MemberInput& input : inputs) {
    std::vector<std::vector<double>> member_values;
    for (std::size_t b = 0; b < batch; ++b) {
      member_values.push_back(input.mapped || b == 0 ? input.draw() : member_values[0]);
      out.members[b].insert_or_assign(input.name, value(input.shape, member_values[b], input.dtype));
    }
    const Shape shape = input.mapped ? with_batch(batch, input.shape) : input.shape;
    const std::string name = "t_" + input.name;
    out.bindings[input.name] =
        batching::BatchedValue{*target.input_typed(name, shape, input.dtype), input.mapped};
    out.stacked.insert_or_assign(
        name, value(shape, input.mapped ? stacked(member_values) : member_values[0], input.dtype));
  }
  return out;
}

// The batched value `got` of callee output `output`, evaluated on the stacked inputs, holds
// for every member (its slice when mapped, the whole value when not) what the callee gives
// on that member's inputs, element by element as `agree` judges.
inline void expect_members(const TensorIr& callee, NodeId output, const TensorIr& target,
                           batching::BatchedValue got, const BatchInputs& inputs,
                           const std::function<bool(double, double)>& agree) {
  const TensorNode& out = callee.nodes()[output];
  const std::size_t batch = inputs.members.size();
  const Result<DynamicTensor> batched = evaluate(target, got.node, inputs.stacked);
  ASSERT_TRUE(batched.has_value()) << batched.error();
  EXPECT_EQ(batched->dtype, out.dtype);
  EXPECT_EQ(batched->shape, got.mapped ? with_batch(batch, out.shape) : out.shape);
  const std::vector<double> all = ref::read_elements(*batched);
  const std::size_t size = ref::element_count(out.shape);
  for (std::size_t b = 0; b < batch; ++b) {
    const Result<DynamicTensor> expected = evaluate(callee, output, inputs.members[b]);
    ASSERT_TRUE(expected.has_value()) << expected.error();
    const std::vector<double> want = ref::read_elements(*expected);
    const std::vector<double> slice = got.mapped ? member_slice(all, b, size) : all;
    ASSERT_EQ(slice.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_TRUE(agree(slice[k], want[k]))
          << "member " << b << " element " << k << ": " << slice[k] << " against " << want[k];
    }
  }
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
