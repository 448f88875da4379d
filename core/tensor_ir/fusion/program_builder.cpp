#include "tensor_ir/fusion/program_builder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "support/format.hpp"
#include "support/overloaded.hpp"
#include "tensor_ir/graph/op_scalar.hpp"
#include "tensor_ir/graph/op_traits.hpp"
#include "tensor_ir/shape/shape.hpp"

namespace morvex::fusion {

namespace {

[[noreturn]] void not_fusable(const TensorNode& node) {
  raise_internal_error(__FILE__, __LINE__,
                       format("fused region member {} is not a fusable operation", morvex::debug_string(node.op)));
}

}  // namespace

ProgramBuilder::ProgramBuilder(const NodeList& nodes, NodeId root)
    : nodes_(nodes), root_(root), sources_(root + 1) {
  MORVEX_ASSERT(root < nodes.size(), "fused region root beyond the node list");
  // A root without a storable element count is left to the node-by-node walk, which
  // reports it exactly as it would without fusion.
  const Result<std::size_t> count = storage_count(nodes[root].shape);
  fallback_ = !count.has_value();
  count_ = count.value_or(0);
}

std::size_t ProgramBuilder::new_uniform(std::optional<double> value) {
  uniforms_.push_back(value);
  return uniforms_.size() - 1;
}

Source ProgramBuilder::new_register(LaneType lanes) {
  register_lanes_.push_back(lanes);
  return Source::reg(register_lanes_.size() - 1, lanes);
}

Source ProgramBuilder::operand(NodeId id) {
  MORVEX_ASSERT(id < sources_.size(), "fused region operand beyond its root");
  if (sources_[id]) return *sources_[id];
  const TensorNode& node = nodes_[id];
  // An input without an element count fails where it is evaluated, before the region
  // could run; the region is refused rather than built around a wrapped count.
  const Result<std::size_t> counted = element_count(node.shape);
  fallback_ = fallback_ || !counted.has_value();
  const std::size_t n = counted.value_or(0);
  const std::size_t slot = inputs_.size();
  Access access;
  if (n != 1 && n != count_) access = Access{Access::Kind::Broadcast, contiguous_strides(node.shape)};
  inputs_.push_back(InputSlot{id, node.shape, node.dtype, std::move(access)});

  const LaneType lanes = lane_type_of(node.dtype);
  Source source = Source::input(slot, lanes);
  if (n == 1) {
    const std::size_t u = new_uniform(std::nullopt);
    prologue_.push_back(instr::Load{Target::uniform(u), slot});
    source = Source::uniform(u);
  } else if (n != count_ || node.dtype == TensorDType::Bool) {
    source = new_register(lanes);
    body_.push_back(instr::Load{Target::reg(source.index, lanes), slot});
  }
  sources_[id] = source;
  return source;
}

Source ProgramBuilder::uniform_instruction(Instruction instruction, std::size_t u) {
  bool known = true;
  for_each_source(instruction, [&](const Source& s) { known = known && uniforms_[s.index].has_value(); });
  if (!known) {
    prologue_.push_back(std::move(instruction));
    return Source::uniform(u);
  }
  // Fold: run the step once on a frame of the uniform values.
  std::vector<double> frame(uniforms_.size());
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = uniforms_[i].value_or(0.0);
  const Step step = Step::compile(instruction, {}, uniforms_.size());
  Run run;
  run.frame = frame.data();
  run.frame_len = frame.size();
  run.offset = 0;
  run.len = 1;
  step(run);
  fallback_ = fallback_ || run.fallback;
  uniforms_[u] = frame[u];
  return Source::uniform(u);
}

template <class Make>
Source ProgramBuilder::emit(bool all_uniform, LaneType lanes, Make make) {
  if (all_uniform) {
    const std::size_t u = new_uniform(std::nullopt);
    return uniform_instruction(make(Target::uniform(u)), u);
  }
  const Source r = new_register(lanes);
  body_.push_back(make(Target::reg(r.index, lanes)));
  return r;
}

Source ProgramBuilder::unary(scalar::UnaryOp op, Source source, TensorDType dtype) {
  return emit(source.is_uniform(), lane_type_of(dtype), [&](Target t) -> Instruction {
    return instr::Unary{t, source, op, dtype};
  });
}

namespace {

// Operations whose value of two float32 operands, computed in float32, is the float64
// value rounded once to float32: the IEEE operations (float64 holds more than twice
// float32's precision plus two bits, so its one rounding to float32 adds no error) and
// the comparisons.
bool exact_in_float32(const scalar::BinaryOp& op) {
  return !std::holds_alternative<scalar::binary::Math>(op);
}

}  // namespace

Source ProgramBuilder::binary(scalar::BinaryOp op, NodeId lhs, NodeId rhs, TensorDType dtype) {
  const Source a = operand(lhs);
  const Source b = operand(rhs);
  const bool float32 = exact_in_float32(op) && dtype != TensorDType::F64 &&
                       nodes_[lhs].dtype != TensorDType::F64 && nodes_[rhs].dtype != TensorDType::F64;
  return emit(a.is_uniform() && b.is_uniform(), lane_type_of(dtype), [&](Target t) -> Instruction {
    return instr::Binary{t, a, b, op, dtype, float32 && t.kind == Target::Kind::Register};
  });
}

Source ProgramBuilder::select(NodeId condition, NodeId on_true, NodeId on_false, TensorDType dtype) {
  const Source c = operand(condition);
  const Source t = operand(on_true);
  const Source f = operand(on_false);
  return emit(c.is_uniform() && t.is_uniform() && f.is_uniform(), lane_type_of(dtype),
              [&](Target target) -> Instruction {
                return instr::Select{target, c, t, f};
              });
}

Source ProgramBuilder::cast(NodeId input, TensorDType dtype) {
  const Source source = operand(input);
  const TensorDType from = nodes_[input].dtype;
  // Values of one lane type that the cast leaves unchanged cost nothing: a value cast to
  // its own dtype, a bool read as float32 (its 0 or 1 is already a float32 lane), and a
  // uniform widened (its float64 slot holds the value exactly). Every other cast is an
  // instruction: one that rounds, and a widening into float64 lanes.
  const bool unchanged = from == dtype || (from == TensorDType::Bool && dtype == TensorDType::F32) ||
                         (source.is_uniform() && (from == TensorDType::Bool || dtype == TensorDType::F64));
  if (unchanged) return source;
  return unary(scalar::unary::Cast{}, source, dtype);
}

void ProgramBuilder::translate(NodeId id) {
  MORVEX_ASSERT(id <= root_, "fused region member beyond its root");
  const TensorNode& node = nodes_[id];
  const TensorDType dtype = node.dtype;
  const auto unary_of = [&](const auto& o) { return unary(scalar_op_of(o), operand(o.input), dtype); };
  const auto binary_of = [&](const auto& o) { return binary(scalar_op_of(o), o.lhs, o.rhs, dtype); };
  const Source source = std::visit(
      Overloaded{
          [&](const ops::Input&) -> Source { not_fusable(node); },
          [&](const ops::ScalarConstant& o) {
            return Source::uniform(new_uniform(scalar::round_to(scalar::kHostF64, dtype, o.value)));
          },
          [&](const ops::Constant&) -> Source { not_fusable(node); },
          [&](const ops::Cast& o) { return cast(o.input, dtype); },
          [&](const ops::Add& o) { return binary_of(o); },
          [&](const ops::Sub& o) { return binary_of(o); },
          [&](const ops::Div& o) { return binary_of(o); },
          [&](const ops::Mul& o) { return binary_of(o); },
          [&](const ops::Greater& o) { return binary_of(o); },
          [&](const ops::Compare& o) { return binary_of(o); },
          [&](const ops::Where& o) { return select(o.condition, o.on_true, o.on_false, dtype); },
          [&](const ops::Region&) -> Source { not_fusable(node); },
          [&](const ops::Sum&) -> Source { not_fusable(node); },
          [&](const ops::SumAxis&) -> Source { not_fusable(node); },
          [&](const ops::ExtremumAxis&) -> Source { not_fusable(node); },
          [&](const ops::Matmul&) -> Source { not_fusable(node); },
          [&](const ops::Solve&) -> Source { not_fusable(node); },
          [&](const ops::Cholesky&) -> Source { not_fusable(node); },
          [&](const ops::CholeskyAd&) -> Source { not_fusable(node); },
          [&](const ops::Triangular&) -> Source { not_fusable(node); },
          [&](const ops::Linalg&) -> Source { not_fusable(node); },
          [&](const ops::Sqrt& o) { return unary_of(o); },
          [&](const ops::SqrtDerivative& o) { return unary_of(o); },
          [&](const ops::Reshape&) -> Source { not_fusable(node); },
          [&](const ops::Mean&) -> Source { not_fusable(node); },
          [&](const ops::MeanAxis&) -> Source { not_fusable(node); },
          [&](const ops::Powi& o) {
            if (!powi_exponent_supported(o.exponent)) not_fusable(node);
            return unary_of(o);
          },
          [&](const ops::Transpose&) -> Source { not_fusable(node); },
          [&](const ops::UnaryMath& o) { return unary_of(o); },
          [&](const ops::BinaryMath& o) { return binary_of(o); },
          // A broadcast input reaches the region through its slot's access, a broadcast
          // member through its register or uniform.
          [&](const ops::StopGradient& o) { return operand(o.input); },
          [&](const ops::CumSum&) -> Source { not_fusable(node); },
          [&](const ops::Concat&) -> Source { not_fusable(node); },
          [&](const ops::Slice&) -> Source { not_fusable(node); },
          [&](const ops::PadSlice&) -> Source { not_fusable(node); },
          [&](const ops::Gather&) -> Source { not_fusable(node); },
          [&](const ops::ScatterAdd&) -> Source { not_fusable(node); },
          [&](const ops::Broadcast& o) { return operand(o.input); },
          [&](const ops::Custom&) -> Source { not_fusable(node); },
      },
      node.op);
  sources_[id] = source;
}

Source ProgramBuilder::output() const {
  MORVEX_ASSERT(sources_[root_].has_value(), "fused region root was not translated");
  return *sources_[root_];
}

bool ProgramBuilder::output_is_loaded_input() const {
  const Source out = output();
  if (out.kind == Source::Kind::Input) return true;
  const std::vector<Instruction>& writers = out.is_uniform() ? prologue_ : body_;
  const Target target = out.is_uniform() ? Target::uniform(out.index) : Target::reg(out.index, out.lanes);
  for (const Instruction& instruction : writers) {
    if (target_of(instruction) == target) return std::holds_alternative<instr::Load>(instruction);
  }
  return false;
}

FusedProgram ProgramBuilder::finish(Isa isa) && {
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  const Source out = output();
  const std::size_t virtual_count = register_lanes_.size();

  // Last reader of every register; the output register is never released.
  std::vector<std::size_t> last_use(virtual_count, kNever);
  for (std::size_t i = 0; i < body_.size(); ++i) {
    for_each_source(body_[i], [&](const Source& s) {
      if (s.kind == Source::Kind::Register) last_use[s.index] = i;
    });
  }
  if (out.kind == Source::Kind::Register) last_use[out.index] = kNever;

  // Physical registers, numbered per lane type: a result takes the most recently freed
  // one of its type (or a new one) before the operands read for the last time are freed,
  // so it never shares a register with an operand of its own instruction.
  std::vector<std::size_t> physical(virtual_count, kNever);
  std::array<std::vector<std::size_t>, 2> free_lists;
  std::array<std::size_t, 2> used{0, 0};
  const auto pool = [](LaneType lanes) { return lanes == LaneType::F32 ? std::size_t{1} : std::size_t{0}; };
  for (std::size_t i = 0; i < body_.size(); ++i) {
    Target& target = target_of(body_[i]);
    if (target.kind == Target::Kind::Register) {
      MORVEX_ASSERT(register_lanes_[target.index] == target.lanes,
                    "a fused register written with other lanes");
      std::vector<std::size_t>& free_list = free_lists[pool(target.lanes)];
      std::size_t p;
      if (free_list.empty()) {
        p = used[pool(target.lanes)]++;
      } else {
        p = free_list.back();
        free_list.pop_back();
      }
      physical[target.index] = p;
      target.index = p;
    }
    std::size_t released[3];
    std::size_t released_count = 0;
    for_each_source(body_[i], [&](Source& s) {
      if (s.kind != Source::Kind::Register) return;
      const std::size_t v = s.index;
      MORVEX_ASSERT(physical[v] != kNever, "fused register read before it is written");
      s.index = physical[v];
      if (last_use[v] != i) return;
      if (std::find(released, released + released_count, v) != released + released_count) return;
      released[released_count++] = v;
      free_lists[pool(s.lanes)].push_back(physical[v]);
    });
  }

  FusedProgram program;
  const TensorNode& root = nodes_[root_];
  program.shape = root.shape;
  program.count = count_;
  program.dtype = root.dtype;
  program.registers = used[0];
  program.registers32 = used[1];
  program.narrowing = Narrowing::of(isa);
  program.isa = isa;
  program.output = out;
  if (out.kind == Source::Kind::Register) program.output.index = physical[out.index];
  program.uniforms.reserve(uniforms_.size());
  for (const std::optional<double>& value : uniforms_) program.uniforms.push_back(value.value_or(0.0));
  program.inputs = std::move(inputs_);
  const std::size_t uniform_count = uniforms_.size();
  program.prologue.reserve(prologue_.size());
  for (const Instruction& instruction : prologue_) {
    program.prologue.push_back(Step::compile(instruction, program.inputs, uniform_count, isa));
  }
  // The last body instruction writes the output register when it computes the result; a
  // run may then direct it into the result's storage.
  program.root_in_place = !body_.empty() && program.output.kind == Source::Kind::Register &&
                          target_of(body_.back()) == Target::reg(program.output.index, program.output.lanes);
  program.body.reserve(body_.size());
  for (std::size_t i = 0; i < body_.size(); ++i) {
    const bool root = program.root_in_place && i + 1 == body_.size();
    program.body.push_back(Step::compile(body_[i], program.inputs, uniform_count, isa, root));
  }
  return program;
}

}  // namespace morvex::fusion
