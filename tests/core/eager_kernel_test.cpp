// The eager kernels against the graph evaluator, bit for bit: one table of kernels,
// dtypes and operand forms (equal shapes, rank-0 tensors, numbers, broadcasts that only
// the reference operations serve, NaNs in one or both operands), each evaluated eagerly
// and as the one-node graph a trace records, compiled and run. Then the dtype check, the
// paths each call takes, and the edge cases of the lane loops, the store step, the sums
// and the selections.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "host_test_values.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "support/interrupt.hpp"
#include "tensor_ir/eager/eager_kernel.hpp"
#include "tensor_ir/eager/lanes.hpp"
#include "tensor_ir/eval/evaluator.hpp"

namespace morvex {
namespace eager_kernel_test_local {

using namespace eager;
// Short names for the dtypes and special values that the table and the lane tests share.
constexpr TensorDType F32 = TensorDType::F32;
constexpr TensorDType F64 = TensorDType::F64;
constexpr TensorDType Bool = TensorDType::Bool;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bit views of a double: `bits` lets checks tell apart NaN payloads and signed zeros that == would
// equate, and `f64_bits` builds a value from an exact bit pattern.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
double f64_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// ---- values ---------------------------------------------------------------------------

const std::vector<double>& finite_pool() {
  // Built once and shared by every call. Besides ordinary numbers, it holds both signed zeros,
  // both infinities, magnitudes near the float64 limits, and 1e39 and 1e-40, which lie above
  // float32's range and below its normal range. Stored as F32, these exercise overflow and
  // subnormal rounding.
  static const std::vector<double> pool = {
      0.0, -0.0, 1.0, -1.0, 0.5, 2.5, -2.5, 3.0, 0.1, 1e308, -1e308, kInf, -kInf,
      std::numeric_limits<double>::denorm_min(), 1e-40, 1e39, f64_bits(0x3ff0'0000'1000'0000), 7.25, -0.75,
  };
  // Callers index it modulo its size (19 entries), so any offset is valid.
  return pool;
}
const std::vector<double>& nan_pool() {
  // Four distinct NaN bit patterns, so a mismatch in which payload survives an operation shows up
  // under bit-for-bit comparison.
  static const std::vector<double> pool = {f64_bits(0x7ff8'0000'0000'0000), f64_bits(0xfff8'0000'0000'0001),
                                           f64_bits(0x7ffc'0000'1234'5000), f64_bits(0xfffa'5a5a'0000'0000)};
  return pool;
}

// `count` values cycling through the finite pool from `offset`; with `nan`, every third
// one a NaN of the NaN pool.
std::vector<double> values(std::size_t count, std::size_t offset, bool nan = false) {
  // Filled by push_back, so the result always has exactly `count` entries; a count of zero gives
  // an empty vector.
  std::vector<double> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t k = offset + i;
    // The NaN test uses k = offset + i, not i, so NaN positions move with the offset. For example,
    // values(4, 0, true) gives finite[0], nan_pool[1], finite[2], finite[3], while values(4, 2,
    // true) puts nan_pool[0] at i = 2 (k = 4).
    out.push_back(nan && k % 3 == 1 ? nan_pool()[k % nan_pool().size()] : finite_pool()[k % finite_pool().size()]);
  }
  return out;
}

// Product of the extents: an empty shape (rank 0) gives 1, and any zero extent gives 0.
std::size_t count_of(const Shape& shape) {
  std::size_t n = 1;
  for (const std::size_t e : shape) n *= e;
  return n;
}

// The Result is dereferenced unchecked, so callers must pass exactly count_of(shape) values; every
// table Arg gets them from `values(count_of(shape), ...)`.
DynamicTensor stored(Shape shape, const std::vector<double>& v, TensorDType dtype) {
  return *DynamicTensor::from_storage(std::move(shape), HostTensorStorage::from_f64(v, dtype));
}

// ---- one operand of a case --------------------------------------------------------------

// A tensor of `dtype` (an input of the graph), or a Python number: a weak float64
// constant in the graph, and for the eager kernel a scalar of the dtype it meets,
// rounded to it.
struct Arg {
  // An empty shape for a number, and `data` holds count_of(shape) values: one for a number or a
  // rank-0 tensor.
  Shape shape;
  TensorDType dtype;
  std::vector<double> data;
  // Chooses both representations: in the graph, a scalar constant versus an input; eagerly, an
  // operand::Scalar versus a tensor operand.
  bool number = false;
};

// `n` is computed before `shape` is moved into the Arg, so the value count matches the shape.
Arg tensor(Shape shape, TensorDType dtype, std::size_t offset, bool nan = false) {
  const std::size_t n = count_of(shape);
  return Arg{std::move(shape), dtype, values(n, offset, nan)};
}
// The eager Scalar takes exactly `meets` as its dtype, because the kernel refuses a scalar whose
// dtype differs from the tensor it meets (see the F32 tensor with an F64 Scalar among the
// refusals). The graph constant keeps `value` unrounded.
Arg number(double value, TensorDType meets) { return Arg{{}, meets, {value}, true}; }

// `args` are in operand order; `name` tags every failure through SCOPED_TRACE and the path check.
struct Case {
  std::string name;
  EagerKernel kernel;
  std::vector<Arg> args;
};

// The node a trace records for the kernel.
Result<NodeId> record(TensorIr& g, const EagerKernel& kernel, const std::vector<NodeId>& in) {
  using namespace kernel;
  // Maps each kernel alternative onto the matching graph builder. Operands are taken from `in` by
  // position without a count check, so `in` must hold as many nodes as the kernel reads; SumAxis
  // and MeanAxis axes are widened to int64 for the graph API.
  return std::visit(Overloaded{
                        [&](Add) { return g.add(in[0], in[1]); },
                        [&](Sub) { return g.sub(in[0], in[1]); },
                        [&](Mul) { return g.mul(in[0], in[1]); },
                        [&](Div) { return g.div(in[0], in[1]); },
                        [&](Greater) { return g.greater(in[0], in[1]); },
                        [&](Compare k) { return g.compare(in[0], in[1], k.kind); },
                        [&](Where) { return g.where_select(in[0], in[1], in[2]); },
                        [&](Sqrt) { return g.sqrt(in[0]); },
                        [&](UnaryMath k) { return g.unary_math(in[0], k.kind); },
                        [&](BinaryMath k) { return g.binary_math(in[0], in[1], k.kind); },
                        [&](kernel::Sum) { return g.sum(in[0]); },
                        [&](SumAxis k) { return g.sum_axis(in[0], static_cast<std::int64_t>(k.axis)); },
                        [&](Mean) { return g.mean(in[0]); },
                        [&](MeanAxis k) { return g.mean_axis(in[0], static_cast<std::int64_t>(k.axis)); },
                        [&](Matmul) { return g.matmul(in[0], in[1]); },
                    },
                    kernel);
}

// Metadata first (dtype, shape, storage kind, size), then the raw bytes, so NaN payloads and the
// sign of zero must match, which == on values would not require.
bool same_value_bits(const DynamicTensor& a, const DynamicTensor& b) {
  if (a.dtype != b.dtype || a.shape != b.shape || a.storage.kind() != b.storage.kind() || a.size() != b.size()) {
    return false;
  }
  // The nested visit instantiates every pairing of the two storages' element types; the `if
  // constexpr` keeps the memcmp only for equal types, and the kind check above already makes
  // unequal types unreachable.
  return a.storage.visit([&](auto x) {
    using X = typename decltype(x)::value_type;
    return b.storage.visit([&](auto y) {
      if constexpr (!std::is_same_v<X, typename decltype(y)::value_type>) {
        return false;
      } else {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size_bytes()) == 0;
      }
    });
  });
}

// Prints elements as float64 bit patterns rather than as numbers, so a failure shows payload or
// signed-zero differences that decimal output would hide.
std::string describe(const DynamicTensor& t) {
  std::string out = format("{} ({}) {} [", t.dtype, static_cast<int>(t.storage.kind()), t.shape);
  for (std::size_t i = 0; i < t.size(); ++i) out += format("{}{}", i ? ", " : "", bits(t.storage.at(i)));
  return out + "]";
}

// Lanes: evaluate_lanes served the call. Other: any other route, including a refused call.
enum class Path { Lanes, Other };

// `path` is only meaningful when `value` holds a result; for a refusal it stays Other.
struct Outcome {
  Result<DynamicTensor> value;
  Path path;
};

// `tensors` has one entry per arg, numbers included, so index i lines up with c.args; number args
// ignore theirs and become Scalars.
Outcome eager_outcome(const Case& c, const std::vector<DynamicTensor>& tensors) {
  std::vector<EagerOperand> operands;
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const Arg& a = c.args[i];
    if (a.number) {
      // An F32 number is rounded to float32 before the kernel sees it. For example, number(0.1,
      // F32) reaches the kernel as the float nearest 0.1, while the graph constant keeps 0.1
      // itself; the bit check then shows that both sides agree on this rounding.
      operands.push_back(operand::Scalar{a.dtype == F32 ? double(round_to_f32(a.data[0])) : a.data[0], a.dtype});
    } else {
      operands.push_back(tensor_operand(tensors[i].shape, tensors[i].storage));
    }
  }
  Result<DynamicTensor> value = evaluate(c.kernel, operands);
  Path path = Path::Other;
  // The path is found by running evaluate_lanes again on the same operands with the result's
  // dtype; a Lanes path is recorded only if that second call returns a value.
  if (value.has_value() && evaluate_lanes(c.kernel, operands, value->dtype)) path = Path::Lanes;
  return {std::move(value), path};
}

// The case evaluated eagerly and as a compiled one-node graph: equal bits (dtype, shape,
// every element), or both refused; the path the eager call took is returned.
Path expect_same_as_graph(const Case& c) {
  // Every EXPECT below then reports the case name.
  SCOPED_TRACE(c.name);
  TensorIr g;
  TensorInputs inputs;
  std::vector<NodeId> in;
  std::vector<DynamicTensor> tensors;
  // A stored tensor is built for every arg, so `tensors` and `c.args` share indices even where a
  // number becomes a graph constant.
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const Arg& a = c.args[i];
    tensors.push_back(stored(a.shape, a.data, a.dtype));
    if (a.number) {
      in.push_back(g.scalar_constant(a.data[0]));
    } else {
      // Inputs are named by position ('a' for the first arg, 'b' for the second, 'c' for the
      // third), so a number at position 0 leaves 'a' unused, and the names never collide.
      const std::string name(1, static_cast<char>('a' + i));
      // Dereferenced unchecked: the table only uses shapes and dtypes that the graph accepts as
      // inputs.
      in.push_back(*g.input_typed(name, a.shape, a.dtype));
      inputs.emplace(name, tensors.back());
    }
  }
  // The eager result is taken before the graph node exists, so a graph refusal cannot prevent the
  // eager path from being recorded.
  const Outcome eager = eager_outcome(c, tensors);
  const Result<NodeId> node = record(g, c.kernel, in);
  // A refusal must be shared: if the graph will not record the node, the eager kernel must also
  // fail, and no values are compared.
  if (!node) {
    EXPECT_FALSE(eager.value.has_value()) << "the graph refuses (" << node.error() << ") but the kernel answers";
    return eager.path;
  }
  // Once a node is recorded, compiling it for the CPU must succeed; otherwise the case fails here.
  const Result<TensorExecutionPlan> plan = compile_cpu(g, *node);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  if (!plan) return eager.path;
  const Result<DynamicTensor> compiled = execute_cpu(*plan, inputs);
  // There are two CPU references: the compiled plan and the direct graph evaluator. The eager
  // value must match each one bit for bit.
  const Result<DynamicTensor> walked = evaluate(g, *node, inputs);
  EXPECT_TRUE(compiled.has_value()) << compiled.error();
  EXPECT_TRUE(walked.has_value()) << walked.error();
  EXPECT_TRUE(eager.value.has_value()) << eager.value.error();
  // Returns before dereferencing any failed Result; the EXPECTs above have already reported which
  // one failed.
  if (!compiled || !walked || !eager.value) return eager.path;
  EXPECT_TRUE(same_value_bits(*eager.value, *compiled))
      << "eager " << describe(*eager.value) << "\ncompiled " << describe(*compiled);
  EXPECT_TRUE(same_value_bits(*eager.value, *walked))
      << "eager " << describe(*eager.value) << "\nwalked " << describe(*walked);
  return eager.path;
}

// ---- the table --------------------------------------------------------------------------

struct Expected {
  // `path` is the route the eager call must take, checked separately from the bit comparison.
  Case c;
  Path path;
};

std::vector<Expected> cases() {
  using namespace kernel;
  std::vector<Expected> out;
  // Appends to `out` by reference; each call builds one Case with its expected path.
  const auto add = [&](std::string name, EagerKernel k, std::vector<Arg> args, Path path) {
    out.push_back({{std::move(name), k, std::move(args)}, path});
  };
  // Five fixed binary kernels, plus one entry per BinaryMathKind and one per TensorComparison.
  // Each is then run over both float dtypes and eight operand forms.
  std::vector<std::pair<std::string, EagerKernel>> binaries = {
      {"add", Add{}}, {"sub", Sub{}}, {"mul", Mul{}}, {"div", Div{}}, {"greater", Greater{}}};
  for (const BinaryMathKind kind : all_kinds<BinaryMathKind>()) binaries.push_back({std::string(kind_name(kind)), BinaryMath{kind}});
  for (const TensorComparison kind : all_kinds<TensorComparison>()) {
    binaries.push_back({"compare " + std::string(kind_name(kind)), Compare{kind}});
  }
  for (const TensorDType d : {F32, F64}) {
    const std::string s = format(" {}", d);
    for (const auto& [name, k] : binaries) {
      // Only the four arithmetic kernels are gated: they decline lanes when both operands hold
      // NaNs, while Greater, Compare and BinaryMath still take lanes.
      const bool gated = std::holds_alternative<Add>(k) || std::holds_alternative<Sub>(k) ||
                         std::holds_alternative<Mul>(k) || std::holds_alternative<Div>(k);
      // The left operand carries NaNs at lanes 1 and 4 (offset 0), and the right operand carries
      // none, so only one side has NaNs.
      add(name + " pair" + s, k, {tensor({2, 3}, d, 0, true), tensor({2, 3}, d, 5)}, Path::Lanes);
      add(name + " pair, NaN right" + s, k, {tensor({7}, d, 2), tensor({7}, d, 4, true)}, Path::Lanes);
      // A rank-0 operand beside a [2, 3] tensor stays on the lanes; the [3] vector in the
      // broadcast case below needs the reference operations instead.
      add(name + " rank-0 right" + s, k, {tensor({2, 3}, d, 1), tensor({}, d, 7)}, Path::Lanes);
      // 2.5 is exact in float32, but 0.1 is not, so the F32 cases check that the eager Scalar and
      // the graph's weak constant round the same way.
      add(name + " number left" + s, k, {number(2.5, d), tensor({5}, d, 3)}, Path::Lanes);
      add(name + " number right" + s, k, {tensor({5}, d, 9), number(0.1, d)}, Path::Lanes);
      add(name + " rank-0 pair" + s, k, {tensor({}, d, 2), tensor({}, d, 6)}, Path::Lanes);
      add(name + " broadcast" + s, k, {tensor({2, 3}, d, 4), tensor({3}, d, 8)}, Path::Other);
      // Offsets 0 and 2 put the left NaNs at lanes 1 and 4 and the right NaNs at lanes 2 and 5, so
      // no lane holds two NaNs. The gated kernels still decline, because NaNs anywhere in both
      // operands are enough.
      add(name + " NaN in both" + s, k, {tensor({2, 3}, d, 0, true), tensor({2, 3}, d, 2, true)},
          gated ? Path::Other : Path::Lanes);
    }
    for (const UnaryMathKind kind : all_kinds<UnaryMathKind>()) {
      const std::string name(kind_name(kind));
      // Nine elements from offset 0 with NaNs at lanes 1, 4 and 7 cover NaN inputs to every unary
      // math kind.
      add(name + s, UnaryMath{kind}, {tensor({9}, d, 0, true)}, Path::Lanes);
      add(name + " rank 0" + s, UnaryMath{kind}, {tensor({}, d, 4)}, Path::Lanes);
    }
    // Sqrt is a separate kernel from UnaryMath and expects the Other path even for a plain vector.
    add("sqrt" + s, Sqrt{}, {tensor({2, 5}, d, 0, true)}, Path::Other);
    for (const bool mean : {false, true}) {
      const EagerKernel whole = mean ? EagerKernel(Mean{}) : EagerKernel(kernel::Sum{});
      const std::string what = mean ? "mean" : "sum";
      add(what + s, whole, {tensor({2, 3}, d, 2)}, Path::Lanes);
      // 2000 and 3001 elements give long sums, where the order of additions decides the result's
      // bits.
      add(what + " with NaN" + s, whole, {tensor({2000}, d, 3, true)}, Path::Lanes);
      add(what + " long" + s, whole, {tensor({3001}, d, 8)}, Path::Lanes);
      add(what + " rank 0" + s, whole, {tensor({}, d, 7)}, Path::Lanes);
      // Three negative zeros must sum to -0.0. That holds only if accumulation starts from -0.0,
      // since 0.0 + -0.0 is +0.0.
      add(what + " of negative zeros" + s, whole, {Arg{{3}, d, {-0.0, -0.0, -0.0}}}, Path::Lanes);
      // Every axis of a rank-3 tensor, each with NaNs, always on the Other path.
      for (const std::size_t axis : {0u, 1u, 2u}) {
        const EagerKernel along = mean ? EagerKernel(MeanAxis{axis}) : EagerKernel(SumAxis{axis});
        add(format("{} axis {}{}", what, axis, s), along, {tensor({2, 3, 4}, d, 5, true)}, Path::Other);
      }
    }
    add("matmul" + s, Matmul{}, {tensor({2, 3}, d, 1), tensor({3, 4}, d, 6)}, Path::Other);
    add("matmul with NaN" + s, Matmul{}, {tensor({3, 3}, d, 0, true), tensor({3, 2}, d, 2, true)}, Path::Other);
    // A rank-3 left operand against a rank-2 right one checks batching against the graph's matmul.
    add("batched matmul" + s, Matmul{}, {tensor({2, 2, 3}, d, 3), tensor({3, 2}, d, 1)}, Path::Other);
    // The condition's dtype varies independently of the branches' dtype `d`: float and bool
    // conditions with float branches.
    for (const TensorDType c : {F32, F64, Bool}) {
      const std::string w = format("where {} condition{}", c, s);
      add(w, Where{}, {tensor({2, 3}, c, 0), tensor({2, 3}, d, 4, true), tensor({2, 3}, d, 7)}, Path::Lanes);
      add(w + " number branch", Where{}, {tensor({4}, c, 1), tensor({4}, d, 2), number(0.1, d)}, Path::Lanes);
      add(w + " rank-0 condition", Where{}, {tensor({}, c, 0), tensor({3}, d, 2), tensor({3}, d, 5)},
          Path::Lanes);
      // A [3] branch beside [2, 3] operands needs broadcasting, so the Other path is expected.
      add(w + " broadcast", Where{}, {tensor({2, 3}, c, 3), tensor({3}, d, 2), tensor({2, 3}, d, 5)}, Path::Other);
    }
  }
  for (const TensorComparison kind : all_kinds<TensorComparison>()) {
    const std::string name = "compare bool " + std::string(kind_name(kind));
    // Bool operands from offsets 0 and 3, so the two sides differ in some lanes.
    add(name, Compare{kind}, {tensor({6}, Bool, 0), tensor({6}, Bool, 3)}, Path::Lanes);
    add(name + " broadcast", Compare{kind}, {tensor({2, 3}, Bool, 0), tensor({3}, Bool, 1)}, Path::Other);
  }
  // An F64 condition with NaNs chooses between bool branches, so the result dtype is Bool and NaN
  // conditions are exercised.
  add("where bool branches", Where{}, {tensor({5}, F64, 0, true), tensor({5}, Bool, 1), tensor({5}, Bool, 0)},
      Path::Lanes);
  return out;
}

// Each table case gets both checks: equal bits against the graph, and the expected path.
TEST(EagerKernel, EqualsTheCompiledGraphBitForBitOnBothPaths) {
  for (const Expected& e : cases()) {
    const Path path = expect_same_as_graph(e.c);
    EXPECT_EQ(path, e.path) << e.c.name << ": the call took the other path";
  }
}

// ---- the dtype check ----------------------------------------------------------------------

EagerOperand t(const DynamicTensor& value) { return tensor_operand(value.shape, value.storage); }

TEST(EagerKernel, RefusesOperandsThatDoNotFitTheKernel) {
  using namespace kernel;
  // Shape-[3] tensors of each dtype, used to build mismatched operand lists.
  const DynamicTensor f = stored({3}, {1, 2, 3}, F64), h = stored({3}, {1, 2, 3}, F32), b = stored({3}, {1, 0, 1}, Bool);
  struct Refusal {
    EagerKernel kernel;
    std::vector<EagerOperand> operands;
    std::string text;
  };
  // The refusals cover bools where arithmetic or math is required, mixed float dtypes (including
  // an F32 tensor with an F64 Scalar), wrong operand counts (three for Add, two for Sum and Where,
  // none for MeanAxis, one for Matmul), and a Bool for Sqrt.
  const std::vector<Refusal> refusals = {
      {Add{}, {t(b), t(b)}, "Add"},
      {Greater{}, {t(b), t(b)}, "Greater"},
      {Sub{}, {t(h), operand::Scalar{2.0, F64}}, "Sub"},
      {Mul{}, {t(f), t(h)}, "Mul"},
      {Add{}, {t(f), t(f), t(f)}, "Add"},
      {kernel::Sum{}, {t(f), t(f)}, "Sum"},
      {Compare{TensorComparison::GreaterEqual}, {t(f), t(b)}, "Compare(GreaterEqual)"},
      {Where{}, {t(b), t(f), t(h)}, "Where"},
      {Where{}, {t(b), t(f)}, "Where"},
      {UnaryMath{UnaryMathKind::Log1p}, {t(b)}, "UnaryMath(Log1p)"},
      {BinaryMath{BinaryMathKind::Atan2}, {t(b), t(b)}, "BinaryMath(Atan2)"},
      {SumAxis{1}, {t(b)}, "SumAxis(1)"},
      {MeanAxis{0}, {}, "MeanAxis(0)"},
      {Sqrt{}, {t(b)}, "Sqrt"},
      {Matmul{}, {t(f)}, "Matmul"},
  };
  for (const Refusal& r : refusals) {
    const Result<DynamicTensor> value = evaluate(r.kernel, r.operands);
    ASSERT_FALSE(value.has_value()) << r.text;
    // The message embeds the kernel's debug text, including its parameter, for example
    // "Compare(GreaterEqual)" or "SumAxis(1)".
    EXPECT_EQ(value.error(), format("eager kernel {} does not accept these operand dtypes", r.text));
  }
  // Accepted: comparisons of bools, a float condition of f32 branches.
  const Result<DynamicTensor> bools = evaluate(Compare{TensorComparison::Equal}, std::vector{t(b), t(b)});
  ASSERT_TRUE(bools.has_value());
  EXPECT_EQ(bools->dtype, Bool);
  // The condition's dtype need not match the branches'; the result takes the branches' dtype and
  // its storage kind as well.
  const Result<DynamicTensor> chosen = evaluate(Where{}, std::vector{t(f), t(h), t(h)});
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->dtype, F32);
  EXPECT_EQ(chosen->storage.kind(), StorageKind::F32);
}

TEST(EagerKernel, ReportsTheReferenceOperationsMessages) {
  using namespace kernel;
  // A [3, 4] and [2, 3] pair cannot broadcast (trailing 4 against 3), and [2, 3] times [4, 5] has
  // mismatched inner sizes.
  const DynamicTensor x = stored({3, 4}, values(12, 0), F64);
  const DynamicTensor y = stored({4, 5}, values(20, 0), F64);
  const DynamicTensor z = stored({2, 3}, values(6, 0), F64);
  const auto error = [](const EagerKernel& k, std::vector<EagerOperand> operands) {
    const Result<DynamicTensor> value = evaluate(k, operands);
    return value ? std::string("no error") : value.error();
  };
  // The axis messages differ in wording between MeanAxis and SumAxis ("shape" versus "tensor
  // shape"), so each is pinned exactly.
  EXPECT_EQ(error(MeanAxis{2}, {t(x)}), "axis 2 is out of bounds for shape [3, 4]");
  EXPECT_EQ(error(SumAxis{2}, {t(x)}), "axis 2 is out of bounds for tensor shape [3, 4]");
  EXPECT_EQ(error(Add{}, {t(x), t(z)}), "cannot broadcast tensor shapes [3, 4] and [2, 3]");
  // Only the presence of a matmul error is checked, not its text.
  EXPECT_NE(error(Matmul{}, {t(z), t(y)}), "no error");
  // Means over an axis scale each element before adding it.
  const DynamicTensor ones = stored({3, 4}, std::vector<double>(12, 0.1), F64);
  const Result<DynamicTensor> mean = evaluate(MeanAxis{1}, std::vector{t(ones)});
  ASSERT_TRUE(mean.has_value());
  // Each row has four elements, so each element is multiplied by 0.25 and the products are added
  // in order. Comparing bits pins this rounding sequence rather than dividing the row's sum by
  // four.
  const double row = ((((0.1 * 0.25) + 0.0) + 0.1 * 0.25) + 0.1 * 0.25) + 0.1 * 0.25;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bits(mean->storage.at(i)), bits(row));
}

TEST(EagerKernel, ScalarOperandsBecomeRankZeroValuesOfTheirDtype) {
  // A Bool Scalar becomes a rank-0 tensor with Bool storage; 0.0 stores as the byte 0.
  const DynamicTensor no = *to_tensor(operand::Scalar{0.0, Bool});
  EXPECT_TRUE(no.shape.empty());
  EXPECT_EQ(no.storage.kind(), StorageKind::Bool);
  EXPECT_EQ((*no.storage.bools())[0], 0);
  // 0.5 is exact in float32, so the stored value can be compared with ==.
  const DynamicTensor half = *to_tensor(operand::Scalar{0.5, F32});
  EXPECT_EQ(half.storage.kind(), StorageKind::F32);
  EXPECT_EQ((*half.storage.f32())[0], 0.5f);
  // A tensor operand shares its storage.
  const DynamicTensor x = stored({2}, {1, 2}, F64);
  // Equal storage identities show the operand's storage is shared with the tensor, not copied.
  EXPECT_EQ(to_tensor(t(x))->storage.identity(), x.storage.identity());
  // A storage that does not hold its shape's count is refused, never read past its end.
  const HostTensorStorage short_storage = HostTensorStorage::from_f64({1, 2}, F64);
  const Shape three{3};
  const EagerOperand broken = tensor_operand(three, short_storage);
  EXPECT_EQ(to_tensor(broken).error(), "tensor data length 2 does not match shape [3] with 3 elements");
  EXPECT_FALSE(evaluate(kernel::Add{}, std::vector{broken, broken}).has_value());
  EXPECT_FALSE(evaluate_lanes(kernel::Add{}, std::vector{broken, broken}, F64).has_value());
  const Shape square{2, 2};
  // Matmul reports the same length mismatch, with four elements expected for [2, 2].
  const EagerOperand short_matrix = tensor_operand(square, short_storage);
  EXPECT_EQ(evaluate(kernel::Matmul{}, std::vector{short_matrix, short_matrix}).error(),
            "tensor data length 2 does not match shape [2, 2] with 4 elements");
}

// ---- paths ------------------------------------------------------------------------------------

TEST(EagerLanes, DeclineWhatTheyDoNotServe) {
  using namespace kernel;
  // `m` is [2, 3], `v` is [3], and `s` is a rank-0 tensor holding 2.0.
  const DynamicTensor m = stored({2, 3}, values(6, 0), F64), v = stored({3}, values(3, 0), F64);
  const DynamicTensor s = stored({}, {2.0}, F64);
  // The result dtype passed to evaluate_lanes defaults to F64; comparisons pass Bool.
  const auto lanes = [](const EagerKernel& k, std::vector<EagerOperand> operands, TensorDType out = F64) {
    return evaluate_lanes(k, operands, out);
  };
  // [2, 3] with [3] needs broadcasting, which the lanes decline. Equal shapes, or a rank-0
  // operand, give the larger operand's shape.
  EXPECT_FALSE(lanes(Add{}, {t(m), t(v)}));
  EXPECT_EQ(lanes(Add{}, {t(m), t(m)})->shape, (Shape{2, 3}));
  EXPECT_EQ(lanes(Add{}, {t(m), t(s)})->shape, (Shape{2, 3}));
  // A rank-0 tensor times a Scalar stays rank 0: 2.0 × 3.0 = 6.0.
  const std::optional<DynamicTensor> scalars = lanes(Mul{}, {t(s), operand::Scalar{3.0, F64}});
  ASSERT_TRUE(scalars);
  EXPECT_TRUE(scalars->shape.empty());
  EXPECT_EQ(scalars->storage.at(0), 6.0);
  const DynamicTensor nan_left = stored({3}, {kNaN, 1, 2}, F64), nan_right = stored({3}, {1, 2, kNaN}, F64);
  EXPECT_FALSE(lanes(Add{}, {t(nan_left), t(nan_right)})) << "NaNs in different lanes of both operands";
  // A NaN Scalar beside a tensor with a NaN counts as NaNs in both operands, so Div declines.
  EXPECT_FALSE(lanes(Div{}, {t(nan_left), operand::Scalar{kNaN, F64}}));
  EXPECT_TRUE(lanes(Add{}, {t(nan_left), t(v)})) << "a NaN in one operand only";
  EXPECT_TRUE(lanes(Greater{}, {t(nan_left), t(nan_right)}));
  EXPECT_TRUE(lanes(Compare{TensorComparison::Less}, {t(nan_left), t(nan_right)}, Bool));
  // Sqrt and the axis reductions never take the lanes, whatever their operand.
  for (const EagerKernel k : {EagerKernel(Sqrt{}), EagerKernel(SumAxis{0}), EagerKernel(MeanAxis{0})}) {
    EXPECT_FALSE(lanes(k, {t(v)})) << debug_string(k);
  }
  EXPECT_FALSE(lanes(Matmul{}, {t(m), t(stored({3, 1}, {1, 2, 3}, F64))}));
}

TEST(EagerLanes, SumsAreSequentialFromNegativeZeroAndMeansMultiplyTheReciprocal) {
  using namespace kernel;
  // Runs a one-operand kernel and reads element 0, dereferencing the Result unchecked.
  const auto one = [](const EagerKernel& k, const DynamicTensor& x) { return evaluate(k, std::vector{t(x)})->storage.at(0); };
  EXPECT_EQ(bits(one(kernel::Sum{}, stored({3}, {-0.0, -0.0, -0.0}, F64))), bits(-0.0));
  // (1 + 2 + 2) times the rounded reciprocal of 3 gives 1.6666666666666665, one ulp below 5/3
  // rounded directly (1.6666666666666667), so this value shows the mean multiplies by the
  // reciprocal.
  EXPECT_EQ(one(Mean{}, stored({3}, {1.0, 2.0, 2.0}, F64)), 1.6666666666666665);
  // A mean over one element multiplies by 1/1, so 0.1 comes back unchanged, both from a rank-0
  // tensor and from a Scalar operand.
  EXPECT_EQ(one(Mean{}, stored({}, {0.1}, F64)), 0.1);
  EXPECT_EQ(evaluate(Mean{}, std::vector<EagerOperand>{operand::Scalar{0.1, F64}})->storage.at(0), 0.1);
  // 1 + 2^-24 + 2^-24 in float64 is 1 + 2^-23, a float32; float32 sums would lose both.
  const double tiny = std::ldexp(1.0, -24);
  // 1, 2^-24 and 2^-24 are all exact in float32, so only the accumulation decides the result.
  const Result<DynamicTensor> f32_sum = evaluate(kernel::Sum{}, std::vector{t(stored({3}, {1.0, tiny, tiny}, F32))});
  EXPECT_EQ(f32_sum->dtype, F32);
  EXPECT_EQ(f32_sum->storage.at(0), 1.0 + 2 * tiny);
  // Strictly in order: 1e16 + 1 + 1 stays 1e16 (each 1 is lost), unlike (1 + 1) + 1e16.
  EXPECT_EQ(one(kernel::Sum{}, stored({3}, {1e16, 1.0, 1.0}, F64)), 1e16);
  // The first NaN met decides (the left one's, quieted), also across blocks.
  std::vector<double> long_data(5000, 1.0);
  long_data[1500] = f64_bits(0xfff4'0000'0000'0abc);
  long_data[3000] = f64_bits(0x7ff8'0000'0000'0077);
  EXPECT_EQ(bits(one(kernel::Sum{}, stored({5000}, long_data, F64))), 0xfffc'0000'0000'0abcu);
  // Lane 1600's -inf meets the +inf accumulated from lane 1500, giving a NaN before lane 3000 is
  // reached. The expected bits are therefore those of inf - inf on this host, not lane 3000's
  // payload.
  long_data[1500] = kInf;
  long_data[1600] = -kInf;
  EXPECT_EQ(bits(one(kernel::Sum{}, stored({5000}, long_data, F64))), bits(kInf - kInf));
}

// ---- lane loops -----------------------------------------------------------------------------

const scalar::BinaryOp kSubOp = scalar::binary::Sub{};
const scalar::BinaryOp kDivOp = scalar::binary::Div{};

// Widens any storage kind to float64, so results of every dtype compare as plain vectors.
std::vector<double> elements(const HostTensorStorage& s) { return s.to_vec(); }

TEST(EagerLanes, BinaryLoopsKeepEachOperandOnItsSide) {
  const std::vector<double> pair{1.0, 2.0};
  const lanes::F64 slice{pair};
  // Every check runs on the portable loop and on the best instruction set, which must agree; where
  // the best one is Portable, the checks simply repeat.
  for (const Isa isa : {Isa::Portable, best_isa()}) {
    // 10 - 1 = 9 and 10 - 2 = 8 with the Scalar on the left; on the right, 1 - 10 = -9 and 2 - 10
    // = -8.
    EXPECT_EQ(elements(binary_lanes(kSubOp, lanes::Scalar{10.0}, slice, 2, F64, isa)), (std::vector<double>{9, 8}));
    EXPECT_EQ(elements(binary_lanes(kSubOp, slice, lanes::Scalar{10.0}, 2, F64, isa)),
              (std::vector<double>{-9, -8}));
    const std::vector<double> divisors{2.0, 4.0};
    EXPECT_EQ(elements(binary_lanes(kDivOp, lanes::Scalar{1.0}, lanes::F64{divisors}, 2, F64, isa)),
              (std::vector<double>{0.5, 0.25}));
    const std::vector<double> numerators{1.0, -1.0, 0.0};
    // Division by a zero Scalar: 1/0 = +inf, -1/0 = -inf, and 0/0 gives NaN, with no trap or
    // exception.
    const std::vector<double> quotients =
        elements(binary_lanes(kDivOp, lanes::F64{numerators}, lanes::Scalar{0.0}, 3, F64, isa));
    EXPECT_EQ(quotients[0], kInf);
    EXPECT_EQ(quotients[1], -kInf);
    EXPECT_TRUE(std::isnan(quotients[2]));
  }
}

// An addition or multiplication of a slice and a number other than NaN runs the bare
// instruction, without the NaN rule's test and selection. Its bits must still be the
// rule's: the scalar operation in float64, rounded once to the result dtype, for every
// lane of a slice of NaN payloads (quiet and signalling, both signs), signed zeros,
// infinities, subnormals and numbers, the number on either side, float64 and float32
// lanes (a float32 number computes in float32, another one through float64), both
// instruction-set variants and the watching loops. A NaN number takes the rule's loop.
TEST(EagerLanes, ANumberBesideASliceGivesTheNanRulesBits) {
  // Seventeen float64 lane values. 1e308 makes sums and products overflow, and denorm_min reaches
  // the subnormal range.
  const std::vector<double> pool64 = {f64_bits(0x7ff8'0000'0000'0000), f64_bits(0xfff8'0000'0000'0001),
                                      f64_bits(0x7ffc'0000'1234'5000), f64_bits(0x7ff0'0000'0000'0001),
                                      f64_bits(0xfff4'0000'0000'0000), 0.0, -0.0, kInf, -kInf, 1.0, -1.0, 0.5,
                                      1e308, -1e308, std::numeric_limits<double>::denorm_min(), -2.5, 3.0};
  const auto f32_bits = [](std::uint32_t b) { return std::bit_cast<float>(b); };
  // The float32 counterpart with seventeen entries; ±3e38 lie near float32's limit, so sums and
  // products overflow there.
  const std::vector<float> pool32 = {f32_bits(0x7fc0'0000), f32_bits(0xffc0'0001), f32_bits(0x7fc1'2345),
                                     f32_bits(0x7f80'0001), f32_bits(0xffa0'0000), 0.0f, -0.0f,
                                     std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                     1.0f, -1.0f, 0.5f, 3e38f, -3e38f, std::numeric_limits<float>::denorm_min(),
                                     -2.5f, 3.0f};
  // Lanes enough for whole vectors and a tail, every pool value at several positions.
  constexpr std::size_t n = 75;
  std::vector<double> x64(n);
  std::vector<float> x32(n);
  for (std::size_t i = 0; i < n; ++i) {
    x64[i] = pool64[i % pool64.size()];
    // 5 and 17 are coprime, so (i * 5) % 17 visits every float32 pool entry once per 17 lanes, in
    // a different order from the float64 slice. With 75 = 4 × 17 + 7 lanes, each value appears at
    // least four times.
    x32[i] = pool32[(i * 5) % pool32.size()];
  }
  // 1e-40 is a float32 subnormal, so a float32 lane that meets it exercises the float64 route, not
  // float32 arithmetic.
  const std::vector<double> numbers = {0.0,  -0.0, 1.0,  -1.0, 0.5, kInf, -kInf, 1e308, std::numeric_limits<double>::denorm_min(),
                                       -3.0, 1e-40, f64_bits(0x7ff8'0000'0000'0000), f64_bits(0xfff4'0000'0000'0007)};
  struct Slice {
    std::string name;
    Lanes lanes;
    // Reads lane i as float64, widening float32 lanes with read_f64, so the reference always
    // computes on float64 operands.
    std::function<double(std::size_t)> lane;
  };
  const std::vector<Slice> slices = {
      {"f64 lanes", lanes::F64{x64}, [&](std::size_t i) { return x64[i]; }},
      {"f32 lanes", lanes::F32{x32}, [&](std::size_t i) { return read_f64(x32[i]); }},
  };
  const std::vector<std::pair<std::string, scalar::BinaryOp>> ops = {{"+", scalar::binary::Add{}},
                                                                     {"*", scalar::binary::Mul{}}};
  for (const Isa isa : {Isa::Portable, best_isa()}) {
    for (const auto& [op_name, op] : ops) {
      for (const Slice& slice : slices) {
        for (const TensorDType output : {F64, F32}) {
          for (const double number : numbers) {
            for (const bool number_left : {false, true}) {
              // Each conditional yields a Lanes value (one arm is a temporary), which the const
              // reference keeps alive for the loop body.
              const Lanes& l = number_left ? Lanes{lanes::Scalar{number}} : slice.lanes;
              const Lanes& r = number_left ? slice.lanes : Lanes{lanes::Scalar{number}};
              const HostTensorStorage got = binary_lanes(op, l, r, n, output, isa);
              // The watched variant must produce the same bits as the plain loop and also report
              // whether any lane became NaN.
              const WatchedStorage watched = binary_lanes_watched(op, l, r, n, output, isa);
              bool nan_expected = false;
              for (std::size_t i = 0; i < n; ++i) {
                const double a = number_left ? number : slice.lane(i);
                const double b = number_left ? slice.lane(i) : number;
                // The reference computes one lane at a time with the host's float64 scalar
                // operation.
                const double want = std::visit([&](auto o) { return scalar::apply(scalar::kHostF64, o, a, b); }, op);
                // want != want holds only for NaN; it accumulates over every lane into the
                // expected `nan_seen`.
                nan_expected = nan_expected || want != want;
                const std::string where = format("{} {} {}, number {} ({}), {} result, isa {}, lane {}",
                                                 slice.name, op_name, number_left ? "on the left" : "on the right",
                                                 bits(number), number, output == F64 ? "f64" : "f32",
                                                 static_cast<int>(isa), i);
                if (output == F64) {
                  ASSERT_EQ(bits((*got.f64())[i]), bits(want)) << where;
                  ASSERT_EQ(bits((*watched.storage.f64())[i]), bits(want)) << where;
                } else {
                  // For F32 output, the expected value is the float64 result rounded once to
                  // float32, compared as raw bits so NaN payloads count.
                  const auto want32 = std::bit_cast<std::uint32_t>(round_to_f32(want));
                  ASSERT_EQ(std::bit_cast<std::uint32_t>((*got.f32())[i]), want32) << where;
                  ASSERT_EQ(std::bit_cast<std::uint32_t>((*watched.storage.f32())[i]), want32) << where;
                }
              }
              EXPECT_EQ(watched.nan_seen, nan_expected) << slice.name << " " << op_name;
            }
          }
        }
      }
    }
  }
}

TEST(EagerLanes, ComparisonsWithNaNHoldOnlyForNotEqual) {
  // Each lane holds a NaN on at least one side, including NaN against NaN in lane 2.
  const std::vector<double> x{kNaN, 1.0, kNaN};
  const std::vector<double> y{1.0, kNaN, kNaN};
  for (const Isa isa : {Isa::Portable, best_isa()}) {
    EXPECT_EQ(elements(binary_lanes(scalar::binary::Greater{}, lanes::F64{x}, lanes::F64{y}, 3, F64, isa)),
              (std::vector<double>{0, 0, 0}));
    for (const TensorComparison kind : all_kinds<TensorComparison>()) {
      // Every ordered and equality comparison with a NaN is false; only NotEqual holds, in all
      // three lanes.
      const double want = kind == TensorComparison::NotEqual ? 1.0 : 0.0;
      EXPECT_EQ(elements(binary_lanes(scalar::binary::Compare{kind}, lanes::F64{x}, lanes::F64{y}, 3, Bool, isa)),
                (std::vector<double>(3, want)))
          << kind_name(kind);
    }
  }
}

TEST(EagerLanes, IndexedLoopsReadBoolsAndMixedKindsAsFloat64) {
  // Bool lanes compare as 0 and 1: 1 > 0 is true and 0 > 0 is false, while equal bytes compare
  // equal.
  const std::vector<std::uint8_t> yes_no{1, 0}, yes_yes{1, 1};
  EXPECT_EQ(elements(binary_lanes(scalar::binary::Compare{TensorComparison::Greater}, lanes::Bool{yes_no},
                                  lanes::Bool{std::vector<std::uint8_t>{0, 0}}, 2, Bool)),
            (std::vector<double>{1, 0}));
  EXPECT_EQ(elements(binary_lanes(scalar::binary::Compare{TensorComparison::Equal}, lanes::Bool{yes_yes},
                                  lanes::Bool{yes_yes}, 2, Bool)),
            (std::vector<double>{1, 1}));
  // F64 with F32: the float32 lane widened exactly, not rounded.
  const std::vector<double> wide{0.1};
  const std::vector<float> narrow{0.1f};
  EXPECT_EQ(elements(binary_lanes(kSubOp, lanes::F64{wide}, lanes::F32{narrow}, 1, F64))[0],
            0.1 - static_cast<double>(0.1f));
  // Two scalars: one lane.
  EXPECT_EQ(elements(binary_lanes(kSubOp, lanes::Scalar{3.0}, lanes::Scalar{1.0}, 1, F64)),
            (std::vector<double>{2.0}));
  // A unary math kernel on a scalar: one element f(s).
  const HostTensorStorage e =
      unary_lanes(scalar::unary::Math{UnaryMathKind::Exp}, lanes::Scalar{1.0}, 1, F64);
  EXPECT_EQ(elements(e), (std::vector<double>{std::exp(1.0)}));
}

TEST(EagerLanes, StoreRoundsOnceToTheOutputDtype) {
  // The scalar takes part at full float64 precision: one rounding of the float64 quotient.
  const std::vector<float> one{1.0f};
  // 3.0000001 rounded to float32 would be 3.0, and 1/3 would round to 0.3333333432674408. Kept in
  // float64, the quotient is about 0.33333332222, which rounds once to 0.3333333134651184, so the
  // result proves the Scalar was not narrowed first.
  const HostTensorStorage third = binary_lanes(kDivOp, lanes::F32{one}, lanes::Scalar{3.0000001}, 1, F32);
  EXPECT_EQ(third.kind(), StorageKind::F32);
  EXPECT_EQ(static_cast<double>((*third.f32())[0]), 0.3333333134651184);
  // 1e39 and -1e39 exceed float32's range and become infinities; 0.1 becomes the float nearest
  // 0.1.
  const HostTensorStorage f32 = store({1e39, -1e39, f64_bits(0xfff4'0000'0000'0abc), 0.1}, F32);
  EXPECT_EQ((*f32.f32())[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ((*f32.f32())[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*f32.f32())[2]), 0xffe0'0000u) << "a quiet NaN of the same sign";
  EXPECT_EQ((*f32.f32())[3], 0.1f);
  // Bool storage holds 1 for any nonzero value, NaN included, and 0 for both signed zeros.
  const HostTensorStorage flags = store({0.0, -0.0, kNaN, 0.5, -3.0}, Bool);
  EXPECT_EQ(*flags.bools(), (std::vector<std::uint8_t>{0, 0, 1, 1, 1}));
  // A float64 vector becomes the storage as it is.
  std::vector<double> kept{1.0, 2.0};
  const double* data = kept.data();
  EXPECT_EQ(store(std::move(kept), F64).f64()->data(), data);
  // The loops store the same way.
  const std::vector<double> big{1e39, kNaN};
  // 1e39 + 0 overflows to +inf when stored as F32.
  EXPECT_EQ(elements(binary_lanes(scalar::binary::Add{}, lanes::F64{big}, lanes::Scalar{0.0}, 2, F32))[0], kInf);
  // Bool output: 1e39 + -0.0 is nonzero and NaN + -0.0 is NaN, so both lanes store 1.
  EXPECT_EQ(*binary_lanes(scalar::binary::Add{}, lanes::F64{big}, lanes::Scalar{-0.0}, 2, Bool).bools(),
            (std::vector<std::uint8_t>{1, 1}));
}

// ---- select lanes -----------------------------------------------------------------------------

std::vector<double> selected(const Lanes& c, const Lanes& t, const Lanes& f, std::size_t n, TensorDType out,
                             Isa isa = best_isa()) {
  return elements(select_lanes(c, t, f, n, out, isa));
}

TEST(EagerSelect, ConditionTestsAndBranchReads) {
  const std::vector<double> tv{1, 2, 3, 4}, fv{-1, -2, -3, -4};
  const std::vector<double> conditions{kNaN, -0.0, 0.0, 2.5};
  const std::vector<float> f32_conditions{-0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
  const std::vector<std::uint8_t> bytes{2, 0, 1, 0};
  for (const Isa isa : {Isa::Portable, best_isa()}) {
    // NaN and 2.5 are true conditions while both zeros are false, giving {1, -2, -3, 4}.
    EXPECT_EQ(selected(lanes::F64{conditions}, lanes::F64{tv}, lanes::F64{fv}, 4, F64, isa),
              (std::vector<double>{1, -2, -3, 4}));
    // In float32 conditions too, -0.0 and 0.0 are false while 1 and NaN are true: {-1, 2, 3, -4}.
    EXPECT_EQ(selected(lanes::F32{f32_conditions}, lanes::F64{tv}, lanes::F64{fv}, 4, F64, isa),
              (std::vector<double>{-1, 2, 3, -4}));
    // Any nonzero byte is true, so byte 2 selects like 1: {1, -2, 3, -4}.
    EXPECT_EQ(selected(lanes::Bool{bytes}, lanes::F64{tv}, lanes::F64{fv}, 4, F64, isa),
              (std::vector<double>{1, -2, 3, -4}));
    // A NaN Scalar condition is true in every lane, so the Scalar false branch is never chosen.
    EXPECT_EQ(selected(lanes::Scalar{kNaN}, lanes::F64{tv}, lanes::Scalar{0.5}, 4, F64, isa), tv);
    // Branches of different kinds, mixed lane by lane, each value rounded by the output.
    const std::vector<float> narrow{0.5f, 1.5f, 2.5f, 3.5f};
    // Lanes 1 and 3 take the 0.1 Scalar, rounded to float32 by the F32 output; lanes 0 and 2 take
    // the float32 branch unchanged.
    EXPECT_EQ(selected(lanes::Bool{bytes}, lanes::F32{narrow}, lanes::Scalar{0.1}, 4, F32, isa),
              (std::vector<double>{0.5, double(0.1f), 2.5, double(0.1f)}));
    const std::vector<std::uint8_t> t_bytes{0, 2, 1, 0}, f_bytes{5, 1, 0, 1};
    // Lane by lane: true picks t 0, false picks f 1, true picks t 1, false picks f 1, giving {0,
    // 1, 1, 1}.
    EXPECT_EQ(selected(lanes::Bool{bytes}, lanes::Bool{t_bytes}, lanes::Bool{f_bytes}, 4, F64, isa),
              (std::vector<double>{0, 1, 1, 1}));
    // Lanes 1 and 3 take -2 and -4 from the F64 branch, which the Bool output stores as 1.
    EXPECT_EQ(*select_lanes(lanes::Bool{bytes}, lanes::Bool{t_bytes}, lanes::F64{fv}, 4, Bool, isa).bools(),
              (std::vector<std::uint8_t>{0, 1, 1, 1}));
    const std::vector<double> specials{kNaN, -0.0, 0.1, 0.0};
    // The true branch is stored as Bool: NaN and 0.1 become 1, and both zeros become 0.
    EXPECT_EQ(*select_lanes(lanes::Scalar{1.0}, lanes::F64{specials}, lanes::F64{fv}, 4, Bool, isa).bools(),
              (std::vector<std::uint8_t>{1, 0, 1, 0}));
    // With n = 0 the result is empty, whatever the length of the slices.
    EXPECT_EQ(select_lanes(lanes::F64{conditions}, lanes::F64{tv}, lanes::F64{fv}, 0, F32, isa).size(), 0u);
  }
}

TEST(EagerSelect, ReadsABranchOnlyWhereItIsChosen) {
  const std::vector<double> fv{-1, -2, -3};
  const std::vector<double> short_branch{7};
  // A zero scalar condition never reads on_true, however short it is.
  EXPECT_EQ(selected(lanes::Scalar{0.0}, lanes::F64{short_branch}, lanes::F64{fv}, 3, F64), fv);
  const std::vector<std::uint8_t> first_only{1, 0, 0};
  // Only lane 0 reads the one-element true branch, and it has that lane.
  EXPECT_EQ(selected(lanes::Bool{first_only}, lanes::F64{short_branch}, lanes::F64{fv}, 3, F64),
            (std::vector<double>{7, -2, -3}));
  // A chosen lane past the end is an internal error, never a silent read.
  const std::vector<std::uint8_t> last{0, 0, 1};
  // Lane 2 chooses the one-element true branch, so the loop throws instead of reading past it.
  EXPECT_THROW(selected(lanes::Bool{last}, lanes::F64{short_branch}, lanes::F64{fv}, 3, F64), InternalError);
  EXPECT_THROW(lane_at(lanes::F64{short_branch}, 1), InternalError);
}

// ---- results in reused blocks -----------------------------------------------------------------

// A result of the lane loops may take a freed value's block with its old contents. Every
// loop overwrites every lane of it: a block full of 0xa5 bytes (a signalling NaN as
// float64 and float32, true as bool) leaves no trace, whatever the kind, the size (a
// partial last block) or the loop.
struct ReusedCase {
  // `output` tells the test which kind and size of stale block to offer; `run` builds the result
  // afresh on each call.
  std::string name;
  TensorDType output;
  std::function<HostTensorStorage()> run;
};

std::vector<ReusedCase> reused_cases(std::size_t n) {
  // Offsets 0 and 5 with NaNs every third k. The float32 copies below narrow these values, so
  // 1e308 becomes inf and 1e39 also overflows.
  std::vector<double> x64 = values(n, 0, true), y64 = values(n, 5, true);
  std::vector<float> x32, y32;
  for (std::size_t i = 0; i < n; ++i) {
    x32.push_back(static_cast<float>(x64[i]));
    y32.push_back(static_cast<float>(y64[i]));
  }
  std::vector<std::uint8_t> flags;
  for (std::size_t i = 0; i < n; ++i) flags.push_back(static_cast<std::uint8_t>(i % 3 == 0));
  // The data is held in shared_ptrs that each lambda copies, so it outlives the return of
  // reused_cases without copying the vectors once per case.
  const auto in64 = std::make_shared<const std::vector<double>>(std::move(x64));
  const auto other64 = std::make_shared<const std::vector<double>>(std::move(y64));
  const auto in32 = std::make_shared<const std::vector<float>>(std::move(x32));
  const auto other32 = std::make_shared<const std::vector<float>>(std::move(y32));
  const auto c = std::make_shared<const std::vector<std::uint8_t>>(std::move(flags));
  const scalar::UnaryOp exp_op = scalar::unary::Math{UnaryMathKind::Exp};
  const scalar::UnaryOp tanh_op = scalar::unary::Math{UnaryMathKind::Tanh};
  // Covers the plain, watched and indexed binary loops, casts both ways, unary math, selections,
  // store and relu, with every output kind.
  return {
      {"f32 + 1", F32, [=] { return binary_lanes(scalar::binary::Add{}, lanes::F32{*in32}, lanes::Scalar{1.0}, n, F32); }},
      {"f64 * f64", F64, [=] { return binary_lanes(scalar::binary::Mul{}, lanes::F64{*in64}, lanes::F64{*other64}, n, F64); }},
      {"2 * f64", F64, [=] { return binary_lanes(scalar::binary::Mul{}, lanes::Scalar{2.0}, lanes::F64{*in64}, n, F64); }},
      {"f32 * f32, watched", F32,
       [=] { return binary_lanes_watched(scalar::binary::Mul{}, lanes::F32{*in32}, lanes::F32{*other32}, n, F32).storage; }},
      {"f32 > f32 as bool", Bool,
       [=] {
         return binary_lanes(scalar::binary::Compare{TensorComparison::Greater}, lanes::F32{*in32}, lanes::F32{*other32},
                             n, Bool);
       }},
      {"f64 - f32, indexed", F64, [=] { return binary_lanes(kSubOp, lanes::F64{*in64}, lanes::F32{*in32}, n, F64); }},
      {"cast f32 to f64", F64, [=] { return unary_lanes(scalar::unary::Cast{}, lanes::F32{*in32}, n, F64); }},
      {"cast f64 to f32", F32, [=] { return unary_lanes(scalar::unary::Cast{}, lanes::F64{*in64}, n, F32); }},
      {"exp f32", F32, [=] { return unary_lanes(exp_op, lanes::F32{*in32}, n, F32); }},
      {"tanh f64", F64, [=] { return unary_lanes(tanh_op, lanes::F64{*in64}, n, F64); }},
      {"where f32", F32, [=] { return select_lanes(lanes::Bool{*c}, lanes::F32{*in32}, lanes::F32{*other32}, n, F32); }},
      {"where f64 to bool", Bool,
       [=] { return select_lanes(lanes::Bool{*c}, lanes::F64{*in64}, lanes::Scalar{0.0}, n, Bool); }},
      {"store f64 as f32", F32, [=] { return store(*in64, F32); }},
      {"relu f64", F64, [=] { return relu_f64_lanes(*in64); }},
  };
}

TEST(EagerLanes, AResultInAReusedBlockHasTheBitsOfAFreshOne) {
  // Lanes of one block and a part, and of several ranges of parallel work and a part.
  for (const std::size_t n : {std::size_t{20000}, std::size_t{3 * 65536 + 1000}}) {
    for (const ReusedCase& c : reused_cases(n)) {
      // Empties the block cache, so the fresh run cannot take a block left behind by an earlier
      // case.
      host_blocks::release();
      const std::vector<std::uint8_t> fresh = test::raw_bytes(c.run());
      host_blocks::release();
      // Offers a block of the case's output kind and lane count filled with stale bytes, and
      // returns its address.
      const void* stale = test::give_stale_block(c.output, n);
      const HostTensorStorage reused = c.run();
      // Unless the result took the stale block, the byte comparison below would prove nothing
      // about overwriting.
      EXPECT_EQ(test::data_of(reused), stale) << c.name << ", " << n << " lanes: the stale block was not taken";
      EXPECT_TRUE(test::raw_bytes(reused) == fresh) << c.name << ", " << n << " lanes";
    }
  }
  // Leaves no cached blocks for the tests that follow.
  host_blocks::release();
}

// A loop that fails midway (a lane read past the end of its slice) or is stopped drops the
// block it took: nothing half-written is returned or kept for another value, and the next
// result is whole.
TEST(EagerLanes, AFailedOrStoppedLoopKeepsNoHalfWrittenBlock) {
  const std::size_t n = 3 * 65536 + 1000;
  const std::vector<float> full = [&] {
    std::vector<float> v(n);
    // The values run from -500 to 499, exact in float32, so full[i] - 1.0f is exact and matches
    // the loop's single rounding.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) - 500.0f;
    return v;
  }();
  // Half the lanes, so the mixed float32 and bool loop fails partway through.
  const std::vector<std::uint8_t> short_flags(n / 2, 1);
  struct Failing {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Failing> failing = {
      {"a mixed-kind loop reading past its shorter slice",
       [&] {
         EXPECT_THROW((void)binary_lanes(kSubOp, lanes::F32{full}, lanes::Bool{short_flags}, n, F32), InternalError);
       }},
      {"a loop stopped by a request",
       [&] {
         // With an armed call in scope, the pending request makes the loop throw Interrupted
         // instead of finishing.
         const interrupt::ArmedCall call;
         interrupt::request();
         EXPECT_THROW((void)binary_lanes(kSubOp, lanes::F32{full}, lanes::Scalar{1.0}, n, F32), interrupt::Interrupted);
       }},
  };
  for (const Failing& f : failing) {
    host_blocks::release();
    test::give_stale_block(F32, n);
    f.run();
    // Zero cached bytes after the failure means the block the loop took was dropped, not returned
    // to the cache.
    EXPECT_EQ(host_blocks::cached_bytes(), 0u) << f.name;
    // A fresh stale block is offered again, and a complete run must overwrite every lane of it.
    test::give_stale_block(F32, n);
    const HostTensorStorage whole = binary_lanes(kSubOp, lanes::F32{full}, lanes::Scalar{1.0}, n, F32);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ((*whole.f32())[i], full[i] - 1.0f) << f.name << ", lane " << i;
  }
  // Releases the cache so no block outlives the test.
  host_blocks::release();
}

}  // namespace eager_kernel_test_local
}  // namespace morvex
