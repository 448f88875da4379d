// Builds the register program of one fused region from its members.
//
// The planner translates the members in ascending id order. Values that are the same
// for every element (scalar constants, one-element inputs and everything computed only
// from them) become uniform slots: folded to known values while building when all their
// operands are known, otherwise computed once per run by the prologue. Values that vary
// per element get registers computed by the body tile by tile: float64 lanes for float64
// values, float32 lanes for float32 and bool values. Each region input gets one slot and
// at most one load: float inputs of the region's size are read in place, others are
// widened or broadcast into a register once. Casts between values of one lane type cost
// nothing; others are instructions. An operation exact in float32 whose operands are all
// float32 or bool values computes in float32 arithmetic. `finish` reuses dead registers
// (of each lane type) and compiles every instruction into a step.
#pragma once

#include <optional>
#include <vector>

#include "tensor_ir/fusion/fused_program.hpp"
#include "tensor_ir/graph/graph.hpp"

namespace morvex::fusion {

class ProgramBuilder {
 public:
  // A builder for the region rooted at `root` (whose shape, count and dtype the
  // program takes) over `nodes`.
  ProgramBuilder(const NodeList& nodes, NodeId root);

  // The source of a node: its memo entry, or a new input slot (with its load).
  Source operand(NodeId id);
  // An operation writing a result of `dtype` (in the lanes of that dtype).
  Source unary(scalar::UnaryOp op, Source source, TensorDType dtype);
  // Resolves lhs before rhs.
  Source binary(scalar::BinaryOp op, NodeId lhs, NodeId rhs, TensorDType dtype);
  // Translates member `id` and records its source; members come in ascending id order.
  void translate(NodeId id);

  // Set when the region must not be used: its root's shape has no storable element
  // count (`storage_count`), an input's shape has no element count, or a folded
  // instruction raised the fallback flag (an add or multiply of two NaN constants).
  bool fallback() const { return fallback_; }
  // Whether the root's value is an input value unchanged: read in place, or held by a
  // register or uniform that only a load writes.
  bool output_is_loaded_input() const;

  const std::vector<InputSlot>& inputs() const { return inputs_; }
  // Known values of the uniform slots; none for slots the prologue computes.
  const std::vector<std::optional<double>>& uniforms() const { return uniforms_; }
  const std::vector<Instruction>& prologue() const { return prologue_; }
  const std::vector<Instruction>& body() const { return body_; }
  // The root's source (after its translation).
  Source output() const;

  // Register reuse, uniform values and step compilation.
  FusedProgram finish(Isa isa = best_isa()) &&;

 private:
  std::size_t new_uniform(std::optional<double> value);
  Source new_register(LaneType lanes);
  // Appends a prologue instruction writing uniform `u`, or folds it when every
  // uniform it reads is known.
  Source uniform_instruction(Instruction instruction, std::size_t u);
  // The instruction make(target) with a new uniform target when every operand is a
  // uniform (prologue or folded), else with a new register target (body).
  template <class Make>
  Source emit(bool all_uniform, LaneType lanes, Make make);
  Source select(NodeId condition, NodeId on_true, NodeId on_false, TensorDType dtype);
  Source cast(NodeId input, TensorDType dtype);

  const NodeList& nodes_;
  NodeId root_;
  std::size_t count_;
  std::vector<InputSlot> inputs_;
  std::vector<std::optional<double>> uniforms_;
  std::vector<Instruction> prologue_;
  std::vector<Instruction> body_;
  std::vector<std::optional<Source>> sources_;
  // The lane type of every register, by number before reuse.
  std::vector<LaneType> register_lanes_;
  bool fallback_ = false;
};

}  // namespace morvex::fusion
