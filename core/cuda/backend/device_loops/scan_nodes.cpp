/*
 * Runs one scan node of the device interpreter: a forward Scan, a ScanVjp or a ScanVjpJvp. Each is
 * computed once per group by the first member reached. ScanLoopNode builds on LoopNodeStep for the
 * slot checks, the operand span, the kernel lookup and filing group results. A forward scan writes
 * two buffers, the final carry and the stacked outputs. It keeps the one its node targets in the
 * slot and files the other in run_.scans. The reverse kinds launch over carry lanes with pooled
 * tapes, reduce capture gradients and file each member's result in their caches. Later members
 * take filed results without any device work.
 */
#include "cuda/backend/device_loops/scan_nodes.hpp"

#include <algorithm>
#include <variant>

#include "cuda/backend/device_loops/capture_reductions.hpp"
#include "cuda/backend/device_loops/fori_launch.hpp"
#include "cuda/text/loops/loop_groups.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/regions/region_plans.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

namespace {

template <class T>
class ScanLoopNode : LoopNodeStep<T> {
  using Step = LoopNodeStep<T>;
  using Step::id_;
  using Step::run_;

 public:
  // Stores a reference to the region, which must outlive this single-call object.
  ScanLoopNode(LoopNodeRun<T>& run, NodeId id, const RegionNode& region)
      : LoopNodeStep<T>(run, id), region_(region) {}

  Result<void> run() {
    return std::visit(Overloaded{
                          [&](const region::Scan& o) { return forward(o); },
                          [&](const region::ScanVjp& o) { return reverse_group(o); },
                          [&](const region::ScanVjpJvp& o) { return tangent_of_reverse_group(o); },
                          [](const OneOf<region::Cond, region::While, region::Fori, region::ForiJvp,
                                         region::ForiVjp, region::ForiVjpJvp> auto&) -> Result<void> {
                            // Dispatch is expected to reach here only with scan regions, as
                            // is_scan_loop selects.
                            MORVEX_UNREACHABLE("a scan case for another region kind");
                          },
                      },
                      region_.kind);
  }

 private:
  static std::string_view target_name(TensorScanTarget target) {
    // Used only to word the missing-result message.
    return target == TensorScanTarget::Carry ? "Carry" : "Outputs";
  }

  static std::optional<driver::DeviceBuffer<T>>& field(ScanResults<T>& results, TensorScanTarget target) {
    // Returns the optional itself, so callers can move a buffer in or out of the chosen field.
    return target == TensorScanTarget::Carry ? results.carry : results.outputs;
  }

  Result<void> forward(const region::Scan& o) {
    constexpr std::string_view kind = "Scan";
    MORVEX_TRY(Step::has_slot(kind));
    // An entry for the group means its other node already launched the scan, leaving this target's
    // result filed.
    if (const auto filed = run_.scans.find(o.group); filed != run_.scans.end()) {
      return take_filed_result(o, filed);
    }
    const TensorScanExecutionPlan& plan = held(o.scan_plan);
    const std::uint64_t carry_count = MORVEX_TRY(element_count(MORVEX_TRY(plan.carry_shape())));
    const std::uint64_t stacked_count = MORVEX_TRY(element_count(MORVEX_TRY(plan.output_shape())));
    // Per-step output count from the body's second output shape; at(1) throws if the body has
    // fewer outputs.
    const std::uint64_t output_count = MORVEX_TRY(element_count(plan.body.output_shapes.at(1)));
    // One launch covers both the carry and the per-step output, so it needs the larger count. For
    // example, a carry of 4 and a per-step output of 10 give 10 threads.
    const std::uint64_t threads = std::max(carry_count, output_count);
    if (threads > kMaxLoopThreads) return fail(format("CUDA Scan node {} launch exceeds u32 element count", id_));
    // The slot is sized for the node's own target: the carry count for Carry, the stacked count
    // for Outputs.
    const std::uint64_t own_count = o.target == TensorScanTarget::Carry ? carry_count : stacked_count;
    MORVEX_TRY(Step::fill_slot(kind, own_count));
    // With a stacked output of 0 elements, no kernel runs and no 0-element buffer is taken;
    // nothing is filed either.
    if (stacked_count == 0) return copy_initial_carry(o);
    const std::uint64_t other_count = o.target == TensorScanTarget::Carry ? stacked_count : carry_count;
    // Buffer for the target this node does not own, later filed for the group's other node.
    driver::DeviceBuffer<T> other = MORVEX_TRY(take_buffer(run_.stream, run_.pool, other_count, id_));
    const driver::Function function = MORVEX_TRY(Step::kernel(kind));
    LoopWrites<T> writes;
    const bool owns_carry = o.target == TensorScanTarget::Carry;
    // owns_carry routes the slot and the extra buffer to the final_carry and stacked_outputs
    // roles.
    writes.final_carry = owns_carry ? &*run_.slots[id_] : &other;
    writes.stacked_outputs = owns_carry ? &other : &*run_.slots[id_];
    const LoopOperands operands{.carry = o.carry, .output_count = output_count, .captures = region_.captures};
    MORVEX_TRY(launch_scan_loop<T>(*run_.stream, function, text::ScanKernel::Forward, operands, writes, Step::below(),
                                   static_cast<std::uint32_t>(threads)));
    ScanResults<T> filed;
    // The extra buffer is filed under the other target, so the sibling's take_filed_result finds
    // it through field().
    field(filed, owns_carry ? TensorScanTarget::Outputs : TensorScanTarget::Carry) = std::move(other);
    run_.scans.insert_or_assign(o.group, std::move(filed));
    return {};
  }

  Result<void> reverse_group(const region::ScanVjp& o) {
    constexpr std::string_view kind = "Scan VJP";
    MORVEX_TRY(Step::has_slot(kind));
    const TensorScanExecutionPlan& plan = held(o.scan_plan);
    const std::uint64_t lanes = MORVEX_TRY(element_count(MORVEX_TRY(plan.carry_shape())));
    // Per-step output count, taken from the shape of the body plan node named by the second output
    // id.
    const std::uint64_t output_count =
        MORVEX_TRY(element_count((*plan.body.plan.nodes)[plan.body.plan.output_node_ids.at(1)].shape));
    // Lanes and output count are computed before this lookup, so their failures also stop later
    // members.
    if (const auto filed = run_.scan_vjp.find(o.group); filed != run_.scan_vjp.end()) {
      return Step::take_filed_result(run_.scan_vjp, filed, kind);
    }
    // producer_of fails unless this node is the group's first member, and returns the member ids
    // in group order.
    const std::vector<NodeId> ids =
        MORVEX_TRY(Step::producer_of(MORVEX_TRY(text::scan_vjp_group(*run_.plan.nodes, o.group)), o.group, kind));
    const std::size_t elements =
        MORVEX_TRY(scan_tape_elements(plan, "CUDA Scan VJP carry tape size overflowed usize"));
    driver::DeviceBuffer<T> tape = MORVEX_TRY(take_buffer(run_.stream, run_.pool, elements, id_));
    // Checked after the tape is taken; on failure the local tape is destroyed rather than pooled.
    if (lanes > kMaxLoopThreads) return fail(format("CUDA Scan VJP node {} launch exceeds u32 element count", id_));
    std::vector<driver::DeviceBuffer<T>> outputs =
        MORVEX_TRY(take_loop_vjp_outputs<T>(ids, *run_.plan.nodes, lanes, run_.stream, run_.pool));
    const driver::Function function = MORVEX_TRY(Step::kernel(kind));
    LoopWrites<T> writes;
    writes.carry_tape = &tape;
    for (const driver::DeviceBuffer<T>& output : outputs) writes.outputs.push_back(&output);
    const LoopOperands operands{.carry = o.carry,
                                .final_carry_cotangent = o.final_carry_cotangent,
                                .output_cotangent = o.output_cotangent,
                                .output_count = output_count,
                                .captures = region_.captures};
    // A one-member group uses the Vjp kernel; larger groups use VjpGroup, one result parameter per
    // member.
    const text::ScanKernel kernel_kind = outputs.size() == 1 ? text::ScanKernel::Vjp : text::ScanKernel::VjpGroup;
    MORVEX_TRY(launch_scan_loop<T>(*run_.stream, function, kernel_kind, operands, writes, Step::below(),
                                   static_cast<std::uint32_t>(lanes)));
    // Reached only after a successful launch; the tape goes back to the pool once the launch is
    // queued.
    run_.pool.recycle(std::move(tape));
    MORVEX_TRY(reduce_capture_gradients<T>(run_.stream, run_.module, id_, run_.pool, *run_.plan.nodes, ids, outputs,
                                           lanes));
    // Keeps outputs[k] for ids[k] == id_ in the slot and files the rest under o.group.
    this->file_group_results(run_.scan_vjp, o.group, ids, outputs);
    return {};
  }

  Result<void> tangent_of_reverse_group(const region::ScanVjpJvp& o) {
    constexpr std::string_view kind = "Scan VJP JVP";
    MORVEX_TRY(Step::has_slot(kind));
    // The region's held plan wraps the scan plan, whose carry shape gives the lanes.
    const TensorScanExecutionPlan& plan = held(o.plan).scan_plan;
    const std::uint64_t lanes = MORVEX_TRY(element_count(MORVEX_TRY(plan.carry_shape())));
    if (const auto filed = run_.scan_vjp_jvp.find(o.group); filed != run_.scan_vjp_jvp.end()) {
      return Step::take_filed_result(run_.scan_vjp_jvp, filed, kind);
    }
    const std::vector<NodeId> ids = MORVEX_TRY(
        Step::producer_of(MORVEX_TRY(text::scan_vjp_jvp_group(*run_.plan.nodes, o.group)), o.group, kind));
    const std::uint64_t output_count =
        MORVEX_TRY(element_count((*plan.body.plan.nodes)[plan.body.plan.output_node_ids.at(1)].shape));
    const std::size_t elements =
        MORVEX_TRY(scan_tape_elements(plan, "CUDA Scan VJP JVP carry tape size overflowed usize"));
    driver::DeviceBuffer<T> tape = MORVEX_TRY(take_buffer(run_.stream, run_.pool, elements, id_));
    // Carry and carry-tangent tapes share one size, both from scan_tape_elements.
    driver::DeviceBuffer<T> tangent_tape = MORVEX_TRY(take_buffer(run_.stream, run_.pool, elements, id_));
    if (lanes > kMaxLoopThreads) {
      return fail(format("CUDA Scan VJP JVP node {} launch exceeds u32 element count", id_));
    }
    std::vector<driver::DeviceBuffer<T>> outputs =
        MORVEX_TRY(take_loop_vjp_outputs<T>(ids, *run_.plan.nodes, lanes, run_.stream, run_.pool));
    const driver::Function function = MORVEX_TRY(Step::kernel(kind));
    LoopWrites<T> writes;
    writes.carry_tape = &tape;
    writes.carry_tangent_tape = &tangent_tape;
    for (const driver::DeviceBuffer<T>& output : outputs) writes.outputs.push_back(&output);
    const LoopOperands operands{.carry = o.carry,
                                .carry_tangent = o.carry_tangent,
                                .final_carry_cotangent = o.final_carry_cotangent,
                                .final_carry_cotangent_tangent = o.final_carry_cotangent_tangent,
                                .output_cotangent = o.output_cotangent,
                                .output_cotangent_tangent = o.output_cotangent_tangent,
                                .output_count = output_count,
                                .captures = region_.captures,
                                .tangent_captures = region_.tangent_captures};
    // This kind always launches the group kernel, even for a single member.
    MORVEX_TRY(launch_scan_loop<T>(*run_.stream, function, text::ScanKernel::VjpJvpGroup, operands, writes,
                                   Step::below(), static_cast<std::uint32_t>(lanes)));
    run_.pool.recycle(std::move(tape));
    run_.pool.recycle(std::move(tangent_tape));
    // The gradient reductions run on the member outputs before they are split between the slot and
    // the cache.
    MORVEX_TRY(reduce_capture_gradients<T>(run_.stream, run_.module, id_, run_.pool, *run_.plan.nodes, ids, outputs,
                                           lanes));
    Step::file_group_results(run_.scan_vjp_jvp, o.group, ids, outputs);
    return {};
  }

  // A scan without steps has no outputs (only its Carry node can exist) and its final
  // carry is the initial one: a copy, and no buffer of 0 elements for the outputs.
  Result<void> copy_initial_carry(const region::Scan& o) {
    // The initial carry is found among the slots below the node and copied into the slot fill_slot
    // prepared.
    const driver::DeviceBuffer<T>* initial = MORVEX_TRY(slot_value<T>(Step::below(), o.carry));
    if (Result<void> copied = run_.slots[id_]->copy_from(*initial); !copied) {
      return fail(format("failed to copy CUDA Scan node {}: {}", id_, copied.error()));
    }
    return {};
  }

  // The later member of a launched scan moves the filed result into its slot.
  Result<void> take_filed_result(const region::Scan& o, typename ScanCache<T>::iterator filed) {
    // Selects this node's target in the filed entry; an empty optional means that target was
    // already taken or never filed.
    std::optional<driver::DeviceBuffer<T>>& held_result = field(filed->second, o.target);
    if (!held_result) {
      return fail(format("CUDA Scan group {} has no cached {} result", o.group, target_name(o.target)));
    }
    driver::DeviceBuffer<T> result = std::move(*held_result);
    held_result.reset();
    // The entry is erased once both targets are empty. A Carry node taking its result while
    // outputs remain filed leaves the entry in place.
    if (!filed->second.carry && !filed->second.outputs) run_.scans.erase(filed);
    // On this failure, `result` has already left the cache and is destroyed when the function
    // returns.
    if (run_.slots[id_]) {
      return fail(format("CUDA Scan node {} unexpectedly owns a result buffer before cache reuse", id_));
    }
    run_.slots[id_] = std::move(result);
    return {};
  }

  const RegionNode& region_;
};

}  // namespace

bool is_scan_loop(const RegionNode& region) {
  // Covers exactly the three kinds that run_scan_loop's visitor handles without reaching the
  // unreachable branch.
  return region.code() == RegionKindCode::Scan || region.code() == RegionKindCode::ScanVjp ||
         region.code() == RegionKindCode::ScanVjpJvp;
}

template <class T>
Result<void> run_scan_loop(LoopNodeRun<T>& run, NodeId id, const RegionNode& region) {
  return ScanLoopNode<T>(run, id, region).run();
}

// Explicit instantiations for the float and double element types.
template Result<void> run_scan_loop(LoopNodeRun<float>&, NodeId, const RegionNode&);
template Result<void> run_scan_loop(LoopNodeRun<double>&, NodeId, const RegionNode&);

}  // namespace morvex::cuda::backend
