// The module functions of traced control flow, declared once each and registered in
// the module's order.
#include "python/control_flow/control_flow.hpp"

#include "control_flow_parts.hpp"
#include "python/binding/function.hpp"
#include "python/binding/registration.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"

namespace morvex::py {
namespace {

// The parameter names given here follow the order of `tensor_cond`'s C++ parameters, predicate,
// both branches and then the operand list; the text after the names is the Python-visible
// docstring.
constexpr auto kTensorCond = function<&tensor_cond>(
    "tensor_cond", {{"predicate"}, {"on_true"}, {"on_false"}, {"operands"}},
    "Traces a lazy scalar conditional into the parent Tensor IR.\n\n"
    "Each branch is traced once as its own region and may depend only on the\n"
    "explicit `operands`, which become the ordered capture bindings of the\n"
    "conditional node in the parent graph.");

// Unlike the region forms there is no `operands` parameter, because the body is called once per
// index directly on tracers of the current graph.
constexpr auto kTensorForiLoop = function<&tensor_fori_loop>(
    "tensor_fori_loop", {{"lower"}, {"upper"}, {"body"}, {"init"}},
    "Statically unrolls a differentiable loop into the current Tensor IR.\n\n"
    "The bounds are host integers, so data-dependent loop control is not\n"
    "modelled; the carry must keep its graph and shape on every iteration.");

// This takes the same bounds as the unrolled form plus `operands`; unlike `tensor_scan_region`,
// `upper == lower` is accepted here.
constexpr auto kTensorForiLoopRegion = function<&tensor_fori_loop_region>(
    "tensor_fori_loop_region", {{"lower"}, {"upper"}, {"body"}, {"init"}, {"operands"}},
    "Traces a fixed-bounds loop body once into a runtime Tensor IR region.\n\n"
    "`body` receives `(index, carry, *operands)`, `index` being a scalar\n"
    "`TraceTensor`; every external value must be passed as an explicit operand.");

// There are no bounds here: `cond` and `body` are each traced once into separate region graphs,
// and the trip count is left to the runtime.
constexpr auto kTensorWhileLoopRegion = function<&tensor_while_loop_region>(
    "tensor_while_loop_region", {{"cond"}, {"body"}, {"init"}, {"operands"}},
    "Traces a data-dependent loop into one runtime Tensor IR region.\n\n"
    "`cond` and `body` both receive `(carry, *operands)`; `cond` returns a\n"
    "scalar bool and `body` the next carry. External values must be passed as\n"
    "explicit operands, and either region may ignore some of them.");

// Here `lower` must be strictly below `upper`; equal bounds fail before the body is called.
constexpr auto kTensorScanRegion = function<&tensor_scan_region>(
    "tensor_scan_region", {{"lower"}, {"upper"}, {"body"}, {"init"}, {"operands"}},
    "Traces a fixed-bounds carry/output scan body once into a runtime Tensor IR\n"
    "region.\n\n"
    "`body` receives `(index, carry, *operands)` and returns\n"
    "`(next_carry, output)`.");

// This form takes a `length` in place of bounds: the index runs from 0, and a length of 0 fails
// before the body is called.
constexpr auto kTensorScan = function<&tensor_scan>(
    "tensor_scan", {{"length"}, {"body"}, {"init"}},
    "Statically unrolls a carry/output scan into the current Tensor IR.");

}  // namespace

// Each constant above is registered here exactly once, so adding a construct takes both a constant
// and a call in this list.
void init_control_flow(PyObject* module) {
  add_function<kTensorCond>(module);
  add_function<kTensorForiLoop>(module);
  add_function<kTensorForiLoopRegion>(module);
  add_function<kTensorWhileLoopRegion>(module);
  add_function<kTensorScanRegion>(module);
  add_function<kTensorScan>(module);
}

}  // namespace morvex::py
