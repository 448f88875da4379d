/*
 * Compiles a host-driven loop group into device region plans and decides, per plan, whether it may
 * be recorded as a CUDA graph. `compile` lowers the operation, compiles every region in the parent
 * context, lifts every region pool's budget and sets one capturable flag per plan. It creates a
 * capture stream only when at least one flag is set. `graph_capturable` refuses plans with fast
 * paths, nested Cond or host loops, or any node whose op falls in its refused list. Both templates
 * are instantiated here for float and double only.
 */
#include "cuda/backend/host_loops/host_loop.hpp"

#include <limits>
#include <variant>

#include "support/format.hpp"
#include "support/overloaded.hpp"

namespace morvex::cuda::backend {

template <class T>
Result<HostLoop<T>> HostLoop<T>::compile(const Backend& backend,
                                         std::shared_ptr<const driver::Context> context, NodeId node,
                                         const TensorOp& op) {
  host_loops::HostLoopIr ir = MORVEX_TRY(host_loops::host_loop_ir(op));
  HostLoop loop{std::move(ir.kind), {}, {}, nullptr};
  loop.plans.reserve(ir.regions.size());
  for (TensorExecutionPlan& region : ir.regions) {
    Result<ExecutionPlan<T>> compiled = compile_in_context<T>(backend, std::move(region), context);
    if (!compiled) return fail(format("CUDA loop node {} region cannot lower: {}", node, compiled.error()));
    loop.plans.push_back(std::move(*compiled));
  }
  // Each lock is held only for the assignment. A poisoned lock fails the whole compile, though
  // earlier regions have already had their budget lifted.
  for (const ExecutionPlan<T>& plan : loop.plans) {
    auto state = plan.state->lock();
    if (!state) return fail("CUDA loop region state lock is poisoned");
    (*state)->pool.budget = std::numeric_limits<std::uint64_t>::max();
  }
  // Flags are appended in plan order, so flag i always belongs to plans[i]; HostRun::create
  // asserts that the two lists have the same length.
  bool any_capturable = false;
  for (const ExecutionPlan<T>& plan : loop.plans) {
    loop.capturable.push_back(graph_capturable(plan));
    any_capturable = any_capturable || loop.capturable.back();
  }
  if (any_capturable) {
    // The context is moved into the stream only here, after its last use by compile_in_context
    // above.
    Result<std::shared_ptr<const driver::Stream>> stream = driver::Stream::create(std::move(context));
    if (!stream)
      return fail(format("failed to create the CUDA loop node {} capture stream: {}", node, stream.error()));
    loop.capture_stream = std::move(*stream);
  }
  return loop;
}

template <class T>
bool graph_capturable(const ExecutionPlan<T>& plan) {
  if (!plan.cond_branches.empty() || !plan.host_loops.empty()) return false;
  if (plan.epilogue || plan.fused_elementwise) return false;
  // The visitor needs a case for every op alternative, so an op left out of both lists stops this
  // from compiling until it is placed in one of them.
  for (const TensorNode& node : *plan.plan.nodes) {
    const bool refused = std::visit(
        Overloaded{
            [](const OneOf<ops::Region, ops::Solve, ops::Cholesky, ops::CholeskyAd, ops::Triangular,
                           ops::Linalg> auto&) { return true; },
            [](const OneOf<ops::Input, ops::ScalarConstant, ops::Constant, ops::Cast, ops::Add, ops::Sub,
                           ops::Div, ops::Mul, ops::Greater, ops::Compare, ops::Where, ops::Sum, ops::SumAxis,
                           ops::ExtremumAxis, ops::Matmul, ops::Sqrt, ops::SqrtDerivative, ops::Reshape,
                           ops::Mean, ops::MeanAxis, ops::Powi, ops::Transpose, ops::UnaryMath,
                           ops::BinaryMath, ops::StopGradient, ops::CumSum, ops::Concat, ops::Slice,
                           ops::PadSlice, ops::Gather, ops::ScatterAdd, ops::Broadcast, ops::Custom> auto&) {
              return false;
            },
        },
        node.op);
    if (refused) return false;
  }
  return true;
}

// The member definitions live only in this file, so only these element types can be used from
// other translation units.
template struct HostLoop<float>;
template struct HostLoop<double>;
template bool graph_capturable(const ExecutionPlan<float>&);
template bool graph_capturable(const ExecutionPlan<double>&);

}  // namespace morvex::cuda::backend
