/*
 * Turns a validated TensorExecutionPlan into an ExecutionPlan<T> ready to run on a device. The
 * program text is either the whole-plan element-wise kernel or the per-node program, followed by
 * an optional Matmul-bias-tanh epilogue and one kernel per fusion region. The text is then
 * rewritten for T, compiled with NVRTC and loaded into a context that is either new or inherited
 * from a parent. After loading, the code looks up per-node kernels, creates cuBLAS and solver
 * handles, and compiles each Cond's two branches recursively in the same context. It then compiles
 * the host loops and sets up the lock-guarded run state. Plans compiled inside a parent never take
 * the whole-plan kernel or the epilogue.
 */
#include <set>
#include <string>
#include <variant>

#include "cuda/backend/execution_plan.hpp"
#include "cuda/backend/host_loops/host_loop.hpp"
#include "cuda/backend/host_loops/selection.hpp"
#include "cuda/backend/node_launch.hpp"
#include "cuda/backend/real.hpp"
#include "cuda/checks/checks.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/node_kernels.hpp"
#include "cuda/text/preamble.hpp"
#include "support/format.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/regions/region_plans.hpp"

namespace morvex::cuda::backend {

namespace {

// A Cond is a Region node whose region kind is `region::Cond`; any other node, region or not,
// yields null.
const region::Cond* cond_of(const TensorNode& node) {
  const auto* region = std::get_if<ops::Region>(&node.op);
  return region == nullptr ? nullptr : std::get_if<region::Cond>(&region->node->kind);
}

bool has_cond_node(const TensorExecutionPlan& plan) {
  for (const TensorNode& node : *plan.nodes) {
    if (cond_of(node) != nullptr) return true;
  }
  return false;
}

// The program text before the element-type rewrite, and whether it was built from the
// whole-plan element-wise kernel.
struct ProgramText {
  std::string text;
  bool fused_elementwise = false;
};

Result<ProgramText> program_text(const TensorExecutionPlan& plan, const PlanTables& tables, bool in_parent,
                                 const std::optional<MatmulBiasTanhEpilogue>& epilogue,
                                 const std::set<NodeId>& host_driven) {
  ProgramText program;
  const NodeList& nodes = *plan.nodes;
  // The bounds check stops an out-of-range output id from indexing past `nodes`; such a plan
  // simply skips the whole-plan kernel.
  const bool output_is_input =
      plan.output_node_id < nodes.size() && std::holds_alternative<ops::Input>(nodes[plan.output_node_id].op);
  if (!in_parent && plan.fused_elementwise_output && !output_is_input) {
    // A plan the whole-plan kernel refuses still compiles, through the per-node program.
    if (Result<std::string> fused = text::fused_elementwise_source(plan)) {
      program.text = std::move(*fused);
      // The optimizer source is appended only alongside the whole-plan kernel; the per-node
      // program is built by `text::program_source` without it.
      program.text += text::optimizer_source();
      program.fused_elementwise = true;
    }
  }
  // Built with `host_driven`, because those nodes are run by host loops.
  if (!program.fused_elementwise) program.text = MORVEX_TRY(text::program_source(plan, host_driven));
  if (epilogue) program.text += matmul_bias_tanh_epilogue_source();
  // Region kernels are appended on both paths, so their names must not collide with those of the
  // whole-plan or per-node text.
  for (const text::TensorFusionRegion& region : tables.regions) {
    program.text += MORVEX_TRY(text::fusion_region_source(plan, region));
  }
  return program;
}

// The kernel of every node a run of the interpreter launches one for: a region root's
// region kernel, every other node's own. A failed lookup leaves its entry empty.
std::vector<std::optional<driver::Function>> node_kernels(const driver::Module& module,
                                                          const TensorExecutionPlan& plan,
                                                          const PlanTables& tables) {
  const NodeList& nodes = *plan.nodes;
  std::vector<std::optional<driver::Function>> kernels(nodes.size());
  for (NodeId id = 0; id < nodes.size(); ++id) {
    std::string name;
    // A region root launches its region's kernel. Non-root members are skipped because the root's
    // kernel computes them, and so are operations without a kernel of their own.
    if (tables.root_region[id] != kNoRegion) {
      name = text::fused_region_kernel_name(id);
    } else if (!tables.fusion_member[id] && has_node_kernel(nodes[id].op)) {
      name = text::node_kernel_name(id);
    } else {
      continue;
    }
    if (Result<driver::Function> function = module.function(name)) kernels[id] = std::move(*function);
  }
  return kernels;
}

template <class T>
Result<std::map<NodeId, CondBranches<T>>> compile_cond_branches(
    const Backend& backend, const TensorExecutionPlan& plan,
    const std::shared_ptr<const driver::Context>& context) {
  std::map<NodeId, CondBranches<T>> branches;
  const NodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const region::Cond* cond = cond_of(nodes[id]);
    if (cond == nullptr) continue;
    // Each branch is compiled through `compile_in_context` with this plan's context, so a branch
    // counts as nested and nested Conds recurse the same way.
    const auto branch = [&](const TensorRegion& region) -> Result<std::shared_ptr<const ExecutionPlan<T>>> {
      Result<ExecutionPlan<T>> compiled = compile_in_context<T>(backend, region.plan, context);
      if (!compiled) return fail(format("CUDA Cond node {} region cannot lower: {}", id, compiled.error()));
      return std::make_shared<const ExecutionPlan<T>>(std::move(*compiled));
    };
    CondBranches<T> compiled;
    // The true branch is compiled first, and the first branch that fails aborts the whole
    // compilation with its node id.
    compiled.first = MORVEX_TRY(branch(cond->branches->on_true));
    compiled.second = MORVEX_TRY(branch(cond->branches->on_false));
    branches.emplace(id, std::move(compiled));
  }
  return branches;
}

// One host loop per host-driven group, under its first member.
template <class T>
Result<std::map<NodeId, std::shared_ptr<const HostLoop<T>>>> compile_host_loops(
    const Backend& backend, const TensorExecutionPlan& plan, const std::set<NodeId>& host_driven,
    const std::shared_ptr<const driver::Context>& context) {
  std::map<NodeId, std::shared_ptr<const HostLoop<T>>> loops;
  for (const NodeId id : host_driven) {
    // Members of a group share one loop, keyed by the group's first member; later members are
    // skipped.
    if (host_loops::loop_group_members(plan, id).front() != id) continue;
    HostLoop<T> loop = MORVEX_TRY(HostLoop<T>::compile(backend, context, id, (*plan.nodes)[id].op));
    loops.emplace(id, std::make_shared<const HostLoop<T>>(std::move(loop)));
  }
  return loops;
}

}  // namespace

template <class T>
Result<ExecutionPlan<T>> compile_in_context(const Backend& backend, TensorExecutionPlan plan,
                                            std::shared_ptr<const driver::Context> parent) {
  // Validation runs before the driver and NVRTC checks, so an unsupported plan is refused even on
  // a machine without CUDA.
  if (Result<void, UnsupportedOperation> valid = checks::validate_plan(plan, host_loops::region_plans);
      !valid) {
    return fail(std::move(valid).error().message);
  }
  driver::Binding& binding = *backend.binding;
  MORVEX_TRY(binding.ensure_driver_available());
  MORVEX_TRY(binding.ensure_nvrtc_available());

  ExecutionPlan<T> compiled;
  const bool in_parent = parent != nullptr;
  // The epilogue is considered only for a top-level plan with no Cond nodes.
  if (!in_parent && !has_cond_node(plan)) compiled.epilogue = matmul_bias_tanh_epilogue(plan);
  const std::set<NodeId> host_driven = host_loops::host_driven_nodes(plan);
  auto tables = std::make_shared<const PlanTables>(plan_tables(plan));
  ProgramText program = MORVEX_TRY(program_text(plan, *tables, in_parent, compiled.epilogue, host_driven));
  compiled.fused_elementwise = program.fused_elementwise;

  // The context, shared or new, exists from here on; everything below drops with it.
  compiled.context = in_parent ? std::move(parent)
                               : MORVEX_TRY(driver::Context::create(backend.binding, backend.device_ordinal));
  // `Real<T>` rewrites the element type of the text, and that rewrite must come before NVRTC
  // compiles it.
  std::string text = MORVEX_TRY(Real<T>::program_source(std::move(program.text)));
  const driver::CompiledProgram ptx =
      MORVEX_TRY(compiled.context->binding().compile_program(std::move(text)));
  compiled.module = MORVEX_TRY(driver::Module::load(compiled.context, ptx));
  // Per-node kernels are looked up only on the per-node path; with the epilogue or the whole-plan
  // kernel, `node_kernels` stays unset.
  if (!compiled.epilogue && !compiled.fused_elementwise) {
    compiled.node_kernels = std::make_shared<const std::vector<std::optional<driver::Function>>>(
        node_kernels(*compiled.module, plan, *tables));
  }
  // Both handles are bound to the context's default stream.
  compiled.blas = MORVEX_TRY(driver::blas_handle(compiled.context->default_stream()));
  compiled.solver = MORVEX_TRY(solver_handle<T>(compiled.context->default_stream()));
  // Branches and host loops still read `plan`, so `plan` is moved into `compiled` last; moving it
  // earlier would leave them a moved-from plan.
  compiled.cond_branches = MORVEX_TRY(compile_cond_branches<T>(backend, plan, compiled.context));
  compiled.host_loops = MORVEX_TRY(compile_host_loops<T>(backend, plan, host_driven, compiled.context));

  ExecutionState<T> state;
  // The pool's budget is fixed here from the plan, before any run.
  state.pool.budget = MORVEX_TRY(pool_frontier_budget(plan));
  compiled.state =
      std::make_shared<PoisonMutex<ExecutionState<T>>>(std::string(kStateLockPoisoned), std::move(state));
  // The upload counter starts at zero and is shared through a pointer, so copies of this
  // ExecutionPlan count together.
  compiled.constant_uploads = std::make_shared<std::atomic<std::uint64_t>>(0);
  compiled.primary_plan = std::make_shared<PoisonMutex<std::optional<ExecutionPlan<T>>>>(
      std::string(kPrimaryPlanLockPoisoned));
  compiled.device_ordinal = backend.device_ordinal;
  compiled.tables = std::move(tables);
  compiled.plan = std::move(plan);
  return compiled;
}

Result<ExecutionPlan<double>> compile_float64(const Backend& backend, TensorExecutionPlan plan) {
  // float64 plans pass an extra validation before the general one, and they always compile at top
  // level with a new context.
  if (Result<void, UnsupportedOperation> valid = checks::validate_float64_plan(plan); !valid) {
    return fail(std::move(valid).error().message);
  }
  return compile_in_context<double>(backend, std::move(plan), nullptr);
}

// Only float and double are instantiated, matching the `Real<T>` and node-launch instantiations.
template Result<ExecutionPlan<float>> compile_in_context(const Backend&, TensorExecutionPlan,
                                                         std::shared_ptr<const driver::Context>);
template Result<ExecutionPlan<double>> compile_in_context(const Backend&, TensorExecutionPlan,
                                                          std::shared_ptr<const driver::Context>);

}  // namespace morvex::cuda::backend
