// What the region tracers share: Python branch and loop bodies traced into private region
// graphs, compiled into region plans, and the bindings that tie a region node to the
// operands of its parent graph.
//
// A region graph is a new trace graph that no trace frame knows: Python reaches it only
// through the tracers handed to the body, so a body cannot use tracers of the enclosing
// trace (lifting refuses them) and every value from outside enters as an explicit
// operand, one named input per operand. Nothing here touches a parent graph; the tracers
// append their region node last, so a failure on any path leaves the parent as it was and
// drops the region graphs with their last tracer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding/ref.hpp"
#include "python/tensor_trace/trace_tensor.hpp"
#include "support/result.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::py {

// Reserved input names of region graphs; the capture names are followed by the operand's
// position in decimal.
inline constexpr std::string_view kCondCapture = "__morvex_cond_capture_";
inline constexpr std::string_view kForiCarry = "__morvex_fori_carry";
inline constexpr std::string_view kForiIndex = "__morvex_fori_index";
inline constexpr std::string_view kForiCapture = "__morvex_fori_capture_";
inline constexpr std::string_view kScanCarry = "__morvex_scan_carry";
inline constexpr std::string_view kScanIndex = "__morvex_scan_index";
inline constexpr std::string_view kScanCapture = "__morvex_scan_capture_";
inline constexpr std::string_view kWhileCarry = "__morvex_while_carry";
inline constexpr std::string_view kWhileCapture = "__morvex_while_capture_";

// "{prefix}{position}".
std::string capture_name(std::string_view prefix, std::size_t position);

// A branch compiled for its result tracer, which keeps the region graph alive and names
// the node the plan was compiled for.
struct CompiledBranch {
  TraceTensor tracer;
  TensorExecutionPlan plan;
};

// The plan's named inputs in byte-wise order.
std::vector<std::string> region_input_names(const TensorExecutionPlan& plan);

// The tracer's node compiled as a region body under its graph's lock.
Result<CompiledBranch> compile_cpu_region(const TraceTensor& tracer);

// The branch recompiled so that it also reads every named input, its value unchanged
// (`autodiff::retain_inputs`); no names return the plan as it is.
Result<TensorExecutionPlan> retain_region_inputs(CompiledBranch branch, std::span<const std::string> names);

// The region plan of `output` that reads the input `required`: when the compiled body
// ignores it, the output is rewritten as where(0, required input, output), which has the
// output's value and reads the input.
Result<TensorExecutionPlan> compile_loop_body(const GraphHandle& graph, NodeId output, std::string_view required);

// One input of the region graph per operand, named `prefix` and its position, with the
// operand's shape and dtype; a batched operand's input is batched at axis 0.
Result<std::vector<TraceTensor>> add_capture_inputs(const GraphHandle& region, std::string_view prefix,
                                                    std::span<const TraceTensor> operands);

// The reserved input names of a counted loop's or a scan's region graph.
struct LoopInputNames {
  std::string_view carry;
  std::string_view index;
  std::string_view capture;
};

// The inputs of a counted loop's or a scan's body, in the order the body takes them:
// the index (a scalar of the carry's dtype, never batched), the carry (batched at axis 0
// when `init` is batched) and one capture per operand. The carry is added first.
Result<std::vector<TraceTensor>> add_loop_inputs(const GraphHandle& region, TensorDType dtype,
                                                 const TraceTensor& init, const LoopInputNames& names,
                                                 std::span<const TraceTensor> operands);

// The region node's bindings: (capture name, operand node) in operand order, for the
// operands whose capture name is among `external_captures`.
std::vector<CaptureBinding> capture_bindings(std::string_view prefix, std::span<const TraceTensor> operands,
                                             const CaptureShapes& external_captures);

// The batching rules of the counted-loop and scan tracers, and then the check that every
// operand shares the carry's graph; `function` begins the messages.
Result<void> check_loop_operands(std::string_view function, const TraceTensor& init,
                                 std::span<const TraceTensor> operands);

// A float32 carry gives the loop index the float32 type too, which holds every integer
// only up to 2^24: a body that reads the index must not reach a larger one.
Result<void> check_float32_loop_index(std::string_view function, TensorDType carry_dtype,
                                      const TensorExecutionPlan& body, std::string_view index_name,
                                      std::size_t largest_index);

// Calls `callable` with the tracers as positional arguments, each a new `TraceTensor`,
// after `leading` (may be null). A raised exception propagates as `PythonError`.
Ref call_with_tracers(PyObject* callable, PyObject* leading, std::span<const TraceTensor> tracers);

// The operand index a conditional branch input names: "{kCondCapture}" followed by an
// optional "+" and decimal digits that fit 64 bits, below `operand_count`.
Result<std::size_t> cond_capture_index(std::string_view name, std::size_t operand_count);

}  // namespace morvex::py
