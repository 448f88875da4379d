// Chains of slices and stepped gathers, and of padded slices and stepped scatter-adds into
// zeros, which a plan's walk runs as one strided copy: which nodes chain, and values bit
// for bit equal to the operations evaluated one by one (a walk without chosen outputs,
// which forms no chain).
#include "tensor_ir/plan/strided_chains.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>

#include "eval_checks.hpp"
#include "graph_checks.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/host_storage/strided_copy.hpp"

namespace morvex {
namespace strided_chains_test_local {

using namespace graph_test;
using namespace eval_test;

constexpr double kSignalling = std::bit_cast<double>(std::uint64_t{0x7ff0'0000'0000'0005});

IndexList stepped(std::size_t first, std::int64_t step, std::size_t count) {
  return std::make_shared<const IndexSequence>(IndexSequence::stepped(first, step, count));
}

// `count` values of `dtype` with NaNs (a signalling one too), signed zeros and infinities
// among them; float32 values are written on the bits.
DynamicTensor sample(const Shape& shape, TensorDType dtype) {
  std::size_t count = 1;
  for (const std::size_t extent : shape) count *= extent;
  const double specials[] = {-0.0, kNaN, kSignalling, -kInf, 0.0};
  if (dtype == TensorDType::F32) {
    const std::uint32_t bits[] = {0x8000'0000u, 0x7fc1'2345u, 0xffa0'0001u, 0xff80'0000u, 0};
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
      values[i] = i % 7 < 5 ? std::bit_cast<float>(bits[i % 7]) : static_cast<float>(i) * 0.25f - 3.0f;
    }
    return DynamicTensor{HostTensorStorage::of(std::move(values)), shape, dtype};
  }
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i)
    values[i] = i % 7 < 5 ? specials[i % 7] : static_cast<double>(i) * 0.25 - 3;
  if (dtype == TensorDType::Bool) {
    for (double& v : values) v = v == 0.0 ? 0.0 : 1.0;
  }
  return value(shape, values, dtype);
}

std::vector<std::uint8_t> raw_bytes(const DynamicTensor& t) {
  return t.storage.visit([](auto elements) {
    std::vector<std::uint8_t> out(elements.size_bytes());
    if (!out.empty()) std::memcpy(out.data(), elements.data(), out.size());
    return out;
  });
}

struct Walked {
  std::size_t chains = 0;
  std::size_t members = 0;
};

// How many chains the single-output walk of `plan` runs, and how many nodes it skips.
Walked walked(const TensorExecutionPlan& plan) {
  const WalkSchedule& schedule = *plan.walks->single.fused;
  Walked out;
  for (NodeId id = 0; id < schedule.size(); ++id) {
    out.chains += schedule.step(id).chain != WalkStep::kNoChain ? 1 : 0;
    out.members += schedule.step(id).role == FusionRoleKind::Member ? 1 : 0;
  }
  return out;
}

struct Case {
  std::string name;
  Shape shape;
  TensorDType dtype;
  std::function<NodeId(TensorIr&, NodeId)> build;
  Walked expected;
};

NodeId zeros(TensorIr& g, Shape shape, TensorDType dtype, double zero = 0.0) {
  const NodeId scalar = g.push_node(ops::ScalarConstant{zero}, {}, dtype, false);
  return *g.broadcast_to(scalar, std::move(shape));
}

TEST(StridedChains, RunAsTheOperationsOneByOne) {
  const auto every_second = [](TensorIr& g, NodeId x) {
    return *g.gather(*g.slice_axis(x, 0, 0, 36), stepped(0, 2, 18), 0);
  };
  // m[1:, ::2][::-1, ::-3] as slices and gathers along both axes.
  const auto both_axes = [](TensorIr& g, NodeId m) {
    const NodeId rows = *g.slice_axis(*g.slice_axis(m, 0, 1, 6), 1, 0, 9);
    const NodeId stepped_rows = *g.gather(rows, stepped(4, -1, 5), 0);
    return *g.gather(*g.gather(stepped_rows, stepped(0, 2, 5), 1), stepped(4, -3, 2), 1);
  };
  // The gradient's form: a scatter into zeros, then padded slices back to the full shape.
  const auto placed = [](TensorDType dtype) {
    return [dtype](TensorIr& g, NodeId u) {
      const NodeId scattered = *g.scatter_add(zeros(g, {3, 7}, dtype), u, stepped(6, -3, 3), 1);
      return *g.pad_slice(*g.pad_slice(scattered, {5, 7}, 0, 1), {5, 9}, 1, 2);
    };
  };
  const std::vector<Case> cases = {
      {"every second element", {37}, F64, every_second, {1, 1}},
      {"every second element, float32", {37}, F32, every_second, {1, 1}},
      {"every second element, bool", {37}, Bool, every_second, {1, 1}},
      {"both axes stepped and reversed", {6, 9}, F64, both_axes, {1, 4}},
      {"both axes stepped and reversed, float32", {6, 9}, F32, both_axes, {1, 4}},
      {"a slice read twice ends a chain of its own",
       {20},
       F64,
       [](TensorIr& g, NodeId x) {
         const NodeId tail = *g.slice_axis(x, 0, 2, 20);
         return *g.add(*g.gather(tail, stepped(0, 3, 6), 0), *g.gather(tail, stepped(17, -2, 6), 0));
       },
       {3, 0}},
      {"an explicit list is gathered as a list",
       {8},
       F64,
       [](TensorIr& g, NodeId x) {
         return *g.gather(*g.slice_axis(x, 0, 1, 8),
                          std::make_shared<const IndexSequence>(IndexSequence{2, 0, 1}), 0);
       },
       {1, 0}},
      {"placed into zeros", {3, 3}, F64, placed(F64), {1, 3}},
      {"placed into zeros, float32", {3, 3}, F32, placed(F32), {1, 3}},
      {"a scatter into ones adds",
       {4},
       F64,
       [](TensorIr& g, NodeId u) {
         const NodeId ones = *g.broadcast_to(g.scalar_constant(1.0), {9});
         return *g.pad_slice(*g.scatter_add(ones, u, stepped(1, 2, 4), 0), {12}, 0, 3);
       },
       {1, 0}},
      {"a scatter into negative zeros adds",
       {4},
       F64,
       [](TensorIr& g, NodeId u) { return *g.scatter_add(zeros(g, {9}, F64, -0.0), u, stepped(1, 2, 4), 0); },
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    const NodeId out = c.build(g, input(g, "x", c.shape, c.dtype));
    const TensorInputs given = inputs({{"x", sample(c.shape, c.dtype)}});
    const TensorExecutionPlan plan = plan_of(g, out);
    const Walked chained = walked(plan);
    EXPECT_EQ(chained.chains, c.expected.chains);
    EXPECT_EQ(chained.members, c.expected.members);
    const DynamicTensor want = expect_value(evaluate(g, out, given));
    for (const auto& got : {execute_cpu(plan, given), execute_cpu(plan, given)}) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->shape, want.shape);
      EXPECT_EQ(got->dtype, want.dtype);
      EXPECT_EQ(raw_bytes(*got), raw_bytes(want));
    }
  }
}

// A node the builders would refuse (positions far beyond the axis, near the signed limit)
// is not chained: its operation reports it.
TEST(StridedChains, PositionsBeyondTheAxisAreLeftToTheOperation) {
  TensorIr g;
  const NodeId x = input(g, "x", {4}, F64);
  const std::size_t far = std::size_t{1} << 62;
  const NodeId out = node(g, ops::Gather{x, stepped(far, static_cast<std::int64_t>(far), 3), 0}, {3});
  const TensorExecutionPlan plan = plan_of(g, out);
  EXPECT_EQ(walked(plan).chains, 0u);
  expect_error(execute_cpu(plan, inputs({{"x", sample({4}, F64)}})),
               "gather index 4611686018427387904 is out of bounds for axis 0 with extent 4");
}

// Each variant of the float32 quieting copy gives every value's quieted bits, from and to
// any alignment and for lengths on both sides of a vector, and writes nothing past them.
TEST(StridedChains, QuietedFloat32CopiesGiveTheSameBitsInEveryVariant) {
  const std::uint32_t specials[] = {0x7fc1'2345u, 0xffa0'0001u, 0x7f80'0001u, 0x8000'0000u,
                                    0x7f80'0000u, 1u,           0x3f80'0000u};
  std::vector<std::uint32_t> bits(80);
  for (std::size_t i = 0; i < bits.size(); ++i)
    bits[i] = specials[(i * 5) % std::size(specials)] ^ (i % 3 == 0 ? 0 : 0x10u);
  for (const simd::Isa isa : {simd::Isa::Portable, simd::best_isa()}) {
    for (std::size_t first = 0; first < 3; ++first) {
      for (std::size_t len = 0; len + first <= bits.size(); len += 7) {
        for (std::size_t shift = 0; shift < 9; ++shift) {
          // `out` starts `shift` floats into a buffer aligned to 32 bytes, so the copy's
          // first vector store may lie anywhere in a cache line; the floats around it stay.
          alignas(32) std::array<float, 96> buffer;
          buffer.fill(-7.0f);
          float* out = buffer.data() + shift;
          copy_quieted_f32(reinterpret_cast<const std::byte*>(bits.data() + first), len, out, isa);
          for (std::size_t i = 0; i < len; ++i) {
            const float want = scalar::lane_quieted_f32(std::bit_cast<float>(bits[first + i]));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want))
                << "isa " << static_cast<int>(isa) << ", element " << first + i << ", shift " << shift;
          }
          for (std::size_t i = 0; i < buffer.size(); ++i) {
            if (i < shift || i >= shift + len) {
              EXPECT_EQ(buffer[i], -7.0f) << "float " << i << " written";
            }
          }
        }
      }
    }
  }
}

// A subscript's positions are held as their first, step and count however many they are,
// and a list that steps evenly is held so too, equal to the same positions made by steps.
TEST(StridedChains, EvenlySteppedPositionsHoldThreeNumbers) {
  const IndexSequence reversed = IndexSequence::stepped(9, -3, 4);
  ASSERT_TRUE(reversed.stepped().has_value());
  EXPECT_EQ(reversed.to_vector(), (std::vector<std::size_t>{9, 6, 3, 0}));
  EXPECT_EQ(IndexSequence({9, 6, 3, 0}), reversed);
  EXPECT_EQ(reversed.reversed(), IndexSequence({0, 3, 6, 9}));
  EXPECT_FALSE(IndexSequence({2, 0, 1}).stepped().has_value());
  EXPECT_FALSE(IndexSequence::stepped(4, 0, 3).stepped().has_value());  // repeats are a list
  EXPECT_EQ(IndexSequence({5}), IndexSequence::stepped(5, -7, 1));
  const IndexSequence many = IndexSequence::stepped(1, 2, std::size_t{1} << 40);
  EXPECT_EQ(many.size(), std::size_t{1} << 40);
  EXPECT_EQ(many[(std::size_t{1} << 40) - 1], (std::size_t{1} << 41) - 1);
}

// The first position at or beyond an extent, in order, whether the positions are listed,
// step evenly within the signed range (computed, however many there are) or step so far
// that their values wrap modulo 2^64 (read one by one).
TEST(StridedChains, TheFirstPositionBeyondAnExtentIsFoundInOrder) {
  const std::size_t half = std::size_t{1} << 63;
  struct Case {
    IndexSequence positions;
    std::size_t extent;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {IndexSequence::stepped(1, 2, std::size_t{1} << 40), std::size_t{1} << 41, std::nullopt},
      {IndexSequence::stepped(1, 2, std::size_t{1} << 40), (std::size_t{1} << 41) - 1,
       (std::size_t{1} << 41) - 1},
      {IndexSequence::stepped(3, 4, 5), 10, 11},
      {IndexSequence::stepped(3, 4, 5), 11, 11},
      {IndexSequence::stepped(3, 4, 5), 12, 15},
      {IndexSequence::stepped(3, 4, 5), 3, 3},
      {IndexSequence::stepped(9, -3, 4), 10, std::nullopt},
      {IndexSequence::stepped(9, -3, 4), 9, 9},
      {IndexSequence::stepped(2, -1, 4), 10, std::size_t(-1)},  // 2, 1, 0 and then 2^64 - 1
      {IndexSequence({half + 5, 5, half + 5}), 10, half + 5},   // a step of -2^63, wrapping
      {IndexSequence({0, 7, 3}), 7, 7},
      {IndexSequence({0, 7, 3}), 8, std::nullopt},
      {IndexSequence(), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.positions.first_at_or_beyond(c.extent), c.want)
        << testing::PrintToString(c.positions.to_vector()) << " below " << c.extent;
  }
  ASSERT_TRUE(IndexSequence({half + 5, 5, half + 5}).stepped().has_value());
}

}  // namespace strided_chains_test_local
}  // namespace morvex
