// The compiled steps of fused programs, run on hand-made frames in every operand form
// and every instruction-set variant the processor supports.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "host_test_values.hpp"
#include "scalar_reference.hpp"
#include "tensor_ir/fusion/step.hpp"

namespace morvex::fusion {
namespace fusion_step_test_local {

using test::kInf;
using test::kNaN;
using test::same_bits;

// The instruction-set variants every test loops over: the portable variant always, and AVX2 only
// when `simd::supported` reports it on this processor, so the same expectations are checked
// against both code paths where both exist.
std::vector<Isa> variants() {
  std::vector<Isa> out{Isa::Portable};
  if (simd::supported(Isa::Avx2)) out.push_back(Isa::Avx2);
  return out;
}

// Inside a test body `Run` names the test's own member function.
using StepRun = Run;

// Any variant other than Avx2 is labelled "portable" in failure messages.
const char* isa_name(Isa isa) { return isa == Isa::Avx2 ? "avx2" : "portable"; }

// A frame of 3 uniform slots followed by 4 registers; registers 0..2 hold operands,
// register 3 receives results.
struct Frame {
  // The first three frame slots are the uniform slots. Register r starts at kUniforms + kTileLanes
  // * r, so register 3, where results land, starts at 3 + 3 * kTileLanes.
  static constexpr std::size_t kUniforms = 3;
  // Every slot starts at -777.0, so a lane the step did not write still shows that value. `run`
  // relies on this to check that nothing is written past the tile.
  std::vector<double> slots = std::vector<double>(kUniforms + 4 * kTileLanes, -777.0);
  double* reg(std::size_t r) { return slots.data() + kUniforms + kTileLanes * r; }
};

// An operand: one value (uniform) or lanes (a register).
struct Operand {
  // When true, only values[0] is used, and it is placed in a uniform slot. Otherwise every value
  // is copied into consecutive lanes of a register.
  bool uniform;
  std::vector<double> values;
};
Operand U(double v) { return {true, {v}}; }
Operand L(std::vector<double> v) { return {false, std::move(v)}; }

// The lanes the step wrote to register 3, and whether the run raised its fallback flag.
struct Outcome {
  std::vector<double> lanes;
  bool fallback;
};

// Operand i goes to uniform slot i or to register i, so the Source returned carries the same index
// in either form. A lane operand must have no more values than kTileLanes, or the copy runs into
// the next register.
Source place(const Operand& operand, std::size_t i, Frame& frame) {
  if (operand.uniform) {
    frame.slots[i] = operand.values[0];
    return Source::uniform(i);
  }
  std::copy(operand.values.begin(), operand.values.end(), frame.reg(i));
  return Source::reg(i);
}

// Runs one instruction over `len` lanes with operand i placed as uniform i or register
// i, and returns the lanes it wrote to register 3.
template <class MakeInstruction>
Outcome run(const std::vector<Operand>& operands, std::size_t len, Isa isa, MakeInstruction make) {
  // A fresh frame on each call, so leftovers from an earlier run can never satisfy an expectation.
  Frame frame;
  std::vector<Source> sources;
  for (std::size_t i = 0; i < operands.size(); ++i) sources.push_back(place(operands[i], i, frame));
  // Compiled with no input slots and three uniforms, matching the Frame layout, for the requested
  // variant.
  const Step step = Step::compile(make(sources), {}, Frame::kUniforms, isa);
  StepRun run;
  run.frame = frame.slots.data();
  run.frame_len = frame.slots.size();
  run.offset = 0;
  // offset is 0 and only `len` lanes are processed. The check below reads lane `len`, which must
  // still hold the sentinel.
  run.len = len;
  step(run);
  const double* out = frame.reg(3);
  // Lanes beyond the tile are untouched.
  EXPECT_EQ(out[len], -777.0);
  // The fallback flag is read after the step has run, since the step is what sets it.
  return {std::vector<double>(out, out + len), run.fallback};
}

// s[0] is the left operand and s[1] the right, so cases such as atan2 and fmod can check operand
// order.
Outcome run_binary(scalar::BinaryOp op, TensorDType dtype, const Operand& a, const Operand& b, std::size_t len, Isa isa) {
  return run({a, b}, len, isa, [&](const std::vector<Source>& s) -> Instruction {
    return instr::Binary{Target::reg(3), s[0], s[1], op, dtype};
  });
}

// The single operand is s[0]; `dtype` chooses the result rounding, for example float32 or bool.
Outcome run_unary(scalar::UnaryOp op, TensorDType dtype, const Operand& x, std::size_t len, Isa isa) {
  return run({x}, len, isa, [&](const std::vector<Source>& s) -> Instruction {
    return instr::Unary{Target::reg(3), s[0], op, dtype};
  });
}

struct BinaryCase {
  const char* name;
  scalar::BinaryOp op;
  TensorDType dtype;
  double a, b, expected;
};

// Each case is run in all four uniform and lane combinations of its two operands, on each variant.
TEST(FusedSteps, BinaryOperationsInEveryForm) {
  using C = TensorComparison;
  // Widening 0.1f and 0.2f exactly, adding them in float64 and rounding once to float32 gives
  // 0.30000001192092896. That is the first case's expectation.
  const double f01 = static_cast<double>(0.1f), f02 = static_cast<double>(0.2f);
  // Bool results map any nonzero value, including infinity and NaN, to 1, and both zeros to 0. So
  // 0 - 1 = -1 gives 1, 1 / 0 gives 1, 0 / 0 gives 1, and -0 * 1 = -0 gives 0. Every NaN
  // comparison is false except not_equal.
  const BinaryCase cases[] = {
      {"f32 sum rounds like float32 addition", scalar::binary::Add{}, TensorDType::F32, f01, f02, 0.30000001192092896},
      {"f32 beyond range is infinity", scalar::binary::Add{}, TensorDType::F32, 3e38, 3e38, kInf},
      {"f32 product beyond range", scalar::binary::Mul{}, TensorDType::F32, -1e30, 1e30, -kInf},
      {"f32 NaN stays NaN", scalar::binary::Sub{}, TensorDType::F32, kNaN, 1.0, kNaN},
      {"f64 exact", scalar::binary::Div{}, TensorDType::F64, 1.0, 3.0, 1.0 / 3.0},
      {"bool 1 - 1", scalar::binary::Sub{}, TensorDType::Bool, 1.0, 1.0, 0.0},
      {"bool 0 - 1", scalar::binary::Sub{}, TensorDType::Bool, 0.0, 1.0, 1.0},
      {"bool 1 / 0", scalar::binary::Div{}, TensorDType::Bool, 1.0, 0.0, 1.0},
      {"bool 0 / 0 is NaN, which is true", scalar::binary::Div{}, TensorDType::Bool, 0.0, 0.0, 1.0},
      {"bool -0 * 1", scalar::binary::Mul{}, TensorDType::Bool, -0.0, 1.0, 0.0},
      {"greater", scalar::binary::Greater{}, TensorDType::F32, 2.0, 1.0, 1.0},
      {"greater with NaN", scalar::binary::Greater{}, TensorDType::F64, kNaN, 1.0, 0.0},
      {"compare greater NaN", scalar::binary::Compare{C::Greater}, TensorDType::Bool, 1.0, kNaN, 0.0},
      {"compare greater_equal NaN", scalar::binary::Compare{C::GreaterEqual}, TensorDType::Bool, kNaN, kNaN, 0.0},
      {"compare less NaN", scalar::binary::Compare{C::Less}, TensorDType::Bool, kNaN, 1.0, 0.0},
      {"compare less_equal NaN", scalar::binary::Compare{C::LessEqual}, TensorDType::Bool, 1.0, kNaN, 0.0},
      {"compare equal NaN", scalar::binary::Compare{C::Equal}, TensorDType::Bool, kNaN, kNaN, 0.0},
      {"compare not_equal NaN", scalar::binary::Compare{C::NotEqual}, TensorDType::Bool, kNaN, kNaN, 1.0},
      {"compare equal zeros", scalar::binary::Compare{C::Equal}, TensorDType::Bool, -0.0, 0.0, 1.0},
      {"compare less_equal", scalar::binary::Compare{C::LessEqual}, TensorDType::Bool, 2.0, 2.0, 1.0},
      {"compare less", scalar::binary::Compare{C::Less}, TensorDType::Bool, 2.0, 2.0, 0.0},
      {"compare greater_equal", scalar::binary::Compare{C::GreaterEqual}, TensorDType::Bool, -kInf, kInf, 0.0},
      {"pow", scalar::binary::Math{BinaryMathKind::Pow}, TensorDType::F64, 2.0, 10.0, 1024.0},
      {"atan2 keeps the operand order", scalar::binary::Math{BinaryMathKind::Atan2}, TensorDType::F64, 1.0, 0.0,
       std::atan2(1.0, 0.0)},
      {"fmod has the sign of lhs", scalar::binary::Math{BinaryMathKind::Fmod}, TensorDType::F64, -7.0, 3.0, -1.0},
      {"pow rounded to f32", scalar::binary::Math{BinaryMathKind::Pow}, TensorDType::F32, 10.0, 0.5,
       static_cast<double>(ref::to_f32(std::pow(10.0, 0.5)))},
  };
  for (const Isa isa : variants()) {
    for (const BinaryCase& c : cases) {
      for (const bool ua : {true, false}) {
        for (const bool ub : {true, false}) {
          // A lane operand repeats the value in 5 lanes, so every lane should come out equal to
          // the one expected value.
          const Operand a = ua ? U(c.a) : L(std::vector<double>(5, c.a));
          const Operand b = ub ? U(c.b) : L(std::vector<double>(5, c.b));
          const Outcome out = run_binary(c.op, c.dtype, a, b, 5, isa);
          for (const double lane : out.lanes) {
            // same_bits is used rather than ==, under which a NaN expectation could never match.
            EXPECT_TRUE(same_bits(lane, c.expected))
                << c.name << " (" << isa_name(isa) << ", forms " << ua << ub << "): got " << lane;
          }
          // No case in the table puts NaN in both operands of an addition or multiplication, so
          // the fallback flag must stay clear.
          EXPECT_FALSE(out.fallback) << c.name;
        }
      }
    }
  }
}

TEST(FusedSteps, TileOperandsAreReadLaneByLane) {
  for (const Isa isa : variants()) {
    // Each lane minus the uniform: 1 - 10, 2 - 10 and 3 - 10 give -9, -8 and -7.
    const Outcome sub = run_binary(scalar::binary::Sub{}, TensorDType::F64, L({1, 2, 3}), U(10), 3, isa);
    EXPECT_EQ(sub.lanes, (std::vector<double>{-9, -8, -7}));
    // The uniform divided by each lane: 12 / 1, 12 / 2 and 12 / 3 give 12, 6 and 4.
    const Outcome div = run_binary(scalar::binary::Div{}, TensorDType::F64, U(12), L({1, 2, 3}), 3, isa);
    EXPECT_EQ(div.lanes, (std::vector<double>{12, 6, 4}));
    // Lane by lane: 1 < 2 is true, 5 < 5 is false, NaN < 1 is false and 2 < 1 is false.
    const Outcome less = run_binary(scalar::binary::Compare{TensorComparison::Less}, TensorDType::Bool,
                                    L({1, 5, kNaN, 2}), L({2, 5, 1, 1}), 4, isa);
    EXPECT_EQ(less.lanes, (std::vector<double>{1, 0, 0, 0}));
  }
}

// Fallback is expected only for Add and Mul, and only when some lane has NaN in both operands. A
// NaN uniform counts for every lane. NaN in different lanes, or in one operand only, must not set
// it, and Sub, Div, comparisons and math never do.
TEST(FusedSteps, NanWatchOfAdditionAndMultiplication) {
  struct WatchCase {
    const char* name;
    scalar::BinaryOp op;
    TensorDType dtype;
    Operand a, b;
    bool fallback;
  };
  const WatchCase cases[] = {
      {"add, one lane NaN in both", scalar::binary::Add{}, TensorDType::F64, L({1, kNaN, 3}), L({1, kNaN, 3}), true},
      {"mul, one lane NaN in both", scalar::binary::Mul{}, TensorDType::F32, L({1, kNaN, 3}), L({1, kNaN, 3}), true},
      {"add, NaN in different lanes", scalar::binary::Add{}, TensorDType::F64, L({kNaN, 1, 3}), L({1, kNaN, 3}), false},
      {"add, NaN in one operand", scalar::binary::Add{}, TensorDType::F64, L({kNaN, kNaN, 3}), L({1, 2, 3}), false},
      {"sub never watches", scalar::binary::Sub{}, TensorDType::F64, L({1, kNaN, 3}), L({1, kNaN, 3}), false},
      {"div never watches", scalar::binary::Div{}, TensorDType::F64, L({kNaN}), L({kNaN}), false},
      {"comparisons never watch", scalar::binary::Compare{TensorComparison::NotEqual}, TensorDType::Bool, L({kNaN}),
       L({kNaN}), false},
      {"math never watches", scalar::binary::Math{BinaryMathKind::Pow}, TensorDType::F64, L({kNaN}), L({kNaN}), false},
      {"NaN uniform and a NaN lane", scalar::binary::Add{}, TensorDType::F64, U(kNaN), L({1, 2, kNaN}), true},
      {"lanes and a NaN uniform", scalar::binary::Mul{}, TensorDType::F64, L({kNaN, 2}), U(kNaN), true},
      {"NaN uniform, lanes without NaN", scalar::binary::Add{}, TensorDType::F64, U(kNaN), L({1, 2}), false},
      {"two NaN uniforms", scalar::binary::Mul{}, TensorDType::F32, U(kNaN), U(kNaN), true},
      {"bool result still watches", scalar::binary::Add{}, TensorDType::Bool, U(kNaN), L({1, kNaN}), true},
      {"bool result, no pair", scalar::binary::Mul{}, TensorDType::Bool, L({kNaN, 1}), L({1, kNaN}), false},
  };
  for (const Isa isa : variants()) {
    for (const WatchCase& c : cases) {
      // The tile length is the larger operand count, and a uniform counts as 1. Two uniforms
      // therefore run a single lane.
      const std::size_t len = std::max(c.a.values.size(), c.b.values.size());
      EXPECT_EQ(run_binary(c.op, c.dtype, c.a, c.b, len, isa).fallback, c.fallback)
          << c.name << " (" << isa_name(isa) << ")";
    }
  }
}

struct UnaryCase {
  const char* name;
  scalar::UnaryOp op;
  TensorDType dtype;
  double x, expected;
};

TEST(FusedSteps, UnaryOperationsInEveryForm) {
  // One exact NaN bit pattern, compared bit for bit, so the derivative below zero must produce
  // that NaN and not just any NaN.
  const double default_nan = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'0000});
  // SqrtDerivative{n} is the nth derivative of the square root: n = 1 at 4 gives 1 / (2 * 2) =
  // 0.25, and n = 3 gives 0.5 * -0.5 * -1.5 * 4^-2.5. Powi{2} of 1e20 in float32 gives 1e40, past
  // the float range, hence infinity.
  const UnaryCase cases[] = {
      {"sqrt derivative 1 at 4", scalar::unary::SqrtDerivative{1}, TensorDType::F64, 4.0, 0.25},
      {"sqrt derivative 1 at 0", scalar::unary::SqrtDerivative{1}, TensorDType::F64, 0.0, 0.0},
      {"sqrt derivative at -0 is +0", scalar::unary::SqrtDerivative{2}, TensorDType::F64, -0.0, 0.0},
      {"sqrt derivative below zero", scalar::unary::SqrtDerivative{1}, TensorDType::F64, -1.0, default_nan},
      {"sqrt derivative 0 is the root", scalar::unary::SqrtDerivative{0}, TensorDType::F64, 4.0, 2.0},
      {"sqrt derivative 3", scalar::unary::SqrtDerivative{3}, TensorDType::F64, 4.0, 0.5 * -0.5 * -1.5 * std::pow(4.0, -2.5)},
      {"sqrt of +inf", scalar::unary::SqrtDerivative{0}, TensorDType::F64, kInf, kInf},
      {"powi 0 of NaN", scalar::unary::Powi{0}, TensorDType::F64, kNaN, 1.0},
      {"powi 0 of inf", scalar::unary::Powi{0}, TensorDType::F64, kInf, 1.0},
      {"powi 3 of 2", scalar::unary::Powi{3}, TensorDType::F64, 2.0, 8.0},
      {"powi rounded to f32", scalar::unary::Powi{2}, TensorDType::F32, 1e20, kInf},
      {"cast to f32", scalar::unary::Cast{}, TensorDType::F32, 0.1, static_cast<double>(0.1f)},
      {"cast NaN to bool", scalar::unary::Cast{}, TensorDType::Bool, kNaN, 1.0},
      {"cast -0 to bool", scalar::unary::Cast{}, TensorDType::Bool, -0.0, 0.0},
      {"exp", scalar::unary::Math{UnaryMathKind::Exp}, TensorDType::F64, 1.0, std::exp(1.0)},
      {"round halves to even", scalar::unary::Math{UnaryMathKind::Round}, TensorDType::F64, 2.5, 2.0},
      {"round -0.5", scalar::unary::Math{UnaryMathKind::Round}, TensorDType::F64, -0.5, -0.0},
      {"log1p rounded to f32", scalar::unary::Math{UnaryMathKind::Log1p}, TensorDType::F32, 1e-3,
       static_cast<double>(ref::to_f32(std::log1p(1e-3)))},
  };
  for (const Isa isa : variants()) {
    for (const UnaryCase& c : cases) {
      for (const bool uniform : {true, false}) {
        // Each case runs once with a uniform operand and once with the value in 4 lanes.
        const Operand x = uniform ? U(c.x) : L(std::vector<double>(4, c.x));
        const Outcome out = run_unary(c.op, c.dtype, x, 4, isa);
        for (const double lane : out.lanes) {
          EXPECT_TRUE(same_bits(lane, c.expected)) << c.name << " (" << isa_name(isa) << "): got " << lane;
        }
      }
    }
  }
}

TEST(FusedSteps, Float32RoundingOfNanKeepsSignAndPayloadAndQuiets) {
  // Quiet and signalling payloads, both signs.
  const std::uint64_t patterns[] = {0x7ff8'0000'0000'0000, 0xfff8'0000'0000'0001, 0x7ff0'0000'0000'0001,
                                    0x7ff4'5678'9abc'def0, 0xfff0'2000'0000'0000, 0x7fff'ffff'ffff'ffff};
  for (const Isa isa : variants()) {
    for (const std::uint64_t bits : patterns) {
      // Each pattern is checked against the reference float32 rounding `ref::to_f32`, bit for bit.
      const double x = std::bit_cast<double>(bits);
      const double expected = static_cast<double>(ref::to_f32(x));
      // Lane 1 holds an ordinary 1.0 beside the NaN; only lane 0 is checked.
      const Outcome out = run_unary(scalar::unary::Cast{}, TensorDType::F32, L({x, 1.0}), 2, isa);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(out.lanes[0]), std::bit_cast<std::uint64_t>(expected))
          << std::hex << bits << " (" << isa_name(isa) << ")";
      // Besides matching the reference bits, the result must still be a NaN.
      EXPECT_TRUE(std::isnan(out.lanes[0]));
    }
  }
}

TEST(FusedSteps, SelectInEveryForm) {
  // Conditions -0.0, NaN, 1, 0 pick on_false, on_true, on_true, on_false.
  const std::vector<double> conditions{-0.0, kNaN, 1.0, 0.0};
  const std::vector<double> trues{10, 11, 12, 13}, falses{20, 21, 22, 23};
  for (const Isa isa : variants()) {
    // Bit 0 of `form` makes the condition uniform, bit 1 on_true and bit 2 on_false, which covers
    // all 8 combinations.
    for (int form = 0; form < 8; ++form) {
      const bool uc = form & 1, ut = form & 2, uf = form & 4;
      // A uniform operand takes this lane's value and repeats it in every lane. So only the
      // checked lane is meaningful, and its expectation does not depend on the form.
      for (std::size_t lane = 0; lane < 4; ++lane) {
        const Operand c = uc ? U(conditions[lane]) : L(conditions);
        const Operand t = ut ? U(trues[lane]) : L(trues);
        const Operand f = uf ? U(falses[lane]) : L(falses);
        const Outcome out = run({c, t, f}, 4, isa, [](const std::vector<Source>& s) -> Instruction {
          return instr::Select{Target::reg(3), s[0], s[1], s[2]};
        });
        // Only lane 1 (NaN) and lane 2 (1.0) are true conditions; -0.0 and 0.0 are false.
        const bool picks_true = lane == 1 || lane == 2;
        const double expected = picks_true ? trues[lane] : falses[lane];
        EXPECT_EQ(out.lanes[lane], expected) << "form " << form << " lane " << lane << " (" << isa_name(isa) << ")";
      }
    }
  }
}

// ---- float32 lanes ---------------------------------------------------------------------

// Runs `instruction` over `len` lanes with float32 registers 0..2 holding `lanes32` and
// float64 uniform slots 0..2 holding `uniforms`, and returns float32 register 3.
std::vector<float> run32(const Instruction& instruction, const std::vector<std::vector<float>>& lanes32,
                         const std::vector<double>& uniforms, std::size_t len, Isa isa, bool* fallback = nullptr) {
  // Four float32 registers carrying the same -777 sentinel, checked past the tile below.
  std::vector<float> frame32(4 * kTileLanes, -777.0f);
  std::vector<double> frame(uniforms.begin(), uniforms.end());
  // Exactly three float64 uniform slots, padded with zeros when fewer uniforms are given.
  frame.resize(3);
  // Each lanes32 entry fills the start of float32 register r; an empty entry leaves that register
  // at the sentinel.
  for (std::size_t r = 0; r < lanes32.size(); ++r) std::copy(lanes32[r].begin(), lanes32[r].end(), &frame32[kTileLanes * r]);
  // Three uniforms, matching the resized float64 frame.
  const Step step = Step::compile(instruction, {}, 3, isa);
  StepRun run;
  run.frame = frame.data();
  run.frame_len = frame.size();
  run.frame32 = frame32.data();
  run.frame32_len = frame32.size();
  run.len = len;
  step(run);
  // The flag is copied out only when the caller asked for it.
  if (fallback != nullptr) *fallback = run.fallback;
  // Float32 register 3 holds the results.
  const float* out = &frame32[3 * kTileLanes];
  EXPECT_EQ(out[len], -777.0f) << "lanes beyond the tile are untouched";
  return std::vector<float>(out, out + len);
}

std::uint32_t f32_bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Each float32 result must equal the float64 result on the widened operands, rounded to float32
// once. The lanes cover overflow, -0, a denormal, NaN payloads and a signalling NaN.
TEST(FusedSteps, Float32ArithmeticGivesTheFloat64ResultRoundedOnce) {
  const float nan_a = std::bit_cast<float>(0x7fc0'1234u), snan = std::bit_cast<float>(0xff80'0abcu);
  const float tiny = std::numeric_limits<float>::denorm_min();
  const std::vector<float> a{0.1f, -0.0f, 3e38f, tiny, nan_a, 1.0f, snan, -2.5f};
  const std::vector<float> b{0.2f, 0.0f, 3e38f, 0.5f, 1.0f, snan, 7.0f, -0.0f};
  const scalar::BinaryOp ops[] = {scalar::binary::Add{}, scalar::binary::Sub{}, scalar::binary::Mul{},
                                  scalar::binary::Div{}, scalar::binary::Compare{TensorComparison::LessEqual}};
  for (const Isa isa : variants()) {
    for (const scalar::BinaryOp& op : ops) {
      // The comparison yields bools, and the arithmetic yields float32.
      const TensorDType dtype =
          std::holds_alternative<scalar::binary::Compare>(op) ? TensorDType::Bool : TensorDType::F32;
      // Lanes and lanes, lanes and a uniform (b's first value as the float64 slot).
      for (const bool uniform : {false, true}) {
        // The uniform form reads b[0] from float64 slot 0 instead of register 1.
        const Source rhs = uniform ? Source::uniform(0) : Source::reg(1, LaneType::F32);
        const instr::Binary in32{Target::reg(3, LaneType::F32), Source::reg(0, LaneType::F32), rhs, op, dtype, true};
        const std::vector<float> got = run32(in32, {a, b}, {static_cast<double>(b[0])}, a.size(), isa);
        for (std::size_t j = 0; j < a.size(); ++j) {
          // Each want is computed with the host float64 reference. Bool results are 0 or 1 and are
          // converted directly; other results go through round_to_f32.
          const double y = static_cast<double>(uniform ? b[0] : b[j]);
          const double wide = scalar::apply(scalar::kHostF64, op, static_cast<double>(a[j]), y);
          const float want = dtype == TensorDType::Bool ? static_cast<float>(wide) : round_to_f32(wide);
          EXPECT_EQ(f32_bits(got[j]), f32_bits(want)) << "lane " << j << (uniform ? " uniform" : "") << " ("
                                                        << isa_name(isa) << ")";
        }
      }
    }
    // The NaN watch of float32 additions: NaN in both operands of a lane.
    bool fallback = false;
    // Lane 1 has a NaN in both operands, a quiet one and a signalling one, so the watch must raise
    // fallback.
    run32(instr::Binary{Target::reg(3, LaneType::F32), Source::reg(0, LaneType::F32), Source::reg(1, LaneType::F32),
                        scalar::binary::Add{}, TensorDType::F32, true},
          {{1.0f, nan_a}, {2.0f, snan}}, {}, 2, isa, &fallback);
    EXPECT_TRUE(fallback);
  }
}

TEST(FusedSteps, Float32CopiesQuietSignallingNaNs) {
  // As a float32 read through float64 would: the quiet bit set, sign and payload kept.
  const float snan = std::bit_cast<float>(0xff80'0abcu), quiet = std::bit_cast<float>(0xffc0'0abcu);
  for (const Isa isa : variants()) {
    // A selection between float32 lanes, with a float32 and with a float64 condition.
    const std::vector<float> got = run32(instr::Select{Target::reg(3, LaneType::F32), Source::reg(0, LaneType::F32),
                                                       Source::reg(1, LaneType::F32), Source::uniform(0)},
                                         {{1.0f, 0.0f, -0.0f}, {snan, snan, snan}}, {2.5}, 3, isa);
    EXPECT_EQ(f32_bits(got[0]), f32_bits(quiet));
    EXPECT_EQ(got[1], 2.5f);
    EXPECT_EQ(got[2], 2.5f);
    // Register 0 is left empty. The uniform condition 1e-300 is nonzero in float64 but would
    // underflow to zero in float32, so picking on_true shows that it was tested in float64.
    const std::vector<float> by_uniform = run32(instr::Select{Target::reg(3, LaneType::F32), Source::uniform(0),
                                                              Source::reg(1, LaneType::F32), Source::uniform(1)},
                                                {{}, {snan}}, {1e-300, 0.0}, 1, isa);
    EXPECT_EQ(f32_bits(by_uniform[0]), f32_bits(quiet)) << "a float64 condition is tested in float64";
    // A float32 input loaded into float32 lanes (broadcast), and read in place by a cast.
    const DynamicTensor input = test::f32({2}, {snan, -0.0f});
    // A two-element input broadcast over a {2, 2} output with stride {1}: output lanes 0..3 read
    // elements 0, 1, 0 and 1.
    const std::vector<InputSlot> slots{InputSlot{0, {2}, TensorDType::F32, Access{Access::Kind::Broadcast, {1}}}};
    // Loads straight into float32 register 3, with no uniforms.
    const Step load = Step::compile(instr::Load{Target::reg(3, LaneType::F32), 0}, slots, 0, isa);
    std::vector<float> frame32(4 * kTileLanes);
    const InputView view = InputView::of(input);
    // One cursor per input, starting at element 0.
    std::vector<std::size_t> cursors(1, 0);
    const Shape out_shape{2, 2};
    StepRun run;
    run.inputs = std::span<const InputView>(&view, 1);
    run.cursors = cursors;
    run.shape = out_shape;
    run.frame32 = frame32.data();
    run.frame32_len = frame32.size();
    run.len = 4;
    load(run);
    // Lanes 0 and 2 read the signalling NaN and must hold it quieted; lane 1 keeps -0.0 exactly.
    EXPECT_EQ(f32_bits(frame32[3 * kTileLanes]), f32_bits(quiet));
    EXPECT_EQ(f32_bits(frame32[3 * kTileLanes + 1]), f32_bits(-0.0f));
    EXPECT_EQ(f32_bits(frame32[3 * kTileLanes + 2]), f32_bits(quiet));
  }
}

// ---- loads ---------------------------------------------------------------------------

// Loads input slot 0 (a value of `input_shape` holding 0, 1, 2, ...) into register 0 for
// an output of `out_shape`, tile by tile, and returns every lane in output order.
std::vector<double> load_all(const Shape& input_shape, const Shape& out_shape, std::size_t tile, Isa isa) {
  // Element i holds i, so each loaded lane shows the flat source index it was read from.
  std::vector<double> data(test::count_of(input_shape));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<double>(i);
  const DynamicTensor value = test::f64(input_shape, data);
  const std::size_t count = test::count_of(out_shape);
  Access access;
  // A one-element input, or one with as many elements as the output, keeps the default Access. Any
  // other input is broadcast through its contiguous strides.
  if (data.size() != 1 && data.size() != count) {
    access = Access{Access::Kind::Broadcast, contiguous_strides(input_shape)};
  }
  const std::vector<InputSlot> slots{InputSlot{0, input_shape, TensorDType::F64, access}};
  const Step step = Step::compile(instr::Load{Target::reg(0), 0}, slots, 0, isa);
  // No uniforms, so register 0 starts at frame[0]; one register is all the load writes.
  std::vector<double> frame(kTileLanes);
  const InputView view = InputView::of(value);
  // The cursor vector lives across the whole loop, so each tile continues where the previous one
  // stopped.
  std::vector<std::size_t> cursors(1, 0);
  StepRun run;
  run.inputs = std::span<const InputView>(&view, 1);
  run.cursors = cursors;
  run.shape = out_shape;
  run.frame = frame.data();
  run.frame_len = frame.size();
  std::vector<double> lanes;
  // Tiles of `tile` lanes at increasing offsets; the last tile takes what remains, for example 420
  // lanes in tiles of 37 end with a tile of 13.
  for (std::size_t start = 0; start < count; start += tile) {
    run.offset = start;
    run.len = std::min(tile, count - start);
    step(run);
    lanes.insert(lanes.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(run.len));
  }
  return lanes;
}

TEST(FusedSteps, BroadcastLoadsWalkTheInputLikeAnOdometer) {
  for (const Isa isa : variants()) {
    // A {3} input over {2, 3} repeats the row: 0, 1, 2 twice.
    EXPECT_EQ(load_all({3}, {2, 3}, 256, isa), (std::vector<double>{0, 1, 2, 0, 1, 2}));
    // A {2, 1} input over {2, 3} repeats each element 3 times.
    EXPECT_EQ(load_all({2, 1}, {2, 3}, 256, isa), (std::vector<double>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(load_all({1, 3}, {2, 3}, 256, isa), (std::vector<double>{0, 1, 2, 0, 1, 2}));
    // Output [i][j][k] reads input [i][0][k] = 3i + k. Tiles of 5 split rows, so the cursor must
    // resume mid-row.
    EXPECT_EQ(load_all({2, 1, 3}, {2, 2, 3}, 5, isa), (std::vector<double>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
    // Output [i][j][k] reads input [j][0] = j, so each element appears twice per row, and the
    // pattern restarts for i = 1.
    EXPECT_EQ(load_all({3, 1}, {2, 3, 2}, 4, isa), (std::vector<double>{0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2}));
    // Rows of 3 over tiles of 256: the first tile ends inside a row and the cursor
    // continues there.
    const std::vector<double> rows = load_all({3}, {100, 3}, 256, isa);
    ASSERT_EQ(rows.size(), 300u);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], static_cast<double>(i % 3)) << i;
    // Every reference element against a brute-force index, with odd tile lengths.
    const Shape input{4, 1, 5}, output{3, 4, 7, 5};
    const std::vector<double> lanes = load_all(input, output, 37, isa);
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      // test::broadcast_source maps each unravelled output index to the input's flat index, and
      // that index equals the stored value.
      EXPECT_EQ(lanes[i], static_cast<double>(test::broadcast_source(test::unravel(i, output), input))) << i;
    }
  }
}

TEST(FusedSteps, LoadsWidenStoredElements) {
  // Float32 elements widen exactly: 0.1f keeps its float32 value, -0 keeps its sign and infinity
  // stays infinite.
  const DynamicTensor f32 = test::f32({3}, {0.1f, -0.0f, std::numeric_limits<float>::infinity()});
  // The stored bool 2 must load as 1.0, like 1.
  const DynamicTensor bools = test::bools({3}, {0, 1, 2});
  const DynamicTensor scalar_bool = test::bools({}, {7});
  for (const Isa isa : variants()) {
    for (const auto& [value, expected] :
         {std::pair{&f32, std::vector<double>{static_cast<double>(0.1f), -0.0, kInf}},
          std::pair{&bools, std::vector<double>{0.0, 1.0, 1.0}}}) {
      const std::vector<InputSlot> slots{InputSlot{0, {3}, value->dtype, Access{}}};
      // One uniform slot, so register 0 begins at frame[1]; the checks below read from there.
      const Step step = Step::compile(instr::Load{Target::reg(0), 0}, slots, 1, isa);
      std::vector<double> frame(1 + kTileLanes);
      const InputView view = InputView::of(*value);
      StepRun run;
      run.inputs = std::span<const InputView>(&view, 1);
      run.shape = value->shape;
      run.frame = frame.data();
      run.frame_len = frame.size();
      run.offset = 0;
      run.len = 3;
      step(run);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(frame[1 + i], expected[i])) << i;
    }
    // A one-element input into a uniform slot.
    const std::vector<InputSlot> slots{InputSlot{0, {}, TensorDType::Bool, Access{}}};
    // A shape-{} bool input loaded into uniform slot 1 of 2.
    const Step step = Step::compile(instr::Load{Target::uniform(1), 0}, slots, 2, isa);
    std::vector<double> frame(2, 5.0);
    const InputView view = InputView::of(scalar_bool);
    StepRun run;
    run.inputs = std::span<const InputView>(&view, 1);
    run.frame = frame.data();
    run.frame_len = frame.size();
    run.len = 1;
    step(run);
    // Slot 0 keeps its 5.0, and the stored 7 arrives in slot 1 as 1.0.
    EXPECT_EQ(frame, (std::vector<double>{5.0, 1.0}));
  }
}

TEST(FusedSteps, BrokenInvariantsAreInternalErrors) {
  // A tile written past the frame.
  const Step add = Step::compile(instr::Binary{Target::reg(1), Source::uniform(0), Source::uniform(0),
                                               scalar::binary::Add{}, TensorDType::F64},
                                 {}, 1);
  std::vector<double> frame(1 + kTileLanes, 0.0);
  StepRun run;
  run.frame = frame.data();
  run.frame_len = frame.size();
  run.len = 4;
  EXPECT_THROW(add(run), InternalError);
  // An in-place input that is not float64, and one the runner did not resolve.
  const Step read = Step::compile(instr::Unary{Target::reg(0), Source::input(0), scalar::unary::Cast{}, TensorDType::F64},
                                  {}, 0);
  const DynamicTensor f32 = test::f32({4}, {1, 2, 3, 4});
  const InputView view = InputView::of(f32);
  run.inputs = std::span<const InputView>(&view, 1);
  // The view holds float32 elements, which an in-place read refuses.
  EXPECT_THROW(read(run), InternalError);
  run.inputs = {};
  // With no inputs at all, input 0 is unresolved and must also throw.
  EXPECT_THROW(read(run), InternalError);
}

}  // namespace fusion_step_test_local
}  // namespace morvex::fusion
