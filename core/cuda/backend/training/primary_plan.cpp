#include "cuda/backend/training/primary_plan.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "cuda/backend/execution.hpp"
#include "cuda/backend/real.hpp"
#include "support/format.hpp"
#include "tensor_ir/autodiff/loops/body_plans.hpp"
#include "tensor_ir/graph/op.hpp"

namespace morvex::cuda::backend {

namespace {

const std::string* input_name(const TensorNode& node) {
  const auto* input = std::get_if<ops::Input>(&node.op);
  return input == nullptr ? nullptr : &input->name;
}

// The training plan's input buffers in the primary plan's Input slots for one run. Every
// buffer lent goes back to its slot when the loan ends, whatever the run did; the
// primary plan never writes or recycles a retained input.
template <class T>
class InputLoan {
 public:
  InputLoan(Slots<T>& owner, Slots<T>& borrower) : owner_(owner), borrower_(borrower) {}
  InputLoan(const InputLoan&) = delete;
  InputLoan& operator=(const InputLoan&) = delete;
  ~InputLoan() {
    for (const auto& [from, to] : lent_) owner_[from] = std::exchange(borrower_[to], std::nullopt);
  }

  // Slot `from` of the owner into slot `to` of the borrower; "CUDA input {} has not been
  // initialized" when the owner's slot is empty (an input name the plan holds twice).
  Result<void> lend(NodeId from, NodeId to, std::string_view name) {
    if (!owner_[from]) return fail(format("CUDA input {} has not been initialized", quoted_name(name)));
    borrower_[to] = std::exchange(owner_[from], std::nullopt);
    lent_.emplace_back(from, to);
    return {};
  }

 private:
  Slots<T>& owner_;
  Slots<T>& borrower_;
  std::vector<std::pair<NodeId, NodeId>> lent_;
};

// The plan of the training plan's primary output, in the training plan's context.
template <class T>
Result<ExecutionPlan<T>> compile_primary(const ExecutionPlan<T>& plan) {
  TensorExecutionPlan primary = MORVEX_TRY(compile_cpu(autodiff::plan_graph(plan.plan), plan.plan.output_node_id));
  const Backend backend{plan.device_ordinal, plan.context->shared_binding()};
  return compile_in_context<T>(backend, std::move(primary), plan.context);
}

// Every input of the training plan holds a buffer: the retained ones that already do keep
// theirs, every other one is uploaded from `inputs` (checked before).
template <class T>
Result<void> upload_inputs(const ExecutionPlan<T>& plan, ExecutionState<T>& state, const TensorInputs& inputs,
                           const RetainedInputs& retained) {
  const NodeList& nodes = *plan.plan.nodes;
  if (state.slots.size() != nodes.size()) state.slots = Slots<T>(nodes.size());
  const std::shared_ptr<const driver::Stream> stream = plan.context->default_stream();
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const std::string* name = input_name(nodes[id]);
    if (name == nullptr || (retained.contains(*name) && state.slots[id])) continue;
    const MaybeOwned<T> values = Real<T>::host_values(inputs.find(*name)->second.storage);
    MORVEX_TRY(upload_input(stream, state.slots[id], state.pool, values.span(), *name));
  }
  return {};
}

// The primary plan run on the training plan's input buffers, its output read back.
template <class T>
Result<DynamicTensor> run_primary(const ExecutionPlan<T>& plan, ExecutionState<T>& state,
                                  const ExecutionPlan<T>& primary, const TensorInputs& inputs) {
  auto primary_state = MORVEX_TRY(primary.state->lock());
  const NodeList& nodes = *primary.plan.nodes;
  if (primary_state->slots.size() != nodes.size()) primary_state->slots = Slots<T>(nodes.size());
  InputLoan<T> loan(state.slots, primary_state->slots);
  RetainedInputs lent;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const std::string* name = input_name(nodes[id]);
    if (name == nullptr) continue;
    MORVEX_TRY(loan.lend(MORVEX_TRY(input_node_id(plan, *name)), id, *name));
    lent.insert(*name);
  }
  std::optional<DynamicTensor> output = MORVEX_TRY(execute_locked(primary, *primary_state, inputs, lent, true));
  if (!output) return fail("CUDA execution did not materialize an output");
  return std::move(*output);
}

}  // namespace

template <class T>
Result<DynamicTensor> execute_primary_retaining(const ExecutionPlan<T>& plan, const TensorInputs& inputs,
                                                const RetainedInputs& retained) {
  if (plan.plan.output_node_ids.size() == 1) {
    std::optional<DynamicTensor> output = MORVEX_TRY(execute_retaining_inner(plan, inputs, retained, true));
    if (!output) return fail("CUDA execution did not materialize an output");
    return std::move(*output);
  }
  MORVEX_TRY(validate_program_inputs(plan.plan, inputs));
  auto cache = MORVEX_TRY(plan.primary_plan->lock());
  if (!*cache) *cache = MORVEX_TRY(compile_primary(plan));
  auto state = MORVEX_TRY(plan.state->lock());
  MORVEX_TRY(upload_inputs(plan, *state, inputs, retained));
  return run_primary(plan, *state, **cache, inputs);
}

template <class T>
Result<DynamicTensor> retained_input_to_host(const ExecutionPlan<T>& plan, std::string_view name) {
  const NodeId id = MORVEX_TRY(input_node_id(plan, name));
  auto state = MORVEX_TRY(plan.state->lock());
  if (id >= state->slots.size() || !state->slots[id])
    return fail(format("CUDA input {} has not been initialized", quoted_name(name)));
  Result<std::vector<T>> values = state->slots[id]->read();
  if (!values) return fail(format("failed to copy CUDA input {} to host: {}", quoted_name(name), values.error()));
  return host_tensor(plan.plan, id, std::move(*values));
}

template <class T>
Result<std::uint64_t> device_buffer_count(const ExecutionPlan<T>& plan) {
  auto cache = MORVEX_TRY(plan.primary_plan->lock());
  auto state = MORVEX_TRY(plan.state->lock());
  std::uint64_t count = 0;
  for (const Slot<T>& slot : state->slots) count += slot ? 1 : 0;
  for (const auto& [len, stack] : state->pool.free) count += stack.size();
  if (*cache) count += MORVEX_TRY(device_buffer_count(**cache));
  return count;
}

#define MORVEX_CUDA_PRIMARY_PLAN_INSTANCES(T)                                                                \
  template Result<DynamicTensor> execute_primary_retaining(const ExecutionPlan<T>&, const TensorInputs&,     \
                                                           const RetainedInputs&);                          \
  template Result<DynamicTensor> retained_input_to_host(const ExecutionPlan<T>&, std::string_view);         \
  template Result<std::uint64_t> device_buffer_count(const ExecutionPlan<T>&);
MORVEX_CUDA_PRIMARY_PLAN_INSTANCES(float)
MORVEX_CUDA_PRIMARY_PLAN_INSTANCES(double)
#undef MORVEX_CUDA_PRIMARY_PLAN_INSTANCES

}  // namespace morvex::cuda::backend
