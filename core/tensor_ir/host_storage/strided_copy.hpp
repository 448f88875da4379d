// Copies into new contiguous host storage: the elements a strided source selects (a view
// of a storage, an imported buffer) and runs of elements appended one after the other
// (the inputs of a concatenation).
//
// A strided source is the address of its first element and, per axis, an extent and a
// signed step in bytes: element (i0, ..., ik) lies at first + i0 * steps[0] + ... +
// ik * steps[k]. A step may be negative (an axis walked backwards), zero (one element
// repeated) or no multiple of the element's size (an exporter's own layout); elements are
// read through memcpy, so nothing beyond byte alignment is assumed. The source borrows
// its extents and steps (a shape, a buffer's strides), which must outlive the copy.
// `copy_strided` visits the elements in row-major order after merging the axes that
// continue each other, so the innermost run is as long as the layout allows: a run of
// adjacent elements is copied whole (one memcpy when nothing is converted, otherwise a
// loop the compiler vectorises), a strided run in a tight loop. The merged axes and the
// walk's position are kept in place up to `kInlineAxes` axes, so a copy of a tensor of
// ordinary rank allocates nothing but its result.
//
// Results are written front to back into storage allocated once (`FrontToBack`), with a
// stop request looked for before each `interrupt::kCheckedItems` elements.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <type_traits>
#include <vector>

#include "support/interrupt.hpp"
#include "support/isa.hpp"
#include "tensor_ir/elementwise/scalar.hpp"
#include "tensor_ir/host_storage/block_cache.hpp"
#include "tensor_ir/host_storage/host_storage.hpp"

namespace morvex {

struct StridedSource {
  const std::byte* first = nullptr;
  std::span<const std::size_t> extents;
  std::span<const std::ptrdiff_t> steps;
};

// Axes held in place by `AxisValues`; more go to the heap.
inline constexpr std::size_t kInlineAxes = 8;

// One value per axis (an extent, a step, a position), `size` of them, held in place when
// there are at most `kInlineAxes`. The values are unset unless `value` is given; the
// owner writes each before reading it, and the values are never copied or moved.
template <class T>
class AxisValues {
 public:
  explicit AxisValues(std::size_t size) : size_(size) {
    if (size > kInlineAxes) heap_.resize(size);
  }
  AxisValues(std::size_t size, T value) : AxisValues(size) { std::fill_n(data(), size, value); }
  AxisValues(const AxisValues&) = delete;
  AxisValues& operator=(const AxisValues&) = delete;

  T* data() { return size_ > kInlineAxes ? heap_.data() : inline_.data(); }
  const T* data() const { return size_ > kInlineAxes ? heap_.data() : inline_.data(); }
  T& operator[](std::size_t axis) { return data()[axis]; }
  const T& operator[](std::size_t axis) const { return data()[axis]; }
  std::span<const T> values() const { return {data(), size_}; }

 private:
  std::size_t size_;
  std::array<T, kInlineAxes> inline_;
  std::vector<T> heap_;
};

// The axes of `source` merged: the same elements in the same order with axes of extent 1
// dropped and every axis merged into the one before it where the outer step is the inner
// step times the inner extent; at least one axis remains (a source of one element keeps
// one of extent 1). `rank` of them, the first `rank` of `extents` and `steps`.
struct MergedAxes {
  explicit MergedAxes(const StridedSource& source);

  std::size_t rank = 0;
  AxisValues<std::size_t> extents;
  AxisValues<std::ptrdiff_t> steps;
};

// A new vector of exactly `count` elements written front to back by `append`: a freed block
// of that size taken as it is when the cache holds one (host_blocks), else a vector grown
// piece by piece of at most `kGrowthBlock` elements, whose zeros land in the first-level
// cache just before the piece is written, so no page of the result is cleared by a pass
// of its own. A result smaller than any block the cache keeps is made whole at once, its
// zeros a few kilobytes at most, without asking the cache. A stop request is looked for
// before each `interrupt::kCheckedItems` elements; a copy that stops drops the vector
// unread.
template <host_blocks::Element T>
class FrontToBack {
 public:
  FrontToBack(std::size_t count, TensorDType dtype) : count_(count) {
    if (count == 0) return;
    if (count < host_blocks::kMinReusedBytes / sizeof(T)) {
      allocating(count, dtype, [&] { values_.resize(count); });
      return;
    }
    values_ = host_blocks::take_for_overwrite<T>(count);
    grown_ = values_.size() != count;
    if (grown_) reserve_values(values_, count, dtype);
  }

  // Writes the next `len` elements: write(out, at, len) for consecutive pieces, `out`
  // pointing at the piece's first element and `at` its offset from the first element of
  // this call.
  template <class Write>
  void append(std::size_t len, Write&& write) {
    MORVEX_ASSERT(len <= count_ - written_, "more elements appended than the result holds");
    const std::size_t largest = grown_ ? kGrowthBlock : interrupt::kCheckedItems;
    for (std::size_t at = 0; at < len;) {
      if (written_ == next_check_) {
        interrupt::check();
        next_check_ = written_ + interrupt::kCheckedItems;
      }
      const std::size_t piece = std::min({len - at, largest, next_check_ - written_});
      if (grown_) values_.resize(written_ + piece);
      write(values_.data() + written_, at, piece);
      written_ += piece;
      at += piece;
    }
  }

  // The vector, once every element is written.
  std::vector<T> finish() && {
    MORVEX_ASSERT(written_ == count_, "a result was left with elements unwritten");
    return std::move(values_);
  }

 private:
  std::vector<T> values_;
  std::size_t count_;
  std::size_t written_ = 0;
  std::size_t next_check_ = 0;
  bool grown_ = false;
};

namespace strided_detail {

template <class In>
In load(const std::byte* at) {
  In value;
  std::memcpy(&value, at, sizeof(In));
  return value;
}

}  // namespace strided_detail

// An element read as float64 and stored back in its own dtype, on the bits: float64
// unchanged, a float32 signalling NaN quiet, a bool byte 0 or 1; what an operation that
// computes in float64 gives an element it only moves.
struct ThroughFloat64 {
  double operator()(double x) const { return x; }
  float operator()(float x) const { return scalar::lane_quieted_f32(x); }
  std::uint8_t operator()(std::uint8_t x) const { return x != 0 ? 1 : 0; }
};

// `len` adjacent float32 values from `from` into `out` as `ThroughFloat64` stores them: any
// NaN gets its quiet bit, everything else is copied. On the bits, as integers, in the
// widest vectors the processor runs (a float32 copy of a few hundred kilobytes otherwise
// takes half again as long as its memcpy), up to `isa`, which the processor must run;
// every variant gives the same bits.
void copy_quieted_f32(const std::byte* from, std::size_t len, float* out,
                      simd::Isa isa = simd::best_isa(simd::Isa::Avx2));

// out[i] = convert(the i-th `In` from `from`, `step` bytes apart) for i < len; one memcpy
// for adjacent elements copied unconverted.
template <class In, class Out, class Convert>
void copy_run(const std::byte* from, std::ptrdiff_t step, std::size_t len, Out* out, Convert& convert) {
  constexpr auto kSize = static_cast<std::ptrdiff_t>(sizeof(In));
  if (step == kSize) {
    if constexpr (std::is_same_v<In, Out> && std::is_same_v<std::remove_const_t<Convert>, std::identity>) {
      std::memcpy(out, from, len * sizeof(In));
    } else if constexpr (std::is_same_v<In, float> && std::is_same_v<Out, float> &&
                         std::is_same_v<std::remove_const_t<Convert>, ThroughFloat64>) {
      copy_quieted_f32(from, len, out);
    } else {
      for (std::size_t i = 0; i < len; ++i) {
        out[i] = convert(strided_detail::load<In>(from + static_cast<std::ptrdiff_t>(i) * kSize));
      }
    }
    return;
  }
  for (std::size_t i = 0; i < len; ++i) {
    out[i] = convert(strided_detail::load<In>(from + static_cast<std::ptrdiff_t>(i) * step));
  }
}

// The elements of `source`, each an `In`, in row-major order into a new vector of their
// count (the product of the extents, which the caller has checked), each stored as
// convert(x).
template <class In, host_blocks::Element Out = In, class Convert = std::identity>
std::vector<Out> copy_strided(const StridedSource& source, TensorDType dtype, Convert convert = {}) {
  std::size_t count = 1;
  for (const std::size_t extent : source.extents) count *= extent;
  FrontToBack<Out> out(count, dtype);
  if (count == 0) return std::move(out).finish();
  // The elements as one run `step` bytes apart, written piece by piece.
  const auto one_run = [&](std::ptrdiff_t step) {
    out.append(count, [&](Out* piece, std::size_t at, std::size_t len) {
      copy_run<In>(source.first + static_cast<std::ptrdiff_t>(at) * step, step, len, piece, convert);
    });
    return std::move(out).finish();
  };
  // A source of one axis (or none) is one run as it stands; others may merge into one.
  if (source.extents.size() <= 1) return one_run(source.steps.empty() ? 0 : source.steps[0]);
  const MergedAxes merged(source);
  const std::size_t rank = merged.rank;
  if (rank == 1) return one_run(merged.steps[0]);
  const std::size_t inner = merged.extents[rank - 1];
  const std::ptrdiff_t inner_step = merged.steps[rank - 1];
  AxisValues<std::size_t> index(rank - 1, 0);
  const std::byte* row = source.first;  // the current row's first element
  std::size_t column = 0;               // the next element of the row
  out.append(count, [&](Out* piece, std::size_t, std::size_t len) {
    while (len > 0) {
      const std::size_t run = std::min(len, inner - column);
      copy_run<In>(row + static_cast<std::ptrdiff_t>(column) * inner_step, inner_step, run, piece, convert);
      piece += run;
      len -= run;
      column += run;
      if (column < inner) continue;
      column = 0;
      // The next row: the outer axes step like an odometer.
      for (std::size_t axis = rank - 1; axis-- > 0;) {
        if (++index[axis] < merged.extents[axis]) {
          row += merged.steps[axis];
          break;
        }
        index[axis] = 0;
        row -= static_cast<std::ptrdiff_t>(merged.extents[axis] - 1) * merged.steps[axis];
      }
    }
  });
  return std::move(out).finish();
}

}  // namespace morvex
