// The module functions `where`, `concat`, `stack` and `einsum` over eager `Tensor`s,
// `TraceTensor`s or a mixture.
//
// After its argument checks each function takes the eager path when every operand is an
// eager tensor (for `where`, the branches may also be Python numbers); otherwise the
// traced path converts the operands relative to the first `TraceTensor` among them (the
// anchor: tensors are captured as constants of its graph, tracers of other graphs are
// lifted by the operation) and records the operation. Operands of any other kind are
// refused with each function's own TypeError; constants captured before a refusal stay
// in the anchor's graph.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <vector>

#include "python/binding/function.hpp"
#include "python/tensor_trace/trace_tensor.hpp"
#include "support/failure.hpp"

namespace morvex::py {

// The items as tracers in order, converted relative to the first `TraceTensor` among
// them; none when there is no tracer or an item is neither a tracer nor a tensor.
// Conversion failures (a tracer whose trace is not in progress, a failed capture) are
// returned.
Result<std::optional<std::vector<TraceTensor>>, Failure> traced_sequence(const Sequence& items);

// Registers `where`, `concat`, `stack` and `einsum`, in that order.
void init_array_functions(PyObject* module);

}  // namespace morvex::py
