// The lane loops of the eager kernels: one operand viewed as lanes, and the loops that
// compute one float64 result per lane and store it in the output dtype.
//
// Every loop is specialised, when it is chosen, by its element function, the kinds of
// its operands and the output dtype, so the loop body holds no decision: the pair loops
// (two slices of one kind), the slice-scalar loops and the plain loops of one slice read
// the slices directly, and only mixed kinds take the indexed loop, which reads every lane
// through `lane_at`. The element functions are the scalar functions of elementwise/scalar.hpp over
// the float64 lane arithmetic; the store step rounds once, to float32 (ties to even, a NaN
// stays a quiet NaN) or to bool (1 for every value unequal to 0, NaN included). Where
// float32 arithmetic gives exactly those bits (the IEEE operations and comparisons of
// float32 lanes and float32 numbers, stored as float32 or bool), the loops compute in
// float32; float32 lanes of the other loops are widened before they are read. An addition
// or multiplication of a slice and a number other than NaN is the bare instruction, which
// meets at most one NaN per lane and so gives the NaN rule's bits without its test.
//
// The loops of the arithmetic, comparisons and selection exist twice, for the portable
// target and for AVX2 (never FMA); the variant is chosen once per process, and both give
// the same bits. Loops that call the C library per element exist once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "support/isa.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"
#include "tensor_ir/shape/dtype.hpp"

namespace morvex::eager {

namespace lanes {
struct F64 {
  std::span<const double> values;
};
struct F32 {
  std::span<const float> values;
};
struct Bool {
  std::span<const std::uint8_t> values;  // nonzero: true
};
// One value standing for every lane.
struct Scalar {
  double value;
};
}  // namespace lanes

// A read-only view of one operand for one call.
using Lanes = std::variant<lanes::F64, lanes::F32, lanes::Bool, lanes::Scalar>;

// The whole storage as a slice of its kind.
Lanes lanes_of(const HostTensorStorage& storage);

// Lane i as float64: the F64 element, the F32 element widened exactly, 1.0 or 0.0 for a
// Bool byte, the Scalar's value for every i. Reading past the end of a slice is an
// internal error.
double lane_at(const Lanes& lanes, std::size_t i);

// Instruction-set variants of the loops: portable and AVX2.
using simd::Isa;
// The variant the loops take: AVX2 where the processor has it (also under AVX-512).
inline Isa best_isa() { return simd::best_isa(Isa::Avx2); }

// f(x) of every lane, f the scalar operation `op` (a cast is the store step alone): a
// loop over an F64 or F32 slice, else the indexed loop over `count` lanes (a Scalar gives
// `count` copies of f(s)). An integer power refuses no exponent here: the caller checks
// the range its operation allows.
HostTensorStorage unary_lanes(const scalar::UnaryOp& op, const Lanes& input, std::size_t count,
                              TensorDType output);

// f(lhs lane, rhs lane): over the shorter of two slices of one kind, over the slice of a
// slice and a Scalar (the Scalar keeping its side), and otherwise by the indexed loop
// over `count` lanes.
HostTensorStorage binary_lanes(const scalar::BinaryOp& op, const Lanes& lhs, const Lanes& rhs, std::size_t count,
                               TensorDType output, Isa isa = best_isa());

// `binary_lanes` of an addition, subtraction, multiplication or division (the only
// operations it takes), also telling whether some lane's float64 result was NaN (found in
// the same pass): a NaN result is how a NaN operand shows, so the eager kernels look for
// NaN operands only after such a pass.
struct WatchedStorage {
  HostTensorStorage storage;
  bool nan_seen;
};
WatchedStorage binary_lanes_watched(const scalar::BinaryOp& op, const Lanes& lhs, const Lanes& rhs,
                                    std::size_t count, TensorDType output, Isa isa = best_isa());

// The loops of `unary_lanes` and `binary_lanes` writing into `out` instead of a new
// storage: `out` holds the lanes' count of elements of the output dtype (its kind) and
// is held by the caller alone. An operand's slice may be `out`'s own elements, lane for
// lane (every lane is read before its result is written there), never a shifted part of
// them.
void unary_lanes_into(const scalar::UnaryOp& op, const Lanes& input, HostTensorStorage& out);
void binary_lanes_into(const scalar::BinaryOp& op, const Lanes& lhs, const Lanes& rhs, HostTensorStorage& out,
                       Isa isa = best_isa());

// on_true's lane where the condition's lane is unequal to 0 (NaN included), else
// on_false's, for `count` lanes; a branch is read only at the lanes that choose it, so a
// slice shorter than `count` is an internal error exactly when a lane past its end is
// read.
HostTensorStorage select_lanes(const Lanes& condition, const Lanes& on_true, const Lanes& on_false,
                               std::size_t count, TensorDType output, Isa isa = best_isa());

// relu of float64 lanes into a float64 storage: each lane where it is greater than zero
// or NaN (bits kept), +0 for the rest; the bits of the traced relu formula.
HostTensorStorage relu_f64_lanes(std::span<const double> input, Isa isa = best_isa());

// The values stored in `output`: a float64 vector becomes the storage without a copy.
HostTensorStorage store(std::vector<double> values, TensorDType output);

// The sum of `count` lanes (of the whole slice for F64, F32 and Bool), added one at a time in
// lane order onto -0.0 by the scalar addition, one rounding per addition.
double sum_lanes(const Lanes& input, std::size_t count);

}  // namespace morvex::eager
