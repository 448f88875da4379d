/*
 * Builds the derivative factors of elementwise math nodes as new graph nodes. `unary_math_chain`
 * reduces a unary kind to a factor and a form (multiply, negated multiply, divide or zero) that
 * `apply_unary_chain` applies to a tangent or cotangent. `unary_math_jvp` combines the two with
 * the forward value, in an order that depends on the kind. Pow, Atan2 and Fmod share their
 * partials between `binary_math_jvp` and `binary_math_vjp`. Several partials replace an undefined
 * or overflowing intermediate with a harmless value and select zero at those entries.
 */
#include "tensor_ir/autodiff/rules/elementwise.hpp"

#include <limits>

#include "support/format.hpp"
#include "tensor_ir/autodiff/derivative_helpers.hpp"
#include "tensor_ir/elementwise/scalar.hpp"

namespace morvex::autodiff {

namespace {

using Form = UnaryChain::Form;

// Used as erf's derivative coefficient, as the 1/ln 2 and 1/ln 10 scales of log2 and log10, and as
// cbrt's 1/3.
constexpr double kTwoOverSqrtPi = 1.1283791670955126;
constexpr double kInverseLn2 = 1.4426950408889634;
constexpr double kInverseLn10 = 0.4342944819032518;
constexpr double kOneThird = 0.3333333333333333;

// Exp and Tanh form their factor from y, and so does every kind from Tan on.
bool chain_reads_value(UnaryMathKind kind) {
  // Relies on the enum's order: every kind from Tan onward is taken to need the forward value, so
  // `unary_math_chain` fails for them without one, even where the switch reads only x.
  return kind == UnaryMathKind::Exp || kind == UnaryMathKind::Tanh || kind >= UnaryMathKind::Tan;
}

// The kinds whose forward rule builds the factor before the value.
bool factor_before_value(UnaryMathKind kind) {
  // These four never read y, so `unary_math_jvp` can build their factor with no value and append
  // it ahead of the forward node.
  return kind == UnaryMathKind::Log1p || kind == UnaryMathKind::Expm1 || kind == UnaryMathKind::Erf ||
         kind == UnaryMathKind::Erfc;
}

// A tangent known to be zero: a constant scalar zero, or a cast of one. A zero broadcast
// to a shape is not recognised.
bool is_zero_tangent(const TensorIr& graph, NodeId tangent) {
  const std::optional<double> value = scalar_constant_value(graph, tangent);
  return value && *value == 0.0;
}

Result<UnaryChain> chain(Form form, Result<NodeId> factor) {
  return UnaryChain{form, MORVEX_TRY(std::move(factor))};
}

// sqrt((1 - x)(1 + x)), the root shared by arcsin and arccos.
Result<NodeId> unit_circle_root(TensorIr& graph, NodeId one, NodeId x) {
  const NodeId a = MORVEX_TRY(graph.sub(one, x));
  const NodeId b = MORVEX_TRY(graph.add(one, x));
  const NodeId m = MORVEX_TRY(graph.mul(a, b));
  return graph.sqrt(m);
}

// 1 / sqrt(1 + x^2) without squaring an x of magnitude above 1: there it is computed as
// (1/|x|) / sqrt(1 + (1/|x|)^2), which stays finite (about 1e-200 at x = 1e200).
Result<NodeId> arcsinh_factor(TensorIr& graph, NodeId x) {
  const NodeId one = graph.scalar_constant(1.0);
  const NodeId minus_one = graph.scalar_constant(-1.0);
  const NodeId zero = graph.scalar_constant(0.0);
  // Trace x = 2: above holds, so magnitude 2, inverse 0.5, u = 0.5, v = 1.25, and the result is
  // 0.5 / 1.118 ≈ 0.447 = 1/sqrt(5). For -1 <= x <= 1 the magnitude is 1, so inverse is 1 and u =
  // x, giving 1 / sqrt(1 + x^2) directly. x = -3 takes magnitude 3 through `negated`.
  const NodeId above = MORVEX_TRY(graph.compare(x, one, TensorComparison::Greater));
  const NodeId below = MORVEX_TRY(graph.compare(x, minus_one, TensorComparison::Less));
  const NodeId big = MORVEX_TRY(graph.logical_or(above, below));
  const NodeId negated = MORVEX_TRY(graph.sub(zero, x));
  const NodeId magnitude_below = MORVEX_TRY(graph.where_select(below, negated, one));
  const NodeId magnitude = MORVEX_TRY(graph.where_select(above, x, magnitude_below));
  const NodeId inverse = MORVEX_TRY(graph.div(one, magnitude));
  const NodeId u = MORVEX_TRY(graph.where_select(big, inverse, x));
  const NodeId u2 = MORVEX_TRY(graph.mul(u, u));
  const NodeId v = MORVEX_TRY(graph.add(one, u2));
  const NodeId root = MORVEX_TRY(graph.sqrt(v));
  return graph.div(inverse, root);
}

// 1 / (sqrt(x - 1) * sqrt(x + 1)).
Result<NodeId> arccosh_factor(TensorIr& graph, NodeId one, NodeId x) {
  const NodeId a = MORVEX_TRY(graph.sub(x, one));
  const NodeId b = MORVEX_TRY(graph.add(x, one));
  const NodeId root_a = MORVEX_TRY(graph.sqrt(a));
  const NodeId root_b = MORVEX_TRY(graph.sqrt(b));
  const NodeId product = MORVEX_TRY(graph.mul(root_a, root_b));
  return graph.div(one, product);
}

// 1 / ((1 - x)(1 + x)).
Result<NodeId> arctanh_factor(TensorIr& graph, NodeId one, NodeId x) {
  const NodeId a = MORVEX_TRY(graph.sub(one, x));
  const NodeId b = MORVEX_TRY(graph.add(one, x));
  const NodeId product = MORVEX_TRY(graph.mul(a, b));
  return graph.div(one, product);
}

// `one` plus or minus y^2 (tanh and tan).
Result<NodeId> one_with_square(TensorIr& graph, NodeId one, NodeId y, bool plus) {
  const NodeId square = MORVEX_TRY(graph.mul(y, y));
  return plus ? graph.add(one, square) : graph.sub(one, square);
}

// `c / node` with c a new constant.
Result<NodeId> constant_over(TensorIr& graph, double c, NodeId node) {
  const NodeId constant = graph.scalar_constant(c);
  return graph.div(constant, node);
}

// A scalar constant of `v` with the dtype and weak flag of `like`, `v` converted as a
// value of that dtype holds it.
Result<NodeId> folded_constant_like(TensorIr& graph, NodeId like, double v) {
  const TensorNode* node = MORVEX_TRY(graph.node(like));
  // Rounding first makes the stored value one a node of `like`'s dtype can hold, and the node
  // copies `like`'s dtype and weak flag.
  const double stored = scalar::round_to(scalar::kHostF64, node->dtype, v);
  return graph.push_node(ops::ScalarConstant{stored}, {}, node->dtype, node->weak);
}

// Which entries of a pair the partials are zero at: |a| + |b| zero or infinite (not NaN).
Result<NodeId> atan2_degenerate(TensorIr& graph, NodeId s, NodeId zero) {
  const NodeId is_zero = MORVEX_TRY(graph.compare(s, zero, TensorComparison::Equal));
  const NodeId finite = MORVEX_TRY(graph.isfinite(s));
  const NodeId not_finite = MORVEX_TRY(graph.logical_not(finite));
  // s == s is false only for NaN, so a NaN sum is not marked and its partials stay NaN.
  const NodeId not_nan = MORVEX_TRY(graph.compare(s, s, TensorComparison::Equal));
  const NodeId infinite = MORVEX_TRY(graph.logical_and(not_finite, not_nan));
  return graph.logical_or(is_zero, infinite);
}

// |v| as where(v < 0, 0 - v, v).
Result<NodeId> magnitude(TensorIr& graph, NodeId v, NodeId zero) {
  const NodeId negative = MORVEX_TRY(graph.compare(v, zero, TensorComparison::Less));
  const NodeId negated = MORVEX_TRY(graph.sub(zero, v));
  return graph.where_select(negative, negated, v);
}

// d times a partial.
Result<NodeId> times_partial(TensorIr& graph, NodeId d, Result<NodeId> partial) {
  const NodeId factor = MORVEX_TRY(std::move(partial));
  return graph.mul(d, factor);
}

// The tangent of a^b: the term of each tangent that is not a known zero.
Result<NodeId> pow_tangent(TensorIr& graph, NodeId a, NodeId da, NodeId b, NodeId db) {
  // A known-zero tangent drops its whole term, so no partial is built for it; when both are zero
  // the result is a plain scalar 0 with no pow node.
  const bool base_flat = is_zero_tangent(graph, da);
  const bool exponent_flat = is_zero_tangent(graph, db);
  if (base_flat && exponent_flat) return graph.scalar_constant(0.0);
  if (base_flat) return times_partial(graph, db, pow_exponent_derivative(graph, a, b));
  const NodeId through_base = MORVEX_TRY(times_partial(graph, da, pow_base_derivative(graph, a, b)));
  if (exponent_flat) return through_base;
  const NodeId through_exponent = MORVEX_TRY(times_partial(graph, db, pow_exponent_derivative(graph, a, b)));
  return graph.add(through_base, through_exponent);
}

}  // namespace

Result<UnaryChain> unary_math_chain(TensorIr& graph, UnaryMathKind kind, NodeId x,
                                    std::optional<NodeId> value) {
  if (chain_reads_value(kind) && !value) {
    return fail(format("the {} derivative is formed from its value", kind_name(kind)));
  }
  // The value and `one` fall back to id 0 when absent; the switch reads y only for kinds that
  // require it and `one` only for kinds that set it.
  const NodeId y = value.value_or(0);
  // Every kind from Tan on starts with a constant 1, whether its factor reads it or not.
  const NodeId one = kind >= UnaryMathKind::Tan ? graph.scalar_constant(1.0) : 0;
  using K = UnaryMathKind;
  switch (kind) {
    // Exp's derivative is its own value, giving y·dx; Log divides by x.
    case K::Exp: return UnaryChain{Form::Multiply, y};
    case K::Log: return UnaryChain{Form::Divide, x};
    // Log1p divides by 1 + x, and Expm1 multiplies by exp(x); both build from x alone, as
    // `factor_before_value` needs.
    case K::Log1p: return chain(Form::Divide, graph.add(graph.scalar_constant(1.0), x));
    case K::Expm1: return chain(Form::Multiply, graph.unary_math(x, K::Exp));
    // Erfc takes erf's factor with scale -1, since the derivative of erfc is the negated
    // derivative of erf.
    case K::Erf: return chain(Form::Multiply, erf_derivative(graph, x, 1.0));
    case K::Erfc: return chain(Form::Multiply, erf_derivative(graph, x, -1.0));
    case K::Sin: return chain(Form::Multiply, graph.unary_math(x, K::Cos));
    // Cos multiplies by sin x, and `apply_unary_chain` negates the product.
    case K::Cos: return chain(Form::NegMultiply, graph.unary_math(x, K::Sin));
    // Tanh builds its own constant 1 because `one` is set only for kinds from Tan on; its factor
    // is 1 - y^2, and Tan's is 1 + y^2.
    case K::Tanh: return chain(Form::Multiply, one_with_square(graph, graph.scalar_constant(1.0), y, false));
    case K::Tan: return chain(Form::Multiply, one_with_square(graph, one, y, true));
    case K::Arcsin: {
      const NodeId root = MORVEX_TRY(unit_circle_root(graph, one, x));
      return chain(Form::Multiply, graph.div(one, root));
    }
    case K::Arccos: {
      const NodeId root = MORVEX_TRY(unit_circle_root(graph, one, x));
      // Arccos takes the negated arcsin factor, -1 / sqrt((1 - x)(1 + x)).
      return chain(Form::Multiply, constant_over(graph, -1.0, root));
    }
    case K::Arctan: {
      const NodeId denominator = MORVEX_TRY(one_with_square(graph, one, x, true));
      return chain(Form::Multiply, graph.div(one, denominator));
    }
    case K::Sinh: return chain(Form::Multiply, graph.unary_math(x, K::Cosh));
    case K::Cosh: return chain(Form::Multiply, graph.unary_math(x, K::Sinh));
    case K::Arcsinh: return chain(Form::Multiply, arcsinh_factor(graph, x));
    case K::Arccosh: return chain(Form::Multiply, arccosh_factor(graph, one, x));
    case K::Arctanh: return chain(Form::Multiply, arctanh_factor(graph, one, x));
    case K::Log2: return chain(Form::Multiply, constant_over(graph, kInverseLn2, x));
    case K::Log10: return chain(Form::Multiply, constant_over(graph, kInverseLn10, x));
    // The cube root's derivative x^(-2/3)/3 equals 1 / (3 y^2) in terms of y, so no fractional
    // power is built: y = 2 gives 1/12.
    case K::Cbrt: {
      const NodeId square = MORVEX_TRY(graph.mul(y, y));
      return chain(Form::Multiply, constant_over(graph, kOneThird, square));
    }
    case K::Floor:
    case K::Ceil:
    // Floor, Ceil and Round have a zero derivative almost everywhere; their factor id is never
    // read.
    case K::Round: return UnaryChain{Form::Zero, 0};
  }
  MORVEX_UNREACHABLE("unknown unary math kind");
}

Result<std::optional<NodeId>> apply_unary_chain(TensorIr& graph, const UnaryChain& chain, NodeId g) {
  switch (chain.form) {
    // Zero gives an empty optional rather than a zero node, so no node is appended.
    case Form::Zero: return std::optional<NodeId>();
    case Form::Multiply: return graph.mul(g, chain.factor);
    case Form::NegMultiply: {
      const NodeId product = MORVEX_TRY(graph.mul(g, chain.factor));
      const NodeId zero = graph.scalar_constant(0.0);
      return graph.sub(zero, product);
    }
    case Form::Divide: return graph.div(g, chain.factor);
  }
  MORVEX_UNREACHABLE("unknown unary chain form");
}

Result<NodeId> erf_derivative(TensorIr& graph, NodeId x, double scale) {
  const NodeId square = MORVEX_TRY(graph.mul(x, x));
  const NodeId zero = graph.scalar_constant(0.0);
  const NodeId negated = MORVEX_TRY(graph.sub(zero, square));
  const NodeId exponential = MORVEX_TRY(graph.unary_math(negated, UnaryMathKind::Exp));
  // Builds scale·(2/sqrt(pi))·exp(-x^2): scale 1 gives erf's derivative and -1 gives erfc's. At x
  // = 0 with scale 1 this is about 1.128.
  const NodeId coefficient = graph.scalar_constant(scale * kTwoOverSqrtPi);
  return graph.mul(coefficient, exponential);
}

Result<Atan2Partials> atan2_partials(TensorIr& graph, NodeId a, NodeId b) {
  // The partials are b / (a^2 + b^2) for a and -a / (a^2 + b^2) for b. They are computed on a and
  // b scaled by k = |a| + |b|, so the squares cannot overflow and d is at least 1/2, then divided
  // by k once more. Trace a = 3, b = 4: k = 7, rb = 4/7, ra = 3/7, d = 25/49, partial a =
  // (4/7)/(25/49)/7 = 0.16 and partial b = -0.12.
  const NodeId zero = graph.scalar_constant(0.0);
  const NodeId one = graph.scalar_constant(1.0);
  const NodeId abs_b = MORVEX_TRY(magnitude(graph, b, zero));
  const NodeId abs_a = MORVEX_TRY(magnitude(graph, a, zero));
  const NodeId s = MORVEX_TRY(graph.add(abs_b, abs_a));
  const NodeId bad = MORVEX_TRY(atan2_degenerate(graph, s, zero));
  // Where the sum is 0 or infinite, k and the denominator become 1 and both operands 0, so both
  // partials come out exactly 0 instead of 0/0 or inf/inf.
  const NodeId k = MORVEX_TRY(graph.where_select(bad, one, s));
  const NodeId safe_b = MORVEX_TRY(graph.where_select(bad, zero, b));
  const NodeId safe_a = MORVEX_TRY(graph.where_select(bad, zero, a));
  const NodeId rb = MORVEX_TRY(graph.div(safe_b, k));
  const NodeId ra = MORVEX_TRY(graph.div(safe_a, k));
  const NodeId rb2 = MORVEX_TRY(graph.mul(rb, rb));
  const NodeId ra2 = MORVEX_TRY(graph.mul(ra, ra));
  const NodeId d = MORVEX_TRY(graph.add(rb2, ra2));
  const NodeId dd = MORVEX_TRY(graph.where_select(bad, one, d));
  const NodeId scaled_a = MORVEX_TRY(graph.div(rb, dd));
  const NodeId partial_a = MORVEX_TRY(graph.div(scaled_a, k));
  const NodeId negated = MORVEX_TRY(graph.sub(zero, ra));
  const NodeId scaled_b = MORVEX_TRY(graph.div(negated, dd));
  const NodeId partial_b = MORVEX_TRY(graph.div(scaled_b, k));
  return Atan2Partials{partial_a, partial_b};
}

Result<NodeId> pow_base_derivative(TensorIr& graph, NodeId x, NodeId p) {
  const NodeId zero = graph.scalar_constant(0.0);
  const NodeId one = graph.scalar_constant(1.0);
  const std::optional<double> exponent = scalar_constant_value(graph, p);
  // x = 0 with an exponent below 1 would give an infinity (or NaN) times p; the guard
  // makes it 0. A constant exponent of at least 1 (or NaN) needs none.
  std::optional<NodeId> guard;
  if (exponent && *exponent < 1.0) {
    guard = MORVEX_TRY(graph.compare(x, zero, TensorComparison::Equal));
  } else if (!exponent) {
    const NodeId at_zero = MORVEX_TRY(graph.compare(x, zero, TensorComparison::Equal));
    const NodeId below_one = MORVEX_TRY(graph.compare(p, one, TensorComparison::Less));
    guard = MORVEX_TRY(graph.logical_and(at_zero, below_one));
  }
  // Guarded entries take base 1 so the pow stays finite, and are then replaced by 0: x = 0 with p
  // = 0.5 gives power 1 and derivative 0.5, and the result is 0.
  const NodeId base = guard ? MORVEX_TRY(graph.where_select(*guard, one, x)) : x;
  NodeId lowered = 0;
  if (exponent) {
    // A constant exponent is lowered while building, so p = 3 gives a constant 2 of p's dtype; a
    // variable exponent gets a p - 1 node.
    lowered = MORVEX_TRY(folded_constant_like(graph, p, *exponent - 1.0));
  } else {
    const NodeId unit = graph.scalar_constant(1.0);
    lowered = MORVEX_TRY(graph.sub(p, unit));
  }
  const NodeId power = MORVEX_TRY(graph.binary_math(base, lowered, BinaryMathKind::Pow));
  const NodeId derivative = MORVEX_TRY(graph.mul(p, power));
  if (!guard) return derivative;
  return graph.where_select(*guard, zero, derivative);
}

Result<NodeId> pow_exponent_derivative(TensorIr& graph, NodeId x, NodeId p) {
  // A constant base is checked while building: at or below zero the partial is the constant 0.
  // Otherwise ln of the base is folded into a constant of x's dtype, and only x^p is computed per
  // entry.
  if (const std::optional<double> base = scalar_constant_value(graph, x)) {
    if (*base <= 0.0) return graph.scalar_constant(0.0);
    const NodeId log_base =
        MORVEX_TRY(folded_constant_like(graph, x, scalar::kHostF64.math(UnaryMathKind::Log, *base)));
    const NodeId power = MORVEX_TRY(graph.binary_math(x, p, BinaryMathKind::Pow));
    return graph.mul(power, log_base);
  }
  const NodeId zero = graph.scalar_constant(0.0);
  const NodeId one = graph.scalar_constant(1.0);
  const NodeId non_positive = MORVEX_TRY(graph.compare(x, zero, TensorComparison::LessEqual));
  // ln x is taken of 1 where x <= 0, so the partial is 0 there rather than NaN.
  const NodeId base = MORVEX_TRY(graph.where_select(non_positive, one, x));
  const NodeId power = MORVEX_TRY(graph.binary_math(base, p, BinaryMathKind::Pow));
  const NodeId log_base = MORVEX_TRY(graph.unary_math(base, UnaryMathKind::Log));
  return graph.mul(power, log_base);
}

Result<NodeId> fmod_y_partial(TensorIr& graph, NodeId x, NodeId y, NodeId r) {
  // With r = fmod(x, y), x = n·y + r, so (x - r)/y recovers n, and the partial with respect to y
  // is -n; Round absorbs the division's rounding error. x = 7, y = 3, r = 1 gives -2.
  const NodeId difference = MORVEX_TRY(graph.sub(x, r));
  const NodeId quotient = MORVEX_TRY(graph.div(difference, y));
  const NodeId rounded = MORVEX_TRY(graph.unary_math(quotient, UnaryMathKind::Round));
  const NodeId zero = graph.scalar_constant(0.0);
  return graph.sub(zero, rounded);
}

Result<UnaryJvp> unary_math_jvp(TensorIr& graph, UnaryMathKind kind, NodeId x, NodeId dx) {
  if (factor_before_value(kind)) {
    // Here the factor is appended before the forward node; the other kinds append the value first
    // because their factor may read it.
    const UnaryChain factor = MORVEX_TRY(unary_math_chain(graph, kind, x, std::nullopt));
    const NodeId y = MORVEX_TRY(graph.unary_math(x, kind));
    return UnaryJvp{y, MORVEX_TRY(apply_unary_chain(graph, factor, dx))};
  }
  const NodeId y = MORVEX_TRY(graph.unary_math(x, kind));
  const UnaryChain factor = MORVEX_TRY(unary_math_chain(graph, kind, x, y));
  return UnaryJvp{y, MORVEX_TRY(apply_unary_chain(graph, factor, dx))};
}

Result<ValueTangent> binary_math_jvp(TensorIr& graph, BinaryMathKind kind, NodeId a, NodeId da, NodeId b,
                                     NodeId db) {
  switch (kind) {
    case BinaryMathKind::Pow: {
      const NodeId y = MORVEX_TRY(graph.binary_math(a, b, kind));
      return ValueTangent{y, MORVEX_TRY(pow_tangent(graph, a, da, b, db))};
    }
    case BinaryMathKind::Atan2: {
      // Atan2 appends its partials before its value, which none of them reads.
      const Atan2Partials partials = MORVEX_TRY(atan2_partials(graph, a, b));
      const NodeId through_a = MORVEX_TRY(graph.mul(da, partials.a));
      const NodeId through_b = MORVEX_TRY(graph.mul(db, partials.b));
      const NodeId y = MORVEX_TRY(graph.binary_math(a, b, kind));
      return ValueTangent{y, MORVEX_TRY(graph.add(through_a, through_b))};
    }
    case BinaryMathKind::Fmod: {
      const NodeId y = MORVEX_TRY(graph.binary_math(a, b, kind));
      // The tangent is da + db·(-n): the partial with respect to a is 1, so da joins unscaled.
      const NodeId through_b = MORVEX_TRY(times_partial(graph, db, fmod_y_partial(graph, a, b, y)));
      return ValueTangent{y, MORVEX_TRY(graph.add(da, through_b))};
    }
  }
  MORVEX_UNREACHABLE("unknown binary math kind");
}

Result<NodeId> powi_factor(TensorIr& graph, NodeId x, std::uint32_t exponent) {
  // Builds k·x^(k-1) through an integer power; exponent 1 gives powi(x, 0).
  MORVEX_ASSERT(exponent >= 1, "x^0 has no derivative factor");
  const NodeId k = graph.scalar_constant(static_cast<double>(exponent));
  const NodeId power = MORVEX_TRY(graph.powi(x, exponent - 1));
  return graph.mul(k, power);
}

Result<NodeId> next_sqrt_derivative(TensorIr& graph, NodeId x, std::uint32_t order) {
  // The next order is order + 1, refused at the u32 maximum, where it would wrap to 0.
  if (order == std::numeric_limits<std::uint32_t>::max()) return fail("sqrt derivative order overflows u32");
  return graph.sqrt_derivative(x, order + 1);
}

Result<void> binary_math_vjp(TensorIr& graph, BinaryMathKind kind, NodeId a, NodeId b, NodeId y, NodeId g,
                             WantedOperands wanted, const BinaryContribution& contribute) {
  // g times a partial, handed on as the contribution of `operand`.
  const auto times = [&](std::size_t operand, Result<NodeId> partial) -> Result<void> {
    return contribute(operand, MORVEX_TRY(times_partial(graph, g, std::move(partial))));
  };
  // A partial is built and appended only for an operand marked wanted; a failing partial or
  // contribution stops the rule before the other operand is handled.
  switch (kind) {
    case BinaryMathKind::Pow:
      if (wanted.lhs) MORVEX_TRY(times(0, pow_base_derivative(graph, a, b)));
      if (wanted.rhs) MORVEX_TRY(times(1, pow_exponent_derivative(graph, a, b)));
      return {};
    case BinaryMathKind::Atan2: {
      const Atan2Partials partials = MORVEX_TRY(atan2_partials(graph, a, b));
      if (wanted.lhs) MORVEX_TRY(times(0, partials.a));
      if (wanted.rhs) MORVEX_TRY(times(1, partials.b));
      return {};
    }
    case BinaryMathKind::Fmod:
      // Fmod's partial in its first operand is 1, so g itself is handed on with no product node.
      if (wanted.lhs) MORVEX_TRY(contribute(0, g));
      if (wanted.rhs) MORVEX_TRY(times(1, fmod_y_partial(graph, a, b, y)));
      return {};
  }
  MORVEX_UNREACHABLE("unknown binary math kind");
}

}  // namespace morvex::autodiff
