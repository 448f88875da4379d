// The fused program builder (input slots, loads, folding, register reuse) and the
// runner (tiles, uniform outputs, input checks, fallback, per-thread frames).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "graph_checks.hpp"
#include "support/parallel.hpp"
#include "host_test_values.hpp"
#include "scalar_reference.hpp"
#include "tensor_ir/fusion/fusion_plan.hpp"
#include "tensor_ir/fusion/program_builder.hpp"
#include "tensor_ir/host_storage/block_cache.hpp"

namespace morvex::fusion {
namespace fusion_program_test_local {

using graph_test::Bool;
using graph_test::F32;
using graph_test::F64;
using graph_test::input;
// A node id from a builder that must succeed.
constexpr auto ok = [](Result<NodeId> id) { return graph_test::expect_value(std::move(id)); };
using test::kNaN;

// A builder with members `members` (ascending, root last) translated.
ProgramBuilder translated(const TensorIr& g, std::vector<NodeId> members) {
  ProgramBuilder builder(g.nodes(), members.back());
  for (const NodeId m : members) builder.translate(m);
  return builder;
}

template <class T>
std::size_t count_kind(const std::vector<Instruction>& list) {
  std::size_t n = 0;
  for (const Instruction& i : list) n += std::holds_alternative<T>(i) ? 1 : 0;
  return n;
}

TEST(FusedProgramBuilder, InputsGetOneSlotAndTheirReadingByKind) {
  TensorIr g;
  const NodeId x = input(g, "x", {2, 3}, F64);   // in place
  const NodeId h = input(g, "h", {2, 3}, F32);   // in place, as float32 lanes
  const NodeId s = input(g, "s", {}, Bool);      // a uniform loaded by the prologue
  const NodeId r = input(g, "r", {3}, F64);      // broadcast into a register
  const NodeId e = ok(g.exp(x));
  const NodeId a = ok(g.mul(e, x));              // x again: the same slot
  const NodeId c = ok(g.cast(h, F64));
  const NodeId b = ok(g.add(a, c));
  const NodeId w = ok(g.where_select(s, b, r));
  const ProgramBuilder builder = translated(g, {e, a, c, b, w});

  ASSERT_EQ(builder.inputs().size(), 4u);
  EXPECT_EQ(builder.inputs()[0].node, x);
  EXPECT_EQ(builder.inputs()[1].node, h);
  EXPECT_EQ(builder.inputs()[2].node, s);
  EXPECT_EQ(builder.inputs()[3].node, r);
  EXPECT_EQ(builder.inputs()[3].access.kind, Access::Kind::Broadcast);
  // Loads: r in the body, s in the prologue; x and h are read in place.
  EXPECT_EQ(count_kind<instr::Load>(builder.body()), 1u);
  ASSERT_EQ(builder.prologue().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<instr::Load>(builder.prologue()[0]));
  const auto& exp = std::get<instr::Unary>(builder.body()[0]);
  EXPECT_EQ(exp.source, Source::input(0));
  // The Cast widens h's float32 lanes into a float64 register, which the add reads.
  const auto& cast = std::get<instr::Unary>(builder.body()[2]);
  EXPECT_EQ(cast.source, Source::input(1, LaneType::F32));
  EXPECT_EQ(cast.target, Target::reg(2));
  const auto& add = std::get<instr::Binary>(builder.body()[3]);
  EXPECT_EQ(add.rhs, Source::reg(2));
  EXPECT_FALSE(add.float32);
  EXPECT_TRUE(std::holds_alternative<instr::Load>(builder.body()[4]));
}

TEST(FusedProgramBuilder, CastsBetweenLaneTypesEmitInstructions) {
  TensorIr g;
  const NodeId x = input(g, "x", {4}, F32);
  const NodeId y = input(g, "y", {4}, F64);
  const NodeId wide = ok(g.cast(x, F64));
  const NodeId narrow = ok(g.cast(y, F32));
  const NodeId sum = ok(g.add(wide, ok(g.cast(narrow, F64))));
  const ProgramBuilder builder = translated(g, {wide, narrow, narrow + 1, sum});
  // The widening of x, the float64 -> float32 cast of y, its widening back, the add.
  ASSERT_EQ(builder.body().size(), 4u);
  const auto& widen = std::get<instr::Unary>(builder.body()[0]);
  EXPECT_EQ(widen.source, Source::input(0, LaneType::F32));
  EXPECT_EQ(widen.target, Target::reg(0));
  const auto& cast = std::get<instr::Unary>(builder.body()[1]);
  EXPECT_TRUE(std::holds_alternative<scalar::unary::Cast>(cast.op));
  EXPECT_EQ(cast.dtype, F32);
  EXPECT_EQ(cast.source, Source::input(1));
  EXPECT_EQ(cast.target, Target::reg(1, LaneType::F32));

  // Casts that leave the lanes as they are emit nothing: a bool read as float32 and a
  // uniform widened.
  TensorIr h;
  const NodeId b = input(h, "b", {4}, Bool);
  const NodeId s = input(h, "s", {}, F32);
  const NodeId f = ok(h.cast(b, F32));
  const NodeId w = ok(h.cast(s, F64));
  const NodeId z = input(h, "z", {4}, F32);
  const NodeId m = ok(h.mul(f, z));
  const NodeId root = ok(h.add(ok(h.cast(m, F64)), w));
  const ProgramBuilder free = translated(h, {f, w, m, m + 1, root});
  // The load of b, the product, its widening, the sum.
  ASSERT_EQ(free.body().size(), 4u);
  EXPECT_EQ(std::get<instr::Load>(free.body()[0]).target, Target::reg(0, LaneType::F32));
  const auto& product = std::get<instr::Binary>(free.body()[1]);
  EXPECT_EQ(product.lhs, Source::reg(0, LaneType::F32));
  EXPECT_TRUE(product.float32) << "float32 operands of an exact operation";
  EXPECT_EQ(std::get<instr::Binary>(free.body()[3]).rhs, Source::uniform(0));
}

TEST(FusedProgramBuilder, ConstantsFoldWhilePlanning) {
  TensorIr g;
  const NodeId x = input(g, "x", {4}, F64);
  const NodeId one = g.scalar_constant(1.0);
  const NodeId plus = ok(g.add(x, one));
  const NodeId two = g.scalar_constant(2.0);
  const NodeId three = g.scalar_constant(3.0);
  const NodeId six = ok(g.mul(two, three));
  const NodeId root = ok(g.mul(ok(g.mul(plus, two)), six));
  const ProgramBuilder builder = translated(g, {one, plus, two, three, six, root - 1, root});
  // (x + 1) * 2 * 6: three body instructions, no load, no prologue; 2 * 3 folded.
  EXPECT_EQ(builder.body().size(), 3u);
  EXPECT_EQ(count_kind<instr::Load>(builder.body()), 0u);
  EXPECT_TRUE(builder.prologue().empty());
  EXPECT_EQ(builder.uniforms(), (std::vector<std::optional<double>>{1.0, 2.0, 3.0, 6.0}));
  EXPECT_FALSE(builder.fallback());
}

TEST(FusedProgramBuilder, ConstantsTakeTheirNodesDtype) {
  TensorIr g;
  input(g, "x", {4}, F64);
  const NodeId f = g.push_node(ops::ScalarConstant{0.1}, {}, F32, false);
  const NodeId b = g.push_node(ops::ScalarConstant{kNaN}, {}, Bool, false);
  const NodeId z = g.push_node(ops::ScalarConstant{-0.0}, {}, Bool, false);
  const NodeId w = ok(g.where_select(b, f, ok(g.cast(z, F32))));
  const ProgramBuilder builder = translated(g, {f, b, z, w - 1, w});

  // Where of three known values folds to a known uniform.
  EXPECT_EQ(builder.uniforms(),
            (std::vector<std::optional<double>>{static_cast<double>(0.1f), 1.0, 0.0, static_cast<double>(0.1f)}));
  EXPECT_TRUE(builder.body().empty());
  EXPECT_TRUE(builder.prologue().empty());
  EXPECT_EQ(builder.output(), Source::uniform(3));
}

TEST(FusedProgramBuilder, RunTimeUniformsGoToThePrologue) {
  TensorIr g;
  const NodeId s = input(g, "s", {}, F64);
  const NodeId x = input(g, "x", {2, 3}, F64);
  const NodeId c = g.scalar_constant(0.0);
  const NodeId d = g.scalar_constant(1.0);
  const NodeId w = ok(g.where_select(s, c, d));
  const NodeId e = ok(g.exp(w));
  const NodeId root = ok(g.add(x, e));
  const ProgramBuilder builder = translated(g, {c, d, w, e, root});
  // Load of s, the select and the exp run once per run; the body only adds.
  ASSERT_EQ(builder.prologue().size(), 3u);
  EXPECT_TRUE(std::holds_alternative<instr::Select>(builder.prologue()[1]));
  EXPECT_EQ(builder.body().size(), 1u);
  EXPECT_EQ(builder.uniforms()[3], std::nullopt);
  FusedProgram program = ProgramBuilder(builder).finish();
  ValueTable values(g.node_count());
  values[s] = test::f64({}, {-0.0});
  values[x] = test::f64({2, 3}, {0, 1, 2, 3, 4, 5});
  const auto result = program.evaluate(values);
  ASSERT_TRUE(result.has_value() && result->has_value());
  const double e1 = std::exp(1.0);
  test::expect_f64(**result, {2, 3}, {e1, 1 + e1, 2 + e1, 3 + e1, 4 + e1, 5 + e1});
}

TEST(FusedProgramBuilder, RegisterReuse) {
  // A chain of unary operations on a loaded input needs two registers: a result
  // never shares its operand's register.
  TensorIr g;
  const NodeId x = input(g, "x", {8}, F32);
  std::vector<NodeId> members;
  NodeId v = x;
  for (int i = 0; i < 6; ++i) members.push_back(v = ok(g.sin(v)));
  const FusedProgram chain = translated(g, members).finish();
  EXPECT_EQ(chain.registers32, 2u);
  EXPECT_EQ(chain.registers, 0u);

  // y read in place; exp y -> r0; sin y -> r1; add r0 r1 -> r2 (a result takes its
  // register before its operands' are freed). Float64 values take registers of their own
  // lane type, whatever float32 registers are free.
  TensorIr d;
  const NodeId y = input(d, "y", {8}, F32);
  const NodeId z = input(d, "z", {8}, F64);
  const NodeId a = ok(d.exp(y));
  const NodeId b = ok(d.sin(y));
  const NodeId sum = ok(d.add(a, b));
  const NodeId wide = ok(d.cast(sum, F64));
  const NodeId root = ok(d.mul(wide, z));
  FusedProgram diamond = translated(d, {a, b, sum}).finish();
  EXPECT_EQ(diamond.registers32, 3u);
  EXPECT_EQ(diamond.output, Source::reg(2, LaneType::F32));
  FusedProgram mixed = translated(d, {a, b, sum, wide, root}).finish();
  EXPECT_EQ(mixed.registers32, 3u);
  EXPECT_EQ(mixed.registers, 2u) << "the widened sum and the product; z is read in place";

  ValueTable values(d.node_count());
  values[y] = test::f32({8}, {0, 1, 2, 3, 4, 5, 6, 7});
  const auto result = diamond.evaluate(values);
  ASSERT_TRUE(result.has_value() && result->has_value());
  for (int i = 0; i < 8; ++i) {
    const double ea = ref::to_f32(std::exp(double(i)));
    const double sb = ref::to_f32(std::sin(double(i)));
    EXPECT_EQ((*(*result)->storage.f32())[i], ref::to_f32(ea + sb)) << i;
  }
}

// ---- the runner -----------------------------------------------------------------------

TEST(FusedProgramRunner, UniformOutputsFillTheResult) {
  // Broadcast(exp(s) + 1) to [2, 3]: no body at all.
  TensorIr g;
  const NodeId s = input(g, "s", {}, F64);
  const NodeId e = ok(g.exp(s));
  const NodeId one = g.scalar_constant(1.0);
  const NodeId sum = ok(g.add(e, one));
  const NodeId root = ok(g.push_derived(ops::Broadcast{sum}, {2, 3}));
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes(), std::vector<NodeId>{root});
  ASSERT_EQ(plan.regions.size(), 1u);
  const FusedProgram& program = plan.regions[0].program;
  EXPECT_TRUE(program.body.empty());
  EXPECT_TRUE(program.output.is_uniform());
  ValueTable values(g.node_count());
  values[s] = test::f64({}, {0.0});
  const auto result = program.evaluate(values);
  ASSERT_TRUE(result.has_value() && result->has_value());
  test::expect_f64(**result, {2, 3}, {2, 2, 2, 2, 2, 2});
}

TEST(FusedProgramRunner, TilesCoverTheOutputInOrder) {
  // Rows of 3 over a full tile and a part (the first tile ends inside a row); a row input
  // broadcast across the boundary, a bool result.
  const std::size_t rows = kTileLanes / 3 + 15;
  const std::size_t n = 3 * rows;
  static_assert(kTileLanes % 3 != 0);
  TensorIr g;
  const NodeId x = input(g, "x", {rows, 3}, F32);
  const NodeId r = input(g, "r", {3}, F64);
  const NodeId c = ok(g.cast(x, F64));
  const NodeId m = ok(g.mul(c, r));
  const NodeId root = ok(g.compare(ok(g.sin(m)), g.scalar_constant(0.0), TensorComparison::Greater));
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes(), std::vector<NodeId>{root});
  ASSERT_EQ(plan.regions.size(), 1u);
  std::vector<float> xs(n);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<float>(i) * 0.37f;
  ValueTable values(g.node_count());
  values[x] = test::f32({rows, 3}, xs);
  values[r] = test::f64({3}, {1.0, -2.0, 0.5});
  const auto result = plan.regions[0].program.evaluate(values);
  ASSERT_TRUE(result.has_value() && result->has_value());
  const auto* bytes = (*result)->storage.bools();
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(bytes->size(), n);
  const double row[3] = {1.0, -2.0, 0.5};
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ((*bytes)[i], std::sin(static_cast<double>(xs[i]) * row[i % 3]) > 0.0 ? 1 : 0) << i;
  }
}

TEST(FusedProgramRunner, InputChecksAndMessages) {
  TensorIr g;
  const NodeId x = input(g, "x", {2, 3}, F64);
  const NodeId y = input(g, "y", {2, 3}, F64);
  const NodeId root = ok(g.exp(ok(g.add(x, y))));
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes(), std::vector<NodeId>{root});
  ASSERT_EQ(plan.regions.size(), 1u);
  const FusedProgram& program = plan.regions[0].program;

  ValueTable values(g.node_count());
  values[x] = test::f64({2, 3}, {1, 2, 3, 4, 5, 6});
  test::expect_error(program.evaluate(values), "node 1 has no evaluated value");
  test::expect_error(program.evaluate(std::span<const std::optional<DynamicTensor>>(values).first(1)),
                     "node 1 has no evaluated value");
  values[y] = test::f32({2, 3}, {1, 2, 3, 4, 5, 6});
  test::expect_error(program.evaluate(values),
                     "fused region input node 1 has shape [2, 3] and dtype f32, expected [2, 3] and f64");
  values[y] = test::f64({6}, {1, 2, 3, 4, 5, 6});
  test::expect_error(program.evaluate(values),
                     "fused region input node 1 has shape [6] and dtype f64, expected [2, 3] and f64");
  // The right shape and dtype over storage of another length (a value assembled by hand).
  values[y] = DynamicTensor{HostTensorStorage::from_f64({1, 2, 3, 4, 5}, TensorDType::F64), {2, 3}, TensorDType::F64};
  test::expect_error(program.evaluate(values),
                     "fused region input node 1 data length 5 does not match shape [2, 3] with 6 elements");
}

TEST(FusedProgramRunner, TwoNanOperandsGiveNoValue) {
  const std::size_t n = kTileLanes + 44;
  TensorIr g;
  const NodeId x = input(g, "x", {n}, F64);
  const NodeId y = input(g, "y", {n}, F64);
  const NodeId sum = ok(g.add(x, y));
  const NodeId diff = ok(g.sub(x, y));
  const NodeId root_add = ok(g.exp(sum));
  const NodeId root_sub = ok(g.exp(diff));
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes(), std::vector<NodeId>{root_add, root_sub});
  ASSERT_EQ(plan.regions.size(), 2u);
  std::vector<double> xs(n, 1.0), ys(n, 2.0);
  const std::size_t in_second_tile = kTileLanes + 24;
  xs[in_second_tile] = ys[in_second_tile] = kNaN;
  ValueTable values(g.node_count());
  values[x] = test::f64({n}, xs);
  values[y] = test::f64({n}, ys);
  const auto with_add = plan.regions[plan.roles[root_add].region].program.evaluate(values);
  ASSERT_TRUE(with_add.has_value());
  EXPECT_FALSE(with_add->has_value());
  const auto with_sub = plan.regions[plan.roles[root_sub].region].program.evaluate(values);
  ASSERT_TRUE(with_sub.has_value());
  ASSERT_TRUE(with_sub->has_value());
  EXPECT_EQ(test::bits((*(*with_sub)->storage.f64())[in_second_tile]),
            test::bits(ref::unary(UnaryMathKind::Exp, kNaN)));
}

// A fused program's new result may take a freed value's block with its old contents;
// every element is written before the value leaves, whatever the result's dtype, the
// tiles' ending or the output's kind (lanes computed in place, narrowed on store, a
// uniform filled in). A run whose NaN watch gives up returns no value and keeps nothing.
TEST(FusedProgramRunner, AResultInAReusedBlockHasTheBitsOfAFreshOne) {
  const std::size_t n = 20000;  // tiles and a part
  static_assert(20000 % kTileLanes != 0);
  std::vector<double> xs(n);
  std::vector<float> hs(n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = (static_cast<double>(i % 977) - 488.0) * 0.013;
    hs[i] = static_cast<float>(xs[i]);
  }
  xs[7] = -0.0;
  xs[300] = std::numeric_limits<double>::denorm_min();
  TensorIr g;
  const NodeId x = input(g, "x", {n}, F64);
  const NodeId h = input(g, "h", {n}, F32);
  const NodeId s = input(g, "s", {}, F64);
  const NodeId f64_chain = ok(g.add(ok(g.exp(ok(g.mul(x, x)))), x));
  const NodeId f32_chain = ok(g.add(ok(g.mul(h, g.scalar_constant(2.0))), g.scalar_constant(1.0)));
  const NodeId narrowed = ok(g.cast(ok(g.tanh(x)), F32));
  const NodeId compared = ok(g.compare(ok(g.sin(x)), g.scalar_constant(0.0), TensorComparison::Greater));
  const NodeId filled = ok(g.push_derived(ops::Broadcast{ok(g.add(ok(g.exp(s)), g.scalar_constant(1.0)))}, {n}));
  const NodeId nan_sum = ok(g.exp(ok(g.add(x, x))));
  const std::vector<NodeId> roots{f64_chain, f32_chain, narrowed, compared, filled};
  std::vector<NodeId> all = roots;
  all.push_back(nan_sum);
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes(), all);
  ValueTable values(g.node_count());
  values[x] = test::f64({n}, xs);
  values[h] = test::f32({n}, hs);
  values[s] = test::f64({}, {0.5});
  const auto program_of = [&](NodeId root) -> const FusedProgram& {
    return plan.regions[plan.roles[root].region].program;
  };
  std::vector<double> with_nan = xs;
  with_nan[n - 5] = kNaN;
  // One thread: the result written tile by tile in order; four: its tiles split.
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    const parallel::ScopedTestThreads forced(threads);
    values[x] = test::f64({n}, xs);
    for (const NodeId root : roots) {
      const FusedProgram& program = program_of(root);
      host_blocks::release();
      const auto fresh = program.evaluate(values);
      ASSERT_TRUE(fresh.has_value() && fresh->has_value()) << "root " << root;
      const std::vector<std::uint8_t> fresh_bytes = test::raw_bytes((*fresh)->storage);
      host_blocks::release();
      const void* stale = test::give_stale_block(program.dtype, n);
      const auto reused = program.evaluate(values);
      ASSERT_TRUE(reused.has_value() && reused->has_value()) << "root " << root;
      EXPECT_EQ(test::data_of((*reused)->storage), stale)
          << "root " << root << ", " << threads << " threads: the stale block was not taken";
      EXPECT_TRUE(test::raw_bytes((*reused)->storage) == fresh_bytes) << "root " << root << ", " << threads << " threads";
    }
    // Two NaN operands met by an addition: the watch gives up in the last tile.
    values[x] = test::f64({n}, with_nan);
    host_blocks::release();
    test::give_stale_block(F64, n);
    const auto given_up = program_of(nan_sum).evaluate(values);
    ASSERT_TRUE(given_up.has_value());
    EXPECT_FALSE(given_up->has_value()) << threads << " threads";
    EXPECT_EQ(host_blocks::cached_bytes(), 0u) << threads << " threads";
  }
  host_blocks::release();
}

// A step that runs another program in the middle of a run, on the same thread. When the
// outer run is split over threads, ranges run the step at once, so the result is stored
// under a lock.
class NestedRunStep final : public StepKernel {
 public:
  NestedRunStep(const FusedProgram* inner, const ValueTable* values, std::optional<DynamicTensor>* result)
      : inner_(inner), values_(values), result_(result) {}
  void operator()(Run&) const override {
    std::optional<DynamicTensor> value = inner_->evaluate(*values_).value();
    const std::lock_guard<std::mutex> hold(mutex_);
    *result_ = std::move(value);
  }

 private:
  const FusedProgram* inner_;
  const ValueTable* values_;
  std::optional<DynamicTensor>* result_;
  mutable std::mutex mutex_;
};

TEST(FusedProgramRunner, RunsShareNothingButTheirThread) {
  TensorIr g;
  const NodeId x = input(g, "x", {600}, F64);
  const NodeId a = ok(g.mul(ok(g.exp(x)), g.scalar_constant(3.0)));
  const NodeId b = ok(g.sub(ok(g.sin(ok(g.cos(x)))), x));
  const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes(), std::vector<NodeId>{a, b});
  ASSERT_EQ(plan.regions.size(), 2u);
  const FusedProgram& pa = plan.regions[plan.roles[a].region].program;
  const FusedProgram& pb = plan.regions[plan.roles[b].region].program;
  std::vector<double> xs(600);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(static_cast<double>(i));
  ValueTable values(g.node_count());
  values[x] = test::f64({600}, xs);
  const DynamicTensor first_a = pa.evaluate(values).value().value();
  const DynamicTensor first_b = pb.evaluate(values).value().value();
  std::vector<double> expect_a(600), expect_b(600);
  for (std::size_t i = 0; i < 600; ++i) {
    expect_a[i] = std::exp(xs[i]) * 3.0;
    expect_b[i] = std::sin(std::cos(xs[i])) - xs[i];
  }
  test::expect_f64(first_a, {600}, expect_a);
  test::expect_f64(first_b, {600}, expect_b);

  // Interleaved and repeated runs on one thread.
  test::expect_f64(pb.evaluate(values).value().value(), {600}, expect_b);
  test::expect_f64(pa.evaluate(values).value().value(), {600}, expect_a);

  // A run nested inside a step of another run gets a frame of its own.
  FusedProgram outer = pa;
  std::optional<DynamicTensor> nested;
  outer.body.insert(outer.body.begin() + 1, Step(std::make_shared<NestedRunStep>(&pb, &values, &nested)));
  test::expect_f64(outer.evaluate(values).value().value(), {600}, expect_a);
  ASSERT_TRUE(nested.has_value());
  test::expect_f64(*nested, {600}, expect_b);

  // The same programs on other threads at once.
  std::vector<std::thread> threads;
  std::vector<std::optional<DynamicTensor>> results(4);
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 20; ++rep) results[t] = (t % 2 == 0 ? pa : pb).evaluate(values).value();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    ASSERT_TRUE(results[t].has_value());
    test::expect_f64(*results[t], {600}, t % 2 == 0 ? expect_a : expect_b);
  }
}

// A program run again and again in one frame with its steps bound once gives, at every
// run, the bits `run_into` gives in a fresh frame, while the inputs' storages change from
// run to run; programs it does not bind (more than one tile, a float32 result) and a run
// in another frame go through `run_into` as well. A NaN watch that gives up gives up alike.
TEST(FusedProgramRunner, BoundTileRunsGiveTheBitsOfRunInto) {
  struct Case {
    const char* label;
    std::size_t rows;
    TensorDType dtype;
    bool nan_pair = false;  // a lane where both operands of the addition are NaN
  };
  const Case cases[] = {
      {"one tile", 4, F64},
      {"one tile, NaN in both operands", 4, F64, true},
      {"two tiles", kTileLanes / 3 + 15, F64},
      {"float32 result", 4, F32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // tanh(x * w + s) + r * x, with a scalar s loaded by the prologue and a row r read broadcast.
    TensorIr g;
    const NodeId x = input(g, "x", {c.rows, 3}, F64);
    const NodeId w = input(g, "w", {c.rows, 3}, F64);
    const NodeId s = input(g, "s", {}, F64);
    const NodeId r = input(g, "r", {3}, F64);
    const NodeId t =
        ok(g.tanh(ok(g.add(ok(g.mul(x, w)), ok(g.push_derived(ops::Broadcast{s}, {c.rows, 3}))))));
    NodeId root = ok(g.add(t, ok(g.mul(ok(g.push_derived(ops::Broadcast{r}, {c.rows, 3})), x))));
    if (c.dtype == F32) root = ok(g.cast(root, F32));
    const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes(), std::vector<NodeId>{root});
    ASSERT_EQ(plan.regions.size(), 1u);
    const FusedProgram& program = plan.regions[0].program;
    const std::size_t count = c.rows * 3;

    std::vector<double> frame = program.new_frame();
    std::vector<double> other_frame = program.new_frame();
    std::vector<std::size_t> cursors(program.inputs.size(), 0);
    FusedProgram::BoundTile bound;
    ValueTable values(g.node_count());
    std::vector<InputView> views(program.inputs.size());
    for (int run = 0; run < 6; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      // New storages at every run.
      std::vector<double> xs(count), ws(count);
      for (std::size_t i = 0; i < count; ++i) {
        xs[i] = std::sin(0.3 * static_cast<double>(i) + run);
        ws[i] = std::cos(0.7 * static_cast<double>(i) - run);
      }
      if (c.nan_pair && run % 2 == 1) xs[5] = ws[5] = kNaN;
      values[x] = test::f64({c.rows, 3}, xs);
      values[w] = test::f64({c.rows, 3}, ws);
      values[s] = test::f64({}, {0.25 * run - 0.5});
      values[r] = test::f64({3}, {-0.0, 1.5 - run, 0.125});
      for (std::size_t k = 0; k < views.size(); ++k) {
        views[k] = InputView::of(*values[program.inputs[k].node]);
        ASSERT_TRUE(program.check_input(k, views[k]).has_value());
      }
      std::vector<double> fresh_frame = program.new_frame();
      std::vector<std::size_t> fresh_cursors(program.inputs.size(), 0);
      // Every run of the frame binds once; run 3 goes to the other frame and back.
      std::vector<double>& used = run == 3 ? other_frame : frame;
      if (c.dtype == F64) {
        std::vector<double> want(count), got(count, 7.0);
        const bool want_ran = program.run_into(views, fresh_frame, fresh_cursors, std::span<double>(want));
        const bool got_ran = program.run_into(views, used, cursors, std::span<double>(got), bound);
        ASSERT_EQ(got_ran, want_ran);
        EXPECT_EQ(want_ran, !(c.nan_pair && run % 2 == 1));
        if (!want_ran) continue;
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(test::bits(got[i]), test::bits(want[i])) << i;
      } else {
        std::vector<float> want(count), got(count, 7.0f);
        ASSERT_TRUE(program.run_into(views, fresh_frame, fresh_cursors, std::span<float>(want)));
        ASSERT_TRUE(program.run_into(views, used, cursors, std::span<float>(got), bound));
        for (std::size_t i = 0; i < count; ++i)
          EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << i;
      }
    }
  }
}

// The bound runs of a chain of additions, subtractions, multiplications and divisions in
// every operand form, around a tanh, give the bits and the give-ups of `run_into` in a
// fresh frame on 16 elements (where a step may take its operand from the step just before
// it) and on other counts, with no prologue or with one (a scalar input), in both
// instruction-set variants. The runs meet NaN in one operand only (no give-up, although
// results are NaN), NaN in both operands of an addition or multiplication (a give-up),
// including a NaN scalar, and storages exchanged under views that stay where they are.
TEST(FusedProgramRunner, BoundTileArithmeticGivesTheBitsAndGiveUpsOfRunInto) {
  struct Case {
    const char* label;
    std::size_t count;
    bool scalar_input;  // the uniform of the first addition read by the prologue
  };
  const Case cases[] = {
      {"16 elements", 16, false},
      {"16 elements, a prologue", 16, true},
      {"20 elements", 20, false},
      {"13 elements", 13, false},
      {"13 elements, a prologue", 13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t n = c.count;
    TensorIr g;
    const NodeId x = input(g, "x", {n}, F64);
    const NodeId y = input(g, "y", {n}, F64);
    const NodeId z = input(g, "z", {n}, F64);
    const NodeId s = input(g, "s", {}, F64);
    const NodeId u = c.scalar_input ? ok(g.push_derived(ops::Broadcast{s}, {n})) : g.scalar_constant(0.5);
    const NodeId a = ok(g.mul(x, y));                         // lanes * lanes
    const NodeId b = ok(g.add(a, u));                         // the last result + a uniform
    const NodeId d = ok(g.sub(g.scalar_constant(2.0), b));    // a uniform - the last result
    const NodeId e = ok(g.div(d, x));                         // the last result / an input again
    const NodeId f = ok(g.mul(z, e));                         // an input read late * the last result
    const NodeId t = ok(g.tanh(f));                           // a lane loop
    const NodeId h = ok(g.add(t, z));                         // after a lane loop
    const NodeId i = ok(g.div(h, g.scalar_constant(3.0)));    // the last result / a uniform
    const NodeId j = ok(g.mul(g.scalar_constant(1.5), i));    // a uniform * the last result
    const NodeId k = ok(g.sub(y, j));                         // lanes - the last result
    const NodeId m = ok(g.div(k, k));                         // the last result on both sides
    const NodeId root = ok(g.mul(m, y));                      // into the result
    const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes(), std::vector<NodeId>{root});
    ASSERT_EQ(plan.regions.size(), 1u);
    std::vector<NodeId> members;
    for (NodeId id = 0; id <= root; ++id) {
      if (plan.role(id) != FusionRoleKind::Node) members.push_back(id);
    }
    const FusedProgram portable = translated(g, members).finish(Isa::Portable);
    for (const FusedProgram* program : {&plan.regions[0].program, &portable}) {
      SCOPED_TRACE(program == &portable ? "portable" : "best");
      std::vector<double> frame = program->new_frame();
      std::vector<std::size_t> cursors(program->inputs.size(), 0);
      FusedProgram::BoundTile bound;
      // The views stay where they are: each run puts new storages into the values they show.
      ValueTable values(g.node_count());
      for (const NodeId id : {x, y, z}) values[id] = test::f64({n}, std::vector<double>(n, 1.0));
      values[s] = test::f64({}, {0.25});
      std::vector<InputView> views(program->inputs.size());
      for (std::size_t k = 0; k < views.size(); ++k) views[k] = InputView::of(*values[program->inputs[k].node]);
      for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::vector<double> xs(n), ys(n), zs(n);
        for (std::size_t l = 0; l < n; ++l) {
          xs[l] = 0.5 + std::sin(0.3 * static_cast<double>(l) + run);
          ys[l] = std::cos(0.7 * static_cast<double>(l) - run);
          zs[l] = 0.25 * static_cast<double>(l) - run;
        }
        double scalar = 0.25 * run - 0.5;
        bool gives_up = false;
        if (run == 1) xs[n - 1] = kNaN;               // NaN results, one NaN operand each
        if (run == 2) xs[n / 2] = ys[n / 2] = kNaN;   // both operands of x * y
        if (run == 3) {                               // a NaN uniform and a NaN lane meet
          xs[3] = kNaN;
          scalar = kNaN;
          gives_up = c.scalar_input;
        }
        if (run == 2) gives_up = true;
        for (const auto& [id, elements] : {std::pair{x, &xs}, std::pair{y, &ys}, std::pair{z, &zs}}) {
          values[id]->storage = HostTensorStorage::of(*elements);
        }
        values[s]->storage = HostTensorStorage::of(std::vector<double>{scalar});
        for (std::size_t k = 0; k < views.size(); ++k) ASSERT_TRUE(program->check_input(k, views[k]).has_value());
        std::vector<double> fresh_frame = program->new_frame();
        std::vector<std::size_t> fresh_cursors(program->inputs.size(), 0);
        std::vector<double> want(n), got(n, 7.0);
        const bool want_ran = program->run_into(views, fresh_frame, fresh_cursors, std::span<double>(want));
        const bool got_ran = program->run_into(views, frame, cursors, std::span<double>(got), bound);
        EXPECT_EQ(want_ran, !gives_up);
        ASSERT_EQ(got_ran, want_ran);
        if (!want_ran) continue;
        for (std::size_t l = 0; l < n; ++l) EXPECT_EQ(test::bits(got[l]), test::bits(want[l])) << l;
      }
    }
  }
}

// One bound chunk loop of `run_steps`, run again and again, gives what a run bound afresh
// gives (the answer, every group handed out and its rows): runs of more steps than any run
// before (more of a group's iterations bound), of fewer, after a run that gave up on its
// first step, and in another frame, which binds the loop anew.
TEST(FusedProgramRunner, BoundStepRunsGiveTheBitsOfFreshOnes) {
  struct Group {
    std::size_t first;
    std::size_t count;
    std::vector<double> rows;  // count + 1 rows
  };
  using Groups = std::vector<Group>;
  const FusedProgram::StepsDone record = +[](void* context, std::size_t first, std::size_t count, const void* rows) {
    const double* values = static_cast<const double*>(rows);
    static_cast<Groups*>(context)->push_back(
        Group{first, count, std::vector<double>(values, values + (count + 1) * FusedProgram::kStepLanes)});
    return true;
  };
  for (const std::size_t n : {std::size_t{16}, std::size_t{13}}) {
    SCOPED_TRACE(std::to_string(n) + " elements");
    TensorIr g;
    const NodeId c = input(g, "c", {n}, F64);
    const NodeId w = input(g, "w", {n}, F64);
    const NodeId s = input(g, "s", {}, F64);
    const NodeId t = ok(g.tanh(ok(g.add(ok(g.mul(c, w)), ok(g.push_derived(ops::Broadcast{s}, {n}))))));
    const NodeId root = ok(g.add(ok(g.mul(t, g.scalar_constant(0.25))), ok(g.mul(c, g.scalar_constant(0.75)))));
    const CpuFusionPlan plan = CpuFusionPlan::build(g.nodes(), std::vector<NodeId>{root});
    ASSERT_EQ(plan.regions.size(), 1u);
    const FusedProgram& program = plan.regions[0].program;
    ASSERT_TRUE(program.runs_steps());
    std::vector<std::size_t> carry_slots;
    for (std::size_t k = 0; k < program.inputs.size(); ++k) {
      if (program.inputs[k].node == c) carry_slots.push_back(k);
    }
    ASSERT_EQ(carry_slots.size(), 1u);
    ValueTable values(g.node_count());
    values[c] = test::f64({n}, std::vector<double>(n, 0.0));
    values[w] = test::f64({n}, std::vector<double>(n, 0.0));
    values[s] = test::f64({}, {0.0});
    std::vector<InputView> views(program.inputs.size());
    for (std::size_t k = 0; k < views.size(); ++k) views[k] = InputView::of(*values[program.inputs[k].node]);
    std::vector<double> frame = program.new_frame();
    std::vector<double> other_frame = program.new_frame();
    FusedProgram::BoundSteps bound;
    struct Run {
      std::size_t steps;
      bool gives_up;
      bool other_frame;
    };
    const Run runs[] = {{5, false, false},  {40, false, false}, {3, false, false}, {40, true, false},
                        {70, false, false}, {1, false, false},  {33, false, true}, {9, false, false}};
    for (std::size_t r = 0; r < std::size(runs); ++r) {
      const Run& run = runs[r];
      SCOPED_TRACE("run " + std::to_string(r));
      std::vector<double> cs(n), ws(n);
      for (std::size_t l = 0; l < n; ++l) {
        cs[l] = std::sin(0.3 * static_cast<double>(l) + static_cast<double>(r));
        ws[l] = 0.9 + 0.01 * static_cast<double>(l) - 0.05 * static_cast<double>(r);
      }
      // NaN in both operands of c * w: the first step gives up.
      if (run.gives_up) cs[n / 2] = ws[n / 2] = kNaN;
      const HostTensorStorage initial = HostTensorStorage::of(cs);
      values[w]->storage = HostTensorStorage::of(ws);
      values[s]->storage = HostTensorStorage::of(std::vector<double>{0.125 * static_cast<double>(r) - 0.5});
      std::vector<double> fresh_frame = program.new_frame();
      Groups want, got;
      const bool want_ran =
          program.run_steps(views, carry_slots, initial, fresh_frame, run.steps, nullptr, nullptr, record, &want);
      const bool got_ran = program.run_steps(views, carry_slots, initial, run.other_frame ? other_frame : frame,
                                             run.steps, nullptr, nullptr, record, &got, bound);
      ASSERT_EQ(want_ran, !run.gives_up);
      ASSERT_EQ(got_ran, want_ran);
      if (!want_ran) continue;
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(got[k].first, want[k].first);
        ASSERT_EQ(got[k].count, want[k].count);
        for (std::size_t l = 0; l < want[k].rows.size(); ++l) {
          ASSERT_EQ(test::bits(got[k].rows[l]), test::bits(want[k].rows[l])) << "group " << k << ", value " << l;
        }
      }
    }
  }
}

}  // namespace fusion_program_test_local
}  // namespace morvex::fusion
