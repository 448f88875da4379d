// Custom differentiation rules from Python: `_custom_rule` freezes staged graphs into one
// rule (a `CustomRule` object), and `_custom_call` records a call of it in a trace, the
// staged primal graph spliced as `_inline` does and each spliced output wrapped in a
// Custom node of the rule. The transforms later splice the rule's graphs instead of
// differentiating the primal nodes.
#include "custom_rules.hpp"

#include "python/binding/convert.hpp"
#include "python/binding/native.hpp"
#include "python/binding/type.hpp"
#include "python/tensor/tensor.hpp"
#include "python/trace_graph/inline.hpp"
#include "python/trace_graph/trace_graph_class.hpp"
#include "python/trace_tensor_class/trace_tensor_class.hpp"
#include "support/format.hpp"
#include "tensor_ir/custom/custom_calls.hpp"

namespace morvex::py {

using SharedRule = std::shared_ptr<const TensorCustomRule>;

namespace {

// A `TensorTraceGraph` argument.
struct StagedGraph {
  // Copied from the argument's graph object; `snapshot` compares each output tracer's graph
  // against this handle.
  GraphHandle handle;
};

}  // namespace

template <>
struct Extract<StagedGraph> {
  // Accepts only objects that `as_trace_graph` recognizes and raises an argument type error naming
  // TensorTraceGraph for anything else, so `custom_rule` never receives a null handle.
  static StagedGraph from(const Arg& arg) {
    const GraphHandle* graph = as_trace_graph(arg.object);
    if (graph == nullptr) throw_argument_type_error(arg, "TensorTraceGraph");
    return {*graph};
  }
};

namespace {

// Prints the rule's name, so a rule named f shows as CustomRule(f); the cast relies on this slot
// being installed only on the CustomRule type.
Ref custom_rule_repr(PyObject* self) {
  return to_str(format("CustomRule({})", reinterpret_cast<Native<SharedRule>*>(self)->value->name));
}

// The instance holds a `shared_ptr` to a const rule, and the dealloc slot destroys that pointer
// when the Python object goes away.
TypeDefinition define_custom_rule() {
  return {.name = "morvex._morvex.CustomRule",
          .doc =
              "A frozen custom differentiation rule (`morvex.custom_vjp`,\n"
              "`morvex.custom_jvp`, `morvex.checkpoint`), built by\n"
              "`TensorTraceGraph._custom_rule`. Like `StagedExecutable`, an\n"
              "implementation detail of `morvex._transforms`, not registered.",
          .basicsize = sizeof(Native<SharedRule>),
          .slots = {native_dealloc<SharedRule>(), slot<Py_tp_repr, &custom_rule_repr>()}};
}

// The type object is built from `define_custom_rule` on the first `get()`, not at module load.
LazyType custom_rule_class(&define_custom_rule);

}  // namespace

template <>
struct Extract<SharedRule> {
  // `native_value` yields null unless the object is an instance of the CustomRule type, which
  // gives a TypeError; otherwise the shared pointer is copied out, so the caller shares the rule.
  static SharedRule from(const Arg& arg) {
    const SharedRule* rule = native_value<SharedRule>(arg.object, custom_rule_class.get());
    if (rule == nullptr) throw_argument_type_error(arg, "CustomRule");
    return *rule;
  }
};

namespace {

// A copy of the staged graph whose tracers `outputs` are (O(1), taken under its lock).
Result<TensorIr> snapshot(const GraphHandle& graph, std::span<const TraceTensor> outputs) {
  // Every output must be a node of this graph; otherwise the node ids recorded in the rule would
  // refer to nodes of some other graph.
  for (const TraceTensor& output : outputs) {
    if (output.graph != graph) {
      return fail("a traced output belongs to a different graph; a tracer escaped from another trace");
    }
  }
  // The lambda returns the IR by value, so the rule keeps this copy and not the live staged graph.
  return graph->with([](TensorIr& ir) { return ir; });
}

// Keeps the tracers' order, so `ids[i]` is the node of `tracers[i]`; graph ownership is checked in
// `snapshot`, not here.
std::vector<NodeId> node_ids(std::span<const TraceTensor> tracers) {
  std::vector<NodeId> ids;
  ids.reserve(tracers.size());
  for (const TraceTensor& tracer : tracers) ids.push_back(tracer.node);
  return ids;
}

// Unwraps each Python-None-able item into `std::optional` in place, so a None at index i stays an
// empty slot at index i.
template <class T>
std::vector<std::optional<T>> present_or_none(std::vector<Nullable<T>> items) {
  std::vector<std::optional<T>> out;
  out.reserve(items.size());
  for (Nullable<T>& item : items) out.push_back(std::move(item.value));
  return out;
}

// Snapshots the forward graph, the backward graph and the optional tangent graph, each checked
// against its own outputs, then builds the rule with `TensorCustomRule::create` and returns any
// failure unchanged. The optional settings are applied only after `create`, and the finished rule
// is moved into a `shared_ptr` to const, so it cannot change once wrapped.
Result<Ref> custom_rule(std::string name, StagedGraph forward, std::vector<std::string> operand_names,
                        std::size_t output_count, std::vector<TraceTensor> forward_outputs,
                        StagedGraph backward, std::vector<std::string> residual_names,
                        std::vector<std::string> cotangent_names,
                        std::vector<Nullable<TraceTensor>> backward_outputs, Nullable<StagedGraph> tangent,
                        std::vector<Nullable<std::string>> tangent_names,
                        std::vector<TraceTensor> tangent_outputs, bool rematerialize,
                        std::optional<std::vector<std::string>> output_names,
                        std::optional<bool> prefer_reverse, std::optional<std::string> refusal,
                        std::optional<std::size_t> chain) {
  TensorIr forward_graph = MORVEX_TRY(snapshot(forward.handle, forward_outputs));
  const std::vector<std::optional<TraceTensor>> backward_tracers =
      present_or_none(std::move(backward_outputs));
  std::vector<TraceTensor> present;
  std::vector<std::optional<NodeId>> backward_ids;
  // Keeps two views of the backward outputs: `present` holds only the given tracers, for the graph
  // check, while `backward_ids` keeps one slot per operand. For example, outputs [t0, None, t2]
  // give present [t0, t2] and ids [t0.node, empty, t2.node].
  for (const std::optional<TraceTensor>& tracer : backward_tracers) {
    if (tracer) present.push_back(*tracer);
    backward_ids.push_back(tracer ? std::optional<NodeId>(tracer->node) : std::nullopt);
  }
  TensorIr backward_graph = MORVEX_TRY(snapshot(backward.handle, present));
  std::optional<TensorCustomTangent> tangent_part;
  // `tangent_names` and `tangent_outputs` are read only when a tangent graph is given. An omitted
  // `output_names` becomes an empty list, so the tangent graph gets no inputs for the call's
  // outputs.
  if (tangent.value) {
    TensorIr graph = MORVEX_TRY(snapshot(tangent.value->handle, tangent_outputs));
    tangent_part = TensorCustomTangent{
        std::move(graph),
        present_or_none(std::move(tangent_names)),
        node_ids(tangent_outputs),
        {}}.with_output_inputs(output_names.value_or(std::vector<std::string>{}));
  }
  TensorCustomRule rule = MORVEX_TRY(TensorCustomRule::create(
      std::move(name), std::move(forward_graph), std::move(operand_names), output_count,
      node_ids(forward_outputs), std::move(backward_graph), std::move(residual_names),
      std::move(cotangent_names), std::move(backward_ids), std::move(tangent_part), rematerialize));
  // `prefer_reverse` keeps the value `create` chose unless one is passed; `refusal` is always
  // assigned, so an omitted one leaves it empty; an omitted `chain` becomes 0.
  if (prefer_reverse) rule.prefer_reverse = *prefer_reverse;
  rule.refusal = std::move(refusal);
  rule.chain = chain.value_or(0);
  return make_native(custom_rule_class.get(),
                     SharedRule(std::make_shared<const TensorCustomRule>(std::move(rule))));
}
// The last four parameters are optional; `custom_rule_method` exposes this as a static method, so
// calling it needs no graph instance.
constexpr auto kCustomRule =
    function<&custom_rule>("_custom_rule",
                           {{"name"},
                            {"forward"},
                            {"operand_names"},
                            {"output_count"},
                            {"forward_outputs"},
                            {"backward"},
                            {"residual_names"},
                            {"cotangent_names"},
                            {"backward_outputs"},
                            {"tangent"},
                            {"tangent_names"},
                            {"tangent_outputs"},
                            {"rematerialize"},
                            {"output_names", "...", true},
                            {"prefer_reverse", "None", true},
                            {"refusal", "None", true},
                            {"chain", "0", true}},
                           "Freezes a custom differentiation rule from staged graphs (see\n"
                           "`TensorCustomRule`): `forward_outputs` are tracers of `forward`,\n"
                           "`backward_outputs` (one per operand, `None` for no cotangent) of\n"
                           "`backward`, and `tangent_outputs` of `tangent`, if given, whose\n"
                           "inputs `output_names` (one per output, or none) read the call's\n"
                           "outputs. `prefer_reverse` defaults to \"no tangent graph\" and asks\n"
                           "`jacobian` and `hessian` for reverse mode. A `refusal` message makes a\n"
                           "rule that serves no derivative: differentiating a call of it fails\n"
                           "with that message. The rules of one custom function share a nonzero\n"
                           "`chain`: reverse mode keeps a forward value that is already a call of\n"
                           "the same function as it is, and wraps any other in a call of the rule.");

// A custom call's operand: a tracer or an eager tensor, never a Python number.
Result<InlineBinding, Failure> operand_binding(PyObject* object) {
  // Checked before `inline_binding`, which would also accept a float or int; a Python number here
  // raises a TypeError instead of becoming a scalar constant.
  if (as_trace_tensor(object) == nullptr && as_tensor(object) == nullptr) {
    return fail(type_error(
        format("a custom rule operand must be a TraceTensor or a Tensor, got {}", type_name(object))));
  }
  return inline_binding(object);
}

// Converts the bindings in order and stops at the first one that is not a tracer or a tensor. It
// then runs the checked splice with a finish step that replaces the spliced outputs by Custom
// nodes of the rule. `wrap` captures `rule` by reference and is called only inside
// `inline_checked`, while `rule` is still in scope.
Result<Ref, Failure> custom_call(const Native<GraphHandle>& self, SharedRule rule,
                                 std::vector<std::string> input_names, Sequence bindings,
                                 std::vector<TraceTensor> outputs) {
  std::vector<InlineBinding> converted;
  converted.reserve(static_cast<std::size_t>(bindings.size()));
  for (Py_ssize_t i = 0; i < bindings.size(); ++i)
    converted.push_back(MORVEX_TRY(operand_binding(bindings[i])));
  // The bindings, in `input_names` order, are the rule's operands in operand order.
  const InlineFinish wrap = [&](TensorIr& target, std::span<const NodeId> operands,
                                std::vector<NodeId> spliced) {
    // `custom::custom` gets the spliced primal outputs together with the target node of each
    // binding, in binding order, and its result becomes the final output ids.
    return custom::custom(target, rule, spliced, operands);
  };
  return inline_checked(self.value, input_names, std::move(converted), outputs, wrap);
}
constexpr auto kCustomCall =
    method<&custom_call>("_custom_call", {{"rule"}, {"input_names"}, {"bindings"}, {"outputs"}},
                         "A call of a function with a custom differentiation rule: inlines\n"
                         "`outputs` of this staged primal graph like `_inline`, then wraps each\n"
                         "spliced output in a `Custom` node of `rule` whose operands are the\n"
                         "bindings, in `input_names` order (the rule's operand order).");

}  // namespace

// `_custom_rule` is a static method, while `_custom_call` is bound to the graph whose staged
// primal it splices.
PyMethodDef custom_rule_method() { return static_method_def<kCustomRule>(); }
PyMethodDef custom_call_method() { return method_def<kCustomCall>(); }

}  // namespace morvex::py
