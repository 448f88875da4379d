// The bodies of the module functions of traced control flow, one file per construct;
// control_flow.cpp declares and registers them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <vector>

#include "python/binding/ref.hpp"
#include "python/tensor_trace/trace_tensor.hpp"
#include "support/failure.hpp"
#include "support/result.hpp"

namespace morvex::py {

// The checks that need no branch run first: the predicate must be scalar, nothing may be batched,
// and every operand must share the predicate's graph.
Result<Ref, Failure> tensor_cond(TraceTensor predicate, PyObject* on_true, PyObject* on_false,
                                 std::vector<TraceTensor> operands);

// The body is called `upper - lower` times with a Python int index; when the bounds are equal,
// init comes back unchanged.
Result<Ref, Failure> tensor_fori_loop(std::size_t lower, std::size_t upper, PyObject* body, TraceTensor init);
// Each operand becomes a named capture input of the region graph and, when the compiled body reads
// it, a binding of the `Fori` node.
Result<Ref, Failure> tensor_fori_loop_region(std::size_t lower, std::size_t upper, PyObject* body,
                                             TraceTensor init, std::vector<TraceTensor> operands);

// `init` and the operands must be unbatched and of one graph.
Result<Ref, Failure> tensor_while_loop_region(PyObject* cond, PyObject* body, TraceTensor init,
                                              std::vector<TraceTensor> operands);

// Requires `upper > lower`.
Result<Ref, Failure> tensor_scan_region(std::size_t lower, std::size_t upper, PyObject* body, TraceTensor init,
                                        std::vector<TraceTensor> operands);
// Returns a (carry, stacked outputs) tuple; `length` must be positive.
Result<Ref, Failure> tensor_scan(std::size_t length, PyObject* body, TraceTensor init);

}  // namespace morvex::py
