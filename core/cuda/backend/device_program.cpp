#include "cuda/backend/device_program.hpp"

#include <limits>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "cuda/backend/cond_regions.hpp"
#include "cuda/backend/device_loops/fori_nodes.hpp"
#include "cuda/backend/device_loops/scan_nodes.hpp"
#include "cuda/backend/execution.hpp"
#include "cuda/backend/host_loops/host_loop.hpp"
#include "cuda/backend/launch_config.hpp"
#include "cuda/backend/node_launch.hpp"
#include "cuda/backend/real.hpp"
#include "cuda/backend/solver/linalg_nodes.hpp"
#include "cuda/text/fusion_regions.hpp"
#include "cuda/text/kernel_names.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/graph/op.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// One run of a plan: the run's use counts and caches, and the steps of each kind of node.
template <class T>
class DeviceRun {
 public:
  DeviceRun(const TensorExecutionPlan& plan, const PlanTables& tables, const TensorInputs& inputs,
            const InterpreterContext<T>& context, Slots<T>& slots, BufferPool<T>& pool,
            const RetainedInputs& retained)
      : plan_(plan),
        tables_(tables),
        nodes_(*plan.nodes),
        inputs_(inputs),
        context_(context),
        stream_(*context.stream),
        slots_(slots),
        pool_(pool),
        retained_(retained_input_nodes(plan, tables, retained)),
        use_counts_(tables.use_counts) {}

  Result<void> run() {
    for (NodeId id = 0; id < nodes_.size(); ++id) MORVEX_TRY(node(id));
    return {};
  }

  Result<std::optional<DynamicTensor>> output(bool readback) {
    if (!readback) return std::optional<DynamicTensor>();
    const NodeId out = plan_.output_node_id;
    if (out >= slots_.size() || !slots_[out]) return fail("CUDA device program output is missing");
    Result<std::vector<T>> values = slots_[out]->read();
    if (!values) return fail(format("failed to copy CUDA program output to host: {}", values.error()));
    return std::optional<DynamicTensor>(MORVEX_TRY(host_tensor(plan_, out, std::move(*values))));
  }

 private:
  Result<void> node(NodeId id) {
    if (tables_.fusion_member[id]) return {};  // computed inside its region's kernel
    if (const std::size_t r = tables_.root_region[id]; r != kNoRegion)
      return fused_region(tables_.regions[r]);
    const TensorNode& node = nodes_[id];
    const std::uint64_t count = MORVEX_TRY(element_count(node.shape));
    if (count > kU32Max) return fail(format("CUDA node {} launch exceeds u32 element count", id));
    // Results a host-driven loop filed for a later member of its group, then the loops.
    if (const auto ready = ready_results_.find(id); ready != ready_results_.end()) {
      driver::DeviceBuffer<T> buffer = std::move(ready->second);
      ready_results_.erase(ready);
      return store_loop_result(id, std::move(buffer));
    }
    if (context_.host_loops != nullptr) {
      if (const auto loop = context_.host_loops->find(id); loop != context_.host_loops->end()) {
        return host_loop(id, *loop->second);
      }
    }
    return std::visit(
        Overloaded{
            [&](const ops::Input& o) { return bind_input(id, o.name, count); },
            [&](const ops::Constant& o) { return upload_constant(id, o); },
            [&](const OneOf<ops::Cast, ops::Reshape, ops::StopGradient> auto& o) {
              return device_copy(id, o.input, count);
            },
            [&](const ops::Custom& o) { return device_copy(id, o.value, count); },
            [&](const ops::Region& o) { return region(id, *o.node, count); },
            [&](const OneOf<ops::Solve, ops::Linalg, ops::CholeskyAd> auto& o) { return linalg_node(id, o); },
            [&](const OneOf<ops::ScalarConstant, ops::Add, ops::Sub, ops::Div, ops::Mul, ops::Greater,
                            ops::Compare, ops::Where, ops::Sum, ops::SumAxis, ops::ExtremumAxis, ops::Matmul,
                            ops::Cholesky, ops::Triangular, ops::Sqrt, ops::SqrtDerivative, ops::Mean,
                            ops::MeanAxis, ops::Powi, ops::Transpose, ops::UnaryMath, ops::BinaryMath,
                            ops::CumSum, ops::Concat, ops::Slice, ops::PadSlice, ops::Gather, ops::ScatterAdd,
                            ops::Broadcast> auto&) { return node_kernel(id, count); },
        },
        node.op);
  }

  // The slots of the nodes below `id`: the operands of node `id`, read only.
  std::span<const Slot<T>> below(NodeId id) const {
    return std::span<const Slot<T>>(slots_).first(std::min<std::size_t>(id, slots_.size()));
  }

  // Slot `id` holds a buffer of `count` elements: the one already there, or one from the pool.
  Result<void> fill_slot(NodeId id, std::uint64_t count) {
    if (!slots_[id]) slots_[id] = MORVEX_TRY(backend::take_buffer(context_.stream, pool_, count, id));
    return {};
  }

  Result<void> release(NodeId id) {
    return release_dead_values(tables_, id, slots_, pool_, retained_, use_counts_);
  }

  Result<void> not_available(const TensorNode& node) {
    return fail(format("CUDA {} nodes are not available yet", cuda_op_name(node.op)));
  }

  // An Input: found bound by a loop region's runner, copied from a Cond capture, or
  // uploaded from the host.
  Result<void> bind_input(NodeId id, const std::string& name, std::uint64_t count) {
    if (context_.inputs_bound) {
      if (id >= slots_.size() || !slots_[id]) {
        return fail(format("CUDA loop region input {} is not bound", quoted_name(name)));
      }
      return {};
    }
    if (const auto capture = context_.captures.find(name); capture != context_.captures.end()) {
      return bind_capture(id, name, *capture->second, count);
    }
    if (id >= slots_.size()) return fail(format("CUDA input node {} is missing its buffer", id));
    if (retained_[id] && slots_[id]) return {};
    // Present: the inputs were checked before the first node.
    const DynamicTensor& tensor = inputs_.find(name)->second;
    const MaybeOwned<T> values = Real<T>::host_values(tensor.storage);
    return upload_input(context_.stream, slots_[id], pool_, values.span(), name);
  }

  // Runs the host-driven loop filed under node `id`: the node's own result is stored, the
  // other members' results wait in `ready_results_` for their turn.
  Result<void> host_loop(NodeId id, const HostLoop<T>& loop) {
    LoopResults<T> results = MORVEX_TRY(loop.execute(plan_, id, slots_, context_.stream));
    std::optional<driver::DeviceBuffer<T>> own;
    for (auto& [node, buffer] : results) {
      if (node == id) {
        own = std::move(buffer);
      } else {
        ready_results_.insert_or_assign(node, std::move(buffer));
      }
    }
    if (!own) return fail(format("CUDA host-driven loop node {} produced no result", id));
    return store_loop_result(id, std::move(*own));
  }

  Result<void> store_loop_result(NodeId id, driver::DeviceBuffer<T> buffer) {
    if (id >= slots_.size()) return fail(format("CUDA loop node {} is missing its buffer slot", id));
    if (slots_[id]) pool_.recycle(std::move(*slots_[id]));
    slots_[id] = std::move(buffer);
    return release(id);
  }

  // Into the branch's own buffer: the branch never writes the parent's. No release, as
  // for any Input.
  Result<void> bind_capture(NodeId id, const std::string& name, const driver::DeviceBuffer<T>& capture,
                            std::uint64_t count) {
    if (id >= slots_.size()) return fail(format("CUDA region input node {} is missing its buffer", id));
    MORVEX_TRY(fill_slot(id, count));
    if (Result<void> copied = slots_[id]->copy_from(capture); !copied) {
      return fail(format("failed to bind CUDA region capture {}: {}", quoted_name(name), copied.error()));
    }
    return {};
  }

  Result<void> region(NodeId id, const RegionNode& region, std::uint64_t count) {
    if (const auto* cond = std::get_if<region::Cond>(&region.kind)) {
      MORVEX_TRY(run_cond_node(context_, id, region, *cond, slots_, pool_, count));
      return release(id);
    }
    // Every While node is a host-driven loop, run before the dispatch.
    if (region.code() == RegionKindCode::While) {
      return fail(format("CUDA While node {} reached execution without validation", id));
    }
    // Counted loops that lower run as device loops (device_loops/fori_nodes.hpp).
    LoopNodeRun<T> loops{plan_,     context_.stream, *context_.module, slots_,       pool_,
                         fori_vjp_, scans_,          scan_vjp_,        scan_vjp_jvp_};
    if (is_fori_loop(region)) {
      MORVEX_TRY(run_fori_loop(loops, id, region, count));
      return release(id);
    }
    // Scans that lower run as device loops (device_loops/scan_nodes.hpp).
    if (is_scan_loop(region)) {
      MORVEX_TRY(run_scan_loop(loops, id, region));
      return release(id);
    }
    return not_available(nodes_[id]);
  }

  // Into a buffer of its own, not a pooled one: a constant stays resident for the plan's
  // life, and its slot is never recycled.
  Result<void> upload_constant(NodeId id, const ops::Constant& constant) {
    if (id >= slots_.size()) return fail(format("CUDA constant node {} is missing its buffer", id));
    if (slots_[id]) return {};
    const MaybeOwned<T> values = Real<T>::host_values(constant.value.tensor().storage);
    const auto copy_failed = [&](const std::string& error) {
      return fail(format("failed to copy CUDA constant node {}: {}", id, error));
    };
    Result<driver::DeviceBuffer<T>> buffer =
        driver::DeviceBuffer<T>::allocate(context_.stream, values.span().size());
    if (!buffer) return copy_failed(buffer.error());
    if (Result<void> copied = buffer->upload(values.span()); !copied) return copy_failed(copied.error());
    slots_[id] = std::move(*buffer);
    if (context_.constant_uploads) context_.constant_uploads->fetch_add(1);
    return {};
  }

  // The node owns a copy of its operand's values, so recycling the operand after this
  // node leaves them intact. No conversion: a Cast's bool or float values are already
  // what the target dtype holds on the device. Queued on the run's stream like every
  // launch, not on the buffer's own: a loop region recorded as a graph records it there.
  Result<void> device_copy(NodeId id, NodeId operand, std::uint64_t count) {
    const driver::DeviceBuffer<T>* source = MORVEX_TRY(slot_value<T>(below(id), operand));
    if (id >= slots_.size()) return fail(format("CUDA reshape node {} is missing its buffer", id));
    MORVEX_TRY(fill_slot(id, count));
    if (Result<void> copied = slots_[id]->copy_from(*source, stream_); !copied) {
      return fail(format("failed to copy CUDA reshape node {}: {}", id, copied.error()));
    }
    return release(id);
  }

  Result<void> node_kernel(NodeId id, std::uint64_t count) {
    if (id >= slots_.size()) return fail(format("CUDA node {} is missing its buffer", id));
    MORVEX_TRY(fill_slot(id, count));
    Result<driver::Function> function = kernel(id, text::node_kernel_name);
    if (!function) return fail(format("failed to load CUDA node {} kernel: {}", id, function.error()));
    const TensorNode& node = nodes_[id];
    const NodeLaunch<T> launch{*function,    *slots_[id], below(id),
                               id,           node.op,     plan_,
                               node.shape,   count,       static_cast<std::uint32_t>(count),
                               context_.blas};
    MORVEX_TRY(launch_node(context_.stream, launch));
    if (const auto* sum = std::get_if<ops::Sum>(&node.op)) MORVEX_TRY(second_stage(id, sum->input));
    if (const auto* mean = std::get_if<ops::Mean>(&node.op)) MORVEX_TRY(second_stage(id, mean->input));
    return release(id);
  }

  // Node `id`'s kernel as the compiled plan resolved it, or looked up now by `name(id)`.
  Result<driver::Function> kernel(NodeId id, std::string (*name)(NodeId)) {
    if (context_.node_kernels != nullptr && id < context_.node_kernels->size()) {
      if (const std::optional<driver::Function>& resolved = (*context_.node_kernels)[id]) return *resolved;
    }
    return context_.module->function(name(id));
  }

  // The fold of a full reduction's per-block partials into its one output element, when
  // the first stage ran more than one block.
  Result<void> second_stage(NodeId id, NodeId input) {
    const std::uint64_t n = MORVEX_TRY(element_count(nodes_[input].shape));
    if (full_reduction_blocks(n) < 2) return {};
    const std::string name = text::second_stage_kernel_name(text::node_kernel_name(id));
    Result<driver::Function> function = context_.module->function(name);
    if (!function) return fail(format("failed to load CUDA reduction kernel {}: {}", name, function.error()));
    const driver::LaunchConfig config =
        MORVEX_TRY(fixed_block_launch(*function, second_stage_shape(), "sum"));
    if (Result<void> launched =
            function->launch(config, stream_, second_stage_arguments(slots_[id]->address()));
        !launched) {
      return fail(format("failed to launch CUDA reduction kernel {}: {}", name, launched.error()));
    }
    return {};
  }

  // A solve, a decomposition or a Cholesky derivative (solver/linalg_nodes.hpp).
  template <class Op>
  Result<void> linalg_node(NodeId id, const Op& op) {
    MORVEX_TRY(run_linalg_node(
        LinalgNode<T>{plan_, id, slots_, pool_, context_.stream, *context_.module, context_.solver}, op));
    return release(id);
  }

  // One launch computes the region's root; every member's operands lose their uses.
  Result<void> fused_region(const text::TensorFusionRegion& region) {
    const NodeId root = region.root;
    if (root >= nodes_.size()) return fail(format("CUDA fusion output node {} is missing", root));
    const std::uint64_t count = MORVEX_TRY(element_count(nodes_[root].shape));
    if (count > kU32Max) return fail(format("CUDA fusion node {} launch exceeds u32 element count", root));
    if (root >= slots_.size()) return fail(format("CUDA fusion output node {} is missing its buffer", root));
    MORVEX_TRY(fill_slot(root, count));
    Result<driver::Function> function = kernel(root, text::fused_region_kernel_name);
    if (!function) return fail(format("failed to load CUDA fusion region kernel: {}", function.error()));
    const driver::KernelArgs args =
        MORVEX_TRY(fusion_region_arguments<T>(region, below(root), *slots_[root], count));
    const driver::LaunchConfig config =
        MORVEX_TRY(elementwise_launch(*function, static_cast<std::uint32_t>(count)));
    MORVEX_TRY(grid_within_limits(config, root));
    if (Result<void> launched = function->launch(config, stream_, args); !launched) {
      return fail(format("failed to launch CUDA fusion region: {}", launched.error()));
    }
    for (const NodeId member : region.members) MORVEX_TRY(release(member));
    return {};
  }

  const TensorExecutionPlan& plan_;
  const PlanTables& tables_;
  const NodeList& nodes_;
  const TensorInputs& inputs_;
  const InterpreterContext<T>& context_;
  const driver::Stream& stream_;
  Slots<T>& slots_;
  BufferPool<T>& pool_;
  // Whether each node is an Input whose name the run retains.
  const std::vector<bool> retained_;
  // The uses of each node not yet run, counted down from the plan's.
  std::vector<std::size_t> use_counts_;
  // Results a ForiVjp group's first member filed for the later ones; freed with the run.
  ForiVjpCache<T> fori_vjp_;
  // Results a forward scan's launching member filed for the other one; freed with the run.
  ScanCache<T> scans_;
  // Results a ScanVjp group's first member filed for the later ones; freed with the run.
  ScanVjpCache<T> scan_vjp_;
  // The same for ScanVjpJvp groups.
  ScanVjpJvpCache<T> scan_vjp_jvp_;
  // Results a host-driven loop filed for later members of its group, by node; freed with
  // the run.
  std::map<NodeId, driver::DeviceBuffer<T>> ready_results_;
};

}  // namespace

template <class T>
Result<std::optional<DynamicTensor>> execute_device_program(const TensorExecutionPlan& plan,
                                                            const TensorInputs& inputs,
                                                            const InterpreterContext<T>& context,
                                                            Slots<T>& slots, BufferPool<T>& pool,
                                                            const RetainedInputs& retained, bool readback) {
  // Checked before any slot changes: a loop region's runner has bound every input itself,
  // a branch run binds them from its captures, every other run from the host.
  if (!context.inputs_bound) {
    if (context.captures.empty()) {
      MORVEX_TRY(context.tables != nullptr ? validate_program_inputs(plan, *context.tables, inputs)
                                           : validate_program_inputs(plan, inputs));
    } else {
      MORVEX_TRY(check_captures(plan, context.captures));
    }
  }
  const std::size_t node_count = plan.nodes->size();
  if (slots.size() != node_count) slots = Slots<T>(node_count);
  std::optional<PlanTables> own_tables;
  const PlanTables& tables =
      context.tables != nullptr ? *context.tables : own_tables.emplace(plan_tables(plan));
  DeviceRun<T> run(plan, tables, inputs, context, slots, pool, retained);
  MORVEX_TRY(run.run());
  return run.output(readback);
}

template Result<std::optional<DynamicTensor>> execute_device_program(const TensorExecutionPlan&,
                                                                     const TensorInputs&,
                                                                     const InterpreterContext<float>&,
                                                                     Slots<float>&, BufferPool<float>&,
                                                                     const RetainedInputs&, bool);
template Result<std::optional<DynamicTensor>> execute_device_program(const TensorExecutionPlan&,
                                                                     const TensorInputs&,
                                                                     const InterpreterContext<double>&,
                                                                     Slots<double>&, BufferPool<double>&,
                                                                     const RetainedInputs&, bool);

}  // namespace morvex::cuda::backend
