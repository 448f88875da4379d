// Splicing a staged graph (the callee) into the trace in progress (the target): the
// callee nodes the requested outputs need are copied into the target, each named callee
// input bound to a value of the target trace, and the spliced outputs come back as
// tracers of the target graph. The callee is never changed.
//
// The splice holds the callee's lock, then the target's, for the whole copy; the callee
// is never the target, so the two locks are distinct, and lifting (which takes one graph
// lock at a time) is done before either is taken.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "python/binding/ref.hpp"
#include "python/tensor_trace/trace_tensor.hpp"
#include "support/failure.hpp"

namespace morvex::py {

// The value bound to one callee input: a tracer (possibly of an enclosing trace), a
// Python number, or an eager tensor's value (sharing its storage).
using InlineBinding = std::variant<TraceTensor, double, DynamicTensor>;

// One Python object as a binding: a `TraceTensor`, a `Tensor`, or a float or int (bool
// included); anything else is a TypeError.
Result<InlineBinding, Failure> inline_binding(PyObject* object);

// The last step of a splice, run with both locks held: given the target graph, the
// target node of each binding (in binding order) and the spliced output ids, the final
// node ids of the outputs.
using InlineFinish = std::function<Result<std::vector<NodeId>>(
    TensorIr& target, std::span<const NodeId> operands, std::vector<NodeId> spliced)>;

// The splice of `outputs` (tracers of `callee`) with `names[i]` bound to `bindings[i]`,
// finished by `finish`; one result tracer per final node id. The caller has checked the
// bindings' graphs, the outputs' graph and the counts.
Result<std::vector<TraceTensor>> inline_into_with(const GraphHandle& callee,
                                                  std::span<const std::string> names,
                                                  std::vector<InlineBinding> bindings,
                                                  std::span<const TraceTensor> outputs,
                                                  const InlineFinish& finish);

// The checks of a splice into the trace of its bindings, then the splice: traced
// bindings of several graphs must be liftable into one (TracerError), every output must
// be a tracer of `self` and there must be one name per binding. The results as a list
// of tracers.
Result<Ref, Failure> inline_checked(const GraphHandle& self, const std::vector<std::string>& input_names,
                                    std::vector<InlineBinding> bindings, const std::vector<TraceTensor>& outputs,
                                    const InlineFinish& finish);

// The method `_inline` of `TensorTraceGraph`.
PyMethodDef inline_method();

// The method `_inline_batched` of `TensorTraceGraph` (inline_batched.cpp).
PyMethodDef inline_batched_method();

}  // namespace morvex::py
