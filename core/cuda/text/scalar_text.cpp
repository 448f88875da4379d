/*
 * Turns tensor operations into float32 CUDA C expression text. Enum-to-name tables feed
 * `elementwise_formula`; `scalar_literal` and `sqrt_derivative_expression` format constants and
 * derivative terms; `node_formula` binds a per-node kernel's operand texts by position.
 * `ScalarExpressionBuilder` collects numbered temporaries through `emit` and `find`, and `finish`
 * closes them into one lambda expression. `dag_statements` walks the fused graph back from `out`,
 * sorts the reached ids, writes one `const float` line per node through `dag_expression`, and ends
 * with the store to `output[index]`.
 */
#include "cuda/text/scalar_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "cuda/text/kernel_names.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/graph/op_traits.hpp"

namespace morvex::cuda::text {

namespace detail {

// Each enumerator maps to its C operator; a value outside the listed enumerators falls out of the
// switch to `MORVEX_UNREACHABLE`.
std::string_view comparison_operator(TensorComparison kind) {
  switch (kind) {
    case TensorComparison::Greater: return ">";
    case TensorComparison::GreaterEqual: return ">=";
    case TensorComparison::Less: return "<";
    case TensorComparison::LessEqual: return "<=";
    case TensorComparison::Equal: return "==";
    case TensorComparison::NotEqual: return "!=";
  }
  MORVEX_UNREACHABLE("unknown comparison kind");
}

// Every name is the float-suffixed CUDA math function, so the generated expression stays in
// float32.
std::string_view unary_function(UnaryMathKind kind) {
  switch (kind) {
    case UnaryMathKind::Exp: return "expf";
    case UnaryMathKind::Log: return "logf";
    case UnaryMathKind::Log1p: return "log1pf";
    case UnaryMathKind::Expm1: return "expm1f";
    case UnaryMathKind::Erf: return "erff";
    case UnaryMathKind::Erfc: return "erfcf";
    case UnaryMathKind::Sin: return "sinf";
    case UnaryMathKind::Cos: return "cosf";
    case UnaryMathKind::Tanh: return "tanhf";
    case UnaryMathKind::Tan: return "tanf";
    case UnaryMathKind::Arcsin: return "asinf";
    case UnaryMathKind::Arccos: return "acosf";
    case UnaryMathKind::Arctan: return "atanf";
    case UnaryMathKind::Sinh: return "sinhf";
    case UnaryMathKind::Cosh: return "coshf";
    case UnaryMathKind::Arcsinh: return "asinhf";
    case UnaryMathKind::Arccosh: return "acoshf";
    case UnaryMathKind::Arctanh: return "atanhf";
    case UnaryMathKind::Log2: return "log2f";
    case UnaryMathKind::Log10: return "log10f";
    case UnaryMathKind::Cbrt: return "cbrtf";
    case UnaryMathKind::Floor: return "floorf";
    case UnaryMathKind::Ceil: return "ceilf";
    // Half-way cases to even, as the host rounds.
    case UnaryMathKind::Round: return "rintf";
  }
  MORVEX_UNREACHABLE("unknown unary math kind");
}

// Same pattern as the unary table: the float-suffixed function for each kind, and unreachable for
// any other value.
std::string_view binary_function(BinaryMathKind kind) {
  switch (kind) {
    case BinaryMathKind::Pow: return "powf";
    case BinaryMathKind::Atan2: return "atan2f";
    case BinaryMathKind::Fmod: return "fmodf";
  }
  MORVEX_UNREACHABLE("unknown binary math kind");
}

}  // namespace detail

namespace {

// The shortest decimal that reads back as `value`: plain with at least one fractional
// digit for zero and magnitudes in [1e-4, 1e16), otherwise "1e-5", "1.5e16" (no plus
// sign, no leading zeros in the exponent).
std::string shortest_decimal(double value) {
  // Plain form is used only below 1e16, so the integer part has at most 16 digits. The shortest
  // round-trip fraction or exponent text fits well within 64 characters.
  char buffer[64];
  const double magnitude = std::fabs(value);
  if (value == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    MORVEX_ASSERT(error == std::errc(), "a double did not fit its plain decimal buffer");
    std::string text(buffer, end);
    // Shortest fixed output of 2.0 is "2", which would read back as an integer literal; appending
    // gives "2.0", and `scalar_literal` then makes it "2.0f".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Trace for 1e-5: to_chars writes "1e-05", the exponent "-05" sets `negative`, drops the sign
  // and the leading zero, and gives "1e-5". For 1.5e16 the text "1.5e+16" becomes "1.5e16".
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  MORVEX_ASSERT(error == std::errc(), "a double did not fit its exponent decimal buffer");
  const std::string_view text(buffer, end);
  const std::size_t e = text.find('e');
  std::string_view exponent = text.substr(e + 1);
  const bool negative = exponent.front() == '-';
  exponent.remove_prefix(1);  // to_chars always writes the sign
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  std::string out(text.substr(0, e));
  out += negative ? "e-" : "e";
  out += exponent;
  return out;
}

}  // namespace

std::string scalar_literal(double value) {
  const std::string decimal = shortest_decimal(value);
  // Trace for 0.5: the float round trip is exact, giving "0.5f". For 0.1 it is not, giving
  // "((float)0.1)", which keeps the full decimal in the text.
  if (static_cast<double>(static_cast<float>(value)) == value) return decimal + "f";
  return format("((float){})", decimal);
}

std::string sqrt_derivative_expression(std::string_view x, std::uint32_t order) {
  // The factors the host evaluators use; from order 171 the coefficient overflows double
  // and is written as the infinity bit pattern with its sign, which has no decimal form and
  // which the float64 rewrite knows.
  const scalar::SqrtDerivativeFactors factors = scalar::sqrt_derivative_factors(order);
  const std::string coefficient = std::isinf(factors.coefficient)
                                      ? std::string(factors.coefficient < 0 ? "(-__int_as_float(0x7f800000))"
                                                                            : "__int_as_float(0x7f800000)")
                                      : scalar_literal(factors.coefficient);
  // `x` is pasted three times, so it should be a name or a cheap expression. Zero maps to 0.0f
  // before `powf` is reached, and a negative argument maps to the quiet-NaN bit pattern.
  return format("(({} == 0.0f) ? 0.0f : (({} < 0.0f) ? __int_as_float(0x7fc00000) : ({} * powf({}, {}))))", x,
                x, coefficient, x, scalar_literal(factors.power));
}

Formula node_formula(NodeId id, const TensorOp& op, std::span<const std::string> operands) {
  // The provider ignores the node id and indexes `operands` by position. An out-of-range position
  // turns into the returned message instead of an out-of-bounds read.
  return elementwise_formula(op, [&](std::size_t position, NodeId) -> Result<std::string> {
    if (position >= operands.size())
      return fail(format("CUDA node {} reads a missing operand {}", id, position));
    return operands[position];
  });
}

std::string ScalarExpressionBuilder::emit(NodeId node, std::optional<HalfContext> context,
                                          std::string_view expression) {
  // Numbering by `statements_.size()` keeps names unique within one builder. `insert_or_assign`
  // makes a repeated key point to the newest temporary.
  std::string name = format("morvex_body_value_{}", statements_.size());
  statements_.push_back(format("const float {} = {};", name, expression));
  values_.insert_or_assign(Key{node, context}, name);
  return name;
}

// The pointer refers into the map; a later `emit` for the same key overwrites the string it points
// to.
const std::string* ScalarExpressionBuilder::find(NodeId node, std::optional<HalfContext> context) const {
  const auto it = values_.find(Key{node, context});
  return it == values_.end() ? nullptr : &it->second;
}

std::string ScalarExpressionBuilder::finish(std::string_view result) const {
  std::string joined;
  for (std::size_t i = 0; i < statements_.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += statements_[i];
  }
  // The lambda captures by reference, so the statements can read the enclosing kernel's variables
  // such as `index`.
  return format("([&]() -> float { {} return {}; }())", joined, result);
}

void assert_cast_is_alias(const NodeList& nodes, NodeId id) {
  // `std::get` throws `std::bad_variant_access` if the node is not a Cast, so callers pass only
  // Cast ids.
  const auto& cast = std::get<ops::Cast>(nodes[id].op);
  // The check passes when the result is not bool, when the input id is out of range, or when the
  // input is already bool.
  MORVEX_ASSERT(nodes[id].dtype != TensorDType::Bool || cast.input >= nodes.size() ||
                    nodes[cast.input].dtype == TensorDType::Bool,
                format("cast node {} turns a non-bool value into bool, which the generated CUDA code would copy "
                       "without comparing it with zero",
                       id));
}

namespace {

// The expression of the fused-graph node `id` whose operands are the temporaries
// "morvex_value_{operand}".
Result<std::string> dag_expression(const NodeList& nodes, NodeId id, NodeId out, bool region,
                                   const std::unordered_set<NodeId>& region_input) {
  const TensorOp& op = nodes[id].op;
  // In a region, listed inputs are read through the region's offset function before their
  // operation is looked at. Any other node must be a finite scalar constant or a fusable
  // operation, checked here before the shared visit below.
  if (region) {
    if (region_input.contains(id))
      return format("input_{}[{}(index)]", id, region_offset_function_name(out, id));
    const auto* constant = std::get_if<ops::ScalarConstant>(&op);
    if (constant != nullptr && !std::isfinite(constant->value)) {
      return fail("CUDA fusion region does not support non-finite scalar constants");
    }
    if (constant == nullptr && !op_is_cuda_fusable(op)) {
      return fail(format("CUDA fusion region cannot inline {} node {}", tensor_op_name(op), id));
    }
  }
  // Operands are named by node id, matching the `morvex_value_{id}` lines already written for
  // lower ids.
  const auto value_name = [](std::size_t, NodeId operand) -> Result<std::string> {
    return format("morvex_value_{}", operand);
  };
  const auto formula = [&]() -> Result<std::string> {
    std::optional<std::string> text = MORVEX_TRY(scalar_expression(op, value_name));
    MORVEX_ASSERT(text.has_value(), format("CUDA node {} has no element-wise formula", id));
    return std::move(*text);
  };
  const auto unsupported = [&]() -> Result<std::string> {
    return fail(format("CUDA lowering does not yet support {}", tensor_op_name(op)));
  };
  using R = Result<std::string>;
  return std::visit(
      Overloaded{
          [&](const ops::Input&) -> R { return format("input_{}[{}(index)]", id, offset_function_name(id)); },
          [&](const ops::ScalarConstant& o) -> R {
            if (!std::isfinite(o.value))
              return fail("CUDA lowering does not support non-finite scalar constants");
            return scalar_literal(o.value);
          },
          [&](const ops::Constant&) -> R {
            return fail("the fused CUDA kernel does not bind array constants");
          },
          [&](const ops::Cast& o) -> R {
            // A Cast or StopGradient reuses its input's temporary, so neither adds arithmetic to
            // the kernel.
            assert_cast_is_alias(nodes, id);
            return format("morvex_value_{}", o.input);
          },
          [&](const ops::StopGradient& o) -> R { return format("morvex_value_{}", o.input); },
          [&]<OneOf<ops::Add, ops::Sub, ops::Mul, ops::Greater, ops::Compare, ops::Where, ops::Sqrt,
                    ops::SqrtDerivative, ops::Powi>
                  Record>(const Record&) -> R { return formula(); },
          [&](const ops::UnaryMath& o) -> R {
            // Only math kinds that `in_elementwise_kernel` accepts get a formula; the rest fail
            // with the "does not yet support" message.
            return in_elementwise_kernel(o.kind) ? formula() : unsupported();
          },
          [&](const ops::BinaryMath& o) -> R {
            return in_elementwise_kernel(o.kind) ? formula() : unsupported();
          },
          [&]<OneOf<ops::Div, ops::Region, ops::Sum, ops::SumAxis, ops::ExtremumAxis, ops::Matmul, ops::Solve,
                    ops::Cholesky, ops::CholeskyAd, ops::Triangular, ops::Linalg, ops::Reshape, ops::Mean,
                    ops::MeanAxis, ops::Transpose, ops::CumSum, ops::Concat, ops::Slice, ops::PadSlice,
                    ops::Gather, ops::ScatterAdd, ops::Broadcast, ops::Custom>
                  Record>(const Record&) -> R { return unsupported(); },
      },
      op);
}

}  // namespace

Result<std::string> dag_statements(const NodeList& nodes, NodeId out,
                                   std::optional<std::span<const NodeId>> region_inputs) {
  // Everything here is proportional to the nodes reached, never to the plan: a plan of
  // many regions asks once per region.
  std::unordered_set<NodeId> region_input;
  // Node ids listed here stop the walk below and are read from memory instead.
  if (region_inputs) region_input.insert(region_inputs->begin(), region_inputs->end());
  // The nodes `out` reaches, stopping at region inputs.
  std::unordered_set<NodeId> visited;
  std::vector<NodeId> reached;
  std::vector<NodeId> stack{out};
  // Iterative depth-first walk; `visited` drops nodes reached twice, and a missing id fails at
  // once.
  while (!stack.empty()) {
    const NodeId id = stack.back();
    stack.pop_back();
    if (id >= nodes.size()) return fail(format("CUDA lowering references missing node {}", id));
    if (!visited.insert(id).second) continue;
    reached.push_back(id);
    if (region_input.contains(id)) continue;
    for_each_operand(nodes[id].op, [&](NodeId operand) { stack.push_back(operand); });
  }
  // Operands precede their users in id order.
  std::sort(reached.begin(), reached.end());
  std::string text;
  // The reserve is only a capacity estimate; the text grows past it as needed.
  text.reserve(reached.size() * 80);
  // Example: with `out` = 5 reading 4 and 2, and 4 reading 2, reached {5,4,2} sorts to 2,4,5. Each
  // temporary is therefore declared before a later line reads it.
  for (const NodeId id : reached) {
    const std::string expression = MORVEX_TRY(dag_expression(nodes, id, out, region_inputs.has_value(), region_input));
    text += format("        const float morvex_value_{} = {};\n", id, expression);
  }
  // The final store names `out`'s temporary; nothing is written for the other reached nodes.
  text += format("        output[index] = morvex_value_{};\n", out);
  return text;
}

}  // namespace morvex::cuda::text
