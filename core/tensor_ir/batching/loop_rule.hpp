// One application of a loop batching rule, shared by the rules of the plain loops
// (batched_loops.cpp) and of the derivative loop kinds (batched_loop_derivatives.cpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tensor_ir/batching/batched_regions.hpp"

namespace morvex::region_batching {

// The run, the callee region node and the lookup of its operands.
struct LoopRule {
  BatchingRun& run;
  const RegionNode& region;

  // A callee operand's batched value ("node {} is missing from the vmap remap").
  Result<BatchedValue> value(NodeId callee_id) const {
    return BatchedValue{MORVEX_TRY(run.remap.lookup(callee_id)), run.remap.is_mapped(callee_id)};
  }

  // The mapped capture names, and the carry's name when the carry is mapped: the body
  // inputs that start mapped.
  MappedNames starting_names(NodeId carry, const std::string& carry_name) const {
    MappedNames names = mapped_capture_names(run.remap, region.captures);
    if (run.remap.is_mapped(carry)) names.insert(carry_name);
    return names;
  }

  // A callee operand bound to a body input whose mapped state is `slot_mapped`.
  Result<NodeId> bind(NodeId callee_id, bool slot_mapped) const {
    const BatchedValue operand = MORVEX_TRY(value(callee_id));
    return bind_batched(run.graph, operand.node, operand.mapped, slot_mapped, run.batch_size);
  }

  // `captures` (the region's captures or tangent captures) bound to the batched body that
  // `mapped_inputs` describes.
  Result<std::vector<CaptureBinding>> bind_captures(const std::vector<CaptureBinding>& captures,
                                                    const MappedNames& mapped_inputs) const {
    return bind_batched_captures(
        run.graph, captures, [&](NodeId id) { return value(id); }, mapped_inputs, run.batch_size);
  }

  // The carry and the captures bound to the batched body that `mapped_inputs` describes.
  struct Operands {
    NodeId carry;
    std::vector<CaptureBinding> captures;
  };
  Result<Operands> bind(NodeId carry, bool carry_slot_mapped, const MappedNames& mapped_inputs) const {
    const NodeId bound_carry = MORVEX_TRY(bind(carry, carry_slot_mapped));
    return Operands{bound_carry, MORVEX_TRY(bind_captures(region.captures, mapped_inputs))};
  }
};

using Batched = Result<BatchedValue, BatchingError>;

// The rules of the derivative loop kinds. The forward-mode counted loop follows the
// pattern of the counted loop; the four reverse kinds run the whole loop per member, so
// every body input but the index is mapped, every operand is brought to the batch, and
// each callee group becomes one new group of mapped members built at its first member.
Batched batched_fori_jvp(const LoopRule& rule, const region::ForiJvp& fori_jvp);
Batched batched_fori_vjp(const LoopRule& rule, const region::ForiVjp& fori_vjp);
Batched batched_fori_vjp_jvp(const LoopRule& rule, const region::ForiVjpJvp& fori_vjp_jvp);
Batched batched_scan_vjp(const LoopRule& rule, const region::ScanVjp& scan_vjp);
Batched batched_scan_vjp_jvp(const LoopRule& rule, const region::ScanVjpJvp& scan_vjp_jvp);

}  // namespace morvex::region_batching
