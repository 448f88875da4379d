// The eager operations of `Tensor` where Python alone cannot see them: the evaluation
// bridge against the compiled programs of the same traced builders (values, dtypes and
// weak flags), its operand entry, the weak-flag rules of the kernel path, the operand
// coercion, and the per-thread composite-kernel cache (keys, signatures, eviction order,
// declining kernels).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "python/composite/composite.hpp"
#include "python/eager/composite_cache.hpp"
#include "python/eager/eager_bridge.hpp"
#include "python/eager/eager_ops.hpp"
#include "python/tensor/parsing.hpp"
#include "python/tensor_trace/binary_ops.hpp"
#include "python/tensor_trace/layout_ops.hpp"
#include "python/tensor_trace/matrix_ops.hpp"
#include "python/tensor_trace/select_ops.hpp"
#include "python/tensor_trace/unary_ops.hpp"
#include "tensor_ir/eval/evaluator.hpp"
#include "tracing_fixture.hpp"

namespace morvex::py {
namespace eager_test_local {

using test::Tracing;
constexpr TensorDType F32 = TensorDType::F32;
constexpr TensorDType F64 = TensorDType::F64;
constexpr TensorDType Bool = TensorDType::Bool;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a test tensor from doubles, then converts the storage to `dtype` before setting the
// `dtype` and `weak` fields, so storage and dtype always agree. If the shape and data do not
// match, `.value()` fails the test that called it.
PyTensor tensor(Shape shape, std::vector<double> data, TensorDType dtype = F64, bool weak = false) {
  PyTensor t = PyTensor::from_shape_data(std::move(shape), std::move(data)).value();
  t.storage = std::move(t.storage).into_dtype(dtype);
  t.dtype = dtype;
  t.weak = weak;
  return t;
}

// Equal only when dtype, shape, storage kind and size match and each element read as a double has
// the same bit pattern. This is stricter than `==`: a NaN equals a NaN with the same bits, while
// 0.0 and -0.0 differ. Weak flags are not compared, so callers check them separately.
bool same_bits(const PyTensor& a, const PyTensor& b) {
  if (a.dtype != b.dtype || a.shape != b.shape || a.storage.kind() != b.storage.kind() ||
      a.storage.size() != b.storage.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.storage.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a.storage.at(i)) != std::bit_cast<std::uint64_t>(b.storage.at(i))) return false;
  }
  return true;
}

// The traced operation on inputs of a graph (strong tensors) or constants (weak ones),
// compiled and run: the value and weak flag a traced program gives.
template <class Op>
PyTensor compiled(std::span<const PyTensor* const> tensors, Op&& op) {
  // A fresh graph per call, so no nodes or inputs leak from one row into the next.
  const GraphHandle graph = new_graph();
  std::vector<TraceTensor> tracers;
  TensorInputs inputs;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const PyTensor& t = *tensors[i];
    // Weak tensors become captured constants, and strong ones become named graph inputs whose
    // values go into `inputs`. For operands {x, weak_y}, x becomes input "x0", weak_y becomes a
    // constant, and `inputs` holds only "x0".
    if (t.weak) {
      tracers.push_back(capture_tensor(graph, t).value());
    } else {
      // Names come from the operand's position, so the same tensor passed twice still gets two
      // distinct inputs.
      const std::string name = "x" + std::to_string(i);
      tracers.push_back(add_input(graph, name, t.shape, t.dtype).value());
      inputs.emplace(name, t.to_dynamic_tensor().value());
    }
  }
  // A builder that refuses its operands fails the test here, before anything is compiled.
  const TraceTensor result = op(std::span<const TraceTensor>(tracers)).value();
  return graph
      ->with([&](TensorIr& ir) -> Result<PyTensor> {
        // Compiles only the subgraph reaching the result node and runs it on the strong inputs.
        // The weak flag is read from the result node of the IR, so the returned tensor carries the
        // graph's own flag and not one recomputed by hand.
        const TensorExecutionPlan plan = MORVEX_TRY(compile_cpu(ir, result.node));
        DynamicTensor value = MORVEX_TRY(execute_cpu(plan, inputs));
        return PyTensor::from_dynamic(std::move(value), MORVEX_TRY(ir.node_weak(result.node)));
      })
      .value();
}

// ---- the bridge --------------------------------------------------------------------------

using Operation = std::function<Result<TraceTensor>(std::span<const TraceTensor>)>;

// One bridge case: `name` labels the trace on failure, and `op` receives the traced operands in
// the order of `operands`.
struct BridgeRow {
  std::string name;
  std::vector<PyTensor> operands;
  Operation op;
};

std::vector<BridgeRow> bridge_rows() {
  // x is float32 and holds a negative value, a NaN and -0.0, so sign, NaN propagation and
  // signed-zero handling all reach the bit comparison.
  const PyTensor x = tensor({2, 3}, {-1.5, 0.0, 2.0, kNaN, -0.0, 7.25}, F32);
  const PyTensor y = tensor({2, 3}, {0.5, -2.0, 2.0, 1.0, kNaN, 3.0});
  // weak_y has shape [3] against the [2, 3] operands, so the binary rows using it also exercise
  // broadcasting along the last axis.
  const PyTensor weak_y = tensor({3}, {0.5, -2.0, 4.0}, F64, true);
  const PyTensor mask = tensor({2, 3}, {1, 0, 1, 1, 0, 0}, Bool);
  // square is symmetric and strictly diagonally dominant with a positive diagonal, hence positive
  // definite. This gives cholesky, solve, solve_triangular and det_sign well-defined results on
  // it.
  const PyTensor square = tensor({3, 3}, {4, 1, 0.5, 1, 3, 0.25, 0.5, 0.25, 2});
  // These adapters index the span directly, so each row must list exactly as many operands as its
  // builder takes; `where` below takes three and is written out by hand.
  const auto one = [](auto f) -> Operation { return [f](std::span<const TraceTensor> t) { return f(t[0]); }; };
  const auto two = [](auto f) -> Operation { return [f](std::span<const TraceTensor> t) { return f(t[0], t[1]); }; };
  std::vector<BridgeRow> rows = {
      {"sqrt", {y}, one([](const TraceTensor& a) { return sqrt_tensor(a); })},
      {"fmod number", {x}, one([](const TraceTensor& a) { return scalar_binary(a, "fmod", 2.5); })},
      {"atan2 number", {y}, one([](const TraceTensor& a) { return scalar_binary(a, "atan2", -1.0); })},
      {"number minus", {x}, one([](const TraceTensor& a) { return scalar_left_binary(a, "sub", 2.0); })},
      {"weak number power", {weak_y}, one([](const TraceTensor& a) { return scalar_binary(a, "pow", 0.5); })},
      {"compare number", {x}, one([](const TraceTensor& a) { return compare_scalar(a, TensorComparison::Less, 0.1); })},
      {"gather", {y}, one([](const TraceTensor& a) { return gather_tensor(a, std::vector<std::size_t>{1, 0, 1}, -1); })},
      {"det_sign", {square}, one([](const TraceTensor& a) { return linalg_tensor(a, "det_sign"); })},
      {"cholesky", {square}, one([](const TraceTensor& a) { return cholesky_tensor(a); })},
      {"isnan", {x}, one([](const TraceTensor& a) { return classify_tensor(a, true); })},
      {"isfinite", {y}, one([](const TraceTensor& a) { return classify_tensor(a, false); })},
      {"transpose", {x}, one([](const TraceTensor& a) { return transpose_tensor(a, std::nullopt); })},
      {"tril", {square}, one([](const TraceTensor& a) { return triangular_tensor(a, true); })},
      {"logical_not", {mask}, one([](const TraceTensor& a) { return logical_not_tensor(a); })},
      {"powi", {x}, one([](const TraceTensor& a) { return powi_tensor(a, 3); })},
      {"scatter_add", {y, tensor({2, 2}, {1, 2, 3, 4})},
       two([](const TraceTensor& a, const TraceTensor& b) { return scatter_add_tensor(a, std::vector<std::size_t>{2, 2}, b, 1); })},
      {"solve", {square, tensor({3, 1}, {1, 2, 3})},
       two([](const TraceTensor& a, const TraceTensor& b) { return TracedBinary{traced_binary::Solve{}}.apply(a, b); })},
      {"solve_triangular", {square, tensor({3, 2}, {1, 2, 3, 4, 5, 6})},
       two([](const TraceTensor& a, const TraceTensor& b) {
         return TracedBinary{traced_binary::SolveTriangular{false, true}}.apply(a, b);
       })},
      {"f32 plus weak f64", {x, weak_y},
       two([](const TraceTensor& a, const TraceTensor& b) { return TracedBinary{traced_binary::Named{NamedBinary::Add}}.apply(a, b); })},
      {"f32 compared with weak f64", {x, weak_y},
       two([](const TraceTensor& a, const TraceTensor& b) {
         return TracedBinary{traced_binary::Compare{TensorComparison::GreaterEqual}}.apply(a, b);
       })},
      {"maximum", {y, weak_y},
       two([](const TraceTensor& a, const TraceTensor& b) { return TracedBinary{traced_binary::Maximum{}}.apply(a, b); })},
      {"bool times f32", {mask, x},
       two([](const TraceTensor& a, const TraceTensor& b) { return TracedBinary{traced_binary::Named{NamedBinary::Mul}}.apply(a, b); })},
      {"where", {mask, x, weak_y},
       [](std::span<const TraceTensor> t) { return where_tensor(t[0], t[1], t[2]); }},
      {"softplus", {x}, one([](const TraceTensor& a) { return composite::softplus(a); })},
  };
  // Adds one row per unary math kind over y, which has a negative value and a NaN, so a newly
  // added kind is compared without editing the table.
  for (const UnaryMathKind kind : all_kinds<UnaryMathKind>()) {
    rows.push_back({std::string(kind_name(kind)), {y}, one([kind](const TraceTensor& a) {
                      return unary_math_tensor(a, kind);
                    })});
  }
  return rows;
}

TEST_F(Tracing, TheBridgeGivesTheCompiledProgramsValuesAndWeakFlags) {
  // Each row runs the eager bridge and the compiled program on the same operands. `same_bits`
  // covers dtype, shape and element bits, and the weak flag is compared on its own because
  // `same_bits` ignores it.
  for (const BridgeRow& row : bridge_rows()) {
    SCOPED_TRACE(row.name);
    std::vector<const PyTensor*> operands;
    // The pointers refer into `row.operands`, which outlives both evaluations in this iteration.
    for (const PyTensor& t : row.operands) operands.push_back(&t);
    const Result<PyTensor> eager = evaluate_eager_all(operands, row.op);
    ASSERT_TRUE(eager.has_value()) << eager.error();
    const PyTensor program = compiled(operands, row.op);
    EXPECT_TRUE(same_bits(*eager, program));
    EXPECT_EQ(eager->weak, program.weak);
  }
}

TEST_F(Tracing, TheBridgeEntersOperandsAsConstantsSharingTheirStorage) {
  const PyTensor x = tensor({3}, {1, 2, 3}, F32, true);
  const std::array operands{&x, &x};
  // x is listed twice, so this checks that a repeated operand is entered once per position and not
  // deduplicated.
  EagerGraph entered = enter_operands(operands).value();
  ASSERT_EQ(entered.operands.size(), 2u);
  entered.graph
      ->with([&](TensorIr& ir) {
        // Operand i must be node i, which holds only if the operands are the first nodes entered
        // into a fresh graph, in order.
        for (NodeId id = 0; id < 2; ++id) {
          EXPECT_EQ(entered.operands[id].node, id);
          const TensorNode& node = ir.nodes()[id];
          const auto* constant = std::get_if<ops::Constant>(&node.op);
          ASSERT_NE(constant, nullptr);
          // Comparing storage identity, not contents, shows that the constant shares x's buffer
          // instead of copying it.
          EXPECT_EQ(constant->value.tensor().storage.identity(), x.storage.identity());
          EXPECT_TRUE(node.weak);
          EXPECT_EQ(node.dtype, F32);
        }
      })
      .value();
  // The same tensor twice is two operands with equal contents.
  const PyTensor sum = evaluate_eager<2>(operands, [](const TraceTensor& a, const TraceTensor& b) {
                         return binary(a, b, "add");
                       }).value();
  EXPECT_EQ(sum.storage.to_vec(), (std::vector<double>{2, 4, 6}));
  EXPECT_TRUE(sum.weak);
}

TEST_F(Tracing, TheBridgeReportsTheOperationsMessages) {
  const PyTensor flags = tensor({2}, {1, 0}, Bool);
  const PyTensor x = tensor({2}, {1, 2});
  const auto one = std::array{&flags};
  // The operation's own error text comes back unchanged through the bridge.
  EXPECT_EQ(evaluate_eager<1>(one, [](const TraceTensor& a) { return exp_tensor(a); }).error(),
            "exp is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert "
            "explicitly with astype");
  // A fixed operand count of 2 against one operand is refused with the bridge's own message.
  EXPECT_EQ(evaluate_eager<2>(one, [](const TraceTensor& a, const TraceTensor&) { return exp_tensor(a); }).error(),
            "eager operand count mismatch");
  EXPECT_EQ(try_negative(flags).error(),
            "negative is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert "
            "explicitly with astype");
  EXPECT_EQ(try_logical_not(x).error(),
            "logical_not requires bool operands, got dtype f64; build a mask with a comparison or convert explicitly "
            "with astype");
  // 2147483648 is 2^31, one past the largest signed 32-bit value 2147483647, so it is the smallest
  // exponent refused.
  EXPECT_EQ(try_powi(x, 2147483648u).error(), "powi exponent must fit in a signed 32-bit integer");
  const PyTensor f32 = tensor({2}, {1, 2}, F32);
  // Two strong operands of different float dtypes are refused with a message that names both
  // dtypes in operand order.
  EXPECT_EQ(binary_op(f32, x, eager::kernel::Add{}, TracedBinary{traced_binary::Named{NamedBinary::Add}}).error(),
            "add operands have mismatched dtypes f32 and f64; convert one of them explicitly with astype");
}

// ---- the operation core ----------------------------------------------------------------------

TEST_F(Tracing, KernelPathWeakFlags) {
  // wa and wb are both weak; sa is strong. The NaN in wa makes the comparison kernels meet an
  // unordered value.
  const PyTensor wa = tensor({3}, {1, kNaN, 3}, F32, true), wb = tensor({3}, {2, 2, 2}, F32, true);
  const PyTensor sa = tensor({3}, {1, 5, 3}, F32);
  const auto named = [](NamedBinary op) { return TracedBinary{traced_binary::Named{op}}; };
  EXPECT_TRUE(binary_op(wa, wb, eager::kernel::Greater{}, named(NamedBinary::Greater))->weak);
  EXPECT_EQ(binary_op(wa, wb, eager::kernel::Greater{}, named(NamedBinary::Greater))->dtype, F32);
  // One strong operand makes the result strong.
  EXPECT_FALSE(binary_op(wa, sa, eager::kernel::Sub{}, named(NamedBinary::Sub))->weak);
  const PyTensor compared =
      binary_op(wa, wb, eager::kernel::Compare{TensorComparison::Less}, TracedBinary{traced_binary::Compare{TensorComparison::Less}})
          .value();
  EXPECT_FALSE(compared.weak);
  EXPECT_EQ(compared.dtype, Bool);
  // A number keeps the tensor's flag; a weak float32 tensor goes to the bridge, whose
  // result is what the graph gives it.
  const PyTensor strong_sum = scalar_arithmetic(sa, "add", false, 0.1).value();
  EXPECT_EQ(strong_sum.dtype, F32);
  EXPECT_FALSE(strong_sum.weak);
  EXPECT_EQ(strong_sum.storage.at(0), double(1.0f + 0.1f)) << "the number rounded to float32 first";
  const PyTensor weak64 = tensor({2}, {0.1, -2.0}, F64, true);
  // 3.0 * 0.1 is 0.30000000000000004 in double, so the exact comparison pins the product to one
  // double multiplication, not to 0.3.
  const PyTensor product = scalar_arithmetic(weak64, "mul", true, 3.0).value();
  EXPECT_TRUE(product.weak);
  EXPECT_EQ(product.storage.at(0), 3.0 * 0.1);
  // A weak float32 tensor takes the bridge, where two weak operands of different float
  // dtypes do not meet (the graph's rule; a kernel would have answered).
  EXPECT_EQ(scalar_arithmetic(wa, "mul", true, 3.0).error(),
            "mul operands have mismatched dtypes f64 and f32; convert one of them explicitly with astype");
  // A unary operation and a full reduction of a weak tensor both keep the flag.
  EXPECT_TRUE(unary_math(wa, UnaryMathKind::Exp)->weak);
  EXPECT_TRUE(reduction(wa, std::nullopt, false, false)->weak);
}

TEST_F(Tracing, ReductionsKeepDimensionsAndReshapeWithoutCopying) {
  const PyTensor x = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  // Reducing over all axes with dimensions kept gives shape [1, 1] and the sum 1 + 2 + … + 6 = 21.
  const PyTensor all = reduction(x, std::nullopt, true, false).value();
  EXPECT_EQ(all.shape, (Shape{1, 1}));
  EXPECT_EQ(all.storage.at(0), 21.0);
  // Axis -1 is the last axis. The last flag selects the mean here: (1 + 2 + 3) / 3 = 2 and (4 + 5
  // + 6) / 3 = 5.
  const PyTensor rows = reduction(x, std::vector<std::int64_t>{-1}, true, true).value();
  EXPECT_EQ(rows.shape, (Shape{2, 1}));
  EXPECT_EQ(rows.storage.to_vec(), (std::vector<double>{2, 5}));
  // The third argument keeps reduced axes as extent 1: [2, 3] over axis 0 gives [1, 3] when kept
  // and [3] when dropped.
  EXPECT_EQ(reduction(x, std::vector<std::int64_t>{0}, true, false)->shape, (Shape{1, 3}));
  EXPECT_EQ(reduction(x, std::vector<std::int64_t>{0}, false, false)->shape, (Shape{3}));
  const PyTensor reshaped = try_reshape(x, {3, 2}).value();
  // Same storage identity: reshaping reuses x's buffer.
  EXPECT_EQ(reshaped.storage.identity(), x.storage.identity());
  EXPECT_EQ(try_reshape(x, {4}).error(), "cannot reshape tensor with 6 elements to shape [4]");
  // A zero extent is reported as such, not as an element-count mismatch, even though 0 × 6 = 0
  // differs from 6.
  EXPECT_EQ(try_reshape(x, {0, 6}).error(), "tensor extents must be greater than zero");
}

TEST_F(Tracing, WhereAdoptsANumberBranch) {
  const PyTensor mask = tensor({3}, {1, 0, 1}, Bool);
  const PyTensor narrow = tensor({3}, {1, 2, 3}, F32);
  const PyTensor number = tensor({}, {0.1}, F64, true);
  // Mask {1, 0, 1} takes the number at index 1. As a weak float64 scalar it meets a strong float32
  // branch, so the result is strong float32 and holds 0.1 rounded to float.
  const PyTensor chosen = try_where(mask, narrow, number).value();
  EXPECT_EQ(chosen.dtype, F32);
  EXPECT_FALSE(chosen.weak);
  EXPECT_EQ(chosen.storage.at(1), double(0.1f));
  // With the branches swapped, index 0 (mask true) takes the number, rounded the same way.
  EXPECT_EQ(try_where(mask, number, narrow)->storage.at(0), double(0.1f));
  // Two weak number branches give a weak float64 result.
  const PyTensor numbers = try_where(mask, number, tensor({}, {2.0}, F64, true)).value();
  EXPECT_TRUE(numbers.weak);
  EXPECT_EQ(numbers.dtype, F64);
  // A bool branch and a number: the graph decides.
  const PyTensor flags = tensor({3}, {0, 1, 1}, Bool);
  const std::array operands{&mask, &flags, &number};
  // The bool branch and the number go through the bridge, so the result is compared bit for bit
  // with the compiled `where` on the same three operands.
  EXPECT_TRUE(same_bits(try_where(mask, flags, number).value(),
                        compiled(operands, [](std::span<const TraceTensor> t) {
                          return where_tensor(t[0], t[1], t[2]);
                        })));
  // Only a weak float64 rank-0 value meeting a strong operand adopts its dtype.
  EXPECT_TRUE(scalar_cast_to(number, false, F32).has_value());
  EXPECT_FALSE(scalar_cast_to(number, true, F32).has_value());
  EXPECT_FALSE(scalar_cast_to(number, false, Bool).has_value());
  EXPECT_FALSE(scalar_cast_to(tensor({}, {0.1}), false, F32).has_value());
  EXPECT_FALSE(scalar_cast_to(tensor({1}, {0.1}, F64, true), false, F32).has_value());
}

TEST_F(Tracing, OperandCoercion) {
  // Python ints follow the numeric tower, so True is accepted as 1.0 below, while a rank-0 Tensor
  // and a str are not taken as scalars.
  python("t = m.Tensor([2], [1.0, 2.0])\none = m.Tensor([], [1.0])\n");
  const PyTensor& t = *as_tensor(object("t"));
  EXPECT_FALSE(extract_scalar(object("one")).has_value());
  EXPECT_EQ(extract_scalar(Py_True), 1.0);
  const Ref text = Ref::checked(PyUnicode_FromString("2"));
  EXPECT_FALSE(extract_scalar(text.get()).has_value());
  // A rejected scalar leaves no Python exception pending, so the caller can try other conversions.
  EXPECT_FALSE(PyErr_Occurred());
  const Result<PyTensor, Failure> refused = tensor_operand(text.get(), "matmul");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message_of(refused.error()), "matmul expects a Tensor operand, got str");
  // With its flag set, a logical operand refuses a bool even though bool converts to a number
  // elsewhere.
  EXPECT_EQ(message_of(logical_operand(t, Py_True, true).error()), "logical_and expects a Tensor operand, got bool");
  EXPECT_EQ(message_of(compare_operand(t, text.get(), TensorComparison::Less).error()),
            "expected Tensor or numeric scalar operand");
  // True is compared as 1.0: [1, 2] == 1 gives {1, 0}. An eager operand yields the PyTensor
  // alternative.
  const EagerOrTraced compared = compare_operand(t, Py_True, TensorComparison::Equal).value();
  EXPECT_EQ(std::get<PyTensor>(compared).storage.to_vec(), (std::vector<double>{1, 0}));
  EXPECT_TRUE(is_array_operand(object("t")));
  EXPECT_FALSE(is_array_operand(Py_None));
}

TEST_F(Tracing, ATracerOperandRecordsTheOperationInItsGraph) {
  python("g = m.TensorTraceGraph()\ny = g.input('y', [2])\nt = m.Tensor([2], [1.0, 2.0])\n");
  const PyTensor& t = *as_tensor(object("t"));
  // With a tracer operand, the comparison is recorded in the tracer's graph. The listing shows t
  // captured as %1 after input y (%0), and the compare takes them in call order.
  const TraceTensor traced = std::get<TraceTensor>(compare_operand(t, object("y"), TensorComparison::Less).value());
  EXPECT_EQ(traced.graph, graph("g"));
  EXPECT_NE(listing("g").find("%2 = compare(%1, %0, kind=less)"), std::string::npos) << listing("g");
  // With no tracer among the operands, no traced value is produced.
  EXPECT_FALSE(eager_traced_binary(t, object("t"), TracedBinary{traced_binary::Matmul{}}, true).value().has_value());
}

// ---- the composite-kernel cache ------------------------------------------------------------

// Fills the cache with `count` new entries of maximum-with-a-number, keys 1000 + i.
void fill(std::size_t count, const PyTensor& x) {
  // A fatal assertion in this helper returns only from the helper, so the calling test continues
  // after a failed fill.
  for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(try_maximum_scalar(x, 1000.0 + double(i)).has_value());
}

std::vector<double> scalars_in_cache() {
  std::vector<double> out;
  // Entries come back oldest first, which the eviction test relies on when reading front() and
  // back().
  for (const CompositeKernel& entry : composite_cache_entries()) out.push_back(entry.key.scalar);
  return out;
}

TEST_F(Tracing, CompositeCacheEntriesAreKeyedBySignature) {
  const PyTensor x = tensor({3}, {-1.0, 0.5, 2.0}, F32);
  // The cache is per thread and persists across tests; filling it with new keys evicts whatever
  // earlier tests left behind.
  fill(kCompositeCacheCapacity, x);  // a known state: only entries of this test
  const auto count_of = [](CompositeKind kind) {
    return std::ranges::count_if(composite_cache_entries(), [&](const CompositeKernel& e) { return e.key.kind == kind; });
  };
  const PyTensor first = try_abs(x).value();
  ASSERT_EQ(count_of(CompositeKind::Abs), 1);
  const PyTensor again = try_abs(x).value();
  EXPECT_EQ(count_of(CompositeKind::Abs), 1) << "a hit adds nothing";
  EXPECT_TRUE(same_bits(first, again));
  EXPECT_EQ(first.weak, again.weak);
  // Each call differs from the first in one key part, so each adds an entry: four Abs entries in
  // all.
  ASSERT_TRUE(try_abs(tensor({3}, {1, 2, 3}, F64)).has_value());        // another dtype
  ASSERT_TRUE(try_abs(tensor({3}, {1, 2, 3}, F64, true)).has_value());  // another weak flag
  ASSERT_TRUE(try_abs(tensor({2}, {1, 2}, F32)).has_value());           // another shape
  EXPECT_EQ(count_of(CompositeKind::Abs), 4);
  // Numbers by their bits: 0 and -0 differ, one NaN matches only itself.
  const double quiet = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'0000});
  const double other = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'0001});
  // The loop misses on 0.0, -0.0, quiet and other, and hits on the second quiet and the final 0.0.
  // It therefore adds exactly four entries, in that order, and hits leave the order alone.
  for (const double c : {0.0, -0.0, quiet, quiet, other, 0.0}) ASSERT_TRUE(try_maximum_scalar(x, c).has_value());
  const auto entries = composite_cache_entries();
  std::vector<std::uint64_t> newest;
  // Reads the key bits of the last four entries, the newest ones.
  for (std::size_t i = entries.size() - 4; i < entries.size(); ++i) newest.push_back(std::bit_cast<std::uint64_t>(entries[i].key.scalar));
  // The bits of -0.0 are just the sign bit, 1 << 63, so the signed zeros form two keys.
  EXPECT_EQ(newest, (std::vector<std::uint64_t>{0, std::uint64_t{1} << 63, 0x7ff8'0000'0000'0000, 0x7ff8'0000'0000'0001}));
  // maximum(a, b) and maximum(b, a) of different shapes: two entries; a two-operand kind
  // never matches one-operand entries.
  const PyTensor row = tensor({3}, {0, 0, 0}, F32), scalar = tensor({}, {1}, F32);
  ASSERT_TRUE(try_maximum(row, scalar).has_value());
  ASSERT_TRUE(try_maximum(scalar, row).has_value());
  ASSERT_TRUE(try_maximum(row, scalar).has_value());
  // The third call repeats the first and hits, leaving two Maximum entries.
  EXPECT_EQ(count_of(CompositeKind::Maximum), 2);
  // The newest entry is the (scalar, row) one, and it records both operands.
  EXPECT_EQ(composite_cache_entries().back().operands.size(), 2u);
}

TEST_F(Tracing, CompositeCacheEvictsInInsertionOrder) {
  // A [4] float64 tensor gives keys that no earlier fill in this file used.
  const PyTensor x = tensor({4}, {-1, 0, 1, 2});
  fill(kCompositeCacheCapacity, x);
  ASSERT_EQ(composite_cache_entries().size(), kCompositeCacheCapacity);
  EXPECT_EQ(scalars_in_cache().front(), 1000.0);
  // A hit does not move its entry.
  ASSERT_TRUE(try_maximum_scalar(x, 1000.0).has_value());
  EXPECT_EQ(scalars_in_cache().front(), 1000.0);
  // The 65th key drops the first one inserted; the first key again is a miss that drops
  // the second.
  ASSERT_TRUE(try_maximum_scalar(x, -1.0).has_value());
  EXPECT_EQ(composite_cache_entries().size(), kCompositeCacheCapacity);
  EXPECT_EQ(scalars_in_cache().front(), 1001.0);
  EXPECT_EQ(scalars_in_cache().back(), -1.0);
  // 1000 is now a miss, so it is inserted again at the back and evicts 1001.
  ASSERT_TRUE(try_maximum_scalar(x, 1000.0).has_value());
  EXPECT_EQ(scalars_in_cache().front(), 1002.0);
  EXPECT_EQ(scalars_in_cache().back(), 1000.0);
}

TEST_F(Tracing, CompositeFailuresLeaveTheCacheAsItWas) {
  const PyTensor x = tensor({2}, {1, 2});
  fill(3, x);
  const std::vector<double> before = scalars_in_cache();
  const PyTensor flags = tensor({2}, {1, 0}, Bool);
  // Each composite reports the bool refusal under the name of the primitive that fails. `maximum`
  // reports `greater`.
  const std::string tail =
      " is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or convert explicitly with "
      "astype";
  EXPECT_EQ(try_relu(flags).error(), "relu" + tail);
  EXPECT_EQ(try_abs(flags).error(), "abs" + tail);
  EXPECT_EQ(try_sigmoid(flags).error(), "sigmoid" + tail);
  EXPECT_EQ(try_softplus(flags).error(), "softplus" + tail);
  EXPECT_EQ(try_maximum(flags, flags).error(), "greater" + tail);
  // The whole list is compared in order: a failed build neither adds an entry nor evicts one.
  EXPECT_EQ(scalars_in_cache(), before);
}

// softplus ends in an addition whose operands are both NaN where x is: the fused kernel
// declines those, and the bridge computes the value instead.
TEST_F(Tracing, ADecliningCachedKernelHandsTheCallToTheBridge) {
  // The [1] float64 keys differ from those of the other tests, so this fill evicts every earlier
  // entry, any softplus one included.
  fill(kCompositeCacheCapacity, tensor({1}, {0.0}));  // no softplus entry left
  const PyTensor x = tensor({3}, {kNaN, -1.0, 30.0});
  const std::array operand{&x};
  // The reference value is taken from the compiled program before any eager call touches the
  // cache.
  const PyTensor program = compiled(operand, [](std::span<const TraceTensor> t) { return composite::softplus(t[0]); });
  // This first call misses, builds the kernel and stores it. The kernel declines on the NaN, and
  // the bridge supplies the value.
  const PyTensor first = try_softplus(x).value();
  ASSERT_EQ(composite_cache_entries().back().key.kind, CompositeKind::Softplus) << "the declining kernel is kept";
  const std::size_t entries = composite_cache_entries().size();
  // The outer layer is dereferenced directly, relying on the Softplus entry just stored. The inner
  // Result succeeds, and its empty optional is the decline.
  const Result<std::optional<PyTensor>> run = *run_cached_composite({CompositeKind::Softplus}, operand);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->has_value()) << "the cached kernel declines";
  const PyTensor second = try_softplus(x).value();
  EXPECT_TRUE(same_bits(first, program));
  EXPECT_TRUE(same_bits(second, program));
  // The second call hits, so the size is unchanged and Softplus is still the newest entry.
  EXPECT_EQ(composite_cache_entries().size(), entries);
  EXPECT_EQ(composite_cache_entries().back().key.kind, CompositeKind::Softplus);
}

}  // namespace eager_test_local
}  // namespace morvex::py
