// Batched inlining: a staged graph (the callee) spliced into the graph of its bindings and
// mapped over a leading batch axis by the batching transform. Each binding is a tracer of
// one target graph, mapped (its leading axis of extent `batch_size` is the batch) or
// unmapped (one value every member shares); each output comes back as a tracer of the
// target with the flag saying whether it carries the batch axis.
//
// The splice holds the callee's lock, then the target's, and builds no Python object
// until both are released.
#include <utility>

#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/function.hpp"
#include "python/binding/native.hpp"
#include "python/trace_graph/inline.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"
#include "tensor_ir/batching/batching.hpp"

namespace morvex::py {

namespace {

using BatchedTracer = std::pair<TraceTensor, bool>;

// The checks that need no lock, in order; the target graph (that of the first binding).
Result<GraphHandle> batched_target(const GraphHandle& callee, const std::vector<std::string>& input_names,
                                   const std::vector<TraceTensor>& bindings, const std::vector<bool>& mapped,
                                   const std::vector<TraceTensor>& outputs) {
  for (const TraceTensor& output : outputs) {
    if (output.graph != callee) {
      return fail("a traced output belongs to a different graph; a tracer escaped from another trace");
    }
  }
  if (input_names.size() != bindings.size() || bindings.size() != mapped.size()) {
    return fail(format("{} callee inputs with {} bindings and {} mapped flags", input_names.size(),
                       bindings.size(), mapped.size()));
  }
  if (bindings.empty()) return fail("vmap needs at least one traced binding");
  const GraphHandle& target = bindings[0].graph;
  for (const TraceTensor& binding : bindings) {
    if (binding.graph != target) return fail("the bindings of a vmap splice belong to different traces");
  }
  for (const TraceTensor& binding : bindings) {
    if (binding.batch_axis)
      return fail("a batched tracer of a tensor_vmap_* helper cannot be bound to a vmap splice");
  }
  if (target == callee) return fail("a staged graph cannot be inlined into itself");
  return target;
}

// The splice under both locks: one tracer of the target and its mapped flag per output.
Result<std::vector<BatchedTracer>, Failure> inline_batched_into(
    const GraphHandle& callee, const GraphHandle& target, const std::vector<std::string>& input_names,
    const std::vector<TraceTensor>& bindings, const std::vector<bool>& mapped, std::size_t batch_size,
    const std::vector<TraceTensor>& outputs) {
  // Callee first, then target; the guards go in reverse order, the target's first.
  auto callee_guard = MORVEX_TRY(callee->lock());
  auto target_guard = MORVEX_TRY(target->lock());
  const TensorIr& callee_ir = *callee_guard;
  TensorIr& target_ir = *target_guard;

  batching::BatchedBindings map;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (!map.emplace(input_names[i], batching::BatchedValue{bindings[i].node, mapped[i]}).second) {
      return fail(format("callee input {} is bound twice", quoted_name(input_names[i])));
    }
  }
  std::vector<NodeId> output_nodes;
  output_nodes.reserve(outputs.size());
  for (const TraceTensor& output : outputs) output_nodes.push_back(output.node);
  auto spliced = batching::inline_batched(target_ir, callee_ir, map, batch_size, output_nodes);
  if (!spliced) return fail(batching::to_failure(std::move(spliced).error()));

  std::vector<BatchedTracer> results;
  results.reserve(spliced->size());
  for (const batching::BatchedValue& value : *spliced) {
    Shape shape = MORVEX_TRY(target_ir.node_shape(value.node));
    results.emplace_back(TraceTensor{std::nullopt, std::move(shape), target, value.node}, value.mapped);
  }
  return results;
}

Result<Ref, Failure> py_inline_batched(const Native<GraphHandle>& self, std::vector<std::string> input_names,
                                       std::vector<TraceTensor> bindings, std::vector<bool> mapped,
                                       std::size_t batch_size, std::vector<TraceTensor> outputs) {
  const GraphHandle target = MORVEX_TRY(batched_target(self.value, input_names, bindings, mapped, outputs));
  const std::vector<BatchedTracer> results =
      MORVEX_TRY(inline_batched_into(self.value, target, input_names, bindings, mapped, batch_size, outputs));
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(results.size())));
  for (std::size_t i = 0; i < results.size(); ++i) {
    Ref tracer = make_trace_tensor(results[i].first);
    Ref flag = to_bool(results[i].second);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    Ref::checked(PyTuple_Pack(2, tracer.get(), flag.get())).release());
  }
  return list;
}

constexpr auto kInlineBatched = method<&py_inline_batched>(
    "_inline_batched", {{"input_names"}, {"bindings"}, {"mapped"}, {"batch_size"}, {"outputs"}},
    "`inline_batched_into` for `morvex._transforms` (`morvex.vmap`): a\n"
    "mapped op without a batching rule raises `UnsupportedOperationError`.");

}  // namespace

PyMethodDef inline_batched_method() { return method_def<kInlineBatched>(); }

}  // namespace morvex::py
