// The instructions of a fused register program, before they are compiled into steps.
//
// Values that are the same for every element of the region live in uniform slots (one
// float64 each); values that vary per element live in registers of `kTileLanes` lanes,
// filled tile by tile: float64 lanes for float64 values, float32 lanes for float32 and
// bool values (which float32 holds exactly), the lanes the eager loops keep them in;
// float inputs of the region's own size are read in place. Every instruction writes one
// target and names its operands as sources; its dtype selects how the result is rounded.
// Operations are computed in float64, or in float32 where every operand is a float32 (or
// bool) value and float32 arithmetic gives the float64 result's bits rounded once (the
// IEEE operations and comparisons). Operations are named by the scalar descriptors
// (elementwise/scalar.hpp) that every other evaluator uses as well.
#pragma once

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::fusion {

// Lanes per register, and per tile of a run (a run over many lanes takes tiles of half a
// register, runner.cpp). Every step is called, finds its operands and reduces its NaN
// watch once per tile, so a tile must be long enough for that to be small beside the lane
// work (at 256 lanes it was as large as the float32 work of an addition), and short
// enough that a tile's registers and input lanes stay in the first-level cache (a
// register of 512 lanes: 2 KiB of float32, 4 KiB of float64).
inline constexpr std::size_t kTileLanes = 512;

// The element type of a register's lanes, or of an input read in place.
enum class LaneType : std::uint8_t { F64, F32 };

// The lanes that hold values of `dtype`: float64 lanes for float64, float32 lanes for
// float32 and bool.
constexpr LaneType lane_type_of(TensorDType dtype) {
  return dtype == TensorDType::F64 ? LaneType::F64 : LaneType::F32;
}

// Where an operand comes from.
struct Source {
  enum class Kind : std::uint8_t {
    Register,  // a register index (among the registers of its lane type)
    Input,     // an input slot index: a float input of the region's size, read in place
    Uniform,   // a uniform slot index: one value for every lane
  };
  Kind kind;
  std::size_t index;
  // The lanes of a register or of an input read in place (uniforms are float64 slots).
  LaneType lanes = LaneType::F64;

  static Source reg(std::size_t r, LaneType lanes = LaneType::F64) { return {Kind::Register, r, lanes}; }
  static Source input(std::size_t slot, LaneType lanes = LaneType::F64) { return {Kind::Input, slot, lanes}; }
  static Source uniform(std::size_t u) { return {Kind::Uniform, u}; }
  bool is_uniform() const { return kind == Kind::Uniform; }
  bool operator==(const Source&) const = default;
};

// Where an instruction writes: a register (body) or a uniform slot (prologue).
struct Target {
  enum class Kind : std::uint8_t { Register, Uniform };
  Kind kind;
  std::size_t index;
  LaneType lanes = LaneType::F64;  // of a register

  static Target reg(std::size_t r, LaneType lanes = LaneType::F64) { return {Kind::Register, r, lanes}; }
  static Target uniform(std::size_t u) { return {Kind::Uniform, u}; }
  Source as_source() const {
    return kind == Kind::Register ? Source::reg(index, lanes) : Source::uniform(index);
  }
  bool operator==(const Target&) const = default;
};

// How an input is read.
struct Access {
  enum class Kind : std::uint8_t {
    Contiguous,  // as many elements as the region (or one), read at the element's own index
    Broadcast,   // read as broadcast to the region's shape, right-aligned
  };
  Kind kind = Kind::Contiguous;
  // Row-major strides of the input's own shape (Broadcast only).
  std::vector<std::size_t> strides;
};

// One evaluated value a program reads. The shape and dtype are checked against the
// actual value before every run.
struct InputSlot {
  NodeId node;
  Shape shape;
  TensorDType dtype;
  Access access;
};

namespace instr {
// Copies input `slot` into a register, or (one-element input) into a uniform.
struct Load {
  Target target;
  std::size_t slot;
};
struct Unary {
  Target target;
  Source source;
  scalar::UnaryOp op;
  TensorDType dtype;
};
struct Binary {
  Target target;
  Source lhs, rhs;
  scalar::BinaryOp op;
  TensorDType dtype;
  // Computed in float32 arithmetic: every operand is a float32 or bool value (a uniform's
  // float64 slot then holds a float32), the operation is exact in float32 and the result
  // goes to float32 lanes. Otherwise in float64.
  bool float32 = false;
};
// The on_false value where the condition equals 0.0 (either sign), else on_true; the
// value is copied, not rounded (the branches are values of the target's lane type).
struct Select {
  Target target;
  Source condition, on_true, on_false;
};
}  // namespace instr
using Instruction = std::variant<instr::Load, instr::Unary, instr::Binary, instr::Select>;

inline Target& target_of(Instruction& instruction) {
  return std::visit([](auto& i) -> Target& { return i.target; }, instruction);
}
inline const Target& target_of(const Instruction& instruction) {
  return std::visit([](const auto& i) -> const Target& { return i.target; }, instruction);
}

// Calls fn(source) for every source of the instruction, in operand order: none for
// `Load`, [source] for `Unary`, [lhs, rhs] for `Binary`, [condition, on_true, on_false]
// for `Select`. With a non-const instruction the sources may be replaced in place.
template <class I, class Fn>
  requires std::same_as<std::remove_const_t<I>, Instruction>
void for_each_source(I& instruction, Fn&& fn) {
  std::visit(
      [&](auto& i) {
        using T = std::remove_cvref_t<decltype(i)>;
        if constexpr (std::is_same_v<T, instr::Unary>) {
          fn(i.source);
        } else if constexpr (std::is_same_v<T, instr::Binary>) {
          fn(i.lhs);
          fn(i.rhs);
        } else if constexpr (std::is_same_v<T, instr::Select>) {
          fn(i.condition);
          fn(i.on_true);
          fn(i.on_false);
        }
      },
      instruction);
}

inline std::vector<Source> instruction_sources(const Instruction& instruction) {
  std::vector<Source> sources;
  for_each_source(instruction, [&](const Source& s) { sources.push_back(s); });
  return sources;
}

}  // namespace morvex::fusion
