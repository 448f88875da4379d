// Element-wise functions without a node kind of their own, recorded as fixed sequences of
// primitive nodes: the absolute value, the maximum and minimum of two tracers or of a
// tracer and a number, exp(-|x|), and the numerically stable sigmoid and softplus.
//
// The sequences are behaviour: traced and eager callers record the same nodes, with the
// same NaN handling, tie-breaks and signed zeros. Every number is a new weak float64
// constant per use (never shared within or between calls), which the operation it meets
// casts to a float32 operand's dtype. Each step locks the graph by itself; a formula
// stops at the first failing step and returns its message, leaving the nodes of the
// steps before it in the graph (no output needs them, so compilation prunes them).
#pragma once

#include "python/tensor_trace/trace_tensor.hpp"

namespace morvex::py::composite {

// isnan(x) or c: Compare{x, x, not_equal}, Where{n, n, c}.
Result<TraceTensor> nan_or(const TraceTensor& x, const TraceTensor& c);

// Where(x > y or isnan(x), x, y): a NaN in x selects x, a NaN in y (against a non-NaN x)
// selects y, ties select y. A bool x is compared through the 0/1 Greater node instead.
Result<TraceTensor> maximum(const TraceTensor& x, const TraceTensor& y);
// Where(y > x or isnan(x), x, y): a NaN on either side wins, ties select y.
Result<TraceTensor> minimum(const TraceTensor& x, const TraceTensor& y);

// The maximum (minimum) of x and the number v; ties take v in x's dtype. The number is
// recorded twice: once for the comparison, once for the selection.
Result<TraceTensor> maximum_scalar(const TraceTensor& x, double v);
Result<TraceTensor> minimum_scalar(const TraceTensor& x, double v);

// Where(x > 0, x, 0 - x): |NaN| is NaN and |-0| is +0. Refuses bool with "abs".
Result<TraceTensor> abs(const TraceTensor& x);

// exp(|x| * -1).
Result<TraceTensor> exp_negative_abs(const TraceTensor& x);

// With e = exp(-|x|) and d = e + 1: 1 / d where x > 0, else e / d. No exponential of a
// positive argument is formed, so ±inf and ±1000 give 1 and 0 without overflow. Refuses
// bool with "sigmoid".
Result<TraceTensor> sigmoid(const TraceTensor& x);

// maximum(x, 0) + log1p(exp(-|x|)). Refuses bool with "softplus".
Result<TraceTensor> softplus(const TraceTensor& x);

// maximum(x, 0): relu of NaN is NaN, of -0 and -inf +0. Refuses bool with "relu".
Result<TraceTensor> relu(const TraceTensor& x);

}  // namespace morvex::py::composite
