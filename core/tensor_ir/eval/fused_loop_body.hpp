// The fast road of a counted-loop body that is one fused element-wise region: its program
// runs directly, once per iteration, on the carry, the index and the external values.
//
// Used by the loop runs (region_loops.cpp) and by the sweeps of the loop derivatives
// (loop_derivatives.cpp), which run the same body forward and again to recompute carries.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/result.hpp"
#include "tensor_ir/plan/plan.hpp"

namespace morvex::eval_detail {

// A loop body whose whole value is one fused element-wise region over the body's inputs
// (a chain of arithmetic and math on the carry, the index and external values) runs that
// region's program directly, once per iteration, reading its inputs where they are: no
// input map, no value table, no walk over the body's nodes. That walk costs several
// hundred nanoseconds per iteration, far more than the arithmetic of a small carry. The
// program computes exactly what the walk would; when its NaN watch gives up on an
// iteration, that iteration runs through the walk instead.
class FusedLoopBody {
 public:
  // Nothing when the body is not such a region, or when the carry or an external value
  // does not have the dtype of the body input it binds (the walk converts those).
  static std::optional<FusedLoopBody> make(const TensorExecutionPlan& body, const std::string& carry_name,
                                           const std::string& index_name, const DynamicTensor& carry,
                                           const TensorInputs& externals) {
    const CpuFusionPlan* fusion = body.cpu_fusion.get();
    if (fusion == nullptr || fusion->regions.size() != 1 || body.output_node_ids.size() != 1 ||
        fusion->role(body.output_node_id) != FusionRoleKind::Root) {
      return std::nullopt;
    }
    const NodeList& nodes = *body.nodes;
    for (NodeId id = 0; id < nodes.size(); ++id) {
      if (fusion->role(id) == FusionRoleKind::Node && !std::holds_alternative<ops::Input>(nodes[id].op)) {
        return std::nullopt;
      }
    }
    FusedLoopBody fused;
    fused.program_ = &fusion->regions.front().program;
    for (const fusion::InputSlot& slot : fused.program_->inputs) {
      const auto* input = slot.node < nodes.size() ? std::get_if<ops::Input>(&nodes[slot.node].op) : nullptr;
      if (input == nullptr) return std::nullopt;
      if (input->name == carry_name) {
        if (carry.dtype != slot.dtype) return std::nullopt;
        fused.slots_.push_back({Slot::Carry, nullptr});
      } else if (input->name == index_name) {
        fused.index_dtype_ = slot.dtype;
        fused.slots_.push_back({Slot::Index, nullptr});
      } else {
        const auto value = externals.find(input->name);
        if (value == externals.end() || value->second.dtype != slot.dtype) return std::nullopt;
        fused.slots_.push_back({Slot::External, &value->second});
      }
    }
    return fused;
  }

  // The next carry, or nothing when the program gave up on this iteration.
  Result<std::optional<DynamicTensor>> step(const DynamicTensor& carry, std::size_t index) {
    if (index_dtype_) {
      // The index as the walk stores it: the nearest float64, converted to the input's dtype.
      index_ = MORVEX_TRY(DynamicTensor::make({}, {static_cast<double>(index)})).into_dtype(*index_dtype_);
    }
    struct Context {
      const FusedLoopBody* body;
      const DynamicTensor* carry;
    };
    const Context context{this, &carry};
    return program_->run(&context, [](const void* c, std::size_t k) {
      const auto& ctx = *static_cast<const Context*>(c);
      const Slot& slot = ctx.body->slots_[k];
      switch (slot.kind) {
        case Slot::Carry: return fusion::InputView::of(*ctx.carry);
        case Slot::Index: return fusion::InputView::of(*ctx.body->index_);
        case Slot::External: return fusion::InputView::of(*slot.external);
      }
      MORVEX_UNREACHABLE("an input slot of a fused loop body without a kind");
    });
  }

 private:
  FusedLoopBody() = default;

  // Where the value of an input slot of the program comes from.
  struct Slot {
    enum Kind { Carry, Index, External } kind;
    const DynamicTensor* external;  // the external value (External only)
  };

  const FusedProgram* program_ = nullptr;
  std::vector<Slot> slots_;
  std::optional<TensorDType> index_dtype_;
  std::optional<DynamicTensor> index_;  // this iteration's index, when the body reads it
};

}  // namespace morvex::eval_detail
