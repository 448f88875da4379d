/*
 * Runs one counted-loop node of the device interpreter by dispatching on its region kind.
 * ForiLoopNode holds references to the run's shared state, the node id and its region. Fori and
 * ForiJvp launch one kernel that writes into the node's own slot. ForiVjpJvp launches one kernel
 * that also writes two pooled carry tapes. ForiVjp computes a whole group at its producer, files
 * the other members' results in run_.fori_vjp, and lets each later member move its own result into
 * its slot. run_fori_loop builds a short-lived ForiLoopNode per call.
 */
#include "cuda/backend/device_loops/fori_nodes.hpp"

#include <limits>
#include <variant>
#include <vector>

#include "cuda/backend/device_loops/capture_reductions.hpp"
#include "cuda/backend/device_loops/fori_launch.hpp"
#include "cuda/text/kernel_names.hpp"
#include "cuda/text/loops/capture_gradients.hpp"
#include "cuda/text/loops/loop_groups.hpp"
#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::cuda::backend {

namespace {

// Largest thread count a 32-bit launch takes; reverse launches over more carry lanes fail instead
// of truncating the cast.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

template <class T>
class ForiLoopNode {
 public:
  // Keeps only references, so `run` and `region` must outlive the node object; run_fori_loop uses
  // it for a single call.
  ForiLoopNode(LoopNodeRun<T>& run, NodeId id, const RegionNode& region)
      : run_(run), id_(id), region_(region) {}

  Result<void> run(std::uint64_t count) {
    return std::visit(Overloaded{
                          [&](const region::Fori& o) {
                            return forward(text::ForiKernel::Forward, "Fori",
                                           ForiOperands{.carry = o.carry, .captures = captures()}, count);
                          },
                          [&](const region::ForiJvp& o) {
                            return forward(text::ForiKernel::Jvp, "Fori JVP",
                                           ForiOperands{.carry = o.carry,
                                                        .carry_tangent = o.carry_tangent,
                                                        .captures = captures(),
                                                        .tangent_captures = region_.tangent_captures},
                                           count);
                          },
                          [&](const region::ForiVjp& o) { return reverse_group(o); },
                          [&](const region::ForiVjpJvp& o) { return tangent_of_reverse(o, count); },
                          [](const OneOf<region::Cond, region::While, region::Scan, region::ScanVjp,
                                         region::ScanVjpJvp> auto&) -> Result<void> {
                            // Dispatch is expected to reach here only with counted-loop regions,
                            // as is_fori_loop selects.
                            MORVEX_UNREACHABLE("a counted-loop case for another region kind");
                          },
                      },
                      region_.kind);
  }

 private:
  std::span<const CaptureBinding> captures() const { return region_.captures; }

  // The slots of the nodes below the loop node, where its operands are.
  std::span<const Slot<T>> below() const {
    // Operands sit in slots of lower node ids, so the span ends before id_. For example, id 5 with
    // 8 slots gives slots 0 to 4. The min keeps the span inside the vector if id_ passes its size.
    return std::span<const Slot<T>>(run_.slots).first(std::min<std::size_t>(id_, run_.slots.size()));
  }

  Result<void> has_slot(std::string_view kind) const {
    // A slot index past the end is a broken invariant (asserted), while id_ equal to the size is a
    // reportable failure.
    MORVEX_ASSERT(id_ <= run_.slots.size(), "a loop node beyond the value slots");
    if (id_ == run_.slots.size())
      return fail(format("CUDA {} node {} is missing its buffer slot", kind, id_));
    return {};
  }

  // The node's slot holds a buffer of `count` elements: the one already there, or a pooled one.
  Result<void> fill_slot(std::string_view kind, std::uint64_t count) {
    MORVEX_TRY(has_slot(kind));
    // A buffer already in the slot is kept as it is; only an empty slot draws `count` elements
    // from the pool.
    if (!run_.slots[id_]) run_.slots[id_] = MORVEX_TRY(take_buffer(run_.stream, run_.pool, count, id_));
    return {};
  }

  Result<driver::Function> kernel(std::string_view kind) const {
    // The kernel is looked up by the node's id in the run's module, and the load error is reworded
    // with the kind and node.
    Result<driver::Function> function = run_.module.function(text::node_kernel_name(id_));
    if (!function)
      return fail(format("failed to load CUDA {} node {} kernel: {}", kind, id_, function.error()));
    return function;
  }

  Result<void> forward(text::ForiKernel kernel_kind, std::string_view kind, const ForiOperands& operands,
                       std::uint64_t count) {
    MORVEX_TRY(fill_slot(kind, count));
    const driver::Function function = MORVEX_TRY(kernel(kind));
    ForiWrites<T> writes;
    // Dereferences the slot's optional, which fill_slot has just ensured holds a buffer.
    writes.outputs.push_back(&*run_.slots[id_]);
    // Forward and JVP kernels launch one thread per element of `count`, which the caller keeps
    // within 32 bits before this cast.
    return launch_fori_loop<T>(*run_.stream, function, kernel_kind, operands, writes, below(),
                               static_cast<std::uint32_t>(count));
  }

  // The carry's element count, which a reverse kernel launches over.
  static Result<std::uint64_t> lanes_of(const TensorForiExecutionPlan& plan) {
    return element_count(MORVEX_TRY(plan.carry_shape()));
  }

  Result<void> tangent_of_reverse(const region::ForiVjpJvp& o, std::uint64_t count) {
    constexpr std::string_view kind = "Fori VJP JVP";
    MORVEX_TRY(fill_slot(kind, count));
    // The plan held by the region describes the underlying loop, whose carry shape sizes the tapes
    // and lanes.
    const TensorForiExecutionPlan& loop = held(o.plan).loop_plan;
    const std::size_t elements =
        MORVEX_TRY(fori_tape_elements(loop, "CUDA Fori VJP JVP carry tape size overflowed usize"));
    driver::DeviceBuffer<T> tape = MORVEX_TRY(take_buffer(run_.stream, run_.pool, elements, id_));
    // Two tapes of the same size: one records carries, the other their tangents.
    driver::DeviceBuffer<T> tangent_tape = MORVEX_TRY(take_buffer(run_.stream, run_.pool, elements, id_));
    const std::uint64_t lanes = MORVEX_TRY(lanes_of(loop));
    // The launch runs over carry lanes rather than `count`, so the lane count gets its own 32-bit
    // check.
    if (lanes > kU32Max)
      return fail(format("CUDA Fori VJP JVP node {} launch exceeds u32 element count", id_));
    const driver::Function function = MORVEX_TRY(kernel(kind));
    ForiWrites<T> writes;
    writes.carry_tape = &tape;
    writes.carry_tangent_tape = &tangent_tape;
    writes.outputs.push_back(&*run_.slots[id_]);
    const ForiOperands operands{.carry = o.carry,
                                .carry_tangent = o.carry_tangent,
                                .output_cotangent = o.output_cotangent,
                                .output_cotangent_tangent = o.output_cotangent_tangent,
                                .captures = captures(),
                                .tangent_captures = region_.tangent_captures};
    MORVEX_TRY(launch_fori_loop<T>(*run_.stream, function, text::ForiKernel::VjpJvp, operands, writes,
                                   below(), static_cast<std::uint32_t>(lanes)));
    // These lines are reached only after a successful launch; on an earlier failure the local
    // tapes are destroyed when the function returns.
    run_.pool.recycle(std::move(tape));
    run_.pool.recycle(std::move(tangent_tape));
    return {};
  }

  Result<void> reverse_group(const region::ForiVjp& o) {
    // Checked for every member, including later ones that only take a filed result.
    MORVEX_TRY(has_slot("Fori VJP"));
    const TensorForiExecutionPlan& loop = held(o.loop_plan);
    // Computed before the cache lookup, so a bad carry shape also fails later members.
    const std::uint64_t lanes = MORVEX_TRY(lanes_of(loop));
    // A filed entry means the group's producer already ran in this run, so no device work is
    // needed here.
    if (const auto filed = run_.fori_vjp.find(o.group); filed != run_.fori_vjp.end()) {
      return take_filed_result(o.group, filed);
    }
    const std::vector<text::GroupMember> members =
        MORVEX_TRY(text::fori_vjp_group(*run_.plan.nodes, o.group));
    // Only the group's first member may compute it. Another member reached with nothing filed
    // fails instead of launching.
    if (members.empty() || members.front().id != id_) {
      return fail(format("CUDA Fori VJP group {} reached node {} before its producer", o.group, id_));
    }
    const std::size_t elements =
        MORVEX_TRY(fori_tape_elements(loop, "CUDA Fori VJP carry tape size overflowed usize"));
    driver::DeviceBuffer<T> tape = MORVEX_TRY(take_buffer(run_.stream, run_.pool, elements, id_));
    if (lanes > kU32Max) return fail(format("CUDA Fori VJP node {} launch exceeds u32 element count", id_));
    std::vector<NodeId> ids;
    for (const text::GroupMember& member : members) ids.push_back(member.id);
    // One lanes-sized buffer per member, in member order, so outputs[k] belongs to ids[k].
    std::vector<driver::DeviceBuffer<T>> outputs =
        MORVEX_TRY(take_loop_vjp_outputs<T>(ids, *run_.plan.nodes, lanes, run_.stream, run_.pool));
    const driver::Function function = MORVEX_TRY(kernel("Fori VJP"));
    ForiWrites<T> writes;
    writes.carry_tape = &tape;
    for (const driver::DeviceBuffer<T>& output : outputs) writes.outputs.push_back(&output);
    const ForiOperands operands{
        .carry = o.carry, .output_cotangent = o.output_cotangent, .captures = captures()};
    // A one-member group uses the Vjp kernel with a single Out parameter; larger groups use
    // VjpGroup with one GroupOut per member.
    const text::ForiKernel kind = outputs.size() == 1 ? text::ForiKernel::Vjp : text::ForiKernel::VjpGroup;
    MORVEX_TRY(launch_fori_loop<T>(*run_.stream, function, kind, operands, writes, below(),
                                   static_cast<std::uint32_t>(lanes)));
    run_.pool.recycle(std::move(tape));
    // The capture-gradient reductions run on the member outputs after the loop kernel and before
    // the outputs are handed out.
    MORVEX_TRY(reduce_capture_gradients<T>(run_.stream, run_.module, id_, run_.pool, *run_.plan.nodes, ids,
                                           outputs, lanes));
    ForiVjpResults<T> filed;
    // The producer moves its own result into its slot; each other member's result is filed under
    // its node id.
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (ids[k] == id_) {
        run_.slots[id_] = std::move(outputs[k]);
      } else {
        filed.results.emplace(ids[k], std::move(outputs[k]));
      }
    }
    // Nothing is filed for a one-member group. insert_or_assign replaces any entry already under
    // the group key.
    if (!filed.results.empty()) run_.fori_vjp.insert_or_assign(o.group, std::move(filed));
    return {};
  }

  // A later member of a computed group moves its filed result into its slot.
  Result<void> take_filed_result(NodeId group, typename ForiVjpCache<T>::iterator filed) {
    auto& results = filed->second.results;
    const auto found = results.find(id_);
    // A filed group that lacks this node's entry means the node was not a member when the producer
    // ran.
    if (found == results.end()) {
      return fail(format("CUDA Fori VJP group {} has no cached result for node {}", group, id_));
    }
    driver::DeviceBuffer<T> result = std::move(found->second);
    // Erases the entry before the slot check, so on that failure the moved buffer is destroyed
    // with `result`.
    results.erase(found);
    if (run_.slots[id_]) {
      return fail(format("CUDA Fori VJP node {} unexpectedly owns a result buffer before cache reuse", id_));
    }
    run_.slots[id_] = std::move(result);
    // The group entry goes with its last result. For a three-member group, the producer files 2
    // results, the second member leaves 1, and the third empties and erases the entry.
    if (results.empty()) run_.fori_vjp.erase(filed);
    return {};
  }

  LoopNodeRun<T>& run_;
  NodeId id_;
  const RegionNode& region_;
};

}  // namespace

bool is_fori_loop(const RegionNode& region) {
  // Lists every RegionKindCode, so adding a kind makes the compiler flag this switch.
  switch (region.code()) {
    case RegionKindCode::Fori:
    case RegionKindCode::ForiJvp:
    case RegionKindCode::ForiVjp:
    case RegionKindCode::ForiVjpJvp: return true;
    case RegionKindCode::Cond:
    case RegionKindCode::While:
    case RegionKindCode::Scan:
    case RegionKindCode::ScanVjp:
    case RegionKindCode::ScanVjpJvp: return false;
  }
  // Only reached for a code outside the listed enumerators.
  return false;
}

template <class T>
Result<void> run_fori_loop(LoopNodeRun<T>& run, NodeId id, const RegionNode& region, std::uint64_t count) {
  return ForiLoopNode<T>(run, id, region).run(count);
}

// Explicit instantiations for the two element types the backend runs.
template Result<void> run_fori_loop(LoopNodeRun<float>&, NodeId, const RegionNode&, std::uint64_t);
template Result<void> run_fori_loop(LoopNodeRun<double>&, NodeId, const RegionNode&, std::uint64_t);

}  // namespace morvex::cuda::backend
