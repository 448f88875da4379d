// Every evaluator of the element-wise operations against the scalar functions of
// elementwise/scalar.hpp, bit for bit: the host operations, `evaluate`, the in-place shortcuts,
// constant folding of scalar and of tensor constants, the fused steps, and the eager
// kernels with their lane loops, over edge
// operands (signed zeros, infinities, NaNs of several signs and payloads, signalling
// NaNs, subnormals, large values and float32 rounding ties) in float32 and float64. The
// one allowed difference: a fused addition or multiplication declines (raises its NaN
// watch) on lanes whose operands are both NaN, and the evaluator then computes without
// fusion. Then the NaN rule of addition and multiplication on each evaluator with hand-made
// bits, and the float32 host arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/eager/eager_kernel.hpp"
#include "tensor_ir/eager/lanes.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tensor_ir/eval/operations.hpp"
#include "tensor_ir/fusion/step.hpp"
#include "tensor_ir/graph/op_scalar.hpp"
#include "tensor_ir/graph/op_traits.hpp"

namespace morvex {
namespace scalar_semantics_test_local {

using scalar::kHostF64;
constexpr TensorDType F32 = TensorDType::F32;
constexpr TensorDType F64 = TensorDType::F64;
constexpr TensorDType Bool = TensorDType::Bool;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
double f64_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
float f32_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// ---- operands -------------------------------------------------------------------------

const std::vector<double>& edge_values() {
  static const std::vector<double> values = {
      0.0, -0.0, 1.0, -1.0, 0.5, 2.5, -2.5, 3.0, 0.1,
      1e308, -1e308, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::denorm_min(), -2.2250738585072009e-308,  // float64 subnormals
      1e-40,                                                                // float32 subnormal
      f64_bits(0x47ef'ffff'efff'ffff),  // just below the float32 overflow threshold: the largest float32
      f64_bits(0x47ef'ffff'f000'0000),  // the threshold, a tie: infinity
      f64_bits(0x3ff0'0000'1000'0000),  // 1 + 2^-24, a float32 tie: rounds down to even
      f64_bits(0x3ff0'0000'3000'0000),  // 1 + 3 * 2^-24, a float32 tie: rounds up to even
      f64_bits(0x7ff8'0000'0000'0000),  // the default NaN
      f64_bits(0xfff8'0000'0000'0001),  // negative, payload in the low bits
      f64_bits(0x7ffc'0000'1234'5000),  // payload in the bits float32 keeps
      f64_bits(0xfffa'5a5a'0000'0000),
      f64_bits(0x7ff4'0000'0000'0000),  // signalling
      f64_bits(0xfff0'0000'0000'0002),  // negative signalling
  };
  return values;
}

// The edge values stored in `dtype`; float32 storage adds two signalling NaNs that only it
// can hold (every conversion to float32 quiets).
DynamicTensor stored_values(TensorDType dtype) {
  const std::vector<double>& values = edge_values();
  if (dtype == F64) return *DynamicTensor::make({values.size()}, values);
  std::vector<float> floats;
  for (const double x : values) floats.push_back(round_to_f32(x));
  floats.push_back(f32_bits(0x7f80'0001));
  floats.push_back(f32_bits(0xffa0'0abc));
  const Shape shape{floats.size()};
  return *DynamicTensor::from_storage(shape, HostTensorStorage::from_f32(std::move(floats), F32));
}

// Elements `picks` of `base`, in its own storage kind.
DynamicTensor pick(const DynamicTensor& base, const std::vector<std::size_t>& picks) {
  return base.storage.visit([&](auto elements) {
    using E = typename decltype(elements)::value_type;
    std::vector<E> out;
    for (const std::size_t i : picks) out.push_back(elements[i]);
    const Shape shape{out.size()};
    if constexpr (std::is_same_v<E, float>) {
      return *DynamicTensor::from_storage(shape, HostTensorStorage::from_f32(std::move(out), F32));
    } else if constexpr (std::is_same_v<E, double>) {
      return *DynamicTensor::make(shape, std::move(out));
    } else {
      return *DynamicTensor::from_storage(shape, HostTensorStorage::from_bool_bytes(std::move(out)));
    }
  });
}

// ---- the table ------------------------------------------------------------------------

struct SelectOp {};  // `where`, the scalar `select`
using Operation = std::variant<scalar::UnaryOp, scalar::BinaryOp, SelectOp>;

struct Case {
  std::string name;
  Operation op;
  TensorDType operand;  // of every operand
  TensorDType result;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const TensorDType dtype : {F32, F64}) {
    const std::string suffix = dtype == F32 ? " f32" : " f64";
    const auto binary = [&](std::string name, scalar::BinaryOp op, TensorDType result) {
      out.push_back({name + suffix, op, dtype, result});
    };
    const auto unary = [&](std::string name, scalar::UnaryOp op) { out.push_back({name + suffix, op, dtype, dtype}); };
    binary("add", scalar::binary::Add{}, dtype);
    binary("sub", scalar::binary::Sub{}, dtype);
    binary("mul", scalar::binary::Mul{}, dtype);
    binary("div", scalar::binary::Div{}, dtype);
    binary("greater", scalar::binary::Greater{}, dtype);
    for (const TensorComparison kind : all_kinds<TensorComparison>()) {
      binary(std::string(kind_name(kind)), scalar::binary::Compare{kind}, Bool);
    }
    for (const BinaryMathKind kind : all_kinds<BinaryMathKind>()) {
      binary(std::string(kind_name(kind)), scalar::binary::Math{kind}, dtype);
    }
    for (const UnaryMathKind kind : all_kinds<UnaryMathKind>()) {
      unary(std::string(kind_name(kind)), scalar::unary::Math{kind});
    }
    for (const std::uint32_t order : {0u, 1u, 2u, 3u}) {
      unary("sqrt derivative " + std::to_string(order), scalar::unary::SqrtDerivative{order});
    }
    for (const std::uint32_t exponent : {0u, 1u, 2u, 3u, 7u, 12u}) {
      unary("powi " + std::to_string(exponent), scalar::unary::Powi{exponent});
    }
    out.push_back({"where" + suffix, SelectOp{}, dtype, dtype});
  }
  // Casts: narrowing rounds (float32 ties, overflow, NaN payloads), bool is value != 0.
  out.push_back({"cast f64 to f32", scalar::unary::Cast{}, F64, F32});
  out.push_back({"cast f64 to bool", scalar::unary::Cast{}, F64, Bool});
  out.push_back({"cast f32 to bool", scalar::unary::Cast{}, F32, Bool});
  out.push_back({"cast f32 to f64", scalar::unary::Cast{}, F32, F64});
  return out;
}

std::size_t arity(const Operation& op) {
  return std::visit(Overloaded{[](const scalar::UnaryOp&) -> std::size_t { return 1; },
                               [](const scalar::BinaryOp&) -> std::size_t { return 2; },
                               [](SelectOp) -> std::size_t { return 3; }},
                    op);
}

// The operand columns of a case: every edge value, every pair, and for selections every
// condition of a few against pairs of branches.
std::vector<DynamicTensor> operand_columns(const Case& c) {
  const DynamicTensor values = stored_values(c.operand);
  const std::size_t n = values.size();
  std::vector<std::vector<std::size_t>> picks(arity(c.op));
  if (picks.size() == 1) {
    for (std::size_t i = 0; i < n; ++i) picks[0].push_back(i);
  } else if (picks.size() == 2) {
    // Pairs of NaNs last, so that they share the last tile of a fused run: a fused
    // addition or multiplication declines the whole tile.
    const auto is_nan = [&](std::size_t i) { return values.storage.at(i) != values.storage.at(i); };
    for (const bool nan_pairs : {false, true}) {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          if ((is_nan(i) && is_nan(j)) != nan_pairs) continue;
          picks[0].push_back(i);
          picks[1].push_back(j);
        }
      }
    }
  } else {
    // Conditions: both zeros, 1, -1, infinity, a subnormal, two NaNs; branches: zeros,
    // numbers, infinity and NaNs.
    const std::vector<std::size_t> conditions = {0, 1, 2, 3, 11, 13, 20, 21};
    const std::vector<std::size_t> branches = {0, 1, 3, 8, 12, 18, 22, 24};
    for (const std::size_t k : conditions) {
      for (const std::size_t t : branches) {
        for (const std::size_t f : branches) {
          picks[0].push_back(k);
          picks[1].push_back(t);
          picks[2].push_back(f);
        }
      }
    }
  }
  std::vector<DynamicTensor> columns;
  for (const auto& p : picks) columns.push_back(pick(values, p));
  return columns;
}

// The shared scalar function, element k, rounded to the result dtype.
double expected(const Case& c, const std::vector<DynamicTensor>& columns, std::size_t k) {
  std::vector<double> x;
  for (const DynamicTensor& column : columns) x.push_back(column.storage.at(k));
  const double value =
      std::visit(Overloaded{
                     [&](const scalar::UnaryOp& op) { return scalar::apply(kHostF64, op, x[0]); },
                     [&](const scalar::BinaryOp& op) { return scalar::apply(kHostF64, op, x[0], x[1]); },
                     [&](SelectOp) { return scalar::select(kHostF64, x[0], x[1], x[2]); },
                 },
                 c.op);
  return scalar::round_to(kHostF64, c.result, value);
}

// The graph operation of a case over operand nodes `in`.
TensorOp record(const Operation& op, const std::vector<NodeId>& in) {
  return std::visit(
      Overloaded{
          [&](const scalar::UnaryOp& u) {
            return std::visit(Overloaded{
                                  [&](scalar::unary::Cast) -> TensorOp { return ops::Cast{in[0]}; },
                                  [&](scalar::unary::Math m) -> TensorOp { return ops::UnaryMath{in[0], m.kind}; },
                                  [&](scalar::unary::SqrtDerivative d) -> TensorOp {
                                    if (d.order == 0) return ops::Sqrt{in[0]};
                                    return ops::SqrtDerivative{in[0], d.order};
                                  },
                                  [&](scalar::unary::Powi p) -> TensorOp { return ops::Powi{in[0], p.exponent}; },
                              },
                              u);
          },
          [&](const scalar::BinaryOp& b) {
            return std::visit(
                Overloaded{
                    [&](scalar::binary::Add) -> TensorOp { return ops::Add{in[0], in[1]}; },
                    [&](scalar::binary::Sub) -> TensorOp { return ops::Sub{in[0], in[1]}; },
                    [&](scalar::binary::Mul) -> TensorOp { return ops::Mul{in[0], in[1]}; },
                    [&](scalar::binary::Div) -> TensorOp { return ops::Div{in[0], in[1]}; },
                    [&](scalar::binary::Greater) -> TensorOp { return ops::Greater{in[0], in[1]}; },
                    [&](scalar::binary::Compare o) -> TensorOp { return ops::Compare{in[0], in[1], o.kind}; },
                    [&](scalar::binary::Math o) -> TensorOp { return ops::BinaryMath{in[0], in[1], o.kind}; },
                },
                b);
          },
          [&](SelectOp) -> TensorOp { return ops::Where{in[0], in[1], in[2]}; },
      },
      op);
}

// A graph with the columns as inputs "a", "b", "c" and the case's node over them.
struct CaseGraph {
  TensorIr graph;
  NodeId node;
  TensorInputs inputs;
};
CaseGraph case_graph(const Case& c, const std::vector<DynamicTensor>& columns) {
  CaseGraph out;
  std::vector<NodeId> in;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string name(1, static_cast<char>('a' + i));
    in.push_back(*out.graph.input_typed(name, columns[i].shape, c.operand));
    out.inputs.emplace(name, columns[i]);
  }
  out.node = out.graph.push_node(record(c.op, in), columns[0].shape, c.result, false);
  return out;
}

// ---- the evaluators --------------------------------------------------------------------------
// Each gives one value per element as the result dtype holds it, or nothing for an
// element it leaves to another evaluator.
using Values = std::vector<std::optional<double>>;

Values elements_of(const DynamicTensor& t) {
  Values out;
  for (std::size_t k = 0; k < t.size(); ++k) out.push_back(t.storage.at(k));
  return out;
}

Values host_operation(const Case& c, const std::vector<DynamicTensor>& x) {
  const Result<DynamicTensor> value =
      std::visit(Overloaded{
                     [&](const scalar::UnaryOp& op) { return x[0].apply(op); },
                     [&](const scalar::BinaryOp& op) { return x[0].apply(x[1], op); },
                     [&](SelectOp) { return x[0].where_select(x[1], x[2]); },
                 },
                 c.op);
  EXPECT_TRUE(value.has_value()) << value.error();
  return value ? elements_of(value->into_dtype(c.result)) : Values{};
}

Values evaluated(const Case& c, const std::vector<DynamicTensor>& x) {
  const CaseGraph g = case_graph(c, x);
  const Result<DynamicTensor> value = evaluate(g.graph, g.node, g.inputs);
  EXPECT_TRUE(value.has_value()) << value.error();
  if (!value) return {};
  EXPECT_EQ(value->dtype, c.result);
  return elements_of(*value);
}

// The in-place shortcuts of additions, subtractions, multiplications, divisions (dying left
// operand) and math kinds (dying input).
bool has_in_place_shortcut(const Operation& op) {
  return std::visit(Overloaded{
                        [](const scalar::UnaryOp& u) { return std::holds_alternative<scalar::unary::Math>(u); },
                        [](const scalar::BinaryOp& b) {
                          return std::holds_alternative<scalar::binary::Add>(b) ||
                                 std::holds_alternative<scalar::binary::Sub>(b) ||
                                 std::holds_alternative<scalar::binary::Mul>(b) ||
                                 std::holds_alternative<scalar::binary::Div>(b);
                        },
                        [](SelectOp) { return false; },
                    },
                    op);
}

// A value whose storage nobody else holds.
DynamicTensor private_copy(const DynamicTensor& x) {
  return x.storage.visit([&](auto elements) {
    using E = typename decltype(elements)::value_type;
    return DynamicTensor{HostTensorStorage::of(std::vector<E>(elements.begin(), elements.end())), x.shape,
                         x.dtype};
  });
}

// The shortcut over a table whose operands are private to the walk (it writes over the
// dying one), or shared with the caller's `x` (it must decline and leave them alone).
Values in_place(const Case& c, const std::vector<DynamicTensor>& x, bool shared = false) {
  const CaseGraph g = case_graph(c, x);
  const NodeList& nodes = g.graph.nodes();
  ValueTable values(nodes.size());
  for (std::size_t i = 0; i < x.size(); ++i) values[i] = shared ? x[i] : private_copy(x[i]);
  const NodeId outputs[] = {g.node};
  EXPECT_TRUE(WalkSchedule::build(nodes, outputs, nullptr).step(g.node).first_operand_dies)
      << "the left operand is read for the last time by the node";
  const auto value = eval_detail::reuse_forward(nodes, g.node, values);
  EXPECT_TRUE(value.has_value()) << value.error();
  if (shared) {
    EXPECT_TRUE(value && !value->has_value()) << "the shortcut wrote over storage the caller holds";
    EXPECT_TRUE(values[0].has_value()) << "the declined shortcut left the operand in the table";
    return {};
  }
  if (!value || !value->has_value()) {
    ADD_FAILURE() << "the in-place shortcut did not run";
    return {};
  }
  EXPECT_FALSE(values[0].has_value()) << "the shortcut took the left operand";
  return elements_of((*value)->into_dtype(c.result));
}

bool foldable(const Case& c) { return op_is_foldable(op_code(record(c.op, {0, 1, 2}))); }

// Folding of scalar constants: one node per element over constants of its operands.
Values folded_scalars(const Case& c, const std::vector<DynamicTensor>& x) {
  TensorIr g;
  std::vector<NodeId> outputs;
  for (std::size_t k = 0; k < x[0].size(); ++k) {
    std::vector<NodeId> in;
    for (const DynamicTensor& column : x) {
      in.push_back(g.push_node(ops::ScalarConstant{column.storage.at(k)}, {}, c.operand, false));
    }
    outputs.push_back(g.push_node(record(c.op, in), {}, c.result, false));
  }
  const auto compiled = compile_plan(g, outputs, false);
  EXPECT_TRUE(compiled.has_value()) << compiled.error();
  if (!compiled) return {};
  Values out;
  for (const NodeId id : compiled->plan.output_node_ids) {
    const TensorNode& node = (*compiled->plan.nodes)[id];
    const auto* constant = std::get_if<ops::ScalarConstant>(&node.op);
    out.push_back(constant ? std::optional<double>(constant->value) : std::nullopt);
  }
  return out;
}

// Scalar folding leaves a division by zero and the logarithm of a non-positive number
// or NaN to run time.
bool scalar_fold_declines(const Case& c, const std::vector<DynamicTensor>& x, std::size_t k) {
  const auto* b = std::get_if<scalar::BinaryOp>(&c.op);
  if (b && std::holds_alternative<scalar::binary::Div>(*b)) return x[1].storage.at(k) == 0.0;
  const auto* u = std::get_if<scalar::UnaryOp>(&c.op);
  const auto* math = u ? std::get_if<scalar::unary::Math>(u) : nullptr;
  return math && math->kind == UnaryMathKind::Log && !(x[0].storage.at(k) > 0.0);
}

// Folding of tensor constants: the node over embedded constants of the columns.
Values folded_tensor(const Case& c, const std::vector<DynamicTensor>& x) {
  TensorIr g;
  std::vector<NodeId> in;
  for (const DynamicTensor& column : x) in.push_back(g.constant(column, false));
  const NodeId node = g.push_node(record(c.op, in), x[0].shape, c.result, false);
  const auto compiled = compile_plan(g, std::vector<NodeId>{node}, false);
  EXPECT_TRUE(compiled.has_value()) << compiled.error();
  if (!compiled) return {};
  const TensorNode& folded = (*compiled->plan.nodes)[compiled->plan.output_node_id];
  const auto* constant = std::get_if<ops::Constant>(&folded.op);
  if (constant == nullptr) {
    ADD_FAILURE() << "not folded";
    return {};
  }
  EXPECT_EQ(constant->value.tensor().dtype, c.result);
  return elements_of(constant->value.tensor());
}

std::vector<fusion::Isa> isas() {
  std::vector<fusion::Isa> out{fusion::Isa::Portable};
  if (simd::supported(fusion::Isa::Avx2)) out.push_back(fusion::Isa::Avx2);
  return out;
}

// The fused step of the case over the lanes of registers 0..2 into register 3, tile by
// tile; a tile whose NaN watch fires yields nothing for its lanes.
Values fused(const Case& c, const std::vector<DynamicTensor>& x, fusion::Isa isa) {
  using namespace fusion;
  const Instruction instruction = std::visit(
      Overloaded{
          [&](const scalar::UnaryOp& op) -> Instruction {
            return instr::Unary{Target::reg(3), Source::reg(0), op, c.result};
          },
          [&](const scalar::BinaryOp& op) -> Instruction {
            return instr::Binary{Target::reg(3), Source::reg(0), Source::reg(1), op, c.result};
          },
          [&](SelectOp) -> Instruction {
            return instr::Select{Target::reg(3), Source::reg(0), Source::reg(1), Source::reg(2)};
          },
      },
      c.op);
  const Step step = Step::compile(instruction, {}, 0, isa);
  std::vector<double> frame(4 * kTileLanes);
  Values out;
  for (std::size_t offset = 0; offset < x[0].size(); offset += kTileLanes) {
    const std::size_t len = std::min(kTileLanes, x[0].size() - offset);
    for (std::size_t r = 0; r < x.size(); ++r) {
      for (std::size_t j = 0; j < len; ++j) frame[r * kTileLanes + j] = x[r].storage.at(offset + j);
    }
    Run run;
    run.frame = frame.data();
    run.frame_len = frame.size();
    run.len = len;
    step(run);
    for (std::size_t j = 0; j < len; ++j) {
      out.push_back(run.fallback ? std::nullopt : std::optional<double>(frame[3 * kTileLanes + j]));
    }
  }
  return out;
}

// The eager kernel of a case's operation, where it has one.
std::optional<eager::EagerKernel> eager_kernel_of(const Operation& op) {
  using R = std::optional<eager::EagerKernel>;
  return std::visit(
      Overloaded{
          [](const scalar::UnaryOp& u) {
            return std::visit(Overloaded{
                                  [](scalar::unary::Math m) -> R { return eager::kernel::UnaryMath{m.kind}; },
                                  [](scalar::unary::SqrtDerivative d) -> R {
                                    if (d.order == 0) return eager::kernel::Sqrt{};
                                    return std::nullopt;
                                  },
                                  [](const OneOf<scalar::unary::Cast, scalar::unary::Powi> auto&) -> R {
                                    return std::nullopt;
                                  },
                              },
                              u);
          },
          [](const scalar::BinaryOp& b) {
            return std::visit(Overloaded{
                                  [](scalar::binary::Add) -> R { return eager::kernel::Add{}; },
                                  [](scalar::binary::Sub) -> R { return eager::kernel::Sub{}; },
                                  [](scalar::binary::Mul) -> R { return eager::kernel::Mul{}; },
                                  [](scalar::binary::Div) -> R { return eager::kernel::Div{}; },
                                  [](scalar::binary::Greater) -> R { return eager::kernel::Greater{}; },
                                  [](scalar::binary::Compare o) -> R { return eager::kernel::Compare{o.kind}; },
                                  [](scalar::binary::Math o) -> R { return eager::kernel::BinaryMath{o.kind}; },
                              },
                              b);
          },
          [](SelectOp) -> R { return eager::kernel::Where{}; },
      },
      op);
}

Values eager_kernel(const eager::EagerKernel& kernel, const std::vector<DynamicTensor>& x) {
  std::vector<eager::EagerOperand> operands;
  for (const DynamicTensor& column : x) operands.push_back(eager::tensor_operand(column.shape, column.storage));
  const Result<DynamicTensor> value = eager::evaluate(kernel, operands);
  EXPECT_TRUE(value.has_value()) << value.error();
  return value ? elements_of(*value) : Values{};
}

// The lane loop of a case's operation, straight on the columns' storage; none for the
// operations the eager kernels compute otherwise.
std::optional<Values> eager_lanes(const Case& c, const std::vector<DynamicTensor>& x, eager::Isa isa) {
  std::vector<eager::Lanes> in;
  for (const DynamicTensor& column : x) in.push_back(eager::lanes_of(column.storage));
  const std::size_t count = x[0].size();
  const std::optional<HostTensorStorage> storage = std::visit(
      Overloaded{
          [&](const scalar::UnaryOp& u) -> std::optional<HostTensorStorage> {
            const auto* math = std::get_if<scalar::unary::Math>(&u);
            if (math == nullptr) return std::nullopt;
            return eager::unary_lanes(*math, in[0], count, c.result);
          },
          [&](const scalar::BinaryOp& b) -> std::optional<HostTensorStorage> {
            return eager::binary_lanes(b, in[0], in[1], count, c.result, isa);
          },
          [&](SelectOp) -> std::optional<HostTensorStorage> {
            return eager::select_lanes(in[0], in[1], in[2], count, c.result, isa);
          },
      },
      c.op);
  if (!storage) return std::nullopt;
  EXPECT_EQ(storage->dtype(), c.result);
  return elements_of(*DynamicTensor::from_storage(x[0].shape, *storage));
}

std::vector<eager::Isa> lane_isas() {
  std::vector<eager::Isa> out{eager::Isa::Portable};
  if (simd::supported(eager::Isa::Avx2)) out.push_back(eager::Isa::Avx2);
  return out;
}

bool watches_nan(const Case& c) {
  const auto* b = std::get_if<scalar::BinaryOp>(&c.op);
  return b && (std::holds_alternative<scalar::binary::Add>(*b) || std::holds_alternative<scalar::binary::Mul>(*b));
}

// Every value an evaluator gave equals the scalar function's bits; `may_decline(k)` says where
// the evaluator may give nothing.
template <class MayDecline>
void expect_evaluator(const char* evaluator, const Case& c, const std::vector<DynamicTensor>& x, const Values& got,
                 MayDecline may_decline) {
  ASSERT_EQ(got.size(), x[0].size()) << evaluator;
  std::size_t reported = 0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const double want = expected(c, x, k);
    if (!got[k].has_value()) {
      EXPECT_TRUE(may_decline(k)) << evaluator << " declined element " << k;
      continue;
    }
    if (bits(*got[k]) != bits(want) && reported++ < 5) {
      std::string operands;
      for (const DynamicTensor& column : x) operands += format(" {}", bits(column.storage.at(k)));
      ADD_FAILURE() << evaluator << " element " << k << " (operand bits" << operands << "): got bits " << bits(*got[k])
                    << ", expected " << bits(want);
    }
  }
  EXPECT_EQ(reported, 0u) << evaluator << ": mismatching elements";
}

TEST(ScalarSemantics, EveryEvaluatorComputesTheScalarFunction) {
  const auto never = [](std::size_t) { return false; };
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<DynamicTensor> x = operand_columns(c);
    expect_evaluator("host operation", c, x, host_operation(c, x), never);
    expect_evaluator("evaluate", c, x, evaluated(c, x), never);
    if (has_in_place_shortcut(c.op)) {
      expect_evaluator("in place", c, x, in_place(c, x), never);
      const Values before = elements_of(x[0]);
      in_place(c, x, true);
      EXPECT_EQ(before.size(), x[0].size());
      for (std::size_t k = 0; k < before.size(); ++k) {
        ASSERT_EQ(bits(*before[k]), bits(x[0].storage.at(k))) << "the caller's operand changed at " << k;
      }
    }
    if (const std::optional<eager::EagerKernel> kernel = eager_kernel_of(c.op)) {
      expect_evaluator("eager kernel", c, x, eager_kernel(*kernel, x), never);
    }
    for (const eager::Isa isa : lane_isas()) {
      if (const std::optional<Values> lanes = eager_lanes(c, x, isa)) {
        expect_evaluator(isa == eager::Isa::Avx2 ? "eager lanes avx2" : "eager lanes portable", c, x, *lanes, never);
      }
    }
    if (foldable(c)) {
      expect_evaluator("scalar folding", c, x, folded_scalars(c, x),
                  [&](std::size_t k) { return scalar_fold_declines(c, x, k); });
      expect_evaluator("tensor folding", c, x, folded_tensor(c, x), never);
    }
    for (const fusion::Isa isa : isas()) {
      // A tile declines only where some lane holds NaN in both operands of an addition or
      // multiplication, and then it must.
      const Values lanes = fused(c, x, isa);
      const auto both_nan = [&](std::size_t k) {
        return watches_nan(c) && x[0].storage.at(k) != x[0].storage.at(k) && x[1].storage.at(k) != x[1].storage.at(k);
      };
      expect_evaluator(isa == fusion::Isa::Avx2 ? "fused avx2" : "fused portable", c, x, lanes, [&](std::size_t k) {
        const std::size_t tile = k / fusion::kTileLanes * fusion::kTileLanes;
        for (std::size_t j = tile; j < std::min(tile + fusion::kTileLanes, lanes.size()); ++j) {
          if (both_nan(j)) return true;
        }
        return false;
      });
      for (std::size_t k = 0; k < lanes.size(); ++k) {
        if (both_nan(k)) {
          EXPECT_FALSE(lanes[k].has_value()) << "the NaN watch missed lane " << k;
        }
      }
    }
  }
}

// ---- the NaN rule of addition and multiplication ---------------------------------------

// Two NaNs of different signs and payloads, one of them signalling, stored in `dtype`;
// `quiet` is each with its quiet bit set, as that dtype stores it.
struct NanPair {
  DynamicTensor lhs, rhs;                // [a, b, a] and [b, a, 2]
  double quiet_a, quiet_b;
};
NanPair nan_pair(TensorDType dtype) {
  if (dtype == F64) {
    const double a = f64_bits(0xfff4'0000'0000'0abc), b = f64_bits(0x7ffc'0000'0012'3000);
    return {*DynamicTensor::make({3}, {a, b, a}), *DynamicTensor::make({3}, {b, a, 2.0}),
            f64_bits(0xfffc'0000'0000'0abc), f64_bits(0x7ffc'0000'0012'3000)};
  }
  const float a = f32_bits(0xffa0'0abc), b = f32_bits(0x7fc1'2345);
  const auto f32 = [](std::vector<float> v) {
    return *DynamicTensor::from_storage({3}, HostTensorStorage::from_f32(std::move(v), F32));
  };
  return {f32({a, b, a}), f32({b, a, 2.0f}), static_cast<double>(f32_bits(0xffe0'0abc)),
          static_cast<double>(f32_bits(0x7fc1'2345))};
}

void expect_left_nans(const char* evaluator, const Result<DynamicTensor>& value, const NanPair& p, TensorDType dtype) {
  ASSERT_TRUE(value.has_value()) << evaluator << ": " << value.error();
  EXPECT_EQ(value->dtype, dtype) << evaluator;
  const double want[] = {p.quiet_a, p.quiet_b, p.quiet_a};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(bits(value->storage.at(k)), bits(want[k])) << evaluator << " element " << k;
  }
}

TEST(ScalarSemantics, BothNanAddAndMulGiveTheLeftNanQuietOnEveryEvaluator) {
  for (const TensorDType dtype : {F32, F64}) {
    for (const bool multiply : {false, true}) {
      SCOPED_TRACE(format("{} {}", multiply ? "mul" : "add", dtype));
      const NanPair p = nan_pair(dtype);
      const auto op = [&](TensorIr& g, NodeId a, NodeId b) { return multiply ? *g.mul(a, b) : *g.add(a, b); };

      const Result<DynamicTensor> host = multiply ? p.lhs.mul(p.rhs) : p.lhs.add(p.rhs);
      ASSERT_TRUE(host.has_value());
      expect_left_nans("host operation", host->into_dtype(dtype), p, dtype);

      TensorIr g;
      const NodeId x = *g.input_typed("x", {3}, dtype);
      const NodeId y = *g.input_typed("y", {3}, dtype);
      const NodeId sum = op(g, x, y);
      const TensorInputs inputs{{"x", p.lhs}, {"y", p.rhs}};
      expect_left_nans("evaluate", evaluate(g, sum, inputs), p, dtype);

      // The eager kernel leaves operands that both hold a NaN to its reference
      // operation; its lane loops, called directly, keep the rule too.
      const eager::EagerOperand operands[] = {eager::tensor_operand(p.lhs.shape, p.lhs.storage),
                                              eager::tensor_operand(p.rhs.shape, p.rhs.storage)};
      const eager::EagerKernel kernel =
          multiply ? eager::EagerKernel(eager::kernel::Mul{}) : eager::EagerKernel(eager::kernel::Add{});
      expect_left_nans("eager kernel", eager::evaluate(kernel, operands), p, dtype);
      EXPECT_FALSE(eager::evaluate_lanes(kernel, operands, dtype).has_value()) << "the NaN gate let both NaNs pass";
      for (const eager::Isa isa : lane_isas()) {
        const scalar::BinaryOp op_descriptor =
            multiply ? scalar::BinaryOp(scalar::binary::Mul{}) : scalar::BinaryOp(scalar::binary::Add{});
        const HostTensorStorage lanes = eager::binary_lanes(op_descriptor, eager::lanes_of(p.lhs.storage),
                                                            eager::lanes_of(p.rhs.storage), 3, dtype, isa);
        expect_left_nans("eager lanes", *DynamicTensor::from_storage({3}, lanes), p, dtype);
      }

      // Walked without fusion and releasing values: x dies at the node, which is then
      // computed in its storage.
      const TensorExecutionPlan single = *compile_cpu(g, sum);
      const std::span<const NodeId> outputs(single.output_node_ids);
      const auto walked = evaluate_tensor_nodes_fused(*single.nodes, inputs, outputs, nullptr);
      ASSERT_TRUE(walked.has_value()) << walked.error();
      expect_left_nans("in place", *(*walked)[single.output_node_id], p, dtype);

      // A fused region declines on these lanes; the evaluator walks the plan again.
      const NodeId chained = op(g, sum, g.scalar_constant(1.0));
      const TensorExecutionPlan fused_plan = *compile_cpu(g, chained);
      ASSERT_FALSE(fused_plan.cpu_fusion->regions.empty());
      expect_left_nans("fused with fallback", execute_cpu(fused_plan, inputs), p, dtype);

      TensorIr folding;
      const NodeId a = folding.constant(p.lhs, false);
      const NodeId b = folding.constant(p.rhs, false);
      const NodeId folded = op(folding, a, b);
      const auto tensor_plan = compile_plan(folding, std::vector<NodeId>{folded}, false);
      ASSERT_TRUE(tensor_plan.has_value());
      const TensorExecutionPlan& folded_plan = tensor_plan->plan;
      const auto* constant = std::get_if<ops::Constant>(&(*folded_plan.nodes)[folded_plan.output_node_id].op);
      ASSERT_NE(constant, nullptr);
      expect_left_nans("tensor folding", constant->value.tensor(), p, dtype);

      for (std::size_t k = 0; k < 2; ++k) {
        TensorIr scalars;
        const NodeId l = scalars.push_node(ops::ScalarConstant{p.lhs.storage.at(k)}, {}, dtype, false);
        const NodeId r = scalars.push_node(ops::ScalarConstant{p.rhs.storage.at(k)}, {}, dtype, false);
        const auto plan = compile_plan(scalars, std::vector<NodeId>{op(scalars, l, r)}, false);
        ASSERT_TRUE(plan.has_value());
        const auto* value = std::get_if<ops::ScalarConstant>(&(*plan->plan.nodes)[plan->plan.output_node_id].op);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(bits(value->value), bits(k == 0 ? p.quiet_a : p.quiet_b)) << "scalar folding element " << k;
      }
    }
  }
}

// ---- the float32 host arithmetic --------------------------------------------------------

// In float32 arithmetic the basic operations, comparisons and selections give exactly the
// float64 results rounded to float32 (the exact result of two float32 operands is rounded
// only once more), the NaN rule included. A selection copies its value, so there a
// signalling NaN stays signalling in float32 while widening to float64 has quieted it:
// selections skip those operands.
TEST(ScalarSemantics, Float32ArithmeticMatchesFloat64Rounded) {
  using scalar::kHostF32;
  const DynamicTensor values = stored_values(F32);
  const std::vector<float>& v = *values.storage.f32();
  const auto expect_same = [](const char* name, float a, float b, float got, double wide) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(round_to_f32(wide)))
        << name << "(" << std::bit_cast<std::uint32_t>(a) << ", " << std::bit_cast<std::uint32_t>(b) << ")";
  };
  const scalar::BinaryOp ops[] = {scalar::binary::Add{}, scalar::binary::Sub{}, scalar::binary::Mul{},
                                  scalar::binary::Div{}, scalar::binary::Compare{TensorComparison::LessEqual}};
  for (const float a : v) {
    for (const float b : v) {
      const double wa = a, wb = b;
      for (const scalar::BinaryOp& op : ops) {
        expect_same("binary", a, b, scalar::apply(kHostF32, op, a, b), scalar::apply(kHostF64, op, wa, wb));
      }
      if (is_signaling_nan(a) || is_signaling_nan(b)) continue;
      expect_same("select", a, b, scalar::select(kHostF32, a, b, -b), scalar::select(kHostF64, wa, wb, -wb));
    }
  }
}

}  // namespace scalar_semantics_test_local
}  // namespace morvex
